#pragma once

#include "agent/client/STVSOAPRequest.h"

// setDevice: registers a device, or renames a registered one. Result: the device id text
// (std::optional<std::string>).
class STVSetDeviceRequest final : public STVSOAPRequest {
  public:
    STVSetDeviceRequest(const std::string& deviceID, const std::string& deviceName, bool create,
                        const std::string& deviceType);
    const char* className() const override { return "STVSetDeviceRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;

  private:
    void parserDidEndDocument() override;
    std::string deviceName_;
};
