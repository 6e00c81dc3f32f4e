#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Value.h"

namespace platform::ipc {

// The answer to one call of a vended object's method: the method's results (its result first,
// then what it fills in for the caller), or the error that the bus carries instead.
struct Reply {
    // A bus error: its name (such as "org.freedesktop.DBus.Error.InvalidArgs") and a text.
    struct Error {
        std::string name;
        std::string message;
    };

    // Arguments of a kind the method does not take.
    static constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
    // The method could not give an answer of the kind it promised.
    static constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
    // The caller holds no connection to a vended object, or its bus has gone.
    static constexpr const char* kDisconnected = "org.freedesktop.DBus.Error.Disconnected";

    std::vector<Value> values;
    std::optional<Error> error;

    static Reply failure(std::string name, std::string message) {
        Reply reply;
        reply.error = Error{std::move(name), std::move(message)};
        return reply;
    }
    bool ok() const { return !error; }
};

}  // namespace platform::ipc
