#pragma once

#include <map>
#include <string>

namespace platform {

// The session's secret store: the freedesktop Secret Service (org.freedesktop.secrets) on the
// session bus, which keeps a user's secrets encrypted under their login. Items are found by
// their attributes; new ones go into the default collection. Secrets travel in the service's
// "plain" session: the session bus admits only the user's own programs.
//
// Every call connects anew and waits at most a few seconds for the service. Nothing here asks
// the user anything: a collection that is locked and could only be opened by a prompt counts
// as Locked.
class SecretStore {
  public:
    using Attributes = std::map<std::string, std::string>;

    enum class Status {
        Found,        // found (or stored)
        Missing,      // the store answered, and has no such item
        Locked,       // the item or the default collection is locked
        Unavailable,  // no session bus, no secret service on it, or no sensible answer
    };

    struct Lookup {
        Status status = Status::Unavailable;
        std::string secret;
    };

    // `busAddress` names the bus; empty is the session bus of the environment.
    explicit SecretStore(std::string busAddress = {});

    // The secret of the first unlocked item with these attributes.
    Lookup find(const Attributes& attributes) const;
    // Stores a new item in the default collection; Found when it is stored.
    Status store(const std::string& label, const Attributes& attributes,
                 const std::string& secret) const;

  private:
    std::string busAddress_;
};

}  // namespace platform
