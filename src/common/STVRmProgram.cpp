/*
 * Builds an rm command: "-f" lets a missing file count as success, and "--" makes "-x" a file
 * name.
 */
#include "common/STVRmProgram.h"

STVRmProgram::STVRmProgram(const std::string& path)
    : STVGenericProgram({"/bin/rm", "-vf", "--", path}) {}

std::unique_ptr<STVRmProgram> STVRmProgram::createWithFilename(const std::string& path) {
    return std::make_unique<STVRmProgram>(path);
}
