#pragma once

#include <string>

// Checks a package against its detached signature: SHA-256 signed with the product's RSA or
// EC key, as `openssl dgst -sha256 -sign key.pem -out package.sig package` makes it. The
// public key is a PEM file that only root may change. Stateless; any thread.
namespace PackageSignature {

// Whether `signature` signs the whole content read from `fd` (read from its start) for the
// key in the PEM file at `publicKeyPath`; otherwise false with the reason in *error.
bool verify(int fd, const std::string& signature, const std::string& publicKeyPath,
            std::string* error);

// The key file's text when it is a regular file (not a link) owned by root or by the process's
// user and writable by nobody else; a key anyone could replace would sign anyone's package.
bool readTrustedFile(const std::string& path, std::string* contents, std::string* error);

}  // namespace PackageSignature
