/*
 * Keeps identities and account passwords in one encrypted file, inside a folder that belongs to
 * the user alone. A change runs through update(): take the exclusive lock, load() the file into a
 * Contents, alter that in memory, and save() the whole of it under a new nonce. Reading takes the
 * shared lock and stops after load(). The key comes from the password plus the salt and iteration
 * count in the file's header; the object keeps it between operations, and DerivedKeys shares it
 * across objects. load() and save() take no lock themselves, so their callers must hold one for as
 * long as the contents have to match the disk.
 */
#include "platform/Keychain.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/FileContents.h"
#include "platform/PasswordKey.h"
#include "platform/PropertyList.h"
#include "platform/Value.h"

namespace platform {

namespace {

// The last byte is the format: 1 for a Fixed password, 2 for a Stored one.
constexpr char kMagic[8] = {'S', 'T', 'V', 'K', 'C', 'H', '\0', '\1'};
// The magic is 8 bytes, so the format byte sits at index 7. The first 7 bytes are compared as they
// are, and save() overwrites the eighth.
constexpr std::size_t kFormatAt = sizeof kMagic - 1;
constexpr char kFixedFormat = '\1';
constexpr char kStoredFormat = '\2';
constexpr std::size_t kSaltSize = 16;
// 12 bytes is the usual GCM nonce length and 16 the full tag. Changing any of these sizes moves
// the offsets load() reads from, and existing files could no longer be opened.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
// 8 bytes of magic, 4 of iteration count, 16 of salt and 12 of nonce make 40. The nonce has to
// stay last, as seal() and unseal() take it from the header's end.
constexpr std::size_t kHeaderSize = sizeof kMagic + 4 + kSaltSize + kNonceSize;
// A keychain holds a few items; anything larger is not one of ours.
constexpr std::size_t kMaxFileSize = 16 << 20;
// Iteration counts outside this range are not written by us; a file claiming one is refused
// rather than made to keep the reader busy.
constexpr std::uint32_t kMinIterations = 1000;
// Both ends are accepted. kIterations, which create() and changePassword() write, has to lie
// between them, or load() would refuse the file just made.
constexpr std::uint32_t kMaxIterations = 10000000;

// Wipes what it holds when it goes: decrypted items and derived keys.
struct Secret {
    std::string bytes;
    Secret() = default;
    explicit Secret(std::string value) : bytes(std::move(value)) {}
    // Not copyable, so that no second copy of the plain bytes is made by accident and left
    // unwiped.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// An empty string stands for failure, so callers test for it before using the result as a salt or
// nonce.
std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        return "";
    return bytes;
}

// Deriving a key takes some ten milliseconds, and every operation reads the file anew, often
// through a new object: keys are kept for the process's life, in memory only, one for each
// password, salt and iteration count met (a few at most).
class DerivedKeys {
  public:
    static DerivedKeys& shared() {
        static DerivedKeys* keys = new DerivedKeys();  // never destroyed: used at exit
        return *keys;
    }

    std::optional<std::string> key(const std::string& password, const std::string& salt,
                                   std::uint32_t iterations) {
        {
            // The lock covers only the search. Derivation below runs without it, so a slow one
            // does not hold up threads whose key is already known. Two threads missing the same
            // key both derive it and both add an entry; the search then returns the first, which
            // is equal.
            std::lock_guard guard(lock_);
            // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes
            // from both sides. Its running time does not depend on where the passwords differ.
            for (const auto& entry : entries_)
                if (entry.iterations == iterations && entry.salt == salt &&
                    entry.password.size() == password.size() &&
                    CRYPTO_memcmp(entry.password.data(), password.data(), password.size()) == 0)
                    return entry.key;
        }
        auto derived = passwordKey(password, salt, iterations, kKeySize);
        if (!derived) return std::nullopt;
        std::lock_guard guard(lock_);
        // With 8 entries held, a ninth pushes out the one added first, however recently it was
        // used. It is wiped before the erase, which would release its memory without clearing it.
        // A key pushed out is simply derived again when next asked for.
        if (entries_.size() >= kMaxEntries) {
            entries_.front().wipe();
            entries_.erase(entries_.begin());
        }
        entries_.push_back({password, salt, iterations, *derived});
        return derived;
    }

  private:
    static constexpr std::size_t kMaxEntries = 8;
    struct Entry {
        std::string password;
        std::string salt;
        std::uint32_t iterations;
        std::string key;
        void wipe() {
            OPENSSL_cleanse(password.data(), password.size());
            OPENSSL_cleanse(key.data(), key.size());
        }
    };
    std::mutex lock_;
    std::vector<Entry> entries_;
};

// The kind a header names; nothing for what is no keychain header.
std::optional<Keychain::PasswordKind> kindOfHeader(std::string_view bytes) {
    // The length is tested before the bytes are looked at, so a file cut short within its first 8
    // bytes, or an empty one, gives nothing.
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, kFormatAt) != 0)
        return std::nullopt;
    if (bytes[kFormatAt] == kFixedFormat) return Keychain::PasswordKind::Fixed;
    if (bytes[kFormatAt] == kStoredFormat) return Keychain::PasswordKind::Stored;
    return std::nullopt;
}

// Most significant byte first, whatever the machine's own order: 100000 (0x000186A0) is written as
// 00 01 86 A0.
void putUint32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint32_t getUint32(const char* in) {
    std::uint32_t value = 0;
    // Without the cast to unsigned char, a byte from 0x80 up could be sign-extended and set the
    // bits above it: 0xA0 would turn 0x000186A0 into 0xFFFFFFA0.
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
    return value;
}

// AES-256-GCM over `text`, authenticating `header` with it; ciphertext followed by the tag.
std::optional<std::string> seal(const std::string& key, const std::string& header,
                                const std::string& text) {
    // The nonce is read from the header itself, so the one used and the one stored cannot differ.
    // With a header of 40 bytes it is bytes 28 to 39.
    const std::string nonce = header.substr(header.size() - kNonceSize);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::string out(text.size() + kTagSize, '\0');
    int length = 0;
    int total = 0;
    // The order matters to OpenSSL: cipher, nonce length, key and nonce, then the header, then the
    // text. An update without an output buffer only feeds the header into the tag; the length it
    // sets is overwritten by the text's update.
    bool ok = context &&
              EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(context, nullptr, nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
              EVP_EncryptUpdate(context, nullptr, &length,
                                reinterpret_cast<const unsigned char*>(header.data()),
                                static_cast<int>(header.size())) == 1 &&
              EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size())) == 1;
    total = length;
    // The tag exists only after the final step. It goes right behind the ciphertext, in the 16
    // bytes that `out` was given beyond the text.
    ok = ok &&
         EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + total,
                             &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kTagSize,
                             out.data() + total + length) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(total + length) + kTagSize);
    return out;
}

// The plain text, or nothing when the key or any byte of header or ciphertext is wrong.
std::optional<std::string> unseal(const std::string& key, const std::string& header,
                                  const std::string& sealed) {
    // Anything shorter than a tag cannot have come from seal(). Exactly 16 bytes is an empty text
    // and passes on to the tag check.
    if (sealed.size() < kTagSize) return std::nullopt;
    const std::string nonce = header.substr(header.size() - kNonceSize);
    const std::size_t textSize = sealed.size() - kTagSize;
    std::string tag = sealed.substr(textSize);
    std::string out(textSize, '\0');
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0;
    // Mirrors seal(): the header must go in before the ciphertext, and the expected tag must be
    // set before the final step, which is where it is compared.
    bool ok = context &&
              EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(context, nullptr, nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
              EVP_DecryptUpdate(context, nullptr, &length,
                                reinterpret_cast<const unsigned char*>(header.data()),
                                static_cast<int>(header.size())) == 1 &&
              EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                                reinterpret_cast<const unsigned char*>(sealed.data()),
                                static_cast<int>(textSize)) == 1 &&
              EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
    int finalLength = 0;
    ok = ok && EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + length,
                                   &finalLength) == 1;
    EVP_CIPHER_CTX_free(context);
    // A wrong password is an ordinary outcome here. Its errors are taken off the thread's OpenSSL
    // queue so that a later caller does not read them as its own.
    ERR_clear_error();
    if (!ok) {
        // The text is decrypted before the tag is checked, so `out` may already hold plain bytes;
        // they are wiped and never handed on.
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

Value bytesValue(const std::string& bytes) {
    return Value::data(bytes);
}

std::optional<std::string> bytesOf(const Value& value) {
    const Value::Bytes* bytes = value.asData();
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Given a null pointer, i2d_X509 allocates the buffer itself, which is why it has to be freed
// here. An empty string means the encoding failed.
std::string derOfCertificate(X509* certificate) {
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    if (length <= 0) return "";
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

std::string derOfKey(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int length = i2d_PrivateKey(key, &der);
    if (length <= 0) return "";
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    // This buffer holds the private key unencrypted, so it is cleared as it is freed, unlike the
    // certificate's. The returned string is for the caller to wipe.
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return out;
}

}  // namespace

// The decrypted items while an operation works on them, and their translation to and from the
// property list that is encrypted. Each operation loads its own, and the destructor wipes the
// private keys and password data when it ends.
struct Keychain::Contents {
    struct IdentityItem {
        std::string certificate;  // DER
        std::string privateKey;   // DER
        std::optional<Access> access;
    };
    struct PasswordItem {
        std::string account;
        std::string service;
        std::string data;
        std::optional<Access> access;
    };
    std::vector<IdentityItem> identities;
    std::vector<PasswordItem> passwords;

    Contents() = default;
    // Must be declared: the destructor would otherwise suppress it. Declaring it also rules out
    // copying, so the secrets are handed on, not duplicated. The vectors moved from are left
    // empty, and wiping them does nothing.
    Contents(Contents&&) = default;
    ~Contents() {
        for (auto& item : identities)
            OPENSSL_cleanse(item.privateKey.data(), item.privateKey.size());
        for (auto& item : passwords) OPENSSL_cleanse(item.data.data(), item.data.size());
    }

    static Value accessValue(const std::optional<Access>& access) {
        if (!access) return Value();
        Value::Array programs;
        for (const auto& program : access->trustedPrograms) programs.emplace_back(program);
        return Value::dictionary(
            {{"description", access->description}, {"trustedPrograms", Value(programs)}});
    }
    // No access and an access that names no programs are different results: a missing or
    // non-dictionary value gives nothing, while a dictionary without programs gives an Access with
    // an empty list. Programs that are not text are passed over.
    static std::optional<Access> accessOf(const Value* value) {
        if (!value || !value->isDictionary()) return std::nullopt;
        Access access;
        if (const std::string* text = (*value)["description"].asText()) access.description = *text;
        if (const Value::Array* programs = (*value)["trustedPrograms"].asArray())
            for (const Value& program : *programs)
                if (const std::string* text = program.asText())
                    access.trustedPrograms.push_back(*text);
        return access;
    }

    // The keys used here are the file format and must match those in fromValue(). Account and
    // service are stored as data, not text, so they come back byte for byte. The access key is
    // written only for items that have one.
    Value value() const {
        Value::Array identityValues;
        for (const auto& item : identities) {
            Value entry = Value::dictionary({{"certificate", bytesValue(item.certificate)},
                                             {"privateKey", bytesValue(item.privateKey)}});
            if (item.access) entry.set("access", accessValue(item.access));
            identityValues.push_back(entry);
        }
        Value::Array passwordValues;
        for (const auto& item : passwords) {
            Value entry = Value::dictionary({{"account", bytesValue(item.account)},
                                             {"service", bytesValue(item.service)},
                                             {"data", bytesValue(item.data)}});
            if (item.access) entry.set("access", accessValue(item.access));
            passwordValues.push_back(entry);
        }
        return Value::dictionary(
            {{"identities", Value(identityValues)}, {"genericPasswords", Value(passwordValues)}});
    }

    // Entries that lack a part are skipped rather than failing the whole keychain.
    static std::optional<Contents> fromValue(const Value& value) {
        // Only a top level that is no dictionary fails. A list that is absent or of another type
        // counts as empty. An entry skipped here is also not in what save() writes after a later
        // change.
        if (!value.isDictionary()) return std::nullopt;
        Contents contents;
        if (const Value::Array* items = value["identities"].asArray()) {
            for (const Value& item : *items) {
                auto certificate = bytesOf(item["certificate"]);
                auto key = bytesOf(item["privateKey"]);
                if (certificate && key)
                    contents.identities.push_back(
                        {*certificate, *key, accessOf(item.find("access"))});
            }
        }
        if (const Value::Array* items = value["genericPasswords"].asArray()) {
            for (const Value& item : *items) {
                auto account = bytesOf(item["account"]);
                auto service = bytesOf(item["service"]);
                auto data = bytesOf(item["data"]);
                if (account && service && data)
                    contents.passwords.push_back(
                        {*account, *service, *data, accessOf(item.find("access"))});
            }
        }
        return contents;
    }
};

Keychain::Keychain(FileDescriptor folder, std::string folderPath, std::string name,
                   std::string password)
    : folder_(std::move(folder)),
      folderPath_(std::move(folderPath)),
      name_(std::move(name)),
      password_(std::move(password)) {}

// The password is kept for the object's whole life because load() needs it again whenever the salt
// or iteration count on disk has changed.
Keychain::~Keychain() {
    OPENSSL_cleanse(password_.data(), password_.size());
    OPENSSL_cleanse(key_.data(), key_.size());
}

// The checks are made on the opened descriptor, so they describe the very folder used from here
// on. Later steps name files relative to that descriptor, and renaming the folder or putting
// another at its path does not redirect them. A link as the path's last part is not followed.
std::optional<FileDescriptor> Keychain::openUserFolder(const std::string& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat facts {};
    // A folder that someone else owns or may write could have its file swapped.
    if (!fd.isOpen() || fstat(fd.get(), &facts) != 0 || facts.st_uid != geteuid() ||
        (facts.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    return fd;
}

// The lock lasts as long as the returned descriptor; a closed one means it was not obtained. It is
// taken on a file beside the keychain, so create() can hold it before the keychain exists. Each
// call opens that file anew, and flock treats separate opens as rivals even within one process: a
// method that holds the lock must not call another that takes it exclusively, or it would wait for
// itself.
FileDescriptor Keychain::lock(bool exclusive) const {
    std::string lockName = name_ + ".lock";
    FileDescriptor fd(
        openat(folder_.get(), lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.isOpen()) return {};
    // Waits until the lock is free. A signal may end the wait early, in which case it starts
    // again.
    while (flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH) != 0)
        if (errno != EINTR) return {};
    return fd;
}

// Opens an existing keychain and proves the password by decrypting it. Failed is assumed until
// something more exact is known: Missing when nothing has the name, Refused when a regular file is
// there but load() did not accept it, as with a wrong password or a damaged file. `result` may be
// null.
std::unique_ptr<Keychain> Keychain::open(const std::string& folder, const std::string& name,
                                         const std::string& password, OpenResult* result) {
    OpenResult ignored;
    OpenResult& outcome = result ? *result : ignored;
    outcome = OpenResult::Failed;
    auto folderFd = openUserFolder(folder);
    if (!folderFd) return nullptr;
    std::unique_ptr<Keychain> keychain(new Keychain(std::move(*folderFd), folder, name, password));
    FileDescriptor held = keychain->lock(false);
    if (!held.isOpen()) return nullptr;
    struct stat facts {};
    if (fstatat(keychain->folder_.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) outcome = OpenResult::Missing;
        return nullptr;
    }
    // The contents are dropped and wiped at once; the call serves to test the password. It leaves
    // the key, salt, iteration count and kind in the object, so the next load() of an unchanged
    // file needs no derivation.
    if (!keychain->load()) {
        outcome = S_ISREG(facts.st_mode) ? OpenResult::Refused : OpenResult::Failed;
        return nullptr;
    }
    outcome = OpenResult::Opened;
    return keychain;
}

// Makes a new, empty keychain and never replaces one. The exclusive lock is held from the check
// that the name is free until the file is written, so of two callers creating the same name the
// second finds it taken.
std::unique_ptr<Keychain> Keychain::create(const std::string& folder, const std::string& name,
                                           const std::string& password, PasswordKind kind) {
    auto folderFd = openUserFolder(folder);
    if (!folderFd) return nullptr;
    std::unique_ptr<Keychain> keychain(new Keychain(std::move(*folderFd), folder, name, password));
    keychain->kind_ = kind;
    FileDescriptor held = keychain->lock(true);
    struct stat facts {};
    // Only ENOENT shows that the name is free; another error leaves that open and stops here.
    // Links are not followed, so one that points nowhere counts as taken.
    if (!held.isOpen() ||
        fstatat(keychain->folder_.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT)
        return nullptr;
    keychain->salt_ = randomBytes(kSaltSize);
    keychain->iterations_ = kIterations;
    auto key = DerivedKeys::shared().key(password, keychain->salt_, kIterations);
    if (keychain->salt_.empty() || !key) return nullptr;
    keychain->key_ = std::move(*key);
    // Writing no items still gives a complete file with header and tag, so a later open() can tell
    // a right password from a wrong one.
    if (!keychain->save(Contents())) return nullptr;
    return keychain;
}

// Tells the kind without knowing the password, from the file's first 8 bytes. Opened therefore
// means only that the header was recognised, not that the file can be decrypted. Unlike in open(),
// `result` must not be null.
std::optional<Keychain::PasswordKind> Keychain::passwordKind(const std::string& folder,
                                                             const std::string& name,
                                                             OpenResult* result) {
    *result = OpenResult::Failed;
    auto folderFd = openUserFolder(folder);
    if (!folderFd) return std::nullopt;
    Keychain keychain(std::move(*folderFd), folder, name, "");
    FileDescriptor held = keychain.lock(false);
    if (!held.isOpen()) return std::nullopt;
    // Opened without blocking, as a named pipe at this path would otherwise hold the call until a
    // writer came. The check for a regular file below then turns it down.
    FileDescriptor file(openat(keychain.folder_.get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat facts {};
    if (!file.isOpen()) {
        if (errno == ENOENT) *result = OpenResult::Missing;
        return std::nullopt;
    }
    if (fstat(file.get(), &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_uid != geteuid())
        return std::nullopt;
    char header[sizeof kMagic];
    ssize_t count;
    do {
        // May give fewer than 8 bytes for a short file; kindOfHeader() refuses those, so the count
        // is passed on as it is.
        count = pread(file.get(), header, sizeof header, 0);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return std::nullopt;
    auto kind = kindOfHeader(std::string_view(header, static_cast<std::size_t>(count)));
    *result = kind ? OpenResult::Opened : OpenResult::Refused;
    return kind;
}

// Renames the keychain within its folder, which needs no password. The new name must be a plain
// one, as a slash would lead out of the folder, and a file already there makes the call fail. The
// exclusive lock waits for operations under way to end; the lock file keeps the old name.
bool Keychain::setAside(const std::string& folder, const std::string& name,
                        const std::string& newName) {
    auto folderFd = openUserFolder(folder);
    if (!folderFd || newName.empty() || newName.find('/') != std::string::npos) return false;
    Keychain keychain(std::move(*folderFd), folder, name, "");
    FileDescriptor held = keychain.lock(true);
    return held.isOpen() && renameat2(keychain.folder_.get(), name.c_str(), keychain.folder_.get(),
                                      newName.c_str(), RENAME_NOREPLACE) == 0;
}

// Encrypts the same items again under a new salt and key. Other objects still holding the old
// password can no longer load the file afterwards, since the key they derive from the new salt
// does not match.
bool Keychain::changePassword(const std::string& password, PasswordKind kind) {
    FileDescriptor held = lock(true);
    if (!held.isOpen()) return false;
    auto contents = load();
    std::string salt = randomBytes(kSaltSize);
    if (!contents || salt.empty()) return false;
    auto key = DerivedKeys::shared().key(password, salt, kIterations);
    if (!key) return false;
    // The new state is built in a second object with its own duplicate of the folder's descriptor.
    // If anything fails up to and including the save, this object still has the password and key
    // it had.
    Keychain changed(FileDescriptor(fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0)), folderPath_, name_,
                     password);
    changed.salt_ = salt;
    changed.iterations_ = kIterations;
    changed.key_ = std::move(*key);
    changed.kind_ = kind;
    if (!changed.folder_.isOpen() || !changed.save(*contents)) return false;
    // Swapped only once the file is written. The old password and key end up in `changed`, whose
    // destructor wipes them.
    std::swap(password_, changed.password_);
    std::swap(salt_, changed.salt_);
    std::swap(iterations_, changed.iterations_);
    std::swap(key_, changed.key_);
    kind_ = kind;
    return true;
}

// Reads, checks and decrypts the file; the caller holds the lock. Though const, it brings the
// object's key, salt, iteration count and kind into line with the file, which save() relies on.
// Links are refused, and opening without blocking keeps a named pipe from stalling it before the
// check for a regular file.
std::optional<Keychain::Contents> Keychain::load() const {
    FileDescriptor file(
        openat(folder_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat facts {};
    if (!file.isOpen() || fstat(file.get(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
        facts.st_uid != geteuid() || static_cast<std::size_t>(facts.st_size) > kMaxFileSize)
        return std::nullopt;
    // Only the owner may read it, whatever became of its mode.
    if ((facts.st_mode & 077) != 0) fchmod(file.get(), 0600);
    std::string bytes;
    char buffer[65536];
    // The size is counted again while reading, because the one from fstat is only a snapshot and
    // the file could have grown since.
    for (;;) {
        ssize_t count = read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
        if (bytes.size() > kMaxFileSize) return std::nullopt;
    }
    auto kind = kindOfHeader(bytes);
    // The smallest file accepted is 56 bytes: the 40 of the header and a tag over an empty text.
    if (bytes.size() < kHeaderSize + kTagSize || !kind) return std::nullopt;
    // The iteration count is at bytes 8 to 11 and the salt at 12 to 27. The count is checked
    // before it is used, since derivation is the costly step and nothing in the header is
    // authenticated yet.
    std::uint32_t iterations = getUint32(bytes.data() + sizeof kMagic);
    std::string salt = bytes.substr(sizeof kMagic + 4, kSaltSize);
    if (iterations < kMinIterations || iterations > kMaxIterations) return std::nullopt;
    // A new key is needed on the first load, or when another object has written the file with a
    // different salt or count. Otherwise the one in hand fits.
    if (salt != salt_ || iterations != iterations_ || key_.empty()) {
        auto key = DerivedKeys::shared().key(password_, salt, iterations);
        if (!key) return std::nullopt;
        OPENSSL_cleanse(key_.data(), key_.size());
        key_ = std::move(*key);
        salt_ = salt;
        iterations_ = iterations;
    }
    // The header goes in as authenticated data, so changing its format byte, count or salt fails
    // the decryption just as a changed ciphertext does.
    auto text = unseal(key_, bytes.substr(0, kHeaderSize), bytes.substr(kHeaderSize));
    if (!text) return std::nullopt;
    Secret plain(std::move(*text));
    auto value = plist::fromBinary(plain.bytes);
    if (!value) return std::nullopt;
    // Taken over only after decryption has succeeded, so that a later save() writes the same
    // format byte back.
    kind_ = *kind;
    return Contents::fromValue(*value);
}

// Writes the whole keychain anew. The caller holds the exclusive lock, and key_, salt_ and
// iterations_ must belong together, as load(), create() and changePassword() leave them: the
// header states the last two, and a reader derives the key from them.
bool Keychain::save(const Contents& contents) {
    auto bytes = plist::toBinary(contents.value());
    if (!bytes) return false;
    Secret plain(std::move(*bytes));
    // Needed afresh for every save: the key stays the same from one save to the next, and GCM
    // loses its protection when a nonce is used twice with one key.
    std::string nonce = randomBytes(kNonceSize);
    if (nonce.empty() || key_.empty()) return false;
    std::string header(kMagic, sizeof kMagic);
    header[kFormatAt] = kind_ == PasswordKind::Stored ? kStoredFormat : kFixedFormat;
    putUint32(header, iterations_);
    // This order is what load() reads back by position, and the nonce must come last for seal().
    header += salt_;
    header += nonce;
    auto sealed = seal(key_, header, plain.bytes);
    if (!sealed) return false;
    files::ReplaceOptions options;
    options.newFileMode = 0600;
    options.exactMode = true;
    options.followSymlink = false;
    return files::replaceContents(folder_, name_, header + *sealed, options);
}

// Runs one change as a unit, with the exclusive lock held from load to save so that no other
// writer's change is lost in between. `change` returns false to fail the operation, and nothing is
// written. When it returns true but leaves `changed` false, the call succeeds without touching the
// file.
template <typename Change>
bool Keychain::update(Change change) {
    FileDescriptor held = lock(true);
    if (!held.isOpen()) return false;
    auto contents = load();
    if (!contents) return false;
    bool changed = false;
    if (!change(*contents, changed)) return false;
    return !changed || save(*contents);
}

// An empty result can mean no identities, but also that the lock or the file could not be had. An
// item from which no identity can be made is left out and the others are still returned.
std::vector<std::shared_ptr<const Identity>> Keychain::identities() const {
    std::vector<std::shared_ptr<const Identity>> result;
    FileDescriptor held = lock(false);
    if (!held.isOpen()) return result;
    auto contents = load();
    if (!contents) return result;
    for (const auto& item : contents->identities) {
        // The d2i functions move the pointer they are given past what they read, so they get these
        // local pointers rather than the items' own.
        const auto* certificateBytes =
            reinterpret_cast<const unsigned char*>(item.certificate.data());
        const auto* keyBytes = reinterpret_cast<const unsigned char*>(item.privateKey.data());
        X509* certificate =
            d2i_X509(nullptr, &certificateBytes, static_cast<long>(item.certificate.size()));
        EVP_PKEY* key =
            d2i_AutoPrivateKey(nullptr, &keyBytes, static_cast<long>(item.privateKey.size()));
        if (auto identity = Identity::create(certificate, key)) result.push_back(identity);
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
    ERR_clear_error();
    return result;
}

bool Keychain::importPKCS12(const std::string& data, const std::string& passphrase,
                            const std::optional<Access>& access) {
    auto identity = Identity::createWithPKCS12(data, passphrase);
    return identity && importIdentity(*identity, access);
}

// An identity counts as present when its certificate is the same byte for byte. Importing it again
// then succeeds but changes nothing: the stored key and access stay as they are, and the access
// given here is not applied.
bool Keychain::importIdentity(const Identity& identity, const std::optional<Access>& access) {
    Contents::IdentityItem item;
    item.certificate = derOfCertificate(identity.certificate());
    item.privateKey = derOfKey(identity.privateKey());
    item.access = access;
    if (item.certificate.empty() || item.privateKey.empty()) {
        OPENSSL_cleanse(item.privateKey.data(), item.privateKey.size());
        return false;
    }
    bool stored = update([&](Contents& contents, bool& changed) {
        for (const auto& existing : contents.identities)
            if (existing.certificate == item.certificate) return true;
        contents.identities.push_back(item);
        changed = true;
        return true;
    });
    // The list received a copy, which Contents wipes; this one is wiped here whether or not the
    // import succeeded.
    OPENSSL_cleanse(item.privateKey.data(), item.privateKey.size());
    return stored;
}

// Fails when no stored certificate matches, unlike deleteGenericPasswords(). It stops at the first
// match, as importIdentity() adds no certificate twice, and returns right after the erase because
// the iterator is no longer valid.
bool Keychain::deleteIdentity(const Identity& identity) {
    std::string certificate = derOfCertificate(identity.certificate());
    if (certificate.empty()) return false;
    return update([&](Contents& contents, bool& changed) {
        auto& items = contents.identities;
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (it->certificate != certificate) continue;
            OPENSSL_cleanse(it->privateKey.data(), it->privateKey.size());
            items.erase(it);
            changed = true;
            return true;
        }
        return false;
    });
}

// Returns the first match in stored order, so of several items with the same account and service
// the one added earliest is found. Nothing is returned both for no such item and for a keychain
// that could not be read.
std::optional<std::string> Keychain::genericPassword(const std::string& account,
                                                     const std::string& service) const {
    FileDescriptor held = lock(false);
    if (!held.isOpen()) return std::nullopt;
    auto contents = load();
    if (!contents) return std::nullopt;
    for (const auto& item : contents->passwords)
        if (item.account == account && item.service == service) return item.data;
    return std::nullopt;
}

// Changes the data of the first match, the same item genericPassword() returns, and keeps its
// access. It does not add: without a match it fails and the file stays as it was.
bool Keychain::replaceGenericPassword(const std::string& account, const std::string& service,
                                      const std::string& data) {
    return update([&](Contents& contents, bool& changed) {
        for (auto& item : contents.passwords) {
            if (item.account != account || item.service != service) continue;
            OPENSSL_cleanse(item.data.data(), item.data.size());
            item.data = data;
            changed = true;
            return true;
        }
        return false;
    });
}

// Does not look for an existing item. Adding the same account and service twice stores two, of
// which genericPassword() returns the first and deleteGenericPasswords() removes both.
bool Keychain::addGenericPassword(const std::string& account, const std::string& service,
                                  const std::string& data, const std::optional<Access>& access) {
    return update([&](Contents& contents, bool& changed) {
        contents.passwords.push_back({account, service, data, access});
        changed = true;
        return true;
    });
}

// Removes every match, and succeeds without writing the file when there is none.
bool Keychain::deleteGenericPasswords(const std::string& account, const std::string& service) {
    return update([&](Contents& contents, bool& changed) {
        auto& items = contents.passwords;
        for (auto it = items.begin(); it != items.end();) {
            if (it->account == account && it->service == service) {
                OPENSSL_cleanse(it->data.data(), it->data.size());
                // Erasing invalidates the iterator, so the loop goes on from the one erase()
                // returns; it steps forward itself only past items that stay.
                it = items.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        return true;
    });
}

}  // namespace platform
