/*
 * Tells whether an id can be an ordinary user's by comparing it with the lower bound in the login
 * definitions, read afresh at each check that needs it.
 */
#include "common/LocalPeople.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/SystemPaths.h"

namespace LocalPeople {

std::string loginDefinitionsPath() {
    return platform::paths::root() + "/etc/login.defs";
}

uid_t firstUserId() {
    std::ifstream file(loginDefinitionsPath());
    // Stays in force when the file cannot be read or holds no usable UID_MIN.
    uid_t first = kDefaultFirstUserId;
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key >> value) || key != "UID_MIN") continue;
        char* end = nullptr;
        unsigned long number = std::strtoul(value.c_str(), &end, 10);
        // The whole value must be a decimal number in range; "1000x" or 0 is passed over and the
        // earlier value kept. The last usable line wins.
        if (end != value.c_str() && *end == '\0' && number > 0 && number < kOverflowUserId)
            first = static_cast<uid_t>(number);
    }
    return first;
}

std::optional<std::string> whyNoPerson(uid_t uid) {
    // Tested apart because the lower bound would not stop it: numbers from the file are accepted
    // only below this id.
    if (uid == kOverflowUserId)
        return "the id is the overflow id, which stands for any user the kernel cannot name";
    uid_t first = firstUserId();
    if (uid < first) {
        return "the id lies below " + std::to_string(first) +
               ", where ordinary users begin (UID_MIN in /etc/login.defs), so it is a system "
               "account's";
    }
    return std::nullopt;
}

}  // namespace LocalPeople
