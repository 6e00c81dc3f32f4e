/*
 * Declares the SOAP request that removes one device; its message is complete once the object is
 * constructed.
 */
#pragma once

#include "agent/client/STVSOAPRequest.h"

// removeDevice. Result: bool, from the reply's "success".
class STVRemoveDeviceRequest final : public STVSOAPRequest {
  public:
    explicit STVRemoveDeviceRequest(const std::string& deviceId);
    const char* className() const override { return "STVRemoveDeviceRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;

  private:
    void parserDidEndDocument() override;
    // Kept for the failure log only.
    std::string deviceId_;
};
