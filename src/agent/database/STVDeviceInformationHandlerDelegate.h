#pragma once

class STVDeviceInformationHandler;

class STVDeviceInformationHandlerDelegate {
  public:
    virtual ~STVDeviceInformationHandlerDelegate() = default;
    // On the main thread: a statement of the handler's connection found the file broken.
    virtual void deviceInformationHandlerDatabaseHasBeenBroken(
        STVDeviceInformationHandler* handler) = 0;
};
