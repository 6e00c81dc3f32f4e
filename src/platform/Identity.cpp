#include "platform/Identity.h"

#include <openssl/pem.h>

namespace platform {

std::shared_ptr<const Identity> Identity::createWithPEM(const std::string& certificate,
                                                        const std::string& privateKey) {
    BIO* bio = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(privateKey.data(), static_cast<int>(privateKey.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::shared_ptr<const Identity> identity;
    if (x509 && key && X509_check_private_key(x509, key) == 1) identity = create(x509, key);
    X509_free(x509);
    EVP_PKEY_free(key);
    return identity;
}

std::shared_ptr<const Identity> Identity::create(X509* certificate, EVP_PKEY* privateKey) {
    if (!certificate || !privateKey) return nullptr;
    X509_up_ref(certificate);
    EVP_PKEY_up_ref(privateKey);
    return std::shared_ptr<const Identity>(new Identity(certificate, privateKey));
}

Identity::~Identity() {
    X509_free(certificate_);
    EVP_PKEY_free(privateKey_);
}

std::string Identity::commonName() const {
    X509_NAME* name = X509_get_subject_name(certificate_);
    int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return "";
    unsigned char* text = nullptr;
    int length =
        ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0) return "";
    std::string result(reinterpret_cast<char*>(text), static_cast<size_t>(length));
    OPENSSL_free(text);
    return result;
}

}  // namespace platform
