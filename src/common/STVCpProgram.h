#pragma once

#include <memory>
#include <string>

#include "common/STVGenericProgram.h"

// Copies an item, folders with their contents: "/bin/cp", "-R", "--", source, destination.
class STVCpProgram : public STVGenericProgram {
  public:
    STVCpProgram(const std::string& source, const std::string& destination);
    static std::unique_ptr<STVCpProgram> createWithFilename(const std::string& source,
                                                            const std::string& destination);
};
