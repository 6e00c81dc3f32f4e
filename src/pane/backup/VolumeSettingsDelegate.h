#pragma once

class VolumeSettingsController;

// Hears the volume settings sheet's Save and Cancel; it closes the sheet.
class VolumeSettingsDelegate {
  public:
    virtual ~VolumeSettingsDelegate() = default;
    virtual void volumeSettingsControllerSaveSettingsAction(VolumeSettingsController& sheet) = 0;
    virtual void volumeSettingsControllerCancelAction(VolumeSettingsController& sheet) = 0;
};
