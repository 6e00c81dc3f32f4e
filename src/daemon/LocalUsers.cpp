#include "daemon/LocalUsers.h"

#include <pwd.h>
#include <utmpx.h>

#include <cstring>
#include <mutex>

#include "platform/SystemPaths.h"

namespace LocalUsers {
namespace {

// getpwent and the login-record reader keep process-wide positions.
std::mutex& databaseLock() {
    static std::mutex lock;
    return lock;
}

bool isPerson(uid_t uid) {
    return uid >= kFirstUserID && uid <= kLastUserID;
}

bool isUnitSafe(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '-' || name[0] == '.') return false;
    for (char c : name) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
        if (!safe) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> localUserNames() {
    std::lock_guard<std::mutex> guard(databaseLock());
    std::vector<std::string> names;
    setpwent();
    while (passwd* entry = getpwent()) {
        if (entry->pw_name != nullptr && isPerson(entry->pw_uid)) names.push_back(entry->pw_name);
    }
    endpwent();
    return names;
}

std::vector<uid_t> localUserIds() {
    std::lock_guard<std::mutex> guard(databaseLock());
    std::vector<uid_t> ids;
    setpwent();
    while (passwd* entry = getpwent()) {
        if (entry->pw_name != nullptr && isPerson(entry->pw_uid)) ids.push_back(entry->pw_uid);
    }
    endpwent();
    return ids;
}

std::set<std::string> sessionUserNames() {
    std::lock_guard<std::mutex> guard(databaseLock());
    std::set<std::string> names;
    std::string records = platform::paths::root() + "/var/run/utmp";
    if (utmpxname(records.c_str()) != 0) return names;
    setutxent();
    while (utmpx* record = getutxent()) {
        if (record->ut_type != USER_PROCESS) continue;
        std::string name(record->ut_user, strnlen(record->ut_user, sizeof record->ut_user));
        if (!name.empty()) names.insert(name);
    }
    endutxent();
    return names;
}

bool isAgentUser(const std::string& userName) {
    if (!isUnitSafe(userName)) return false;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[16384];
    return getpwnam_r(userName.c_str(), &entry, buffer, sizeof buffer, &found) == 0 &&
           found != nullptr && found->pw_uid != 0;
}

}  // namespace LocalUsers
