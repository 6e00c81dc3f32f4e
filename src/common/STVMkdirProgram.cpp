/*
 * Builds a mkdir command that fails when the parent folder is missing or the path already exists.
 */
#include "common/STVMkdirProgram.h"

STVMkdirProgram::STVMkdirProgram(const std::string& path)
    : STVGenericProgram({"/bin/mkdir", "--", path}) {}

std::unique_ptr<STVMkdirProgram> STVMkdirProgram::createWithFilename(const std::string& path) {
    return std::make_unique<STVMkdirProgram>(path);
}
