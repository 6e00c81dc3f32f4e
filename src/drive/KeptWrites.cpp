/*
 * Stores written bytes at their own offsets in a side file and lists the written ranges in a JSON
 * record next to it. keep() and setTransaction() open the files on first use and rewrite the
 * record after a change; forEachPiece() reads the ranges back for sending, and clear() deletes
 * both files. adopt() reaches the same state from a record on disk. Without a folder the record
 * path stays empty, which turns the record off.
 */
#include "drive/KeptWrites.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "drive/PrivateTemporaryFile.h"

namespace {

constexpr const char* kRecordSuffix = ".record";
constexpr const char* kBytesSuffix = ".bytes";

std::mutex folderLock;
std::string keptFolder;  // under folderLock

std::string folder() {
    std::lock_guard<std::mutex> guard(folderLock);
    return keptFolder;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// "write-ab12cd.record" gives "write-ab12cd.bytes"; the path has to end in the record suffix, as
// those from leftBehind() do.
std::string bytesOf(const std::string& record) {
    return record.substr(0, record.size() - std::string(kRecordSuffix).size()) + kBytesSuffix;
}

}  // namespace

KeptWrites::~KeptWrites() {
    // Only the descriptor is closed: files in the folder stay on disk for the next start to adopt.
    if (fd_ >= 0) close(fd_);
}

KeptWrites& KeptWrites::operator=(KeptWrites&& other) noexcept {
    if (this == &other) return *this;
    // Cleared first, so the swaps hand the other object no descriptor, paths or ranges.
    clear();
    std::swap(fd_, other.fd_);
    std::swap(bytesPath_, other.bytesPath_);
    std::swap(recordPath_, other.recordPath_);
    std::swap(deviceId_, other.deviceId_);
    std::swap(path_, other.path_);
    std::swap(transactionId_, other.transactionId_);
    std::swap(ranges_, other.ranges_);
    return *this;
}

void KeptWrites::setFolder(const std::string& path) {
    if (!path.empty()) {
        // Each missing folder on the way is made private; the last one is made so in any case.
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0700);
        mkdir(path.c_str(), 0700);
        chmod(path.c_str(), 0700);
    }
    std::lock_guard<std::mutex> guard(folderLock);
    keptFolder = path;
}

std::vector<std::string> KeptWrites::leftBehind() {
    std::vector<std::string> records;
    std::string where = folder();
    if (where.empty()) return records;
    DIR* listing = opendir(where.c_str());
    if (!listing) return records;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        // Passes over the bytes files and a ".record.new" left by an interrupted writeRecord().
        if (endsWith(name, kRecordSuffix)) records.push_back(where + "/" + name);
    }
    closedir(listing);
    return records;
}

bool KeptWrites::open(const std::string& deviceId, const std::string& path) {
    // Set on every call, even with the file open, so the next record names the path last given.
    deviceId_ = deviceId;
    path_ = path;
    if (fd_ >= 0) return true;
    std::string where = folder();
    if (where.empty()) {
        fd_ = openPrivateTemporaryFile();
        return fd_ >= 0;
    }
    std::string pattern = where + "/write-XXXXXX" + kBytesSuffix;
    // mkostemps() replaces the X's inside `pattern` and needs the suffix length to find them; the
    // record then shares the unique part of the name.
    fd_ = mkostemps(pattern.data(), static_cast<int>(std::string(kBytesSuffix).size()), O_CLOEXEC);
    if (fd_ < 0) return false;
    bytesPath_ = pattern;
    recordPath_ =
        pattern.substr(0, pattern.size() - std::string(kBytesSuffix).size()) + kRecordSuffix;
    return true;
}

bool KeptWrites::writeRecord() const {
    if (recordPath_.empty()) return true;
    nlohmann::json ranges = nlohmann::json::array();
    for (const auto& [offset, length] : ranges_) ranges.push_back({offset, length});
    std::string text = nlohmann::json{
        {"deviceId", deviceId_},
        {"path", path_},
        {"transactionId", transactionId_},
        {"ranges", ranges}}.dump();
    // Replaced whole, so a crash leaves the old record or the new one.
    std::string next = recordPath_ + ".new";
    {
        std::ofstream out(next, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing reports a full disk while the old record is still in place.
        if (!out.flush()) return false;
    }
    return std::rename(next.c_str(), recordPath_.c_str()) == 0;
}

bool KeptWrites::keep(const std::string& deviceId, const std::string& path, off_t offset,
                      const char* data, std::size_t size) {
    if (!open(deviceId, path)) return false;
    for (std::size_t done = 0; done < size;) {
        ssize_t written = pwrite(fd_, data + done, size - done, offset + static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            clear();
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    // A write that begins where the last range ends extends it: (0, 4096) followed by 4096 bytes
    // at 4096 becomes (0, 8192). Any other write, an overlapping one included, gets its own range,
    // which keeps the order of writing.
    if (!ranges_.empty() &&
        ranges_.back().first + static_cast<off_t>(ranges_.back().second) == offset)
        ranges_.back().second += size;
    else
        ranges_.emplace_back(offset, size);
    // Written after the bytes, so the record lists no range that the bytes file lacks.
    if (!writeRecord()) {
        clear();
        return false;
    }
    return true;
}

bool KeptWrites::setTransaction(const std::string& deviceId, const std::string& path,
                                const std::string& transactionId) {
    if (!open(deviceId, path)) return false;
    transactionId_ = transactionId;
    if (!writeRecord()) {
        clear();
        return false;
    }
    return true;
}

bool KeptWrites::adopt(const std::string& record) {
    clear();
    // Both paths are set before anything is read, so that clear() on a failure removes both files.
    recordPath_ = record;
    bytesPath_ = bytesOf(record);
    std::ifstream in(record, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    fd_ = ::open(bytesPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool readable = fd_ >= 0 && parsed.is_object() && parsed["ranges"].is_array();
    if (readable) {
        // A field of another kind reads as missing.
        auto textOf = [&](const char* key) {
            auto field = parsed.find(key);
            return field != parsed.end() && field->is_string() ? field->get<std::string>() : "";
        };
        deviceId_ = textOf("deviceId");
        path_ = textOf("path");
        transactionId_ = textOf("transactionId");
        for (const auto& range : parsed["ranges"]) {
            // One malformed range, such as [-1, 5], rejects the whole record.
            if (!range.is_array() || range.size() != 2 || !range[0].is_number_unsigned() ||
                !range[1].is_number_unsigned()) {
                readable = false;
                break;
            }
            ranges_.emplace_back(range[0].get<off_t>(), range[1].get<std::size_t>());
        }
    }
    // The transaction may be missing; without the device or the path the bytes belong to no known
    // file.
    if (!readable || deviceId_.empty() || path_.empty()) {
        clear();
        return false;
    }
    return true;
}

// Counts overlapping ranges in full: 100 bytes written twice at offset 0 count as 200.
std::uint64_t KeptWrites::size() const {
    std::uint64_t total = 0;
    for (const auto& range : ranges_) total += range.second;
    return total;
}

void KeptWrites::clear() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    // The record goes first, so an interruption here cannot leave a record without its bytes.
    if (!recordPath_.empty()) unlink(recordPath_.c_str());
    if (!bytesPath_.empty()) unlink(bytesPath_.c_str());
    recordPath_.clear();
    bytesPath_.clear();
    transactionId_.clear();
    ranges_.clear();
}

int KeptWrites::forEachPiece(
    std::size_t largest,
    const std::function<int(off_t, const std::vector<std::uint8_t>&)>& send) const {
    std::vector<std::uint8_t> piece;
    for (const auto& [start, length] : ranges_) {
        for (std::size_t done = 0; done < length;) {
            // `largest` must be above 0, or `done` never advances. With 524288, a range of 1000000
            // bytes at 0 goes out as 524288 bytes at 0 and 475712 at 524288.
            std::size_t size = std::min(largest, length - done);
            piece.resize(size);
            off_t at = start + static_cast<off_t>(done);
            if (pread(fd_, piece.data(), size, at) != static_cast<ssize_t>(size)) return -EIO;
            if (int result = send(at, piece)) return result;
            done += size;
        }
    }
    return 0;
}
