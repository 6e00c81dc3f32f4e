#pragma once

#include <vector>

class STVGenericProgram;

// Runs programs as administrator under one authorization.
class STVProgramList {
  public:
    STVProgramList() = delete;

    // Runs each program in order, each to its end, also after one has failed; null entries are
    // passed over. False without running anything when administrator rights cannot be asked
    // for, and false when any program did not succeed.
    static bool executeAsRoot(const std::vector<const STVGenericProgram*>& programs);
};
