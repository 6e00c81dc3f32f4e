#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace testing_support {

// Runs body in a forked child and answers what it returned as the child's exit status, or -1
// when the child did not end normally. For tests that change the process itself (its user, its
// limits, its view of the file system) without touching the test program.
inline int runInChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// What body returned, when run in a forked child (for what a process of another user sees).
inline std::string textInChild(const std::function<std::string()>& body) {
    int pipe[2];
    if (::pipe(pipe) != 0) return "(no pipe)";
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(pipe[0]);
        std::string text = body();
        _exit(write(pipe[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                            : 1);
    }
    close(pipe[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(pipe[0]);
    waitpid(child, nullptr, 0);
    return text;
}

}  // namespace testing_support
