#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

// The service's own certificate authority, kept in its state folder so that a restarted
// service is trusted as before: "ca.pem" (the certificate clients add to their trust) and
// "ca-key.pem". It signs the server certificate for the service's host names and the client
// certificates whose common name is a client id.
class TestCertificateAuthority {
  public:
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct CertificateDeleter {
        void operator()(X509* certificate) const { X509_free(certificate); }
    };
    using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
    using Certificate = std::unique_ptr<X509, CertificateDeleter>;

    struct Issued {
        Certificate certificate;
        Key key;
        std::string certificatePEM() const;
        std::string keyPEM() const;
    };

    // Loads the authority from the folder, or makes a new one there. Nothing on failure.
    static std::unique_ptr<TestCertificateAuthority> createInFolder(const std::string& folder);

    const std::string& certificatePath() const { return certificatePath_; }
    X509* certificate() const { return certificate_.get(); }

    // A server certificate valid for each name and for "*.<name>".
    Issued issueServerCertificate(const std::vector<std::string>& hostNames) const;
    Issued issueClientCertificate(const std::string& clientId) const;

    static std::string commonName(X509* certificate);

  private:
    TestCertificateAuthority() = default;
    Issued issue(const std::string& commonName, const std::vector<std::string>& dnsNames,
                 bool server) const;

    Certificate certificate_;
    Key key_;
    std::string certificatePath_;
};
