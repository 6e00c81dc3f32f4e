#pragma once

#include "agent/client/STVSOAPRequest.h"

// setFileModifyTime: a diagnostic message on a fixed path of its own, dated ten hours back.
// Nothing in the agent sends it. Result: none (an empty std::any).
class STVSetModificationDateRequest final : public STVSOAPRequest {
  public:
    STVSetModificationDateRequest();
    const char* className() const override { return "STVSetModificationDateRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;

  private:
    void parserDidEndDocument() override;
};
