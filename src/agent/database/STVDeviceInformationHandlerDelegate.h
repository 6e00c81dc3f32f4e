#pragma once

class STVDeviceInformationHandler;

class STVDeviceInformationHandlerDelegate {
  public:
    virtual ~STVDeviceInformationHandlerDelegate() = default;
    // A statement of the handler's connection found the file broken; on the thread that ran it.
    virtual void deviceInformationHandlerDatabaseHasBeenBroken(
        STVDeviceInformationHandler* handler) = 0;
};
