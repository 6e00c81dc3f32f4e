#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Checks a package against its detached signature: SHA-256 signed with the product's RSA or
// EC key, as `openssl dgst -sha256 -sign key.pem -out package.sig package` makes it. The
// public key is a PEM file that only root may change. Stateless; any thread.
namespace PackageSignature {

enum class CopyOutcome { kVerified, kCopyFailed, kNotSigned };

// Where a package's bytes come from: the source hands them to `take` piece by piece, in
// order, and tells whether all of them came (false also when `take` asked it to stop).
using Source = std::function<bool(const std::function<bool(std::string_view piece)>& take)>;

// Copies at most `maxSize` bytes from `from` to `to`, checking the signature over exactly the
// bytes copied: what lands in `to` is what was verified. With `to` -1 nothing is written: the
// bytes are only checked. kCopyFailed (nothing verified) when
// reading or writing fails or the source holds more than `maxSize` bytes; kNotSigned when
// the key cannot be used or the signature does not match. The reason goes to *error.
CopyOutcome copyVerified(const Source& from, int to, uint64_t maxSize, const std::string& signature,
                         const std::string& publicKeyPath, std::string* error);

// The key file's text when it is a regular file (not a link) owned by root or by the process's
// user and writable by nobody else; a key anyone could replace would sign anyone's package.
bool readTrustedFile(const std::string& path, std::string* contents, std::string* error);

}  // namespace PackageSignature
