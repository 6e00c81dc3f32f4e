#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Installs a downloaded update as root, for the user who asked for it: takes the user's
// package into a staging folder of root's, verifying its signature over the bytes copied,
// unpacks it, and when the release it names is newer than the installed one runs the setup
// engine inside it silently for that user and records the release; then removes the staging
// folder. The user's files are read first, within short limits; only unpacking and running the
// engine wait for any other update on the machine to end (a lock file). The root daemon starts
// the launcher and waits only for its verdict, one line on standard output: "started"
// (LocalMessages::kUpdateStarted) just before the engine runs, or the sentence saying why the
// update was not installed, which the daemon hands to the user who asked.
//
// Command line: the package path, then optionally "-silentMode", then optionally
// "-realUserUID" and a user id (decimal digits only): one, two or four arguments.
class UpdateLauncher {
  public:
    // Exit statuses.
    static constexpr int kInstalled = 0;
    static constexpr int kUsage = 1;
    static constexpr int kNoEngine = 2;  // no engine in the package, or a package not signed
    static constexpr int kNoRight = 3;
    static constexpr int kBusy = 4;  // the machine's update lock could not be taken
    static constexpr int kCannotAttach = 5;
    static constexpr int kNotNewer = 6;  // the package names no release newer than the installed

    struct Options {
        std::string packagePath;
        bool silentMode = false;
        uid_t realUserUID = 0;
    };

    // Nothing for a wrong number of arguments or a user id that is not a number.
    static std::optional<Options> parse(const std::vector<std::string>& arguments, uid_t ownUser);

    // Runs the engine with administrator rights, silently, for the user; false when the rights
    // cannot be had. The engine's own outcome is its own to report; its exit status goes to
    // *engineStatus when given.
    static bool runApplicationAtPath(const std::string& enginePath, const std::string& userID,
                                     int* engineStatus = nullptr);

    // The whole installation; the exit status.
    static int run(const Options& options);
};
