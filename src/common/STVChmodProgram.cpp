/*
 * Builds the chmod command line that the base class is given.
 */
#include "common/STVChmodProgram.h"

#include <cstdio>

namespace {

// Writes no leading zero: 0755 becomes "755". A 32-bit value has at most 11 octal digits, so the
// buffer suffices.
std::string octal(uint32_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    return text;
}

}  // namespace

STVChmodProgram::STVChmodProgram(const std::string& path, uint32_t mode)
    : STVGenericProgram({"/bin/chmod", "--", octal(mode), path}) {}

std::unique_ptr<STVChmodProgram> STVChmodProgram::createWithFilename(const std::string& path,
                                                                     uint32_t mode) {
    return std::make_unique<STVChmodProgram>(path, mode);
}
