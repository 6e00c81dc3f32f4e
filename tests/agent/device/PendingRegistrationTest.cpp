#include "agent/device/PendingRegistration.h"

#include <gtest/gtest.h>

namespace {

STVDeviceInfo device(const std::string& id, const std::string& name, std::uint64_t files = 0) {
    return STVDeviceInfo(id, name, std::string("WINDOWS_REMOVABLE"), std::nullopt, files * 3,
                         files);
}

}  // namespace

// Which device an interrupted registration of "Stick on HOST" made, given the devices of that
// name that existed before it ("old") and the account's devices now. Sticks share labels, so a
// new device of the name can be another volume's.
TEST(PendingRegistrationTest, OnlyADeviceNoOtherVolumeCanHaveIsTakenForTheInterruptedCall) {
    const PendingRegistration::Record record{"Stick on HOST", {"old"}};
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
        EXPECT_EQ(PendingRegistration::deviceMadeBy(record, c.devices, c.registeredHere), c.made)
            << c.what;
}
