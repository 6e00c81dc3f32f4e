#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The bytes written into a file's open transaction, kept in a private temporary file (removed
// from its folder at once) until the service has stored them, so that a failed commit can be
// sent again instead of losing what the program wrote.
class KeptWrites {
  public:
    KeptWrites() = default;
    ~KeptWrites();
    KeptWrites(const KeptWrites&) = delete;
    KeptWrites& operator=(const KeptWrites&) = delete;

    // False when the bytes could not be kept (no temporary file, disk full): what is kept is
    // then incomplete and dropped.
    bool keep(off_t offset, const char* data, std::size_t size);
    bool empty() const { return ranges_.empty(); }
    void clear();
    // Hands the kept bytes to `send` in the order written, in pieces of at most `largest`
    // bytes; stops at the first non-zero answer and returns it (-EIO when a piece cannot be
    // read back).
    int forEachPiece(std::size_t largest,
                     const std::function<int(off_t, const std::vector<std::uint8_t>&)>& send) const;

  private:
    int fd_ = -1;
    std::vector<std::pair<off_t, std::size_t>> ranges_;
};
