#pragma once

#include "pane/STVViewController.h"

class STVBackupSettingsTab;

class STVBackupSettingsTabViewControllerDelegate {
  public:
    virtual ~STVBackupSettingsTabViewControllerDelegate() = default;
    // The tab shows another page, and so wants another height.
    virtual void viewOfBackupSettingsTabViewControllerDidChanged(STVBackupSettingsTab& tab) = 0;
};

// Hears a late answer to whether the tab may be left.
class STVBackupSettingsShouldChangeTabReplyReceiver {
  public:
    virtual ~STVBackupSettingsShouldChangeTabReplyReceiver() = default;
    virtual void shouldChangeTab(bool change) = 0;
};

// The backup settings tab with its setup wizard, as the content screen uses it: a screen of the
// window. Questions whether the tab or the window may be left answer 1 (yes, now) or 2 (asked
// the user; the answer comes later through the receiver), never 0.
class STVBackupSettingsTab : public STVViewController {
  public:
    // Wizard states: the welcome page, and the normal settings.
    static constexpr int kWizardWelcome = 0;
    static constexpr int kWizardNormalSettings = 101;

    // Not owned.
    virtual void setDelegate(STVBackupSettingsTabViewControllerDelegate* delegate) = 0;
    // Back to the normal settings once the first setup is done, else to the welcome page.
    virtual void prepareForReuse() = 0;
    // On the welcome page: the content screen opens at this tab.
    virtual bool isWizardShouldBeShown() const = 0;
    virtual int shouldChangeTabAtReplyReceiver(
        STVBackupSettingsShouldChangeTabReplyReceiver* receiver) = 0;
    // The height of the visible page: preferedHeight().
};
