#pragma once

#include "agent/client/STVJSONRequest.h"

// The page of a service message. Result: the body's bytes (std::string). Only https pages are
// fetched, and a page answered with a status outside 200-299 is a failure. The host is kept
// as given and the request carries no header of its own.
class STVWebRequest final : public STVJSONRequest {
  public:
    explicit STVWebRequest(const std::string& url);
    const char* className() const override { return "STVWebRequest"; }
    bool isSafeToRepeat() const override { return true; }
    std::optional<platform::UrlRequest> URLRequest() override;
    bool isNeedToExtendURLWithClientId() const override { return false; }
    void parse() override;

    const std::string& url() const { return url_; }

  private:
    void hasFinishedWithObject(const nlohmann::json& /*result*/) override {}
    std::string url_;
};
