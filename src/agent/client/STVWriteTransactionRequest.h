#pragma once

#include "agent/client/Base64.h"
#include "agent/client/STVSOAPRequest.h"

// writeTransaction: one chunk at its offset. Result: the service's processing time
// (std::int64_t, 0 when not given).
class STVWriteTransactionRequest final : public STVSOAPRequest {
  public:
    STVWriteTransactionRequest(const std::string& transactionId, std::int64_t offset,
                               const Base64::Bytes& data);
    const char* className() const override { return "STVWriteTransactionRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;
    bool isDataUploadRequest() const override { return true; }
    bool isKeptInResponseCache() const override { return false; }

  private:
    void parserDidEndDocument() override;
};
