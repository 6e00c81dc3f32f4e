/*
 * Reads or examines one user's file by doing the file system work in a child run through AsUser,
 * which answers with a byte stream: a fixed Header first, then, when contents are wanted, the
 * file's bytes. read and look both go through readOrLook, which puts the stream together again and
 * turns the header, the byte count and the child's status into a Reading. The Place they need
 * comes from below or at, which refuse names that could step out of the folder.
 */
#include "common/UserFiles.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace UserFiles {
namespace {

// What the child writes before the file's bytes.
struct Header {
    int32_t error;  // 0, an errno value, or one of the below
    uint32_t tooLarge;
    uint64_t size;
    uint32_t userServed;
    // Brings the fields to 24 bytes, a multiple of the 8-byte size field, so no padding bytes are
    // sent.
    uint32_t unused;
};
// Errno values are positive, so -1 cannot be mistaken for one; readOrLook reports it as error 0.
constexpr int32_t kNotTheUsers = -1;

// One write may take only part of the bytes, so the rest is offered again until nothing is left;
// an interrupted write is simply repeated.
bool writeAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// In the child: system calls only, on what the parent prepared.
int readInChild(int answer, const Place& place, uid_t owner, uint64_t maxSize, bool contents) {
    Header header{0, 0, 0, 0, 0};
    int folder = open(place.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Stops before the last name, which is the file itself: for names a, b, c.txt only a and b are
    // opened here.
    for (size_t i = 0; i + 1 < place.names.size() && folder >= 0; ++i) {
        int next =
            openat(folder, place.names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Closed only after openat has used it. A failed step leaves -1 in `folder`, which ends
        // the walk and keeps the file from being opened.
        close(folder);
        folder = next;
    }
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the regular file test
    // below then refuses it.
    int file = folder < 0 ? -1
                          : openat(folder, place.names.back().c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat facts {};
    if (file < 0 || fstat(file, &facts) != 0) {
        // An error of 0 would read as success in the parent, so a failure without an errno is sent
        // as ENOENT.
        header.error = errno != 0 ? errno : ENOENT;
    } else if (!S_ISREG(facts.st_mode) || facts.st_uid != owner) {
        header.error = kNotTheUsers;
    } else {
        header.size = static_cast<uint64_t>(facts.st_size);
        header.tooLarge = header.size > maxSize;
        struct statfs fileSystem {};
        header.userServed =
            fstatfs(file, &fileSystem) != 0 || fileSystem.f_type == FUSE_SUPER_MAGIC;
    }
    if (!writeAll(answer, reinterpret_cast<const char*>(&header), sizeof header)) return 1;
    // A refusal is a complete answer too, so the child ends with 0 and the header alone carries
    // the reason.
    if (header.error != 0 || header.tooLarge || !contents) return 0;
    // Never more than its size when it was looked at: a file that grows is not followed.
    static char buffer[64 * 1024];
    for (uint64_t left = header.size; left > 0;) {
        ssize_t n = ::read(file, buffer, left < sizeof buffer ? left : sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file before `left` reaches 0 means that the file shrank; the nonzero status keeps
        // the parent from reporting kRead.
        if (n <= 0) return 1;
        if (!writeAll(answer, buffer, static_cast<size_t>(n))) return 1;
        left -= static_cast<uint64_t>(n);
    }
    return 0;
}

Reading readOrLook(const AsUser::Ids& user, const Place& place, uint64_t maxSize,
                   const std::function<bool(std::string_view bytes)>& take, bool contents,
                   std::chrono::milliseconds limit) {
    // Starts as kNoAnswer, and stays so on each path below that does not set another outcome.
    Reading reading;
    // readInChild takes names.back(), which an empty list does not have.
    if (place.names.empty()) {
        reading.outcome = Outcome::kNone;
        reading.error = EINVAL;
        return reading;
    }
    std::string headerBytes;
    bool told = false, stopped = false;
    uint64_t received = 0;
    auto status = AsUser::run(
        user, [&](int answer) { return readInChild(answer, place, user.uid, maxSize, contents); },
        [&](std::string_view bytes) {
            // The header may come in pieces. With chunks of 10 and 100 bytes, the first gives 10
            // and waits for more, the second gives the missing 14, and its other 86 are contents.
            if (!told) {
                size_t part = std::min(bytes.size(), sizeof(Header) - headerBytes.size());
                headerBytes.append(bytes.substr(0, part));
                bytes.remove_prefix(part);
                if (headerBytes.size() < sizeof(Header)) return true;
                told = true;
            }
            received += bytes.size();
            // Bytes that would pass maxSize stop the transfer before `take` sees them; an empty
            // rest after the header is not handed on.
            if (bytes.empty() || received > maxSize) return received <= maxSize;
            stopped = !take(bytes);
            return !stopped;
        },
        limit);
    if (!told) return reading;
    Header header;
    std::memcpy(&header, headerBytes.data(), sizeof header);
    reading.size = header.size;
    reading.userServed = header.userServed != 0;
    if (header.error != 0) {
        reading.outcome = Outcome::kNone;
        reading.error = header.error == kNotTheUsers ? 0 : header.error;
    } else if (header.tooLarge) {
        // Once the header shows a usable file, kRead still needs a child that ended with 0, a
        // `take` that never refused and, for contents, exactly the announced number of bytes.
        reading.outcome = Outcome::kTooLarge;
    } else if (status == 0 && !stopped && (!contents || received == header.size)) {
        reading.outcome = Outcome::kRead;
    }
    return reading;
}

std::optional<std::vector<std::string>> names(const std::string& relativePath) {
    if (relativePath.empty() || relativePath[0] == '/') return std::nullopt;
    std::vector<std::string> result;
    // `<=` lets a trailing slash show: "a/" gives "a", then start equals the size 2 and the empty
    // name is refused.
    for (size_t start = 0; start <= relativePath.size();) {
        size_t end = relativePath.find('/', start);
        if (end == std::string::npos) end = relativePath.size();
        std::string name = relativePath.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        result.push_back(name);
        start = end + 1;
    }
    return result;
}

}  // namespace

std::optional<Place> below(const std::string& home, const std::string& relativePath) {
    auto parts = names(relativePath);
    if (home.empty() || home[0] != '/' || !parts) return std::nullopt;
    return Place{home, *parts};
}

std::optional<Place> at(const std::string& path) {
    size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos) return std::nullopt;
    auto last = names(path.substr(slash + 1));
    if (!last) return std::nullopt;
    // "/etc/fstab" becomes folder "/etc" and name "fstab"; "/fstab" keeps "/" as its folder, since
    // the cut text would be empty.
    return Place{slash == 0 ? "/" : path.substr(0, slash), *last};
}

Reading read(const AsUser::Ids& user, const Place& place, uint64_t maxSize,
             const std::function<bool(std::string_view bytes)>& take,
             std::chrono::milliseconds limit) {
    return readOrLook(user, place, maxSize, take, true, limit);
}

Reading look(const AsUser::Ids& user, const Place& place, std::chrono::milliseconds limit) {
    return readOrLook(
        user, place, UINT64_MAX, [](std::string_view) { return true; }, false, limit);
}

std::optional<std::string> readFile(const AsUser::Ids& user, const Place& place, size_t maxSize) {
    std::string contents;
    auto reading = read(user, place, maxSize, [&](std::string_view bytes) {
        contents.append(bytes);
        return true;
    });
    // Part of the file may already be in `contents` here, and is dropped.
    if (reading.outcome != Outcome::kRead) return std::nullopt;
    return contents;
}

}  // namespace UserFiles
