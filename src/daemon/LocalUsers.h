#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

// The people of this machine, as the root daemon sees them. Stateless; any thread.
namespace LocalUsers {

// The user ids of people, as Debian gives them out (system accounts lie below, "nobody" above).
inline constexpr unsigned kFirstUserID = 1000;
inline constexpr unsigned kLastUserID = 59999;

// The names of the password database's people, in its order.
std::vector<std::string> localUserNames();
// Their user ids, in the same order.
std::vector<uid_t> localUserIds();

// The names of the users with a login session on this machine, from the login records
// (<root>/var/run/utmp), as users(1) lists them.
std::set<std::string> sessionUserNames();

// Whether the name may start an agent: a person of the password database (not root), and a
// name that stands in a unit's name unchanged.
bool isAgentUser(const std::string& userName);

}  // namespace LocalUsers
