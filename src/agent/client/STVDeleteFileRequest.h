/*
 * Declares the SOAP request that deletes any number of stored files of one device in a single
 * call, its message built at construction.
 */
#pragma once

#include "agent/client/STVSOAPRequest.h"

#include <vector>

// deleteFile. Result: bool, from "success".
class STVDeleteFileRequest final : public STVSOAPRequest {
  public:
    STVDeleteFileRequest(const std::string& deviceId,
                         const std::vector<std::string>& filePathArray);
    const char* className() const override { return "STVDeleteFileRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;

  private:
    void parserDidEndDocument() override;
};
