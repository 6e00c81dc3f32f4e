#pragma once

#include "agent/client/STVSOAPRequest.h"

// getAccountInfo: the profile of the account whose client certificate makes the request.
// Result: STVAccountInfo, whose id field holds the account id the request was made for. Also
// gives the plan size to the bandwidth limiter.
class STVGetAccountInfoRequest final : public STVSOAPRequest {
  public:
    explicit STVGetAccountInfoRequest(const std::string& accountID);
    const char* className() const override { return "STVGetAccountInfoRequest"; }
    bool isSafeToRepeat() const override { return true; }
    std::optional<platform::UrlRequest> URLRequest() override;

    const std::string& accountID() const { return accountID_; }

  private:
    void parserDidEndDocument() override;
    std::string accountID_;
};
