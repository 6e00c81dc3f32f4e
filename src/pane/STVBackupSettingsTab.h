#pragma once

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

// Hears a late answer to whether the settings window may be left.
class STVShouldUnselectReplyReceiver {
  public:
    virtual ~STVShouldUnselectReplyReceiver() = default;
    virtual void replyToShouldUnselect(bool unselect) = 0;
};

// The backup settings tab with its setup wizard, as the content screen uses it. Questions whether
// the tab or the window may be left answer 1 (yes, now) or 2 (asked the user; the answer comes
// later through the receiver), never 0.
class STVBackupSettingsTab {
  public:
    // Wizard states: the welcome page, and the normal settings.
    static constexpr int kWizardWelcome = 0;
    static constexpr int kWizardNormalSettings = 101;

    virtual ~STVBackupSettingsTab() = default;

    // Not owned.
    virtual void setDelegate(STVBackupSettingsTabViewControllerDelegate* delegate) = 0;
    // Back to the normal settings once the first setup is done, else to the welcome page.
    virtual void prepareForReuse() = 0;
    // On the welcome page: the content screen opens at this tab.
    virtual bool isWizardShouldBeShown() const = 0;
    virtual int shouldChangeTabAtReplyReceiver(
        STVBackupSettingsShouldChangeTabReplyReceiver* receiver) = 0;
    virtual int shouldUnselectPreferencePane(STVShouldUnselectReplyReceiver* pane) = 0;
    // The height of the visible page.
    virtual int preferedHeight() const = 0;
};
