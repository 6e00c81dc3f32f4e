#pragma once

#include "agent/client/STVClientMetrics.h"
#include "agent/client/STVJSONRequest.h"

// The metrics message, posted to the account service's JSON endpoint. Result:
// STVSendClientMetricsResponse.
class STVSendClientMetricsRequest final : public STVJSONRequest {
  public:
    explicit STVSendClientMetricsRequest(const STVClientMetrics& clientMetrics);
    const char* className() const override { return "STVSendClientMetricsRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;

  private:
    void hasFinishedWithObject(const nlohmann::json& result) override;
    void logError(const std::optional<std::string>& description) override;
};
