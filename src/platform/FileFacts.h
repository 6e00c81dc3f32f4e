#pragma once

#include <optional>
#include <string>
#include <vector>

// Facts about files and the running process that the system asks of the platform.
namespace platform::files {

// The path of the file behind an open descriptor, or nothing when the descriptor is not open
// or stands for something without a path (a pipe, a socket, an anonymous file).
std::optional<std::string> pathOfDescriptor(int fd);

// The calling thread's stack, one symbolised text per frame, at most maxFrames frames.
std::vector<std::string> backtrace(int maxFrames = 128);

}  // namespace platform::files
