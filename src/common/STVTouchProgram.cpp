/*
 * Hands touch one path; "--" keeps a path with a leading dash from being read as an option.
 */
#include "common/STVTouchProgram.h"

STVTouchProgram::STVTouchProgram(const std::string& path)
    : STVGenericProgram({"/usr/bin/touch", "--", path}) {}

std::unique_ptr<STVTouchProgram> STVTouchProgram::createWithFilename(const std::string& path) {
    return std::make_unique<STVTouchProgram>(path);
}
