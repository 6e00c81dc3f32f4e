/*
 * Looks users up in the password database and runs a function in a forked child that has taken on
 * their ids. The parent reads the child's answer from a pipe up to its end, then waits on a pidfd
 * for the exit, both against one deadline. A child that is given up is killed and, unless it can
 * be reaped at once, put on a process-wide list under a mutex. Each later run goes through that
 * list first and does not start while a child of the same user remains on it.
 */
#include "common/AsUser.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/FileDescriptor.h"

namespace AsUser {
namespace {

// `found` is the lookup's error code, so 0 means success; an unknown user shows as 0 with a null
// entry.
std::optional<Ids> idsOfEntry(int found, passwd* entry) {
    if (found != 0 || entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
    Ids ids{entry->pw_uid, entry->pw_gid, std::vector<gid_t>(64), entry->pw_dir};
    int count = static_cast<int>(ids.groups.size());
    // With too little room the call fails and sets `count` to the number needed: for a user in 70
    // groups the first call leaves 70 there, and the second fills a list of that size.
    if (getgrouplist(entry->pw_name, entry->pw_gid, ids.groups.data(), &count) < 0) {
        ids.groups.resize(static_cast<size_t>(count));
        if (getgrouplist(entry->pw_name, entry->pw_gid, ids.groups.data(), &count) < 0)
            return std::nullopt;
    }
    ids.groups.resize(static_cast<size_t>(count));
    return ids;
}

// Children killed but not yet ended, with their users.
struct Leftovers {
    std::mutex lock;
    std::vector<std::pair<pid_t, uid_t>> children;
};

Leftovers& leftovers() {
    static Leftovers kept;
    return kept;
}

// Reaps the children that have ended since; whether one of the user's is still left.
bool stillLeftFor(uid_t user) {
    auto& kept = leftovers();
    std::lock_guard guard(kept.lock);
    // waitpid gives 0 only while the child still runs. Its pid (reaped now) and -1 (no longer ours
    // to wait for) both drop the entry, so none stays for good.
    std::erase_if(kept.children,
                  [](const auto& child) { return waitpid(child.first, nullptr, WNOHANG) != 0; });
    return std::any_of(kept.children.begin(), kept.children.end(),
                       [user](const auto& child) { return child.second == user; });
}

void killAndLeave(pid_t child, uid_t user) {
    kill(child, SIGKILL);
    if (waitpid(child, nullptr, WNOHANG) == child) return;
    auto& kept = leftovers();
    std::lock_guard guard(kept.lock);
    kept.children.emplace_back(child, user);
}

// Milliseconds left until the deadline, at least 0.
int left(std::chrono::steady_clock::time_point deadline) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end, hence the floor of 0.
    return static_cast<int>(std::max<long long>(0, rest.count()));
}

// Waits for a readable descriptor until the deadline; false when the time is up.
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd wait{fd, POLLIN, 0};
        int ready = poll(&wait, 1, left(deadline));
        if (ready > 0) return true;
        // After a signal the loop asks again with the time then left, so signals cannot stretch
        // the wait.
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace

std::optional<Ids> idsOf(uid_t user) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[16384];
    int failed = getpwuid_r(user, &entry, buffer, sizeof buffer, &found);
    // The strings of `entry` lie in `buffer`, so they are copied into the ids before this returns.
    return idsOfEntry(failed, found);
}

std::optional<Ids> idsNamed(const std::string& name) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[16384];
    int failed = getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found);
    return idsOfEntry(failed, found);
}

std::optional<int> run(const Ids& user, const std::function<int(int answer)>& body,
                       const std::function<bool(std::string_view bytes)>& take,
                       std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (stillLeftFor(user.uid)) return std::nullopt;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    platform::FileDescriptor reading(ends[0]), writing(ends[1]);
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        // Raw calls: the library's wrappers would try to reach the program's other threads.
        constexpr int kAnswer = 3;
        // With the answer at 3, one close_range from 4 up covers whatever else was inherited.
        if (ends[1] != kAnswer && dup2(ends[1], kAnswer) != kAnswer) _exit(125);
        syscall(SYS_close_range, kAnswer + 1, ~0U, 0);
        // The user id goes last: once root is given up, the groups and the group id can no longer
        // be changed.
        if (syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0 ||
            syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
            syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0)
            _exit(125);
        _exit(body(kAnswer));
    }
    // While the parent held a write end, the read below would never see the end of the pipe.
    writing.reset();
    // Polls readable once the child has ended, which gives the wait for the exit a deadline that
    // waitpid lacks.
    platform::FileDescriptor handle(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    char buffer[64 * 1024];
    for (;;) {
        if (!readable(reading.get(), deadline)) {
            killAndLeave(child, user.uid);
            return std::nullopt;
        }
        ssize_t n = read(reading.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        // `take` may already have had part of an answer when the run yields nothing, so its bytes
        // count only once a status is returned.
        if (n < 0 || !take(std::string_view(buffer, static_cast<size_t>(n)))) {
            killAndLeave(child, user.uid);
            return std::nullopt;
        }
    }
    // Everything written: the child is ending.
    if (!handle.isOpen() || !readable(handle.get(), deadline)) {
        killAndLeave(child, user.uid);
        return std::nullopt;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal yields nothing. Only the low 8 bits of the body's result arrive,
    // and 125 also stands for a failed set-up.
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

}  // namespace AsUser
