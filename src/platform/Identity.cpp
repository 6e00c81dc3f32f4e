/*
 * Turns PEM texts or a PKCS#12 container into a shared, immutable pair of certificate and private
 * key. Both parsers check that the two match before passing them to create, which adds references
 * of its own. The parsers can therefore free their local objects on every path, and the destructor
 * drops the references the pair holds.
 */
#include "platform/Identity.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

namespace platform {

std::shared_ptr<const Identity> Identity::createWithPEM(const std::string& certificate,
                                                        const std::string& privateKey) {
    // The BIO reads the string's memory in place, so the string must outlive it.
    BIO* bio = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(privateKey.data(), static_cast<int>(privateKey.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::shared_ptr<const Identity> identity;
    // A failed parse leaves a null pointer, which skips the check here and is harmless to the free
    // calls below.
    if (x509 && key && X509_check_private_key(x509, key) == 1) identity = create(x509, key);
    X509_free(x509);
    EVP_PKEY_free(key);
    return identity;
}

std::shared_ptr<const Identity> Identity::createWithPKCS12(const std::string& data,
                                                           const std::string& passphrase) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // Decoding advances the pointer it is given, hence the separate variable.
    PKCS12* container = d2i_PKCS12(nullptr, &bytes, static_cast<long>(data.size()));
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* authorities = nullptr;
    std::shared_ptr<const Identity> identity;
    if (container &&
        PKCS12_parse(container, passphrase.c_str(), &key, &certificate, &authorities) == 1 &&
        certificate && key && X509_check_private_key(certificate, key) == 1)
        identity = create(certificate, key);
    PKCS12_free(container);
    EVP_PKEY_free(key);
    X509_free(certificate);
    // Frees the container's additional certificates along with their stack; the identity does not
    // keep them.
    sk_X509_pop_free(authorities, X509_free);
    // Errors left in this thread's OpenSSL queue could be mistaken for those of a later, unrelated
    // call.
    ERR_clear_error();
    return identity;
}

std::shared_ptr<const Identity> Identity::create(X509* certificate, EVP_PKEY* privateKey) {
    if (!certificate || !privateKey) return nullptr;
    X509_up_ref(certificate);
    EVP_PKEY_up_ref(privateKey);
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<const Identity>(new Identity(certificate, privateKey));
}

Identity::~Identity() {
    X509_free(certificate_);
    EVP_PKEY_free(privateKey_);
}

std::string Identity::commonName() const {
    X509_NAME* name = X509_get_subject_name(certificate_);
    // Starting at -1 searches from the first entry, so the first of several common names wins.
    int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return "";
    unsigned char* text = nullptr;
    int length =
        ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0) return "";
    // The explicit length keeps any zero byte inside the name; the converted text is OpenSSL's
    // allocation and is released with its own function.
    std::string result(reinterpret_cast<char*>(text), static_cast<size_t>(length));
    OPENSSL_free(text);
    return result;
}

}  // namespace platform
