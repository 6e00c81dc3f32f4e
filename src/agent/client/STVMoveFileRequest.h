#pragma once

#include "agent/client/STVSOAPRequest.h"

// moveFile: moves or renames a stored file. Result: bool, from "success".
class STVMoveFileRequest final : public STVSOAPRequest {
  public:
    STVMoveFileRequest(const std::string& deviceId, const std::string& oldPath,
                       const std::string& newPath);
    const char* className() const override { return "STVMoveFileRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;

  private:
    void parserDidEndDocument() override;
};
