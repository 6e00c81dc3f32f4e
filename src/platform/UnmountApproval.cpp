/*
 * Keeps a process-wide list of approvers and asks them in turn before a volume is unmounted. Each
 * approval puts a shared session in the list, and its destructor takes it out. approve() works on
 * a copy of the list, so a session can outlive its approval for a while; the `active` flag then
 * keeps its approver from being called.
 */
#include "platform/UnmountApproval.h"

#include <errno.h>
#include <sys/mount.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/RunLoop.h"

namespace platform {

struct UnmountApproval::Session {
    std::weak_ptr<RunLoop> loop;
    Approver approver;
    bool active = true;  // changed and read on the loop's thread only
};

namespace {

std::mutex sessionsLock;

}  // namespace

// Callers hold sessionsLock for as long as they use the reference.
std::vector<std::shared_ptr<UnmountApproval::Session>>& UnmountApproval::sessions() {
    static std::vector<std::shared_ptr<Session>> all;
    return all;
}

UnmountApproval::UnmountApproval(RunLoop& loop, Approver approver)
    : session_(std::make_shared<Session>()) {
    // Needs a loop already owned by a shared_ptr; otherwise shared_from_this() throws.
    session_->loop = loop.shared_from_this();
    session_->approver = std::move(approver);
    std::lock_guard lock(sessionsLock);
    sessions().push_back(session_);
}

UnmountApproval::~UnmountApproval() {
    {
        std::lock_guard lock(sessionsLock);
        auto& all = sessions();
        all.erase(std::remove(all.begin(), all.end(), session_), all.end());
    }
    session_->active = false;
}

bool UnmountApproval::approve(const Volume& volume) {
    std::vector<std::shared_ptr<Session>> asked;
    {
        std::lock_guard lock(sessionsLock);
        // Copied so that the lock is free while approvers run: one that makes or destroys an
        // approval takes this same lock.
        asked = sessions();
    }
    for (const auto& session : asked) {
        auto loop = session->loop.lock();
        if (!loop) continue;
        bool consent = true;
        // A session whose loop has ended cannot be asked; it stands in nobody's way.
        loop->performAndWait(
            [&] {
                if (session->active && session->approver) consent = session->approver(volume);
            },
            RunLoop::kCommonModes);
        if (!consent) return false;
    }
    return true;
}

int UnmountApproval::unmount(const Volume& volume) {
    if (!approve(volume)) return EBUSY;
    // UMOUNT_NOFOLLOW makes the call refuse a mount point that is a symbolic link.
    return umount2(volume.mountPoint.c_str(), UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace platform
