/*
 * Declares the JSON request for one device's counters; the base class handles the reply's outer
 * object and hands over its result.
 */
#pragma once

#include "agent/client/STVJSONRequest.h"

// The service's counters of one device. Result: std::optional<STVDeviceMetrics>.
class STVGetDeviceMetaRequest final : public STVJSONRequest {
  public:
    explicit STVGetDeviceMetaRequest(const std::string& deviceId);
    const char* className() const override { return "STVGetDeviceMetaRequest"; }
    bool isSafeToRepeat() const override { return true; }
    std::optional<platform::UrlRequest> URLRequest() override;

  private:
    void hasFinishedWithObject(const nlohmann::json& result) override;
    // Kept as given; it is percent-encoded when the URL is built.
    std::string deviceId_;
};
