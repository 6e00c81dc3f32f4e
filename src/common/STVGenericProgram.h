#pragma once

#include <cstdint>
#include <string>
#include <vector>

class STVLocalSystemAuthorization;

// A system tool with a fixed argument vector: the tool's path first, then its arguments. Both
// runners block until the tool has ended and answer true only when it started and exited with
// status 0. The derived programs put their operands after "--", so a path that begins with "-"
// is never taken for an option.
class STVGenericProgram {
  public:
    explicit STVGenericProgram(std::vector<std::string> arguments);
    virtual ~STVGenericProgram() = default;

    const std::vector<std::string>& argv() const { return argv_; }
    int32_t argc() const { return static_cast<int32_t>(argv_.size()); }

    // As the calling user, standard streams shared.
    bool execute() const;
    // As administrator; a tool that could not be started with those rights is logged (ERROR).
    bool executeWithAuthorization(const STVLocalSystemAuthorization& authorization) const;

  private:
    std::vector<std::string> argv_;
};
