/*
 * Checks the texts shown for byte counts and the pictures shown for backup devices. Both tests
 * walk a table of inputs and name the failing input in the message. The picture test wraps a
 * device in a backup entry, since the entry is what the lookups take.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "connector/STVMutableDevice.h"
#include "connector/STVMutableDeviceWithBackupInfo.h"
#include "pane/backup/STVUIToolsForDevice.h"
#include "pane/backup/SizeUnits.h"

namespace {

TEST(SizeUnitsTest, ByteCountsBecomeShortTexts) {
    // Being 64 bits wide, this keeps the products below from overflowing; 5 * 2^30 already needs
    // more than 32 bits.
    constexpr uint64_t kKB = 1024;
    struct Case {
        uint64_t bytes;
        std::optional<std::string> placeholder;
        const char* expected;
    };
    // The placeholder replaces a zero count only. The unit is picked before rounding, so 1048575 /
    // 1024 = 1023.999 prints as 1024.0 KB, and PB is the largest unit, so bigger counts just grow
    // in front of it.
    const Case cases[] = {
        {0, "--", "--"},
        {0, std::nullopt, "0 bytes"},
        {1, "--", "1 bytes"},
        {1023, std::nullopt, "1023 bytes"},
        {1024, std::nullopt, "1.0 KB"},
        {1048575, std::nullopt, "1024.0 KB"},
        {kKB * kKB, std::nullopt, "1.0 MB"},
        {5 * kKB * kKB * kKB / 2, std::nullopt, "2.5 GB"},
        {kKB * kKB * kKB * kKB * kKB, std::nullopt, "1.0 PB"},
        {kKB * kKB * kKB * kKB * kKB * kKB, std::nullopt, "1024.0 PB"},
        {UINT64_MAX, std::nullopt, "16384.0 PB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SizeUnits::humanSizeStringFromBytes(c.bytes, c.placeholder), c.expected)
            << c.bytes;
    // Counts beyond 32 bits are not cut short.
    EXPECT_EQ(SizeUnits::humanSizeStringFromBytes(4294967296ull + 5), "4.0 GB");
}

TEST(STVUIToolsForDeviceTest, EachDeviceTypeHasItsPicture) {
    EXPECT_EQ(STVUIToolsForDevice::imageNameForDevice(nullptr), std::nullopt);
    EXPECT_TRUE(STVUIToolsForDevice::imageForDevice(nullptr).isNull());
    // Types 0, 3, 4 and 5 share one picture.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "BigIcon-ExternalDrive"}, {1, "BigIcon-sDrive"},        {2, "BigIcon-Computer"},
        {3, "BigIcon-ExternalDrive"}, {4, "BigIcon-ExternalDrive"}, {5, "BigIcon-ExternalDrive"},
    };
    for (const auto& [type, name] : cases) {
        auto device = std::make_shared<STVMutableDevice>();
        device->setDeviceType(type);
        STVMutableDeviceWithBackupInfo entry;
        entry.setDevice(device);
        EXPECT_EQ(STVUIToolsForDevice::imageNameForDevice(&entry), name) << type;
        EXPECT_FALSE(STVUIToolsForDevice::imageForDevice(&entry).isNull()) << type;
    }
}

}  // namespace
