/*
 * Turns dotted release texts into lists of numbers and back, compares two such lists, and keeps
 * the installed release in a small file. record() replaces that file through a temporary one;
 * installed() reads it back through parse() and falls back on the built release when the file is
 * refused, unreadable or older. Nothing is held in memory between calls.
 */
#include "update/ReleaseNumber.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/FileDescriptor.h"
#include "platform/SystemPaths.h"
#include "update/PackageSignature.h"

#ifndef STOVARI_RELEASE
#error "STOVARI_RELEASE names the release being built"
#endif

namespace ReleaseNumber {

std::optional<std::vector<unsigned>> parse(const std::string& text) {
    std::string body = text;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    if (body.empty() || body.size() > kLongestText) return std::nullopt;
    std::vector<unsigned> numbers;
    size_t start = 0;
    for (;;) {
        size_t end = body.find('.', start);
        std::string piece = body.substr(start, end == std::string::npos ? end : end - start);
        // Nine digits at most, so the largest piece, 999999999, fits an unsigned and stoul cannot
        // throw. The test for an empty piece refuses "1..2", ".1" and "1.".
        if (piece.empty() || piece.size() > 9 ||
            piece.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        numbers.push_back(static_cast<unsigned>(std::stoul(piece)));
        if (end == std::string::npos) return numbers;
        start = end + 1;
    }
}

bool isNewer(const std::vector<unsigned>& a, const std::vector<unsigned>& b) {
    size_t length = std::max(a.size(), b.size());
    for (size_t i = 0; i < length; ++i) {
        // The shorter list is read as if zeros followed it: 1.1 against 1.0.9 is decided by the
        // second pair, 1 over 0.
        unsigned left = i < a.size() ? a[i] : 0;
        unsigned right = i < b.size() ? b[i] : 0;
        if (left != right) return left > right;
    }
    return false;
}

std::string text(const std::vector<unsigned>& release) {
    std::string result;
    for (unsigned number : release) {
        if (!result.empty()) result += '.';
        result += std::to_string(number);
    }
    return result;
}

std::vector<unsigned> built() {
    // Dereferenced unchecked, so STOVARI_RELEASE must be a text that parse() accepts.
    return *parse(STOVARI_RELEASE);
}

std::string recordPath() {
    return platform::paths::systemApplicationSupport() + "/release";
}

std::vector<unsigned> installed() {
    std::vector<unsigned> release = built();
    std::string contents, error;
    if (PackageSignature::readTrustedFile(recordPath(), &contents, &error)) {
        auto recorded = parse(contents);
        if (recorded && isNewer(*recorded, release)) release = *recorded;
    }
    return release;
}

bool record(const std::vector<unsigned>& release) {
    std::string destination = recordPath();
    std::string temporary = destination + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    std::string line = text(release) + "\n";
    // mkostemp makes the file 0600, so others are let read it here. The bytes are synced before
    // the rename puts them in place of the old record, which stays whole if a step fails.
    bool written = fchmod(fd, 0644) == 0 &&
                   write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                   fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (written && std::rename(temporary.c_str(), destination.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

}  // namespace ReleaseNumber
