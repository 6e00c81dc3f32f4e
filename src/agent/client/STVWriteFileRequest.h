/*
 * Declares the request that carries a complete file inside a single SOAP message. It counts as a
 * data upload, its reply stays out of the response cache, and the result is worked out when the
 * reply's XML document ends.
 */
#pragma once

#include "agent/client/Base64.h"
#include "agent/client/SOAP.h"
#include "agent/client/STVSOAPRequest.h"

// writeFile: a whole small file in one message. Result: the new eTag
// (std::optional<std::string>).
class STVWriteFileRequest final : public STVSOAPRequest {
  public:
    STVWriteFileRequest(const std::string& device, const std::string& fromPath,
                        SOAP::Date modifyTime, const std::optional<Base64::Bytes>& data,
                        const std::optional<std::string>& eTag);
    const char* className() const override { return "STVWriteFileRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;
    bool isDataUploadRequest() const override { return true; }
    bool isKeptInResponseCache() const override { return false; }

  private:
    void parserDidEndDocument() override;
};
