#pragma once

#include <fstream>
#include <random>
#include <string>

namespace testsupport {

// `size` bytes that compress and repeat nowhere, the same for the same seed.
inline std::string randomText(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (auto& byte : text) byte = static_cast<char>(random());
    return text;
}

// Replaces the file's content.
inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace testsupport
