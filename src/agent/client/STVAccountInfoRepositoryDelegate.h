#pragma once

#include <memory>

class STVAccountInfoRepository;
class STVClient;

// Told on the main thread how a refresh of the account information ended.
class STVAccountInfoRepositoryDelegate {
  public:
    virtual ~STVAccountInfoRepositoryDelegate() = default;
    virtual void didUpdateInfoForClient(STVAccountInfoRepository& repository,
                                        const std::shared_ptr<STVClient>& client) = 0;
    virtual void failedToUpdateInfoForClient(STVAccountInfoRepository& repository,
                                             const std::shared_ptr<STVClient>& client) = 0;
};
