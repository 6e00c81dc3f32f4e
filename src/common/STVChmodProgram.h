#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/STVGenericProgram.h"

// Sets the permission bits of a path: "/bin/chmod", "--", the mode in octal, the path.
class STVChmodProgram : public STVGenericProgram {
  public:
    STVChmodProgram(const std::string& path, uint32_t mode);
    static std::unique_ptr<STVChmodProgram> createWithFilename(const std::string& path,
                                                               uint32_t mode);
};
