#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Runs a program found on the PATH with its arguments and waits for it; true when it exited
// with status 0.
inline bool runProgram(const std::vector<std::string>& arguments) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
