/*
 * Walks a device's folders at the service breadth first, with one request under way at a time.
 * next takes the front of the folder queue and asks for its listing; the answer goes to listed,
 * which stores the entries, queues new folders at the back and calls next again. An empty queue or
 * a call to failed ends the walk through the one stored callback.
 */
#include "agent/client/ServiceListing.h"

#include <utility>

#include "agent/client/STVFileInfoModel.h"
#include "agent/client/STVService.h"

ServiceListing::ServiceListing(STVService& service, std::shared_ptr<STVClient> client,
                               std::string deviceId, Done done)
    : service_(service),
      client_(std::move(client)),
      deviceId_(std::move(deviceId)),
      done_(std::move(done)) {}

void ServiceListing::list(STVService& service, std::shared_ptr<STVClient> client,
                          std::string deviceId, const std::vector<VolumePath>& folders, Done done) {
    // The shared owner must exist before next runs, because next calls shared_from_this.
    std::shared_ptr<ServiceListing> walk(
        new ServiceListing(service, std::move(client), std::move(deviceId), std::move(done)));
    walk->folders_.assign(folders.begin(), folders.end());
    walk->next();
}

void ServiceListing::next() {
    if (folders_.empty()) {
        // Taking the callback out of done_ leaves it null, so a second ending finds nothing to
        // call.
        if (auto done = std::exchange(done_, nullptr)) done(std::move(items_), std::nullopt);
        return;
    }
    const VolumePath folder = folders_.front();
    folders_.pop_front();
    // The two callbacks hold this pointer, which keeps the walk alive while the request is
    // pending.
    auto self = shared_from_this();
    service_.getFileListWithClient(
        client_,
        [self, folder](const std::vector<STVFileInfoModel>& files) { self->listed(folder, files); },
        [self, folder](const STVError& error) {
            // The user info, the key and its text may each be missing; such an error ends the
            // walk.
            const auto* description =
                error.userInfo() ? error.userInfo()->find(kSTVServiceErrorDescriptionKey) : nullptr;
            const auto* text = description ? description->asText() : nullptr;
            if (text && *text == "FileNotFound")
                self->next();
            else
                self->failed(error);
        },
        deviceId_, folder.text());
}

void ServiceListing::listed(const VolumePath& folder, const std::vector<STVFileInfoModel>& files) {
    for (const auto& file : files) {
        // A missing file name becomes an empty one, which gives no place and is skipped.
        const auto place = folder.child(file.fileName().value_or(""));
        if (!place) continue;
        Item item;
        item.folder = file.fileType() == "Folder";
        item.size = file.fileSize();
        item.modified = file.fileModifyTime();
        // The first entry of a name stands.
        if (items_.emplace(*place, item).second && item.folder) folders_.push_back(*place);
    }
    next();
}

// What was gathered so far is dropped: the caller gets the error and no items.
void ServiceListing::failed(const STVError& error) {
    if (auto done = std::exchange(done_, nullptr)) done(std::nullopt, error);
}
