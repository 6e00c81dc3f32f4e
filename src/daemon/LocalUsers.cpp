/*
 * Turns the password database and the login records into the people the daemon serves. Whoever
 * comes back as a Person has passed the same test, an id from the first user id upward that is not
 * the overflow id. The functions that walk a whole list move process-wide cursors and so share one
 * lock; the lookups by id or name use the reentrant calls with a buffer of their own and take
 * none.
 */
#include "daemon/LocalUsers.h"

#include <pwd.h>
#include <utmpx.h>

#include <cstring>
#include <mutex>

#include "common/LocalPeople.h"
#include "platform/SystemPaths.h"

namespace LocalUsers {
namespace {

// getpwent and the login-record reader keep process-wide positions.
std::mutex& databaseLock() {
    static std::mutex lock;
    return lock;
}

bool isPersonsId(uid_t uid, uid_t firstUserId) {
    return uid >= firstUserId && uid != LocalPeople::kOverflowUserId;
}

// The reentrant lookups report an unknown user as code 0 with a null entry, so both are checked
// before a field is read. Person copies the strings, which lie in the caller's buffer and end with
// it.
std::optional<Person> personOf(int failed, const passwd* entry) {
    if (failed != 0 || entry == nullptr || entry->pw_name == nullptr || entry->pw_dir == nullptr ||
        !isPersonsId(entry->pw_uid, LocalPeople::firstUserId()))
        return std::nullopt;
    return Person{entry->pw_uid, entry->pw_name, entry->pw_dir};
}

}  // namespace

std::optional<std::string> whyNotServed(uid_t uid) {
    if (auto why = LocalPeople::whyNoPerson(uid)) return why;
    if (!personWithId(uid)) return "the password database knows no such user";
    return std::nullopt;
}

std::vector<Person> listedPeople() {
    const uid_t first = LocalPeople::firstUserId();
    std::lock_guard<std::mutex> guard(databaseLock());
    std::vector<Person> people;
    setpwent();
    while (passwd* entry = getpwent()) {
        if (entry->pw_name != nullptr && entry->pw_dir != nullptr &&
            isPersonsId(entry->pw_uid, first))
            people.push_back({entry->pw_uid, entry->pw_name, entry->pw_dir});
    }
    endpwent();
    return people;
}

std::optional<Person> personWithId(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[16384];
    int failed = getpwuid_r(uid, &entry, buffer, sizeof buffer, &found);
    return personOf(failed, found);
}

std::optional<Person> personNamed(const std::string& name) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[16384];
    int failed = getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found);
    return personOf(failed, found);
}

std::set<std::string> sessionUserNames() {
    std::lock_guard<std::mutex> guard(databaseLock());
    std::set<std::string> names;
    std::string records = platform::paths::root() + "/var/run/utmp";
    if (utmpxname(records.c_str()) != 0) return names;
    setutxent();
    while (utmpx* record = getutxent()) {
        if (record->ut_type != USER_PROCESS) continue;
        // A name as long as the field has no terminating NUL there, so the length is bounded by
        // the field's size.
        std::string name(record->ut_user, strnlen(record->ut_user, sizeof record->ut_user));
        if (!name.empty()) names.insert(name);
    }
    endutxent();
    return names;
}

}  // namespace LocalUsers
