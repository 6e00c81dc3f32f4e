#pragma once

#include <memory>
#include <string>

class STVAutoLoginUDIDRepository;
class STVClient;

// Told on the main thread that a request for a location's automatic-login id has ended,
// whether or not a new id came.
class STVAutoLoginUDIDRepositoryDelegate {
  public:
    virtual ~STVAutoLoginUDIDRepositoryDelegate() = default;
    virtual void didUpdateUDIDClient(STVAutoLoginUDIDRepository& repository,
                                     const std::shared_ptr<STVClient>& client,
                                     const std::string& location) = 0;
};
