#pragma once

#include "agent/client/STVSOAPRequest.h"

// autoLogin: an id with which a web page of the service opens already logged in, for a
// location. Result: the id (std::optional<std::string>; nothing when the reply has none).
class STVAutoLoginRequest final : public STVSOAPRequest {
  public:
    explicit STVAutoLoginRequest(const std::string& location);
    const char* className() const override { return "STVAutoLoginRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;

  private:
    void parserDidEndDocument() override;
};
