/*
 * Copies a package while checking its signature with a public key from a PEM file. copyVerified()
 * first has the key file read and a SHA-256 verification context set up, then feeds each piece to
 * that context and to the output, and judges the signature last. The output thus holds bytes
 * before the verdict is known: the caller may use them only on kVerified.
 */
#include "update/PackageSignature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/FileDescriptor.h"

namespace PackageSignature {
namespace {

constexpr size_t kMaxKeyFile = 64 * 1024;

// These deleters let unique_ptr free OpenSSL's objects on the early returns too.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

bool readTrustedFile(const std::string& path, std::string* contents, std::string* error) {
    // O_NOFOLLOW refuses a symbolic link at the path's end; O_NONBLOCK keeps the open from hanging
    // on a FIFO.
    platform::FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!fd.isOpen() || fstat(fd.get(), &info) != 0) {
        *error = "cannot open the update key " + path;
        return false;
    }
    // The checks use the open descriptor, so they concern the very file read below. Mode 0644
    // passes; 0664 has the group write bit and is refused.
    if (!S_ISREG(info.st_mode) || (info.st_uid != 0 && info.st_uid != geteuid()) ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        static_cast<size_t>(info.st_size) > kMaxKeyFile) {
        *error = "the update key " + path + " may be changed by other users; it is not used";
        return false;
    }
    contents->clear();
    char buffer[4096];
    for (ssize_t n; (n = read(fd.get(), buffer, sizeof buffer)) > 0;) {
        contents->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

namespace {

// A digest context ready to verify with the key in the PEM file; empty on failure.
std::unique_ptr<EVP_MD_CTX, DigestFree> verifier(const std::string& publicKeyPath,
                                                 std::string* error) {
    std::string pem;
    if (!readTrustedFile(publicKeyPath, &pem, error)) return nullptr;
    // The BIO reads from pem without copying it, so pem must live longer. The size fits an int, as
    // the file was at most 64 KiB when checked.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        *error = "the update key " + publicKeyPath + " holds no public key";
        return nullptr;
    }
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    // The context keeps its own reference to the key.
    if (!context ||
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        *error = "the update key cannot verify SHA-256 signatures";
        return nullptr;
    }
    return context;
}

bool signatureHolds(EVP_MD_CTX* context, const std::string& signature, std::string* error) {
    // OpenSSL answers 0 for a mismatch and may answer a negative value for other errors; both are
    // a refusal.
    if (EVP_DigestVerifyFinal(context, reinterpret_cast<const unsigned char*>(signature.data()),
                              signature.size()) != 1) {
        *error = "the package's signature does not match the update key";
        return false;
    }
    return true;
}

bool writeAll(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        // write may take fewer bytes than asked: 4,096 of 10,000 leaves 5,904 for the next turn.
        ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

// A negative `to` checks the signature without writing anything.
CopyOutcome copyVerified(const Source& from, int to, uint64_t maxSize, const std::string& signature,
                         const std::string& publicKeyPath, std::string* error) {
    auto context = verifier(publicKeyPath, error);
    if (!context) return CopyOutcome::kNotSigned;
    uint64_t total = 0;
    std::string failure;
    bool all = from([&](std::string_view piece) {
        total += piece.size();
        // Checked before the piece is written: with a limit of 100, two pieces of 60 stop at 120
        // with 60 written.
        if (total > maxSize) {
            failure = "the package is larger than " + std::to_string(maxSize) + " bytes";
            return false;
        }
        if (EVP_DigestVerifyUpdate(context.get(), piece.data(), piece.size()) != 1 ||
            (to >= 0 && !writeAll(to, piece.data(), piece.size()))) {
            failure = std::string("cannot copy the package: ") + strerror(errno);
            return false;
        }
        return true;
    });
    // Only the callback above sets failure; empty, it means the source itself gave up.
    if (!all) {
        *error = failure.empty() ? "cannot read the package" : failure;
        return CopyOutcome::kCopyFailed;
    }
    if (to >= 0 && fsync(to) != 0) {
        *error = std::string("cannot copy the package: ") + strerror(errno);
        return CopyOutcome::kCopyFailed;
    }
    return signatureHolds(context.get(), signature, error) ? CopyOutcome::kVerified
                                                           : CopyOutcome::kNotSigned;
}

}  // namespace PackageSignature
