#pragma once

#include <memory>
#include <optional>
#include <string>

class STVClientImpl;

// Where the logged-in client is kept between runs, under the client name.
class STVClientRepository {
  public:
    virtual ~STVClientRepository() = default;
    virtual std::shared_ptr<STVClientImpl> restoreClientWithName(
        const std::optional<std::string>& name) = 0;
    virtual bool storeClient(const std::shared_ptr<STVClientImpl>& client) = 0;
    virtual bool removeStoredClientWithName(const std::optional<std::string>& name) = 0;
};
