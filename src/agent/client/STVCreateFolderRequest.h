/*
 * Declares the folder request: the message is fixed at construction, and the result is delivered
 * once the reply has been parsed.
 */
#pragma once

#include "agent/client/STVSOAPRequest.h"

// createFolder. Result: bool, from "success".
class STVCreateFolderRequest final : public STVSOAPRequest {
  public:
    STVCreateFolderRequest(const std::string& deviceId, const std::string& path);
    const char* className() const override { return "STVCreateFolderRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;

  private:
    void parserDidEndDocument() override;
};
