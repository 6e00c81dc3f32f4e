/*
 * Turns a folder tree into a numbered list of backup rules and stores it at the service for one
 * device. activityMethod builds the list, keeps it in backupRules_ and sends it; the answer
 * arrives in one of two callbacks that reach the activity only through weakSelf. Each callback
 * drops the request id, tells the rules delegate the outcome and calls didFinished last.
 */
#include "agent/device/STVBackupedDeviceRepositoryChangeRulesActivity.h"

#include "agent/client/STVService.h"
#include "common/STVFileTools.h"

// The activity holds its own copy of the tree. A null tree stays null and later yields an empty
// rule list.
STVBackupedDeviceRepositoryChangeRulesActivity::STVBackupedDeviceRepositoryChangeRulesActivity(
    std::shared_ptr<STVClient> client, std::shared_ptr<const STVDevice> deviceToChange,
    const STVFolderTree::Node& foldersTreeToStore)
    : STVBackupedDeviceRepositoryActivity(std::move(client)),
      deviceToChange_(std::move(deviceToChange)),
      folderTreeToStore_(foldersTreeToStore ? foldersTreeToStore->copy() : nullptr) {}

STVBackupedDeviceRepositoryChangeRulesActivity::~STVBackupedDeviceRepositoryChangeRulesActivity() {
    cancel();
}

std::shared_ptr<STVBackupedDeviceRepositoryActivity>
STVBackupedDeviceRepositoryChangeRulesActivity::copy() const {
    // The rules already built are not handed over: the copy builds them again from the tree when
    // it runs, with new UUIDs.
    auto copied = std::make_shared<STVBackupedDeviceRepositoryChangeRulesActivity>(
        client(), deviceToChange_, folderTreeToStore_);
    copied->setActivityDelegate(activityDelegate());
    return copied;
}

std::optional<std::string> STVBackupedDeviceRepositoryChangeRulesActivity::deviceNameOfActivity()
    const {
    return deviceNameOf(deviceToChange_);
}

std::vector<std::string> STVBackupedDeviceRepositoryChangeRulesActivity::devicesIDsOfActivity()
    const {
    return idsOf(deviceToChange_);
}

STVBackupedDeviceRepositoryChangeRulesActivityDelegate*
STVBackupedDeviceRepositoryChangeRulesActivity::rulesDelegate() const {
    // The delegate interfaces inherit their base virtually, so a static_cast down from it would
    // not compile. The result is null when the delegate does not take rules results, hence the
    // checks before each use.
    return dynamic_cast<STVBackupedDeviceRepositoryChangeRulesActivityDelegate*>(
        activityDelegate());
}

STVBackupedDeviceRepositoryChangeRulesActivity::Rules
STVBackupedDeviceRepositoryChangeRulesActivity::rulesForFolderTree(
    const STVFolderTree::Node& tree) {
    Rules rules;
    // No tree means no rules, and activityMethod still sends that empty list.
    if (!tree) return rules;
    const auto folders = tree->sortedFolderListRelatedToFolder(tree->folderPath().value_or(""));
    // Rules are numbered from 0 in list order, so three folders get 0, 1 and 2.
    int64_t order = 0;
    for (const auto& folder : folders) {
        // A folder the user excluded stays excluded at the service, whatever its node type.
        const bool exclude = folder->type() != 0 || folder->excluded();
        rules.push_back(std::make_shared<STVBackupRule>(STVFileTools::getUUID(),
                                                        folder->folderPath(), order++, exclude));
    }
    return rules;
}

void STVBackupedDeviceRepositoryChangeRulesActivity::activityMethod() {
    // Without a device nothing is sent and the rules delegate hears nothing; only didFinished
    // runs.
    if (!deviceToChange_) {
        didFinished();
        return;
    }
    backupRules_ = rulesForFolderTree(folderTreeToStore_);
    STVSetDeviceBackupRulesRequest::Rules wire(backupRules_.begin(), backupRules_.end());
    auto self = weakSelf<STVBackupedDeviceRepositoryChangeRulesActivity>();
    requestId_ = STVService::defaultService().setDeviceBackupRulesWithClient(
        client(),
        [self](bool stored) {
            // This pointer keeps the activity alive until the callback ends, even if the delegate
            // lets go of it before didFinished is called.
            auto activity = self();
            if (!activity) return;
            activity->requestId_.reset();
            auto* delegate = activity->rulesDelegate();
            // A refusal ("success" false) stored nothing: it is a failure like any other.
            if (delegate && stored) {
                delegate->backupedDeviceRepositoryChangeRulesActivityDidFinished(activity.get());
            } else if (delegate) {
                delegate->backupedDeviceRepositoryChangeRulesActivityDidFinished(
                    activity.get(), STVError(kSTVServiceErrorDomain, 3));
            }
            activity->didFinished();
        },
        [self](const STVError& error) {
            auto activity = self();
            if (!activity) return;
            activity->requestId_.reset();
            if (auto* delegate = activity->rulesDelegate())
                delegate->backupedDeviceRepositoryChangeRulesActivityDidFinished(activity.get(),
                                                                                 error);
            activity->didFinished();
        },
        deviceToChange_->serverID().value_or(""), wire);
}
