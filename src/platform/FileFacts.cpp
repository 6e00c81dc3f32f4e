#include "platform/FileFacts.h"

#include <execinfo.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace platform::files {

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

}  // namespace platform::files
