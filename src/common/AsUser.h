#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Work that root does for a user in a child process that has taken on the user's ids: the
// kernel judges what the child may reach as it judges the user's own programs, and a file
// system of the user's that never answers (his own FUSE program) holds up only that child.
// The caller waits at most the limit it gives, then kills the child and goes on without it:
// a process waiting on such a file system ends only when it answers, so the child is reaped
// later, and while a child of a user's is still left so, no other is started for him. Any
// thread.
namespace AsUser {

struct Ids {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string home;
};

// From the password database; nothing for an unknown user.
std::optional<Ids> idsOf(uid_t user);
std::optional<Ids> idsNamed(const std::string& name);

// Runs `body` in the child. The child is a copy of one thread of a threaded program: the
// body makes system calls only, and writes its answer to the descriptor it is given (the
// child's only other descriptors are its standard streams). `take` gets the answer's bytes
// as they come and may end the run early by returning false. The child's exit status when
// it ended by itself within the limit, having written all it had; nothing otherwise.
std::optional<int> run(const Ids& user, const std::function<int(int answer)>& body,
                       const std::function<bool(std::string_view bytes)>& take,
                       std::chrono::milliseconds limit);

}  // namespace AsUser
