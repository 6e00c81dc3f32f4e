/*
 * Declares the folder-making command as an STVGenericProgram, so that STVProgramList can run it.
 */
#pragma once

#include <memory>
#include <string>

#include "common/STVGenericProgram.h"

// Makes a folder: "/bin/mkdir", "--", the path.
class STVMkdirProgram : public STVGenericProgram {
  public:
    explicit STVMkdirProgram(const std::string& path);
    static std::unique_ptr<STVMkdirProgram> createWithFilename(const std::string& path);
};
