#pragma once

#include <memory>
#include <string>

#include "common/STVGenericProgram.h"

// Creates a file or updates its times: "/usr/bin/touch", "--", the path.
class STVTouchProgram : public STVGenericProgram {
  public:
    explicit STVTouchProgram(const std::string& path);
    static std::unique_ptr<STVTouchProgram> createWithFilename(const std::string& path);
};
