#pragma once

#include "agent/client/STVSOAPRequest.h"

// getCertificate: the SOAP form of the certificate call. Logins use the JSON call of
// STVCertificateReceiver instead; this message is never sent. It reads no reply and reports
// nothing.
class STVGetCertificateRequest final : public STVSOAPRequest {
  public:
    STVGetCertificateRequest(const std::string& email, const std::string& password,
                             const std::optional<std::string>& clientId,
                             const std::string& clientName);
    const char* className() const override { return "STVGetCertificateRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;

  private:
    void parserDidEndDocument() override {}
};
