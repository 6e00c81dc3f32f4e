#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <bit>
#include <chrono>
#include <functional>
#include <string>

#include "platform/RunLoop.h"
#include "platform/Value.h"
#include "platform/ipc/BusName.h"
#include "support/Waiting.h"

namespace ipctesting {

using platform::Value;

// Same kind and same content all the way down: 1 and 1u differ, and so do 0.0 and -0.0; a NaN
// equals a NaN of the same bits.
inline bool identical(const Value& one, const Value& other) {
    if (one.kind() != other.kind()) return false;
    switch (one.kind()) {
        case Value::Kind::Real:
            return std::bit_cast<std::uint64_t>(*one.asReal()) ==
                   std::bit_cast<std::uint64_t>(*other.asReal());
        case Value::Kind::Date:
            return std::bit_cast<std::uint64_t>(one.asDate()->secondsSinceReferenceDate) ==
                   std::bit_cast<std::uint64_t>(other.asDate()->secondsSinceReferenceDate);
        case Value::Kind::Array: {
            const auto &a = *one.asArray(), &b = *other.asArray();
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!identical(a[i], b[i])) return false;
            }
            return true;
        }
        case Value::Kind::Dictionary: {
            const auto &a = *one.asDictionary(), &b = *other.asDictionary();
            if (a.size() != b.size()) return false;
            for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
                if (i->first != j->first || !identical(i->second, j->second)) return false;
            }
            return true;
        }
        default:
            return one == other;
    }
}

// A plain bus call to the vended object under `portName`, for what our own client would refuse
// to send; the bus's error name, or "" when the call succeeded.
inline std::string rawCall(const std::string& address, const std::string& portName,
                           const std::string& method,
                           const std::function<void(sdbus::MethodCall&)>& arguments,
                           std::function<void(sdbus::MethodReply&)> reply = {}) {
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(address);
        auto proxy = sdbus::createProxy(*connection, *platform::ipc::busNameForPortName(portName),
                                        std::string(platform::ipc::kObjectPath));
        auto call = proxy->createMethodCall(std::string(platform::ipc::kInterfaceName), method);
        arguments(call);
        auto answer = call.send(0);
        if (reply) reply(answer);
        return "";
    } catch (const sdbus::Error& error) {
        return error.getName();
    }
}

}  // namespace ipctesting
