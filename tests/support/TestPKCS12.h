#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "platform/Identity.h"

namespace testsupport {

// A fresh key and a self-signed certificate for it with the subject common name given.
inline std::shared_ptr<const platform::Identity> makeIdentity(const std::string& commonName) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    std::shared_ptr<const platform::Identity> identity;
    if (key && certificate) {
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0);
        X509_set_issuer_name(certificate, name);
        if (X509_sign(certificate, key, EVP_sha256()) > 0)
            identity = platform::Identity::create(certificate, key);
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
}

// A PKCS#12 container of the identity, protected with the pass phrase. "" when it cannot be
// made.
inline std::string pkcs12Of(const platform::Identity& identity, const std::string& passphrase) {
    const std::string friendlyName = identity.commonName();
    PKCS12* container =
        PKCS12_create(passphrase.c_str(), friendlyName.c_str(), identity.privateKey(),
                      identity.certificate(), nullptr, 0, 0, 0, 0, 0);
    unsigned char* der = nullptr;
    int length = container ? i2d_PKCS12(container, &der) : 0;
    std::string out;
    if (length > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    PKCS12_free(container);
    return out;
}

// A PKCS#12 container of a fresh identity, protected with the pass phrase. "" when it cannot
// be made.
inline std::string makePKCS12(const std::string& commonName, const std::string& passphrase) {
    auto identity = makeIdentity(commonName);
    return identity ? pkcs12Of(*identity, passphrase) : "";
}

}  // namespace testsupport
