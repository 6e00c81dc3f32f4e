#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>

namespace testsupport {

// A PKCS#12 container holding a fresh self-signed certificate (subject common name as given)
// and its key, protected with the pass phrase. "" when it cannot be made.
inline std::string makePKCS12(const std::string& commonName, const std::string& passphrase) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    std::string out;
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
        if (X509_sign(certificate, key, EVP_sha256()) > 0) {
            PKCS12* container = PKCS12_create(passphrase.c_str(), commonName.c_str(), key,
                                              certificate, nullptr, 0, 0, 0, 0, 0);
            unsigned char* der = nullptr;
            int length = container ? i2d_PKCS12(container, &der) : 0;
            if (length > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
            OPENSSL_free(der);
            PKCS12_free(container);
        }
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace testsupport
