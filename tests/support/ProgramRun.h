#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

// What a program run to its end did: its exit status (127 when it could not be started or did
// not exit by itself) and what it wrote.
struct ProgramRun {
    int status = 127;
    std::string output;
};

// Where a program's error output goes: into its output, or to the test's own error output.
enum class ErrorOutput { intoOutput, toTheTest };

// Runs a program found on PATH with an argument vector (no shell) and waits for its end.
inline ProgramRun runProgram(const std::vector<std::string>& arguments,
                             ErrorOutput errors = ErrorOutput::toTheTest) {
    ProgramRun ran;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return ran;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        if (errors == ErrorOutput::intoOutput) dup2(fds[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        ran.output.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        ran.status = WEXITSTATUS(status);
    return ran;
}

}  // namespace testsupport
