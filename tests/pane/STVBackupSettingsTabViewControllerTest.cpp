/*
 * Checks how the backup settings tab chooses between the wizard and its other view: each
 * prepareForReuse() goes by the connector's previous configuring status at that moment, and the
 * delegate hears of a change when the choice flips, not at each reuse.
 */
#include "pane/STVBackupSettingsTabViewController.h"

#include <gtest/gtest.h>

#include "FakeConnectors.h"

namespace {

class Changes : public STVBackupSettingsTabViewControllerDelegate {
  public:
    void viewOfBackupSettingsTabViewControllerDidChanged(STVBackupSettingsTab&) override {
        ++count;
    }
    int count = 0;
};

TEST(STVBackupSettingsTabViewControllerTest, TheWizardStartsOverUntilTheFirstSetupIsDone) {
    struct Case {
        int32_t previousConfiguringStatus;
        bool wizard;
        int height;
    };
    const Case cases[] = {{0, true, 264}, {1, true, 264}, {2, false, 371}, {0, true, 264}};
    panetesting::FakeDeviceConnector connector;
    STVBackupSettingsTabViewController tab(&connector, nullptr);
    Changes changes;
    tab.setDelegate(&changes);
    int expectedChanges = 0;
    bool wizard = true;
    for (const Case& c : cases) {
        connector.previousStatus = c.previousConfiguringStatus;
        tab.prepareForReuse();
        // The bool adds 1 when the choice flips. From the initial true, statuses 0 and 1 add
        // nothing, 2 brings the count to 1, and the last 0, back to the wizard, to 2.
        expectedChanges += wizard != c.wizard;
        wizard = c.wizard;
        EXPECT_EQ(tab.isWizardShouldBeShown(), c.wizard) << c.previousConfiguringStatus;
        EXPECT_EQ(tab.preferedHeight(), c.height) << c.previousConfiguringStatus;
        EXPECT_EQ(changes.count, expectedChanges) << c.previousConfiguringStatus;
    }
    // Only the choice of devices holds the window back.
    EXPECT_EQ(tab.shouldUnselectPreferencePane(nullptr), STVViewController::kUnselectNow);
}

}  // namespace
