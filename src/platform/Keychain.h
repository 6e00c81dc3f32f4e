#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/Identity.h"

namespace platform {

// A keychain file of the user's own: identities (a certificate with its private key) and
// generic-password items (account, service, secret data), kept encrypted with AES-256-GCM
// under a key derived with PBKDF2-SHA256 from the keychain's password.
//
// The file is "<magic><iterations><salt><nonce><ciphertext><tag>", the header authenticated
// with the ciphertext, so a wrong password and a damaged file look the same: the keychain
// does not open, and the file is left as it is. Everything, item names included, is inside
// the ciphertext.
//
// Every operation reads the file anew under a lock beside it ("<name>.lock") and writes it
// back whole by atomic replacement, so several objects and processes can use one file at
// once without losing each other's changes. The folder must belong to the user; the file is
// made with mode 0600 and never followed through a symbolic link.
class Keychain {
  public:
    // Who may use an item without asking the user. The file's owner-only mode and the
    // encryption are what protect items on Linux; the list travels with the item.
    struct Access {
        std::string description;
        std::vector<std::string> trustedPrograms;
        friend bool operator==(const Access&, const Access&) = default;
    };

    enum class OpenResult {
        Opened,
        Missing,  // no file of that name
        Refused,  // the password does not open it, or it is not a keychain file
        Failed,   // the folder or file cannot be used
    };

    // What the file was sealed with, written in its header (which the password authenticates):
    // a password the programs know (Fixed), or a per-user secret kept in the session's secret
    // store (Stored). Files made before the distinction are Fixed.
    enum class PasswordKind { Fixed, Stored };

    static constexpr std::uint32_t kIterations = 100000;

    // Opens and unlocks an existing keychain file.
    static std::unique_ptr<Keychain> open(const std::string& folder, const std::string& name,
                                          const std::string& password,
                                          OpenResult* result = nullptr);
    // Makes a new, empty keychain file; nothing when one is there already or it cannot be
    // written.
    static std::unique_ptr<Keychain> create(const std::string& folder, const std::string& name,
                                            const std::string& password,
                                            PasswordKind kind = PasswordKind::Fixed);
    // The kind of password an existing file needs, from its header alone. Refused (and
    // nothing) for a file that is no keychain at all.
    static std::optional<PasswordKind> passwordKind(const std::string& folder,
                                                    const std::string& name, OpenResult* result);
    // Renames the file to `newName` in the same folder, under the lock; false when a file of
    // that name exists or the rename fails. For a file that does not open, kept for the user.
    static bool setAside(const std::string& folder, const std::string& name,
                         const std::string& newName);

    ~Keychain();
    Keychain(const Keychain&) = delete;
    Keychain& operator=(const Keychain&) = delete;

    std::string path() const { return folderPath_ + "/" + name_; }
    PasswordKind kind() const { return kind_; }

    // Seals the items anew under another password (and a new salt), recorded as `kind`. False,
    // with the file and this object as they were, when the file no longer opens with the
    // current password or cannot be written.
    bool changePassword(const std::string& password, PasswordKind kind);

    // Every identity in the order they were stored.
    std::vector<std::shared_ptr<const Identity>> identities() const;
    // The certificate and key of a PKCS#12 container opened with the pass phrase. False when
    // it does not open, holds no certificate with its key, or the keychain cannot be written.
    // An identity already stored is not stored twice.
    bool importPKCS12(const std::string& data, const std::string& passphrase,
                      const std::optional<Access>& access);
    // The same with an identity at hand: false when the keychain cannot be written.
    bool importIdentity(const Identity& identity, const std::optional<Access>& access);
    // False when the identity's certificate is not in the keychain or the keychain cannot be
    // written.
    bool deleteIdentity(const Identity& identity);

    // The secret data of the first item with that account and service.
    std::optional<std::string> genericPassword(const std::string& account,
                                               const std::string& service) const;
    // Replaces the data of the first match, keeping its access; false when there is none.
    bool replaceGenericPassword(const std::string& account, const std::string& service,
                                const std::string& data);
    bool addGenericPassword(const std::string& account, const std::string& service,
                            const std::string& data, const std::optional<Access>& access);
    // Removes every match; true when none is left.
    bool deleteGenericPasswords(const std::string& account, const std::string& service);

  private:
    struct Header;
    struct Contents;

    Keychain(FileDescriptor folder, std::string folderPath, std::string name, std::string password);

    static std::optional<FileDescriptor> openUserFolder(const std::string& folder);
    FileDescriptor lock(bool exclusive) const;
    // The file's items; nothing when it is missing, refused or unreadable.
    std::optional<Contents> load() const;
    bool save(const Contents& contents);
    template <typename Change>
    bool update(Change change);

    FileDescriptor folder_;
    std::string folderPath_;
    std::string name_;
    std::string password_;
    // The key of the salt and iteration count last met.
    mutable std::string salt_;
    mutable std::uint32_t iterations_ = 0;
    mutable std::string key_;
    mutable PasswordKind kind_ = PasswordKind::Fixed;
};

}  // namespace platform
