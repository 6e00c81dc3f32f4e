#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/Volume.h"

namespace platform {

class RunLoop;

// Consent to unmount a volume. While an approval exists, unmounts made through unmount() ask
// its approver first, on the approver's loop, and fail as busy when it refuses. Linux lets
// other programs unmount without asking anybody; only the system's own unmounts go this way.
class UnmountApproval {
  public:
    // Answers whether the volume may be unmounted now; called on `loop`'s thread.
    using Approver = std::function<bool(const Volume& volume)>;

    UnmountApproval(RunLoop& loop, Approver approver);
    // After it returns, the approver is not called again (destroy it on the loop's thread).
    ~UnmountApproval();
    UnmountApproval(const UnmountApproval&) = delete;
    UnmountApproval& operator=(const UnmountApproval&) = delete;

    // True when every approval consents (also when there is none); stops at the first refusal.
    // Waits for each approver's loop, so never call it from a loop that is waited for.
    static bool approve(const Volume& volume);
    // Asks, then unmounts: 0 when unmounted, EBUSY when an approver refused, otherwise the
    // error of the unmount itself.
    static int unmount(const Volume& volume);

  private:
    struct Session;
    // Every approval alive, in the order they were made.
    static std::vector<std::shared_ptr<Session>>& sessions();
    std::shared_ptr<Session> session_;
};

}  // namespace platform
