/*
 * Builds X.509 certificates with OpenSSL: a self-signed root, read back from two PEM files or
 * generated and written there, and leaf certificates signed with the root's key. createInFolder
 * has to succeed first, because issue() takes the issuer name, the key identifier and the signing
 * key from the root it leaves behind. Leaves are not stored; the caller receives each one together
 * with its newly made private key. The helpers fill in a certificate owned by their caller, and
 * signing comes last because the signature covers every field set before it.
 */
#include "TestCertificateAuthority.h"

#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

TestCertificateAuthority::Key newKey() {
    return TestCertificateAuthority::Key(EVP_EC_gen("P-256"));
}

// The context gives OpenSSL the issuer and the subject, so that "hash" can be computed from the
// subject's public key and "keyid:always" copied from the issuer. The public key therefore has to
// be set before this is called.
bool addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) return false;
    bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
    X509_EXTENSION_free(extension);
    return added;
}

void setSerialAndValidity(X509* certificate) {
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Keeps the serial below 2^127, so it encodes as a positive integer of at most 16 bytes: a
    // first byte of 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    // The version field counts from zero: 2 stands for X.509 v3, which extensions require.
    X509_set_version(certificate, 2);
    // Starting an hour in the past lets a client whose clock runs slightly behind accept a
    // certificate made just now.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 60L * 60 * 24 * 365 * 5);
}

// The returned name is the certificate's own, so the entries go straight into it without being set
// back.
void setCommonName(X509* certificate, const std::string& commonName) {
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Stovari Test Service"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
}

// A file that cannot be opened gives "", which createInFolder treats as no stored authority.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The mode counts only when the file is created; an existing file is truncated and keeps its
// permissions. A short write is reported as failure.
bool writePrivateFile(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = write(fd, content.data(), content.size()) == ssize_t(content.size());
    close(fd);
    return written;
}

std::string pemOf(int (*writer)(BIO*, void*), void* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    writer(bio, object);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO, so the text is copied before the BIO is freed.
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

int writeCertificate(BIO* bio, void* certificate) {
    return PEM_write_bio_X509(bio, static_cast<X509*>(certificate));
}

int writeKey(BIO* bio, void* key) {
    // With no cipher and no passphrase the key is written unencrypted, so a restart can load it
    // without asking for one.
    return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                    nullptr);
}

}  // namespace

std::string TestCertificateAuthority::Issued::certificatePEM() const {
    return pemOf(writeCertificate, certificate.get());
}

std::string TestCertificateAuthority::Issued::keyPEM() const {
    return pemOf(writeKey, key.get());
}

std::unique_ptr<TestCertificateAuthority> TestCertificateAuthority::createInFolder(
    const std::string& folder) {
    std::unique_ptr<TestCertificateAuthority> authority(new TestCertificateAuthority);
    authority->certificatePath_ = folder + "/ca.pem";
    std::string keyPath = folder + "/ca-key.pem";

    std::string certificatePEM = readFile(authority->certificatePath_);
    std::string keyPEM = readFile(keyPath);
    // Both files must be present and parse. Otherwise a new pair replaces them, and clients have
    // to add the new ca.pem to their trust.
    if (!certificatePEM.empty() && !keyPEM.empty()) {
        BIO* bio = BIO_new_mem_buf(certificatePEM.data(), int(certificatePEM.size()));
        authority->certificate_.reset(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        bio = BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size()));
        authority->key_.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        if (authority->certificate_ && authority->key_) return authority;
    }

    authority->key_ = newKey();
    authority->certificate_.reset(X509_new());
    X509* ca = authority->certificate_.get();
    if (!authority->key_ || !ca) return nullptr;
    setSerialAndValidity(ca);
    setCommonName(ca, "Stovari Test Service CA");
    // Issuer and subject are the same name, which makes this a root that ends the chain.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    X509_set_pubkey(ca, authority->key_.get());
    if (!addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE") ||
        !addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !addExtension(ca, ca, NID_subject_key_identifier, "hash") ||
        X509_sign(ca, authority->key_.get(), EVP_sha256()) == 0)
        return nullptr;
    if (!writePrivateFile(keyPath, pemOf(writeKey, authority->key_.get())) ||
        !writePrivateFile(authority->certificatePath_, pemOf(writeCertificate, ca)))
        return nullptr;
    return authority;
}

TestCertificateAuthority::Issued TestCertificateAuthority::issue(
    const std::string& commonName, const std::vector<std::string>& dnsNames, bool server) const {
    Issued issued;
    issued.key = newKey();
    issued.certificate.reset(X509_new());
    X509* certificate = issued.certificate.get();
    setSerialAndValidity(certificate);
    setCommonName(certificate, commonName);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate_.get()));
    X509_set_pubkey(certificate, issued.key.get());
    addExtension(certificate, certificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, certificate_.get(), NID_key_usage,
                 "critical,digitalSignature,keyEncipherment");
    addExtension(certificate, certificate_.get(), NID_ext_key_usage,
                 server ? "serverAuth" : "clientAuth");
    // Copies the subject key identifier that createInFolder gave the root, linking the leaf to it.
    addExtension(certificate, certificate_.get(), NID_authority_key_identifier, "keyid:always");
    if (!dnsNames.empty()) {
        std::string names;
        // The names "a.test" and "*.a.test" become "DNS:a.test,DNS:*.a.test".
        for (const auto& name : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + name;
        addExtension(certificate, certificate_.get(), NID_subject_alt_name, names);
    }
    X509_sign(certificate, key_.get(), EVP_sha256());
    return issued;
}

// A wildcard stands for one label and does not match the bare name, so both forms are listed:
// "*.a.test" covers "c1.a.test" but not "a.test".
TestCertificateAuthority::Issued TestCertificateAuthority::issueServerCertificate(
    const std::vector<std::string>& hostNames) const {
    std::vector<std::string> names;
    for (const auto& host : hostNames) {
        names.push_back(host);
        names.push_back("*." + host);
    }
    return issue(hostNames.empty() ? "localhost" : hostNames.front(), names, true);
}

// The client id goes into the common name, where commonName() finds it again when the client
// connects.
TestCertificateAuthority::Issued TestCertificateAuthority::issueClientCertificate(
    const std::string& clientId) const {
    return issue(clientId, {}, false);
}

// Gives "" for a null certificate, a subject without a common name or a failed conversion, so
// callers need only one check. With several common names the first one counts.
std::string TestCertificateAuthority::commonName(X509* certificate) {
    if (!certificate) return "";
    X509_NAME* name = X509_get_subject_name(certificate);
    int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return "";
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return "";
    std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return text;
}
