/*
 * Starts a tool with posix_spawn, passes its standard output on in pieces when asked, and turns
 * the way it ended into a Result. Both ways of running end in spawnAndWait, which blocks the
 * calling thread until the tool is gone. The administrator path puts the pkexec path in front of
 * the arguments and afterwards reinterprets two exit statuses. It needs an object from create,
 * which has checked pkexec; plain runs are static and need none.
 */
#include "platform/PrivilegedRunner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace platform {
namespace {

// pkexec's own exit statuses: the dialog was dismissed; not authorised or another failure.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// Takes the number as an argument because posix_spawn returns its error, while the other calls
// here leave theirs in errno.
std::string describe(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Reads the pipe until the tool closes it, in pieces of at most kOutputPiece bytes.
void forwardOutput(int pipe, const std::function<void(std::string_view)>& output) {
    // The view handed to `output` points into this buffer, and the next read overwrites it, so the
    // receiver must copy what it wants to keep.
    char buffer[PrivilegedRunner::kOutputPiece];
    for (;;) {
        ssize_t count = read(pipe, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        output(std::string_view(buffer, static_cast<size_t>(count)));
    }
}

PrivilegedRunner::Result spawnAndWait(const std::vector<std::string>& argv,
                                      const PrivilegedRunner::Options& options,
                                      bool discardOutput) {
    PrivilegedRunner::Result result;
    if (argv.empty() || argv[0].empty()) {
        result.error = "no tool to run";
        return result;
    }
    // The pointers lead into the strings of argv, which must stay unchanged until the spawn; the
    // extra place is for the null that ends the list.
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    std::vector<char*> environment;
    if (options.environment) {
        for (const auto& item : *options.environment) {
            environment.push_back(const_cast<char*>(item.c_str()));
        }
        // A list that is set but empty still gets this null, so the tool then starts with no
        // variables at all instead of the caller's.
        environment.push_back(nullptr);
    }

    int outputPipe[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the tool; only the copy that dup2 makes as its
    // standard output stays open there.
    if (options.output && pipe2(outputPipe, O_CLOEXEC) != 0) {
        result.error = "cannot make a pipe for " + argv[0] + ": " + describe(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input >= 0) posix_spawn_file_actions_adddup2(&actions, options.input, STDIN_FILENO);
    if (options.output) {
        posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
    } else if (discardOutput) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // The folder changes in the child before the tool is executed, so a relative argv[0] is looked
    // up from the new folder.
    if (!options.workingFolder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
    }
    // The caller's threads may block or catch signals; the tool starts with the defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    // Signals that the caller ignores would stay ignored across exec, so every signal is set back,
    // not just those with handlers.
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t child = -1;
    // posix_spawn takes argv[0] as a path and does not search PATH for it.
    int error = posix_spawn(&child, argv[0].c_str(), &actions, &attributes, arguments.data(),
                            options.environment ? environment.data() : environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The caller's own write end has to go before reading starts: while it is open, the pipe never
    // reports its end and forwardOutput would hang.
    if (options.output) close(outputPipe[1]);
    if (error != 0) {
        if (options.output) close(outputPipe[0]);
        result.error = "cannot start " + argv[0] + ": " + describe(error);
        return result;
    }
    result.started = true;
    if (options.output) {
        // The pipe is emptied before the wait, because a tool that fills the pipe blocks in its
        // write and would never exit.
        forwardOutput(outputPipe[0], options.output);
        close(outputPipe[0]);
    }

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            result.error = "cannot wait for " + argv[0] + ": " + describe(errno);
            return result;
        }
    }
    // A tool that exits with 3 gives exitStatus 3 and an error text; one ended by signal 9 leaves
    // exitStatus at -1, so succeeded() is false in both cases.
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
        if (result.exitStatus != 0) {
            result.error = argv[0] + " exited with status " + std::to_string(result.exitStatus);
        }
    } else if (WIFSIGNALED(status)) {
        result.error = argv[0] + " was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return result;
}

}  // namespace

std::string PrivilegedRunner::pkexecPath() {
    const char* path = std::getenv("STOVARI_PKEXEC");
    return path != nullptr && path[0] != '\0' ? path : "/usr/bin/pkexec";
}

// The regular-file test is needed because access with X_OK also succeeds for a folder that may be
// searched. The check holds only for this moment; if pkexec vanishes later, the run itself reports
// that it cannot start.
std::optional<PrivilegedRunner> PrivilegedRunner::create(std::string* error) {
    std::string path = pkexecPath();
    struct stat info;
    std::string reason;
    if (stat(path.c_str(), &info) != 0) {
        reason = path + " is missing: " + describe(errno);
    } else if (!S_ISREG(info.st_mode) || access(path.c_str(), X_OK) != 0) {
        reason = path + " cannot be executed";
    }
    if (reason.empty()) return PrivilegedRunner(path);
    if (error != nullptr) *error = reason;
    return std::nullopt;
}

PrivilegedRunner::Result PrivilegedRunner::runAsAdministrator(
    const std::vector<std::string>& argv) const {
    return runAsAdministrator(argv, Options{});
}

PrivilegedRunner::Result PrivilegedRunner::runAsAdministrator(const std::vector<std::string>& argv,
                                                              const Options& options) const {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        // pkexec takes a leading "-" as its own option and looks names up in its own PATH.
        Result refused;
        refused.error = "a tool run as administrator needs an absolute path";
        return refused;
    }
    std::vector<std::string> command{pkexec_};
    command.insert(command.end(), argv.begin(), argv.end());
    Result result = spawnAndWait(command, options, true);
    // When pkexec itself could not be spawned, the error from spawnAndWait is kept. Otherwise
    // exitStatus stays at 126 or 127, so a caller can still tell the two apart although started is
    // now false.
    if (result.started &&
        (result.exitStatus == kPkexecDismissed || result.exitStatus == kPkexecNotAuthorized)) {
        result.started = false;
        result.error = "administrator rights were refused or " + argv[0] + " could not be started";
    }
    return result;
}

PrivilegedRunner::Result PrivilegedRunner::run(const std::vector<std::string>& argv) {
    return run(argv, Options{});
}

PrivilegedRunner::Result PrivilegedRunner::run(const std::vector<std::string>& argv,
                                               const Options& options) {
    return spawnAndWait(argv, options, false);
}

}  // namespace platform
