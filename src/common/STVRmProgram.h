#pragma once

#include <memory>
#include <string>

#include "common/STVGenericProgram.h"

// Removes a file, naming it on standard output: "/bin/rm", "-vf", "--", the path.
class STVRmProgram : public STVGenericProgram {
  public:
    explicit STVRmProgram(const std::string& path);
    static std::unique_ptr<STVRmProgram> createWithFilename(const std::string& path);
};
