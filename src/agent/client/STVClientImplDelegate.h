#pragma once

#include <memory>

#include "platform/Identity.h"

class STVClientImpl;

// The login state as the client sees it: who finds the client's identity, and who forgets
// identities that the service refused. An identity already at hand is given at once, from any
// thread: a connection asking for it can then offer it in the handshake under way.
class STVClientImplDelegate {
  public:
    virtual ~STVClientImplDelegate() = default;
    virtual void identityRequestedByClient(STVClientImpl& client) = 0;
    virtual std::shared_ptr<const platform::Identity> identityAtHand(STVClientImpl&) {
        return nullptr;
    }
    virtual void invalidateIdentity(const std::shared_ptr<const platform::Identity>& identity,
                                    STVClientImpl& client) = 0;
    virtual void invalidateAllIdentitiesForClient(STVClientImpl& client) = 0;
};
