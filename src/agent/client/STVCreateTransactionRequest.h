#pragma once

#include "agent/client/SOAP.h"
#include "agent/client/STVSOAPRequest.h"

// createTransaction: opens a chunked upload of type "RSYNC", "FILE" or "SPARSE". Result: the
// transaction id (std::optional<std::string>).
class STVCreateTransactionRequest final : public STVSOAPRequest {
  public:
    STVCreateTransactionRequest(const std::string& device, const std::string& path,
                                SOAP::Date modifyTime, const std::string& type,
                                const std::optional<std::string>& eTag);
    const char* className() const override { return "STVCreateTransactionRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;
    bool isKeptInResponseCache() const override { return false; }

  private:
    void parserDidEndDocument() override;
};
