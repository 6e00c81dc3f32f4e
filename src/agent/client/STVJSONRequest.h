#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "agent/client/STVRequest.h"

// A plain HTTPS call whose reply is a JSON object {"success": …, "result": …}.
class STVJSONRequest : public STVRequest {
  public:
    std::uint64_t length() const override { return requestBody_ ? requestBody_->size() : 0; }
    void parse() override;

    const std::optional<std::string>& requestBody() const { return requestBody_; }

  protected:
    STVJSONRequest() = default;

    // GET, or POST with the body when there is one; 60 s; the user agent.
    platform::UrlRequest URLRequestWithUrl(const std::string& url) const;

    void setRequestBody(std::string body) { requestBody_ = std::move(body); }

    // Given the "result" of a reply whose "success" is true; reports the request's result.
    virtual void hasFinishedWithObject(const nlohmann::json& result) = 0;
    // Given the description of a reply whose "success" is false, before the failure is reported.
    virtual void logError(const std::optional<std::string>& /*description*/) {}

  private:
    std::optional<std::string> requestBody_;
};
