#pragma once

#include "agent/client/SOAP.h"
#include "agent/client/STVSOAPRequest.h"

// sendLog: one error record of the agent's log. Result: the "success" text
// (std::optional<std::string>). Its own connection failures are not logged, which would
// report them again.
class STVSendLogRequest final : public STVSOAPRequest {
  public:
    STVSendLogRequest(const std::string& deviceId, const std::string& type,
                      const std::string& message, SOAP::Date date,
                      const std::string& clientVersion);
    const char* className() const override { return "STVSendLogRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;
    bool isNeedToLogConnectionError() const override { return false; }

  private:
    void parserDidEndDocument() override;
};
