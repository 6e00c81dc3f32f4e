#include "platform/FileFacts.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/SystemPaths.h"

namespace platform::files {
namespace {

constexpr size_t kDigestPieceSize = 16384;

std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The folder part and the name of a path without trailing separators ("/" for the root's items).
std::pair<std::string, std::string> splitLast(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::optional<std::string> realPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool belongsTo(const std::string& path, const std::string& folder) {
    return path == folder || path.rfind(joined(folder, ""), 0) == 0;
}

}  // namespace

// The top of the mount holding the resolved path: its highest ancestor on the same mount (a
// btrfs subvolume is no mount of its own).
static std::string mountPointOf(const std::string& resolved) {
    const auto mount = fileSystemAt(AT_FDCWD, resolved.c_str());
    std::string top = resolved;
    while (top != "/") {
        std::string parent = splitLast(top).first;
        if (!mount || fileSystemAt(AT_FDCWD, parent.c_str()) != mount) break;
        top = parent;
    }
    return top;
}

std::optional<std::string> pathOfDescriptor(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(PATH_MAX, '\0');
    ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<size_t>(length));
    // Pipes and sockets read as "pipe:[123]"; only real paths count.
    if (buffer[0] != '/') return std::nullopt;
    return buffer;
}

std::vector<std::string> backtrace(int maxFrames) {
    std::vector<void*> frames(static_cast<size_t>(maxFrames > 0 ? maxFrames : 1));
    int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    std::vector<std::string> result;
    char** symbols = backtrace_symbols(frames.data(), count);
    if (symbols == nullptr) return result;
    for (int i = 0; i < count; ++i) result.emplace_back(symbols[i]);
    std::free(symbols);
    return result;
}

std::string resolvedPath(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        auto here = realPath(".");
        absolute = joined(here.value_or("/"), absolute);
    }
    absolute = withoutTrailingSeparators(absolute);
    if (auto resolved = realPath(absolute)) return *resolved;
    if (absolute == "/") return absolute;
    auto [folder, name] = splitLast(absolute);
    std::string resolvedFolder = resolvedPath(folder);
    if (name.empty() || name == ".") return resolvedFolder;
    if (name == "..") return splitLast(resolvedFolder).first;
    return joined(resolvedFolder, name);
}

bool isInvisibleItem(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return false;
    std::string name = splitLast(withoutTrailingSeparators(path)).second;
    if (name == "." || name == "..") name = splitLast(resolvedPath(path)).second;
    return !name.empty() && name[0] == '.';
}

bool isInsideTrash(const std::string& path) {
    struct stat item;
    if (path.empty() || lstat(path.c_str(), &item) != 0) return false;
    // Resolve the folders on the way but not the item: a link inside the trash is in the trash.
    std::string resolved = withoutTrailingSeparators(path);
    if (S_ISLNK(item.st_mode)) {
        auto [folder, name] = splitLast(resolved);
        resolved = joined(resolvedPath(folder.empty() ? "." : folder), name);
    } else {
        resolved = resolvedPath(resolved);
    }

    std::vector<std::string> trashes;
    if (auto dataHome = paths::userDataHome())
        trashes.push_back(resolvedPath(*dataHome + "/Trash"));
    std::string mountPoint = mountPointOf(resolved);
    std::string uid = std::to_string(getuid());
    trashes.push_back(joined(mountPoint, ".Trash/" + uid));
    trashes.push_back(joined(mountPoint, ".Trash-" + uid));
    for (const auto& trash : trashes) {
        if (belongsTo(resolved, trash)) return true;
    }
    return false;
}

std::optional<std::uint64_t> fileSystemAt(int folderFd, const char* name, struct statx* facts) {
    struct statx own {};
    if (!facts) facts = &own;
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC |
                      (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    const unsigned mask = STATX_MNT_ID | (facts == &own ? 0u : unsigned{STATX_BASIC_STATS});
    if (statx(folderFd, name, flags, mask, facts) != 0) return std::nullopt;
    return fileSystemIn(*facts);
}

std::uint64_t fileSystemIn(const struct statx& facts) {
    if (facts.stx_mask & STATX_MNT_ID) return facts.stx_mnt_id;
    // Kernels before 5.8 give no mount id: the device number is the best left (it tells btrfs
    // subvolumes apart, which are then not followed). Marked so the two never meet.
    return (std::uint64_t{1} << 63) | makedev(facts.stx_dev_major, facts.stx_dev_minor);
}

bool keepsChangeTimesAndInodes(int fd) {
    struct statfs facts {};
    if (fstatfs(fd, &facts) != 0) return false;
    switch (static_cast<unsigned long>(facts.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            return true;
        default:
            return false;
    }
}

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

DigestContext md5Context() {
    // Fetched once: each EVP_md5() given to a new context is looked up in the provider again.
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (context && (!md5 || EVP_DigestInit_ex(context.get(), md5, nullptr) != 1)) context.reset();
    return context;
}

std::optional<std::string> hexDigest(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(context, digest, &digestLength) != 1) return std::nullopt;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digestLength);
    for (unsigned int i = 0; i < digestLength; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0xf];
    }
    return hex;
}

}  // namespace

std::optional<std::string> md5OfFile(const std::string& path,
                                     const std::function<void()>& afterEachRead) {
    // Non-blocking so that opening a FIFO cannot hang; it is refused below anyway.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return md5OfDescriptor(fd, afterEachRead);
}

std::optional<std::string> md5OfDescriptor(int fd, const std::function<void()>& afterEachRead) {
    const auto context = md5Context();
    if (!context) return std::nullopt;
    std::vector<unsigned char> piece(kDigestPieceSize);
    for (off_t offset = 0;;) {
        ssize_t length = pread(fd, piece.data(), piece.size(), offset);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0) return std::nullopt;
        if (afterEachRead) afterEachRead();
        if (length == 0) break;
        if (EVP_DigestUpdate(context.get(), piece.data(), static_cast<size_t>(length)) != 1) {
            return std::nullopt;
        }
        offset += length;
    }
    return hexDigest(context.get());
}

std::optional<std::string> md5OfBytes(const void* bytes, std::size_t size) {
    const auto context = md5Context();
    if (!context || EVP_DigestUpdate(context.get(), bytes, size) != 1) return std::nullopt;
    return hexDigest(context.get());
}

namespace {

// Ids take their random bytes from a block a thread draws at once: one call into the generator
// for 256 ids rather than one for each (every call checks the process id and takes locks). A
// child made by fork must not hand out its parent's ids: forking starts a new generation, and
// a block drawn in an older one is dropped.
std::atomic<unsigned> forkGeneration{0};

void fillRandom(unsigned char* bytes, size_t size) {
    if (RAND_bytes(bytes, static_cast<int>(size)) == 1) return;
    // The kernel's generator, waiting until it is seeded, is the fallback.
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = getrandom(bytes + filled, size - filled, 0);
        if (got < 0 && errno != EINTR) break;
        if (got > 0) filled += static_cast<size_t>(got);
    }
}

void takeRandom(unsigned char* bytes, size_t size) {
    static const bool watched = [] {
        pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });
        return true;
    }();
    (void)watched;
    struct Block {
        unsigned char bytes[4096];
        size_t used = sizeof bytes;
        unsigned generation = 0;
    };
    thread_local Block block;
    const unsigned generation = forkGeneration.load();
    if (block.generation != generation || block.used + size > sizeof block.bytes) {
        fillRandom(block.bytes, sizeof block.bytes);
        block.used = 0;
        block.generation = generation;
    }
    std::memcpy(bytes, block.bytes + block.used, size);
    // What was handed out is not kept.
    std::memset(block.bytes + block.used, 0, size);
    block.used += size;
}

}  // namespace

std::string randomUUID() {
    unsigned char bytes[16] = {};
    takeRandom(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // Ids are made for every new row of the databases: by table, not by a format call a byte.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < sizeof bytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace platform::files
