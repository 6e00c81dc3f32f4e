/*
 * Checks case by case that isActive() answers true once a remaining or deleted count or size is
 * above zero, and false for a fresh object, for a negative remaining size and for finished work.
 */
#include "agent/backup/STVDeviceCommonInfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

TEST(DeviceCommonInfoTest, ActiveOnlyWhileSomethingIsLeftToSend) {
    struct Case {
        const char* name;
        std::function<void(STVDeviceCommonInfo&)> set;
        bool active;
    };
    const std::vector<Case> cases = {
        {"fresh", [](STVDeviceCommonInfo&) {}, false},
        {"only completed work and selection",
         [](STVDeviceCommonInfo& info) {
             // These values are all set to something other than their zero or false, yet none of
             // them stands for work left to send, so even together they must not make the info
             // active.
             info.setCompletedCount(3);
             info.setCompletedSize(300);
             info.setFileCount(3);
             info.setFileSize(300);
             info.setHasUnscannedFolders(true);
             info.setIsConfiguring(true);
         },
         false},
        {"negative remaining size", [](STVDeviceCommonInfo& info) { info.setRemainingSize(-5); },
         false},
        {"remaining count", [](STVDeviceCommonInfo& info) { info.setRemainingCount(1); }, true},
        {"remaining size", [](STVDeviceCommonInfo& info) { info.setRemainingSize(1); }, true},
        {"deleted count", [](STVDeviceCommonInfo& info) { info.setDeletedCount(1); }, true},
        {"deleted size", [](STVDeviceCommonInfo& info) { info.setDeletedSize(1); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so a value set by an earlier case cannot make a later one
        // active.
        STVDeviceCommonInfo info;
        c.set(info);
        EXPECT_EQ(info.isActive(), c.active);
    }
}

}  // namespace
