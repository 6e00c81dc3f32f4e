/*
 * Declares the request that ends an upload, named by its transaction id.
 */
#pragma once

#include "agent/client/STVSOAPRequest.h"

// commitTransaction: applies an upload. Result: the new eTag (std::optional<std::string>).
class STVCommitTransactionRequest final : public STVSOAPRequest {
  public:
    explicit STVCommitTransactionRequest(const std::string& transactionId);
    const char* className() const override { return "STVCommitTransactionRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;
    // Keeps the reply to a commit, which changes stored data, out of the response cache.
    bool isKeptInResponseCache() const override { return false; }

  private:
    void parserDidEndDocument() override;
};
