/*
 * Hands the base class a recursive copy command, in which "--" keeps paths that begin with "-"
 * from being read as options.
 */
#include "common/STVCpProgram.h"

STVCpProgram::STVCpProgram(const std::string& source, const std::string& destination)
    : STVGenericProgram({"/bin/cp", "-R", "--", source, destination}) {}

std::unique_ptr<STVCpProgram> STVCpProgram::createWithFilename(const std::string& source,
                                                               const std::string& destination) {
    return std::make_unique<STVCpProgram>(source, destination);
}
