#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace platform {

// A certificate with its private key: what a client offers a server that asks who it is.
class Identity {
  public:
    // Nothing unless both texts hold what they should and the key belongs to the certificate.
    static std::shared_ptr<const Identity> createWithPEM(const std::string& certificate,
                                                         const std::string& privateKey);
    // The certificate and key of a PKCS#12 container opened with the pass phrase; nothing when
    // it does not open or holds no certificate with its key.
    static std::shared_ptr<const Identity> createWithPKCS12(const std::string& data,
                                                            const std::string& passphrase);
    // Takes references of its own on both.
    static std::shared_ptr<const Identity> create(X509* certificate, EVP_PKEY* privateKey);

    ~Identity();
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    X509* certificate() const { return certificate_; }
    EVP_PKEY* privateKey() const { return privateKey_; }
    // The subject's common name, "" when it has none.
    std::string commonName() const;

  private:
    Identity(X509* certificate, EVP_PKEY* privateKey)
        : certificate_(certificate), privateKey_(privateKey) {}
    X509* certificate_;
    EVP_PKEY* privateKey_;
};

}  // namespace platform
