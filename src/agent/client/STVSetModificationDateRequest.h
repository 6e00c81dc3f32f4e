#pragma once

#include "agent/client/SOAP.h"
#include "agent/client/STVSOAPRequest.h"

// setFileModifyTime. Made without a file, a diagnostic message on a fixed path of its own, dated
// ten hours back when it is sent (nothing in the agent sends it); made for a file, that file's
// modify time (the virtual drive sets file times this way). Result: none (an empty std::any).
class STVSetModificationDateRequest final : public STVSOAPRequest {
  public:
    STVSetModificationDateRequest();
    STVSetModificationDateRequest(const std::string& deviceId, const std::string& path,
                                  SOAP::Date modifyTime);
    const char* className() const override { return "STVSetModificationDateRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;

  private:
    void parserDidEndDocument() override;

    bool diagnostic_ = true;
};
