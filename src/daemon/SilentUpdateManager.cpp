/*
 * Runs the local request server on a thread of its own and answers two kinds of request: making a
 * volume's shared folder, and installing the update package of the user who asks. setupServer
 * comes first; until it has succeeded, addUsers does nothing and users is empty. An update must
 * pass the checks for repeated failures, a launcher still running and a readable package before
 * the launcher starts on a detached thread. Request and thread share a verdict for the answer,
 * while launchers_ keeps the running marks and failure counts under its lock.
 */
#include "daemon/SilentUpdateManager.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <string_view>

#include "common/AsUser.h"
#include "common/LocalMessages.h"
#include "common/RequestLog.h"
#include "common/StVDaemonIPCConnector.h"
#include "common/SystemUtilitiesHelper.h"
#include "common/UserFiles.h"
#include "daemon/DirectoryCreator.h"
#include "daemon/LocalUsers.h"
#include "platform/PrivilegedRunner.h"
#include "platform/SystemPaths.h"
#include "update/UpdatePaths.h"

namespace {

// A path or text a user sent cannot add a line of its own.
void log(const std::string& line) {
    std::printf("%s\n", LocalRequestServer::oneLine(line).c_str());
    std::fflush(stdout);
}

// The first line the launcher writes, or what its end says when it wrote none.
class LauncherVerdict {
  public:
    // Output may come in pieces: "Upd" is kept, then "ate ok\nmore" completes the line "Update ok"
    // and the rest is dropped. Pieces after that are ignored.
    void add(std::string_view piece) {
        std::lock_guard guard(lock_);
        if (given_) return;
        line_.append(piece);
        size_t end = line_.find('\n');
        if (end == std::string::npos) return;
        line_.resize(end);
        give();
    }
    // Changes nothing once a whole line was given, so the launcher's thread can call it every
    // time. A last line without a newline is replaced by this text.
    void end(const std::string& otherwise) {
        std::lock_guard guard(lock_);
        if (given_) return;
        line_ = otherwise;
        give();
    }
    // The predicate makes a verdict given before the call return at once. Running out of time
    // leaves the verdict open, so the launcher's thread can still write to it.
    std::optional<std::string> waitFor(std::chrono::seconds wait) {
        std::unique_lock guard(lock_);
        if (!givenChanged_.wait_for(guard, wait, [this] { return given_; })) return std::nullopt;
        return line_;
    }

  private:
    // Called with lock_ held.
    void give() {
        given_ = true;
        givenChanged_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable givenChanged_;
    std::string line_;
    bool given_ = false;
};

// A line about a request of the user, against his budget of the log.
void logFor(uid_t user, const std::string& line) {
    RequestLog::shared().line(user, LocalRequestServer::oneLine(line));
}

}  // namespace

SilentUpdateManager::SilentUpdateManager() = default;

SilentUpdateManager::~SilentUpdateManager() {
    stopServer();
}

std::string SilentUpdateManager::socketFolder() {
    return platform::paths::systemSocketFolder();
}

bool SilentUpdateManager::setupServer(const std::vector<LocalUsers::Person>& people) {
    if (server_) return true;
    std::string folder = platform::paths::systemSocketFolder();
    // chmod sets the mode whatever the umask took away: users must be able to enter the folder to
    // reach their sockets.
    if (!SystemUtilitiesHelper::makeDirectory(folder) || chmod(folder.c_str(), 0755) != 0) {
        return false;
    }
    auto server = std::make_unique<LocalRequestServer>();
    if (!server->setupLocalServer(socketFolder())) return false;
    if (!server->refusesDescriptors()) {
        log("This kernel cannot make the socket refuse descriptors; one sent with a request is "
            "dropped unread, on the sender's own worker");
    }
    // Every listed person's socket is there before the clients learn where to look.
    for (const auto& person : people) server->addUser(person.uid);
    server->setAdmission([](uid_t user) { return LocalUsers::whyNotServed(user); });
    SystemUtilitiesHelper::makeDirectory(platform::paths::productRuntimeFolder());
    // A port file that cannot be written is only logged; the server starts all the same.
    if (!StVDaemonIPCConnector::publishSocketPath(socketFolder())) {
        log("Cannot write the port file " + StVDaemonIPCConnector::portFilePath());
    }
    server->setCallbackOnReceiveData(
        [this](const std::optional<std::string>& text, const LocalRequestServer::Sender& sender) {
            return handleMessageFromPackageFetcher(text, sender);
        });
    server_ = std::move(server);
    // The thread holds a plain pointer, so server_ must stay in place until the thread is joined,
    // as stopServer does.
    serving_ = std::thread([server = server_.get()] { server->serve(); });
    return true;
}

void SilentUpdateManager::addUsers(const std::vector<LocalUsers::Person>& people) {
    if (!server_) return;
    for (const auto& person : people) server_->addUser(person.uid);
}

std::vector<uid_t> SilentUpdateManager::users() const {
    return server_ ? server_->users() : std::vector<uid_t>{};
}

void SilentUpdateManager::stopServer() {
    if (!server_) return;
    // The order matters: serve() has to return and its thread be joined before the server is
    // destroyed. Update launchers still at work are not waited for.
    server_->stopServer();
    if (serving_.joinable()) serving_.join();
    server_.reset();
}

std::optional<std::string> SilentUpdateManager::handleMessageFromPackageFetcher(
    const std::optional<std::string>& text, const LocalRequestServer::Sender& sender) {
    if (!text) return std::nullopt;
    // Matches only at the start of the text. Such a text never goes on to the update branch, even
    // when no folder can be taken from it.
    if (text->rfind(LocalMessages::kMkdirCommand, 0) == 0) {
        auto folder = LocalMessages::folderOfFolderRequest(*text);
        if (!folder) return std::nullopt;
        std::string answer = DirectoryCreator::mkdir(*folder, sender.uid);
        if (answer != LocalMessages::kFolderCreated) logFor(sender.uid, answer);
        return answer;
    }
    // The user is the sender the kernel vouches for; the text must agree with it (the request
    // itself is in the log already).
    if (*text != std::to_string(sender.uid)) {
        // The whole text is compared: user 1000 must send exactly "1000", and "01000" is refused
        // as well.
        logFor(sender.uid, "Refused the update request of user " + std::to_string(sender.uid) +
                               ": it names another user");
        return std::nullopt;
    }
    return runUpdateApplication(sender.uid);
}

std::string SilentUpdateManager::runUpdateApplication(uid_t user) {
    // Gives an empty text when no launcher runs for the user. The mapped value tells whether a
    // refusal was logged already: it starts false, and the first refusal sets it.
    auto busy = [this, user]() -> std::string {
        std::lock_guard guard(launchers_->lock);
        auto running = launchers_->running.find(user);
        if (running == launchers_->running.end()) return "";
        // A flood of requests starts one root program, and the refusals are logged once.
        if (!std::exchange(running->second, true)) {
            logFor(user, "An update of user " + std::to_string(user) +
                             " is being installed; his further update requests are answered \"" +
                             LocalMessages::kUpdateBusy + "\" until it ends");
        }
        return LocalMessages::kUpdateBusy;
    };
    {
        std::lock_guard guard(launchers_->lock);
        auto failed = launchers_->failedInARow.find(user);
        if (failed != launchers_->failedInARow.end() &&
            failed->second.first >= kMostFailuresInARow) {
            // The rest counts from the end of the last failed launcher; requests refused meanwhile
            // do not lengthen it.
            if (std::chrono::steady_clock::now() - failed->second.second < kRestAfterFailures) {
                std::string answer = "No update is installed: the last " +
                                     std::to_string(failed->second.first) + " updates of user " +
                                     std::to_string(user) +
                                     " failed. Please try again in a few minutes.";
                logFor(user, answer);
                return answer;
            }
            // After the rest the count starts again from nothing, so one more failure does not
            // block the user at once.
            launchers_->failedInARow.erase(failed);
        }
    }
    // Spares the look at the package while a launcher runs. The lock is not kept during that look,
    // so the mark set further down is what decides.
    if (auto answer = busy(); !answer.empty()) return answer;

    auto ids = AsUser::idsOf(user);
    if (!ids || ids->home.empty() || ids->home[0] != '/') {
        logFor(user, "No update for user " + std::to_string(user) + ": no home folder");
        return "No update is installed: user " + std::to_string(user) + " has no home folder.";
    }
    const std::string& home = ids->home;
    std::string package =
        std::string(UpdatePaths::kDownloadFolder) + "/" + UpdatePaths::kPackageName;
    // Looked for as the launcher will take it (as the user, within a time limit), so that a
    // missing package is told to the user who asked rather than lost in root's log.
    auto place = UserFiles::below(home, package);
    auto found = place ? UserFiles::look(*ids, *place) : UserFiles::Reading{};
    // A package path that cannot be formed below the home is answered like a missing package.
    if (!place) found.outcome = UserFiles::Outcome::kNone;
    if (found.outcome != UserFiles::Outcome::kRead || found.userServed) {
        std::string where = home + "/" + package;
        // An outcome of kRead gets here only when the file system is served by a program, hence
        // the FUSE answer for it.
        std::string answer =
            found.outcome == UserFiles::Outcome::kNoAnswer
                ? "No update is installed: your update package at " + where + " could not be read."
            : found.outcome == UserFiles::Outcome::kRead
                ? "No update is installed: your update package at " + where +
                      " is on a file system that a program serves (FUSE). Please download it "
                      "to a disk."
                : "No update is installed: there is no update package of yours at " + where + ".";
        logFor(user, answer);
        return answer;
    }
    {
        std::lock_guard guard(launchers_->lock);
        // Test and mark are one step under the lock: of two requests that both got this far, one
        // inserts the mark and the other is told busy.
        if (!launchers_->running.try_emplace(user, false).second) return LocalMessages::kUpdateBusy;
    }
    // Nothing of the request's text goes into this command; it is built from the sender's id and
    // his home.
    std::vector<std::string> launcher = {UpdatePaths::launcherPath(), home + "/" + package,
                                         "-silentMode", "-realUserUID", std::to_string(user)};
    // The launcher's verdict (its first line) is the user's answer; the thread collects the
    // launcher when it ends and lets the user ask again.
    auto verdict = std::make_shared<LauncherVerdict>();
    // The thread captures no "this": the request may be answered, and the manager destroyed, while
    // the launcher still runs.
    std::thread([launcher, user, verdict, launchers = launchers_] {
        platform::PrivilegedRunner::Options options;
        // Pieces reach the verdict while the launcher is at work, so its first line can answer the
        // user long before it ends.
        options.output = [verdict](std::string_view piece) { verdict->add(piece); };
        auto result = platform::PrivilegedRunner::run(launcher, options);
        if (!result.started) log("Cannot start the update launcher: " + result.error);
        verdict->end(result.started
                         ? "The update could not be installed: the update launcher ended with "
                           "status " +
                               std::to_string(result.exitStatus) + "."
                         : "The update could not be installed: the update launcher could not "
                           "be started.");
        // Taken only after the launcher has ended, so an installation does not hold up other
        // users' requests.
        std::lock_guard guard(launchers->lock);
        if (result.succeeded()) {
            launchers->failedInARow.erase(user);
        } else {
            // A first failure creates the entry with count 0 and stores 1. A launcher that could
            // not be started counts as a failure too.
            auto& failed = launchers->failedInARow[user];
            failed = {failed.first + 1, std::chrono::steady_clock::now()};
        }
        // Removed under the same lock as the count is changed, so the user's next request finds
        // the new count together with the free place.
        launchers->running.erase(user);
    }).detach();
    auto answer = verdict->waitFor(LocalMessages::kUpdateVerdictWait);
    if (!answer) {
        logFor(user, "The update launcher of user " + std::to_string(user) +
                         " is still preparing the package; the user is told it started");
        return LocalMessages::kUpdateStarted;
    }
    // The launcher's first line goes to the user word for word; any text but kUpdateStarted is
    // logged as an update not installed.
    if (*answer != LocalMessages::kUpdateStarted)
        logFor(user,
               "The update of user " + std::to_string(user) + " was not installed: " + *answer);
    return *answer;
}
