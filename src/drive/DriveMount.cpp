/*
 * Runs the FUSE bridge on a thread of its own and keeps the desktop shortcut and sidebar favourite
 * in step with it. loginComplete() prepares the environment that file-system calls use, then
 * starts that thread; main() stays in the bridge until the mount ends, removes the signs and
 * reports an end nobody asked for. stop() only passes the request on, and waitUntilFinished()
 * joins the thread.
 */
#include "drive/DriveMount.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "agent/client/STVClient.h"
#include "common/STVAppSupport.h"
#include "drive/DriveService.h"
#include "drive/FSObject.h"
#include "drive/KeptWrites.h"
#include "drive/STVFinderIntegrationTools.h"
#include "platform/RunLoop.h"
#include "platform/SystemPaths.h"

namespace {

constexpr const char* kHideDesktopItemKey = "HideDesktopItem";
// The favourite comes a little after the mount, once the file manager can look at it.
constexpr auto kSidebarDelay = std::chrono::seconds(2);

// Where writes that a crash interrupts wait for the next start: in the user's state folder,
// beside the logs, out of the folders that are backed up.
std::string unfinishedWritesFolder() {
    auto logs = platform::paths::userLogs();
    if (!logs) return "";
    // Logs in /a/logs give /a/Unfinished drive writes.
    return (std::filesystem::path(*logs).parent_path() / "Unfinished drive writes").string();
}

}  // namespace

// Shared with detached threads, which may outlive the DriveMount. Once `dead` is set it stays set,
// and no sign is added again.
struct DriveMount::Signs {
    std::mutex lock;
    std::condition_variable changed;
    bool dead = false;
    std::string clientId;
    std::string mountPoint;

    void checkStateDesktopShortcut() {
        std::lock_guard<std::mutex> guard(lock);
        if (dead || clientId.empty()) return;
        // A key that is missing or not a boolean counts as false, so the shortcut is shown.
        if (STVAppSupport().readKey(kHideDesktopItemKey).asBool().value_or(false))
            STVFinderIntegrationTools::removeDesktopShortcut();
        else
            STVFinderIntegrationTools::addDesktopShortcutForPath(mountPoint);
    }

    void addSidebarItem() {
        {
            std::unique_lock<std::mutex> guard(lock);
            // The wait releases the lock, so die() can get in and end it early; the favourite is
            // then never added.
            if (changed.wait_for(guard, kSidebarDelay, [this] { return dead; })) return;
            STVFinderIntegrationTools::addNewPathToSharedFileList(mountPoint);
        }
        // Called after the block has released the lock, because it takes the same mutex, which is
        // not recursive.
        checkStateDesktopShortcut();
    }

    void die() {
        std::lock_guard<std::mutex> guard(lock);
        // Set under the lock that the adders hold: a sign is either added before this and removed
        // below, or not added at all.
        dead = true;
        changed.notify_all();
        STVFinderIntegrationTools::removeDesktopShortcut();
        STVFinderIntegrationTools::removeSharedItem();
    }
};

DriveMount::DriveMount(std::shared_ptr<STVClient> client, FuseBridge::VolumeSizes sizes)
    : client_(std::move(client)), signs_(std::make_shared<Signs>()) {
    bridge_.setVolumeSizes(std::move(sizes));
    if (client_) signs_->clientId = client_->clientId();
}

// Only joins, so it blocks until the mount has ended.
DriveMount::~DriveMount() {
    if (thread_.joinable()) thread_.join();
}

void DriveMount::loginComplete() {
    FSObject::Environment environment;
    environment.service = &DriveService::defaultService();
    // Holds the client itself, not `this`, so the environment does not depend on this object's
    // life.
    environment.currentClient = [client = client_] { return client; };
    environment.wake = [] { DriveService::networkRunLoop().wakeUp(); };
    FSObject::setEnvironment(environment);
    KeptWrites::setFolder(unfinishedWritesFolder());
    {
        std::lock_guard<std::mutex> guard(signs_->lock);
        signs_->mountPoint = mountPoint_;
    }
    std::thread([signs = signs_] { signs->checkStateDesktopShortcut(); }).detach();
    std::thread([signs = signs_] { signs->addSidebarItem(); }).detach();
    // Set before the thread starts, so that a waitUntilFinished() right after this does not take
    // the drive for finished.
    executing_ = true;
    thread_ = std::thread([this] { main(); });
}

void DriveMount::main() {
    bool mounted = bridge_.run(mountPoint_);
    if (!mounted) {
        std::printf("The drive could not be mounted on %s\n", mountPoint_.c_str());
        std::fflush(stdout);
    }
    // The signs go before executing_ is cleared, so whoever waited finds them removed.
    die();
    // A loop that ended without stop(): a failed mount, or an unmount from outside.
    const bool unexpected = !bridge_.stopRequested();
    executing_ = false;
    if (unexpected && ended_) ended_();
}

void DriveMount::stop() {
    bridge_.stop();
}

void DriveMount::die() {
    signs_->die();
}

bool DriveMount::waitUntilFinished(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (executing_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // On false the thread is left running, and the wait can be repeated.
    if (executing_) return false;
    if (thread_.joinable()) thread_.join();
    return true;
}

void DriveMount::checkStateDesktopShortcut() {
    signs_->checkStateDesktopShortcut();
}
