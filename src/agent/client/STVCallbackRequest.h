#pragma once

#include "agent/client/STVJSONRequest.h"

// Forwards the query of a callback URL to the service. Result: nullptr.
class STVCallbackRequest final : public STVJSONRequest {
  public:
    explicit STVCallbackRequest(const std::string& query);
    const char* className() const override { return "STVCallbackRequest"; }
    // Each send carries a fresh "random" value, so no two calls share a URL.
    std::optional<platform::UrlRequest> URLRequest() override;

  private:
    void hasFinishedWithObject(const nlohmann::json& result) override;
    std::string query_;
};
