#include "agent/device/PendingRegistration.h"

#include <gtest/gtest.h>

#include <fstream>

#include "TestEnvironment.h"

namespace {

STVDeviceInfo device(const std::string& id, const std::string& name, std::uint64_t files = 0) {
    return STVDeviceInfo(id, name, std::string("WINDOWS_REMOVABLE"), std::nullopt, files * 3,
                         files);
}

const PendingRegistration::Volume stick{"0A1B-2C3D", "Stick"};

}  // namespace

// Which device an interrupted registration of the stick as "Stick on HOST" made, given the
// devices of that name that existed before it ("old") and the account's devices now. Sticks
// share labels, so a new device of the name can be another volume's.
TEST(PendingRegistrationTest, OnlyADeviceNoOtherVolumeCanHaveIsTakenForTheInterruptedCall) {
    const PendingRegistration::Record record{"Stick on HOST", {"old"}, stick};
    struct Case {
        const char* what;
        std::vector<STVDeviceInfo> devices;
        std::vector<std::string> registeredHere;
        std::optional<std::string> made;
    } cases[] = {
        {"the call's device",
         {device("old", "Stick on HOST"), device("new", "Stick on HOST")},
         {},
         "new"},
        {"the call never arrived", {device("old", "Stick on HOST")}, {}, std::nullopt},
        {"another name", {device("new", "Disk on HOST")}, {}, std::nullopt},
        {"another stick's, registered here since",
         {device("old", "Stick on HOST"), device("other", "Stick on HOST")},
         {"other"},
         std::nullopt},
        {"another stick's, holding its files",
         {device("other", "Stick on HOST", 2)},
         {},
         std::nullopt},
        {"the call's beside another stick's",
         {device("other", "Stick on HOST", 2), device("new", "Stick on HOST"),
          device("mine", "Stick on HOST")},
         {"mine"},
         "new"},
        {"two that could be it",
         {device("a", "Stick on HOST"), device("b", "Stick on HOST")},
         {},
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PendingRegistration::deviceMadeBy(record, "Stick on HOST", stick, c.devices,
                                                    c.registeredHere),
                  c.made)
            << c.what;
}

// A record found beside the stick's database, maybe of someone else's making (on vfat and
// exfat every file passes as the user's own): it adopts a device only for the volume it was
// written for, registered under the name it names. The account holds one device that no
// volume of this computer has and that holds no files, "Other on HOST", and one of the stick's
// name.
TEST(PendingRegistrationTest, ARecordOnlyAdoptsForTheVolumeAndNameItWasWrittenFor) {
    const std::vector<STVDeviceInfo> devices{device("other", "Other on HOST"),
                                             device("made", "Stick on HOST")};
    struct Case {
        const char* what;
        PendingRegistration::Record record;
        std::optional<std::string> made;
    } cases[] = {
        {"its own", {"Stick on HOST", {}, stick}, "made"},
        {"naming another device", {"Other on HOST", {}, stick}, std::nullopt},
        {"written for another file system",
         {"Stick on HOST", {}, {{"9F8E-7D6C", "Stick"}}},
         std::nullopt},
        {"written under another label",
         {"Stick on HOST", {}, {{"0A1B-2C3D", "Other"}}},
         std::nullopt},
        {"of an earlier version, naming no volume",
         {"Stick on HOST", {}, std::nullopt},
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PendingRegistration::deviceMadeBy(c.record, "Stick on HOST", stick, devices, {}),
                  c.made)
            << c.what;
}

// The record keeps the volume it was written for; one written by an earlier version (a name
// and the known ids alone) is read as naming none.
TEST(PendingRegistrationTest, TheRecordKeepsItsVolume) {
    testing_support::TemporaryFolder folder;
    const std::string database = folder / "Stovari-Account-a.db";
    ASSERT_TRUE(PendingRegistration::write(database, {"Stick on HOST", {"old"}, stick}));
    auto read = PendingRegistration::read(database);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "Stick on HOST");
    EXPECT_EQ(read->knownDeviceIds, std::vector<std::string>{"old"});
    EXPECT_EQ(read->volume, stick);

    std::ofstream(PendingRegistration::pathForDatabase(database), std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\"><dict><key>knownDeviceIds</key><array><string>old</string>"
           "</array><key>name</key><string>Stick on HOST</string></dict></plist>\n";
    read = PendingRegistration::read(database);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "Stick on HOST");
    EXPECT_EQ(read->volume, std::nullopt);
}
