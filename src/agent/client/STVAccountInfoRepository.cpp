/*
 * Keeps a map from account id to profile that starts from the stored preferences and is refreshed
 * by service replies. A successful reply replaces one entry, writes the whole map back through
 * store() and then tells the delegate. The mutex guards just the map and is free again before the
 * delegate is called.
 */
#include "agent/client/STVAccountInfoRepository.h"

#include "agent/client/STVService.h"
#include "common/STVUserDefaults.h"
#include "platform/PropertyList.h"

STVAccountInfoRepository::STVAccountInfoRepository(STVService* service)
    : service_(service ? *service : STVService::defaultService()) {
    restore();
}

STVAccountInfoRepository::~STVAccountInfoRepository() {
    *alive_ = false;
}

std::optional<STVAccountInfo> STVAccountInfoRepository::accountInfoForClient(
    const std::shared_ptr<STVClient>& client) {
    if (!client) return std::nullopt;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = accountIdToAccountInfoMapping_.find(client->accountId());
    if (it == accountIdToAccountInfoMapping_.end()) return std::nullopt;
    return it->second;
}

void STVAccountInfoRepository::updateAccountInfoForClient(
    const std::shared_ptr<STVClient>& client) {
    if (!client) return;
    std::weak_ptr<bool> alive = alive_;
    service_.getAccountInfoWithClient(
        client,
        [this, alive, client](const STVAccountInfo& info) {
            if (auto living = alive.lock(); !living || !*living) return;
            {
                // The lock must end with this block: store() takes the same mutex, which is not
                // recursive.
                std::lock_guard<std::mutex> guard(lock_);
                accountIdToAccountInfoMapping_.insert_or_assign(client->accountId(), info);
            }
            store();
            // The pointer is loaded once, so the null test and the call use the same delegate even
            // if setDelegate() runs in between.
            if (auto* delegate = this->delegate()) delegate->didUpdateInfoForClient(*this, client);
        },
        [this, alive, client](const STVError&) {
            if (auto living = alive.lock(); !living || !*living) return;
            if (auto* delegate = this->delegate())
                delegate->failedToUpdateInfoForClient(*this, client);
        });
}

void STVAccountInfoRepository::restore() {
    platform::Value stored = STVUserDefaults::standardUserDefaults().objectForKey(kAccountInfoKey);
    const platform::Value::Bytes* bytes = stored.asData();
    // Missing or unreadable data leaves the present map as it was.
    if (!bytes) return;
    auto archive = platform::plist::fromBytes(std::string(bytes->begin(), bytes->end()));
    if (!archive || !archive->isDictionary()) return;
    // Built aside and moved in whole, so readers never see a half-filled map. Entries that do not
    // convert are left out.
    std::map<std::string, STVAccountInfo> restored;
    for (const auto& [accountId, entry] : *archive->asDictionary())
        if (auto info = STVAccountInfo::fromDictionary(entry))
            restored.insert_or_assign(accountId, *info);
    std::lock_guard<std::mutex> guard(lock_);
    accountIdToAccountInfoMapping_ = std::move(restored);
}

void STVAccountInfoRepository::store() {
    platform::Value::Dictionary archive;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [accountId, info] : accountIdToAccountInfoMapping_)
            archive.emplace(accountId, info.dictionaryRepresentation());
    }
    auto bytes = platform::plist::toBinary(platform::Value(archive));
    // If the conversion fails, the value stored earlier stays.
    if (!bytes) return;
    STVUserDefaults& defaults = STVUserDefaults::standardUserDefaults();
    defaults.setObject(platform::Value::data(*bytes), kAccountInfoKey);
    defaults.synchronize();
}
