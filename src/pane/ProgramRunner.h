#pragma once

#include <functional>
#include <string>
#include <vector>

// A tool the settings window runs and waits for: its path or name first, then its arguments,
// each one argument (no command interpreter).
struct ProgramResult {
    static constexpr int kNotStarted = -1;
    int exitStatus = kNotStarted;
    std::string output;  // standard output and error together

    bool succeeded() const { return exitStatus == 0; }
};

using ProgramRunner = std::function<ProgramResult(const std::vector<std::string>& argv)>;

// Runs the tool found on PATH and waits up to 30 s for it to end.
ProgramResult runProgram(const std::vector<std::string>& argv);
