#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

// The people of this machine, as the root daemon sees them: the user ids LocalPeople allows
// (from UID_MIN of the login definitions upward, but the overflow id) that the password
// database knows, whether it lists them (getpwent, which lists no directory service's users
// unless it is told to) or only answers for them when asked by id or name. Stateless; any
// thread.
namespace LocalUsers {

struct Person {
    uid_t uid = 0;
    std::string name;
    std::string home;
};

// Why the daemon serves the id neither a socket nor an agent, in plain words; none for a
// person.
std::optional<std::string> whyNotServed(uid_t uid);

// The people the password database lists, in its order.
std::vector<Person> listedPeople();
// A person by id or name; none for anybody else.
std::optional<Person> personWithId(uid_t uid);
std::optional<Person> personNamed(const std::string& name);

// The names of the users with a login session on this machine, from the login records
// (<root>/var/run/utmp), as users(1) lists them.
std::set<std::string> sessionUserNames();

}  // namespace LocalUsers
