/*
 * Carries one update from its command line to an exit status. parse() checks the arguments; run()
 * then has UpdatePackage verify and copy the package, takes the machine-wide lock, unpacks,
 * compares releases and starts the engine through runApplicationAtPath(). Each return of run()
 * goes through one closure that removes the staging folder, reports the verdict and raises the
 * alert. Standard output carries verdicts alone; details go to standard error.
 */
#include "update/UpdateLauncher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/LocalMessages.h"
#include "common/SystemUtilitiesHelper.h"
#include "install/AuthorizationHelper.h"
#include "install/SetupEngineOptions.h"
#include "platform/FileDescriptor.h"
#include "platform/SystemPaths.h"
#include "platform/UserAlert.h"
#include "update/ReleaseNumber.h"
#include "update/UpdatePackage.h"
#include "update/UpdatePaths.h"

namespace {

void log(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The verdict for the root daemon, which hands it to the user who asked: one line on standard
// output, before the engine runs or instead of it.
void tellDaemon(const std::string& verdict) {
    std::printf("%s\n", verdict.c_str());
    // Standard output is fully buffered when it is a pipe, so without the flush the line could
    // stay here for as long as the engine runs.
    std::fflush(stdout);
}

void showError(bool silentMode, const std::string& sentence, int code) {
    if (silentMode) return;
    platform::UserAlert::Alert alert;
    alert.header = "Stovari Update error";
    alert.message = sentence + " (Error code: " + std::to_string(code) + ")";
    alert.buttonTitle = "OK";
    alert.level = platform::UserAlert::Level::Caution;
    platform::UserAlert::post(alert, [message = alert.message](bool delivered) {
        if (!delivered) log("Stovari Update error: " + message);
    });
    // The launcher is about to end, so the posted alert is waited for here; its callback may also
    // still have to log.
    platform::UserAlert::waitForPostedAlerts();
}

// The machine's one update: held until the process ends, after any other update has ended;
// nothing when the lock cannot be had.
platform::FileDescriptor takeUpdateLock() {
    SystemUtilitiesHelper::makeDirectory(platform::paths::productRuntimeFolder());
    // Close-on-exec matters: a flock lasts as long as any copy of the descriptor, so a program
    // that inherited it could keep the lock after the launcher is gone.
    platform::FileDescriptor lock(
        open(UpdatePaths::lockFilePath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    int taken;
    do {
        // Without LOCK_NB the call sleeps until the other holder lets go; a signal that interrupts
        // the sleep gives EINTR, and the wait begins again.
        taken = lock.isOpen() ? flock(lock.get(), LOCK_EX) : -1;
    } while (taken != 0 && errno == EINTR);
    if (taken != 0) return {};
    return lock;
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    // lstat looks at the name itself, so a symbolic link does not count as a regular file,
    // whatever it points to.
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::optional<UpdateLauncher::Options> UpdateLauncher::parse(
    const std::vector<std::string>& arguments, uid_t ownUser) {
    // The first element is the program's own name; an empty list counts as no arguments and is
    // refused like the other wrong counts.
    size_t count = arguments.size() > 0 ? arguments.size() - 1 : 0;
    if (count != 1 && count != 2 && count != 4) return std::nullopt;
    Options options;
    options.packagePath = arguments[1];
    options.realUserUID = ownUser;
    // The test of the count comes first because arguments[2] does not exist when only the path was
    // given.
    options.silentMode = count != 1 && arguments[2].rfind("-silentMode", 0) == 0;
    for (size_t i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i].rfind("-realUserUID", 0) != 0) continue;
        // Digits only: a mistyped id must never become root's 0.
        auto user = parseUserID(arguments[i + 1]);
        if (!user) return std::nullopt;
        options.realUserUID = *user;
    }
    return options;
}

// True means only that the engine was started and has ended; its status may still be a failure, so
// a caller that cares must read *engineStatus. The engine gets -silentMode whatever mode the
// launcher itself is in.
bool UpdateLauncher::runApplicationAtPath(const std::string& enginePath, const std::string& userID,
                                          int* engineStatus) {
    std::string error;
    auto helper = AuthorizationHelper::authorizationHelper(&error);
    if (!helper) {
        log("Cannot begin installation because authorization helper is nil: " + error);
        return false;
    }
    auto outcome = helper->executeTool(enginePath, {"-realUserUID", userID, "-silentMode"});
    if (!outcome.started) {
        log("Cannot run the setup engine: " + outcome.error);
        return false;
    }
    log("The setup engine ended with status " + std::to_string(outcome.exitStatus));
    if (engineStatus != nullptr) *engineStatus = outcome.exitStatus;
    return true;
}

int UpdateLauncher::run(const Options& options) {
    if (options.silentMode) log("Silent mode activated");
    UpdatePackage package(options.packagePath, options.realUserUID);
    // The staging folder goes first, before the verdict is sent and the alert waited for; failing
    // to remove it is logged and does not change the status. An empty sentence or an alert code of
    // 0 skips its step, as at the successful end.
    auto finish = [&](int status, int alertCode, const std::string& sentence = "") {
        if (!package.detach()) log("Cannot remove temporary path of the update");
        if (!sentence.empty()) tellDaemon(sentence);
        if (alertCode != 0) showError(options.silentMode, sentence, alertCode);
        return status;
    };
    const std::string notPrepared =
        "The downloaded update could not be prepared for installation, so it was not installed.";
    std::string error;
    // Nothing of the package is unpacked or run before its signature holds.
    switch (package.attach(&error)) {
        case UpdatePackage::Attached::kVerified:
            break;
        case UpdatePackage::Attached::kCannotCopy:
            log("Cannot attach package at path: " + options.packagePath + "\n" + error);
            return finish(kCannotAttach, 7, notPrepared);
        case UpdatePackage::Attached::kNotSigned:
            log("The package at " + options.packagePath + " is refused: " + error);
            return finish(kNoEngine, 5,
                          "The update is not signed by Stovari, so it was not installed.");
    }
    // Only what must be one at a time waits for the other users' updates: the package is
    // root's own copy by now, so no user's file system can hold the machine's update.
    platform::FileDescriptor lock = takeUpdateLock();
    if (!lock.isOpen()) {
        log("Cannot take the update lock " + UpdatePaths::lockFilePath() + ": " + strerror(errno));
        return finish(kBusy, 7, notPrepared);
    }
    if (!package.unpack(&error)) {
        log("Cannot attach package at path: " + options.packagePath + "\n" + error);
        return finish(kCannotAttach, 7, notPrepared);
    }
    // A package still signed but older than what is installed would take the product back.
    auto release = package.release(&error);
    // Read under the lock, so that a release recorded by the update before this one counts: if 1.1
    // went in while a package with 1.0.10 was waiting, the waiting one is refused.
    std::vector<unsigned> installed = ReleaseNumber::installed();
    // An equal release is refused too, 1.0 over 1.0.0 for example. Past this test *release holds a
    // value, which the call of record() below relies on.
    if (!release || !ReleaseNumber::isNewer(*release, installed)) {
        log("The package at " + options.packagePath + " is refused: " +
            (release
                 ? "its release " + ReleaseNumber::text(*release) +
                       " is not newer than the installed release " + ReleaseNumber::text(installed)
                 : error));
        return finish(kNotNewer, 5,
                      release ? "The update brings release " + ReleaseNumber::text(*release) +
                                    ", which is not newer than the installed release " +
                                    ReleaseNumber::text(installed) + ", so it was not installed."
                              : "The update does not say which release it brings, so it was not "
                                "installed.");
    }
    std::string engine = package.enginePath();
    if (!isRegularFile(engine)) {
        log("Application does not exist for run application at path: " + engine);
        return finish(kNoEngine, 5,
                      "The update package holds no setup program, so it was not installed.");
    }
    tellDaemon(LocalMessages::kUpdateStarted);
    int engineStatus = -1;
    if (!runApplicationAtPath(engine, std::to_string(options.realUserUID), &engineStatus)) {
        log("Cannot run application at path: " + engine);
        return finish(kNoRight, 6,
                      "The update could not be installed: its installer was not given the "
                      "administrator's rights.");
    }
    // Only status 0 moves the record forward; after any other status the recorded release stays as
    // it was. A record that cannot be written is just logged, since the engine has already done
    // its work.
    if (engineStatus == 0 && !ReleaseNumber::record(*release))
        log("Cannot record the installed release in " + ReleaseNumber::recordPath());
    return finish(kInstalled, 0);
}
