#pragma once

#include <memory>

#include "platform/Identity.h"

class STVClientImpl;

// The login state as the client sees it: who finds the client's identity, and who forgets
// identities that the service refused.
class STVClientImplDelegate {
  public:
    virtual ~STVClientImplDelegate() = default;
    virtual void identityRequestedByClient(STVClientImpl& client) = 0;
    virtual void invalidateIdentity(const std::shared_ptr<const platform::Identity>& identity,
                                    STVClientImpl& client) = 0;
    virtual void invalidateAllIdentitiesForClient(STVClientImpl& client) = 0;
};
