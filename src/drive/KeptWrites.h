#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The bytes written into a file's open transaction, kept until the service has stored them, so
// that a failed commit can be sent again instead of losing what the program wrote.
//
// Without a folder (setFolder) they are kept in a private temporary file, removed from its
// folder at once. With one, they are kept there in two files, the bytes and a record of the
// file they belong to (device, path, the ranges written, the transaction at the service that
// holds them), which stay when the drive ends before the commit (a crash, a kill):
// leftBehind() lists them at the next start, and adopt() takes one up so that it can be
// stored and the transaction ended.
//
// Threads: an object is used under its file's lock; the folder is set before any file writes.
class KeptWrites {
  public:
    KeptWrites() = default;
    ~KeptWrites();
    KeptWrites(const KeptWrites&) = delete;
    KeptWrites& operator=(const KeptWrites&) = delete;
    // Takes the other's bytes and files over; the other is left empty. What this one kept
    // before is dropped.
    KeptWrites& operator=(KeptWrites&& other) noexcept;

    // Where unfinished writes are kept across the drive's end (made private, 0700); empty:
    // nowhere, they go with the process.
    static void setFolder(const std::string& folder);
    // The records an earlier run left in the folder.
    static std::vector<std::string> leftBehind();

    // False when the bytes could not be kept (no file, disk full): what is kept is then
    // incomplete and dropped.
    bool keep(const std::string& deviceId, const std::string& path, off_t offset, const char* data,
              std::size_t size);
    // Records the transaction the bytes are written into from now on, before any is; false
    // (and what is kept dropped) when the record cannot be written.
    bool setTransaction(const std::string& deviceId, const std::string& path,
                        const std::string& transactionId);
    // Takes up a record leftBehind() listed, with its bytes; false (and both removed) when they
    // cannot be read.
    bool adopt(const std::string& record);
    bool empty() const { return ranges_.empty(); }
    // The file the bytes belong to, as the record says (adopt) or as keep() was told.
    const std::string& deviceId() const { return deviceId_; }
    const std::string& path() const { return path_; }
    // The transaction last recorded, empty when none was.
    const std::string& transactionId() const { return transactionId_; }
    std::uint64_t size() const;
    // Drops the bytes, and their files in the folder.
    void clear();
    // Hands the kept bytes to `send` in the order written, in pieces of at most `largest`
    // bytes; stops at the first non-zero answer and returns it (-EIO when a piece cannot be
    // read back).
    int forEachPiece(std::size_t largest,
                     const std::function<int(off_t, const std::vector<std::uint8_t>&)>& send) const;

  private:
    bool open(const std::string& deviceId, const std::string& path);
    bool writeRecord() const;

    int fd_ = -1;
    std::string bytesPath_;  // empty: a temporary file, already removed
    std::string recordPath_;
    std::string deviceId_;
    std::string path_;
    std::string transactionId_;
    std::vector<std::pair<off_t, std::size_t>> ranges_;
};
