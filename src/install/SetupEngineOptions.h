#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The setup engine's command line. Options may stand anywhere after the program path and are
// recognised by their beginning; the later of two wins. An option name in the last position
// has no value and is not taken (except "-silentMode", which needs none).
struct SetupEngineOptions {
    uid_t realUserUID = 0;
    std::string serverAddress = "nowhere";
    std::string serverPort = "nowhere";
    bool silentMode = false;

    // What stands in the way of a run; empty when the options are usable.
    std::string error;

    // `startingUser` is the user the engine acts for when no "-realUserUID" is given.
    // "-realUserUID" takes decimal digits only: anything else is an error, never root.
    // "-silentMode" turns silent mode on, unless the next argument is "false" (then off);
    // "true" after it is read as well.
    static SetupEngineOptions parse(const std::vector<std::string>& arguments, uid_t startingUser);
};

// A user id of decimal digits only, within the range of user ids; nothing otherwise.
std::optional<uid_t> parseUserID(const std::string& text);

// The user who started the engine: pkexec names the caller in PKEXEC_UID, since it runs the
// engine with the real user id 0; without it the process's real user id.
uid_t startingUserID();
