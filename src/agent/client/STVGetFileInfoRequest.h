/*
 * Declares the SOAP request that describes a single stored file; with one file per reply, it needs
 * no handling of its own as elements end.
 */
#pragma once

#include "agent/client/STVSOAPRequest.h"

// getFileInfo: one stored file. Result: STVFileInfoModel.
class STVGetFileInfoRequest final : public STVSOAPRequest {
  public:
    STVGetFileInfoRequest(const std::string& deviceId, const std::string& filePath);
    const char* className() const override { return "STVGetFileInfoRequest"; }
    bool isSafeToRepeat() const override { return true; }
    std::optional<platform::UrlRequest> URLRequest() override;

  private:
    void parserDidEndDocument() override;
};
