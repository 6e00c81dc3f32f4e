#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pane/STVUserUnits.h"
#include "pane/ViewControllerWithStatus.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QSlider;
class STVAppSupport;
class STVMutableBandwidthOptions;

// The bandwidth tab: the upload bandwidth while the user is active and while the computer is
// idle, the idle threshold and keeping the computer awake (the agent's options: each change
// sends the whole options at once), and three switches of the user's settings: start at login
// (the agent's and the tray app's user units), hiding the virtual drive's desktop icon, and the
// file manager's badges.
class BandwidthViewController : public ViewControllerWithStatus {
  public:
    // The units that start the agent and the tray app at login.
    static constexpr const char* kAgentUnit = STVUserUnits::kAgentUnit;
    static constexpr const char* kMenuUnit = STVUserUnits::kMenuUnit;

    BandwidthViewController();
    ~BandwidthViewController() override;

    void becomeActive() override;
    void becomeNotActive() override;
    double preferedHeight() const override { return 313; }

    void activeBandwidthAction();
    void idleBandwidthAction();
    void turnSleepOffAction();
    void idlePopUpAction();
    // With a sender: the box's state, and the older login item goes when it is turned off.
    // Without one: on.
    void startStovariAction(bool fromSender);
    void addOrRemoveSDriveIcon();
    void enableFinderOverlayChanged();

    // The older login item: the desktop's autostart entry "Stovari.desktop"; none when missing.
    static std::optional<std::string> findLaunchAtLoginItem();
    bool stovariOpenAtLoginEnabled() const { return findLaunchAtLoginItem().has_value(); }

    void updateStartStovari();
    void updateBroadwidthOptionsData();
    void updateView();

    QSlider* activeBandwidthSlider() const { return activeBandwidthSlider_; }
    QLabel* activeBandwidthTextField() const { return activeBandwidthTextField_; }
    QSlider* idleBandwidthSlider() const { return idleBandwidthSlider_; }
    QLabel* idleBandwidthTextField() const { return idleBandwidthTextField_; }
    QComboBox* idlePopUp() const { return idlePopUp_; }
    QCheckBox* turnSleepModeOff() const { return turnSleepModeOff_; }
    QCheckBox* startStovari() const { return startStovari_; }
    QCheckBox* addSDriveIcon() const { return addSDriveIcon_; }
    QCheckBox* finderOverlayEnabledCheckBox() const { return finderOverlayEnabledCheckBox_; }

  protected:
    std::unique_ptr<QWidget> loadView() override;
    void awakeFromNib() override;

  private:
    void sendOptions();
    bool readSwitch(const char* key);
    void write(bool value, const char* key);

    std::shared_ptr<STVMutableBandwidthOptions> bandwidthOptions_;
    QLabel* activeBandwidthTextField_ = nullptr;
    QSlider* activeBandwidthSlider_ = nullptr;
    QLabel* idleBandwidthTextField_ = nullptr;
    QSlider* idleBandwidthSlider_ = nullptr;
    QComboBox* idlePopUp_ = nullptr;
    QCheckBox* turnSleepModeOff_ = nullptr;
    QCheckBox* startStovari_ = nullptr;
    QCheckBox* addSDriveIcon_ = nullptr;
    QCheckBox* finderOverlayEnabledCheckBox_ = nullptr;
    std::unique_ptr<STVAppSupport> sup_;
    std::string accountId_;
    platform::NotificationCenter::Observation bandwidthObservation_;
};
