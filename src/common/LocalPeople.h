#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// Which user ids are people, whom the root daemon serves (a socket of his own, his agent
// without a session): every id from the system's first ordinary one (UID_MIN of
// <root>/etc/login.defs, 1000 when it gives none) upward, but the overflow id, which stands
// for every id the kernel cannot map. Nothing above is cut off: ids that systemd-homed or a
// directory service gives out lie far above the range useradd uses. The daemon asks the
// password database too; this is only what the id alone tells, so that a program of the
// user can say why the daemon has no socket for him. Stateless; any thread.
namespace LocalPeople {

inline constexpr uid_t kDefaultFirstUserId = 1000;
inline constexpr uid_t kOverflowUserId = 65534;

// <root>/etc/login.defs.
std::string loginDefinitionsPath();
// UID_MIN of the login definitions; kDefaultFirstUserId when the file or the key is missing
// or unreadable.
uid_t firstUserId();
// Why the id is nobody's whom the daemon serves, in plain words ("the id lies below 1000,
// where ordinary users begin (UID_MIN in /etc/login.defs), ..."); none when it may be a
// person's.
std::optional<std::string> whyNoPerson(uid_t uid);

}  // namespace LocalPeople
