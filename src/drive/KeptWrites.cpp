#include "drive/KeptWrites.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

KeptWrites::~KeptWrites() {
    clear();
}

void KeptWrites::clear() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    ranges_.clear();
}

bool KeptWrites::keep(off_t offset, const char* data, std::size_t size) {
    if (fd_ < 0) {
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/stovari-XXXXXX";
        fd_ = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) return false;
        unlink(pattern.c_str());
    }
    for (std::size_t done = 0; done < size;) {
        ssize_t written = pwrite(fd_, data + done, size - done, offset + static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            clear();
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    if (!ranges_.empty() &&
        ranges_.back().first + static_cast<off_t>(ranges_.back().second) == offset)
        ranges_.back().second += size;
    else
        ranges_.emplace_back(offset, size);
    return true;
}

int KeptWrites::forEachPiece(
    std::size_t largest,
    const std::function<int(off_t, const std::vector<std::uint8_t>&)>& send) const {
    std::vector<std::uint8_t> piece;
    for (const auto& [start, length] : ranges_) {
        for (std::size_t done = 0; done < length;) {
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
