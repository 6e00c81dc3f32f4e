/*
 * Reads the engine's arguments in one pass from left to right and finds the user to act for when
 * they name none. The caller hands in that fallback id, so parse() itself never reads the
 * environment. Both sources of an id go through parseUserID(): a bad argument leaves an error
 * text, while a bad PKEXEC_UID falls back to getuid().
 */
#include "install/SetupEngineOptions.h"

#include <unistd.h>

#include <cstdlib>

namespace {

bool isOption(const std::string& argument, const char* name) {
    return argument.rfind(name, 0) == 0;
}

}  // namespace

std::optional<uid_t> parseUserID(const std::string& text) {
    // The limit of ten digits, the length of 4294967295, keeps std::stoull from overflowing and
    // throwing.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    unsigned long long value = std::stoull(text);
    // (uid_t)-1 means "no user" to the system calls that take one.
    if (value >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return std::nullopt;
    return static_cast<uid_t>(value);
}

uid_t startingUserID() {
    const char* caller = std::getenv("PKEXEC_UID");
    if (caller != nullptr) {
        if (auto id = parseUserID(caller)) return *id;
    }
    return getuid();
}

SetupEngineOptions SetupEngineOptions::parse(const std::vector<std::string>& arguments,
                                             uid_t startingUser) {
    SetupEngineOptions options;
    options.realUserUID = startingUser;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        bool hasValue = i + 1 < arguments.size();
        if (isOption(argument, "-silentMode")) {
            options.silentMode = true;
            // Another word is left for the next round, so in "-silentMode -serverPort 5" the port
            // is still read.
            if (hasValue && (arguments[i + 1] == "false" || arguments[i + 1] == "true")) {
                options.silentMode = arguments[++i] == "true";
            }
        } else if (!hasValue) {
            continue;
        } else if (isOption(argument, "-realUserUID")) {
            const std::string& value = arguments[++i];
            if (auto id = parseUserID(value)) {
                options.realUserUID = *id;
                // A later valid id clears an earlier error, as the later option wins.
                options.error.clear();
            } else {
                options.error = "-realUserUID needs a decimal user id, not \"" + value + "\"";
            }
        } else if (isOption(argument, "-serverAddress")) {
            options.serverAddress = arguments[++i];
        } else if (isOption(argument, "-serverPort")) {
            options.serverPort = arguments[++i];
        }
    }
    return options;
}
