/*
 * Shows a folder that lives on the service and turns operations on its entries into service
 * requests. children_ holds the last listing: updateCacheImpl replaces it, setChild and
 * removeChild patch it under lock_, and constructChild builds nodes from it. Creating, deleting
 * and renaming ask the service first and patch children_ after its answer, so a change shows
 * before the next refresh. listingFailure_ records that the service gave no answer, so a name that
 * does not exist can be told from one that could not be looked up.
 */
#include "drive/FSRemoteDir.h"

#include <linux/fs.h>

#include <cerrno>
#include <random>

#include "common/STVLogger.h"
#include "drive/DriveLog.h"
#include "drive/FSFile.h"
#include "drive/RemoteCall.h"
#include "platform/XML.h"

namespace {

using Client = std::shared_ptr<STVClient>;

std::int64_t wholeSeconds(const std::optional<STVFileInfoModel::Date>& date) {
    // No date becomes 0, the value at which FSObject fetches the time again.
    if (!date) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count();
}

// A name no one picks, beside the entry it stands in for.
std::string asideName() {
    // One generator for each thread, so no lock is needed.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    // Exactly full: 15 characters of prefix, 16 hexadecimal digits and the null. A longer prefix
    // needs a larger array, or snprintf cuts off digits.
    char text[32];
    std::snprintf(text, sizeof(text), ".stovari-aside-%016llx",
                  static_cast<unsigned long long>(random()));
    return text;
}

}  // namespace

FSRemoteDir::FSRemoteDir(std::string deviceId, VolumePath path, std::uint64_t size,
                         std::int64_t modifyTime)
    : FSDir(std::move(deviceId), std::move(path), size, modifyTime) {}

std::optional<VolumePath> FSRemoteDir::childPath(const std::string& name) const {
    return path().child(name);
}

// Gives a copy, so the caller can use it without the lock while a refresh replaces children_.
std::optional<FSRemoteDir::DirItemInfo> FSRemoteDir::child(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = children_.find(name);
    if (it == children_.end()) return std::nullopt;
    return it->second;
}

void FSRemoteDir::setChild(const std::string& name, const DirItemInfo& info) {
    std::lock_guard<std::mutex> guard(lock_);
    // Replaces the whole record, the constructed mark included.
    children_[name] = info;
}

void FSRemoteDir::removeChild(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    children_.erase(name);
}

// Needed beside the result of updateCache, which is 0 when the refresh was skipped.
int FSRemoteDir::listingFailure() const {
    std::lock_guard<std::mutex> guard(lock_);
    return listingFailure_;
}

// Callers keep this copy for the whole operation, so its requests name one device even if
// setDeviceId runs meanwhile. An empty id gives -ENOTCONN without a request.
int FSRemoteDir::deviceForRequests(std::string& device) {
    device = deviceId();
    return device.empty() ? -ENOTCONN : 0;
}

int FSRemoteDir::fuse_getattr(const char*, struct stat* stbuf) {
    if (!stbuf) return 0;
    fillFolderAttrs(stbuf, 0777, getSize());
    return 0;
}

int FSRemoteDir::fuse_utimens(const char*, const struct timespec times[2]) {
    return setModifyTime(times ? times[1] : timespec{0, UTIME_NOW});
}

// Adds what the service lists now to `entries` and leaves children_ alone, so it also serves
// folders other than this node's own. The map should come in empty, as names already in it win. On
// failure nothing is added.
int FSRemoteDir::listFolder(const std::string& device, const VolumePath& folder,
                            std::map<std::string, DirItemInfo>& entries) {
    auto reply = nodeRequest<std::vector<STVFileInfoModel>>(
        [&](STVService& service, Client client, auto ok, auto fail) {
            return service.getFileListWithClient(client, ok, fail, device, folder.text());
        });
    // A folder the service does not hold is missing; only a failure to reach it is -ENOTCONN.
    if (!reply.succeeded()) return resultFor(reply.error, -ENOENT);
    for (const STVFileInfoModel& file : *reply.value) {
        std::string name = file.fileName().value_or("");
        if (!isEntryName(name)) {
            driveLog(STVLogLevelWarn, "The service lists an entry that cannot be shown in " +
                                          folder.text() + ": \"" + XML::printableText(name) + "\"");
            continue;
        }
        DirItemInfo info;
        info.size = file.fileSize();
        info.isFolder = file.fileType() == "Folder";
        info.modifyTime = wholeSeconds(file.fileModifyTime());
        entries.emplace(name, info);  // the first entry of a name wins
    }
    return 0;
}

// The request is finished before the lock is taken. After a failure children_ stays as it was;
// -ENOTCONN and -ETIMEDOUT are kept in listingFailure_, while -ENOENT is stored there as 0.
int FSRemoteDir::updateCacheImpl() {
    std::string device;
    int result = deviceForRequests(device);
    std::map<std::string, DirItemInfo> entries;
    if (result == 0) result = listFolder(device, path(), entries);
    std::lock_guard<std::mutex> guard(lock_);
    // Only a service that gave no answer leaves the entries unknown; a removed device or
    // folder is an answer.
    listingFailure_ = unanswered(result) ? result : 0;
    if (result != 0) return result;
    for (auto& [name, info] : entries) {
        auto old = children_.find(name);
        // The service knows nothing of the drive's nodes, so the mark is carried over from the old
        // listing. Without it, a second node of a name would trust the listed time.
        info.constructed = old != children_.end() && old->second.constructed;
    }
    children_ = std::move(entries);
    return 0;
}

int FSRemoteDir::updateMetadata() {
    std::string device;
    if (int result = deviceForRequests(device)) return result;
    auto reply =
        nodeRequest<STVFileInfoModel>([&](STVService& service, Client client, auto ok, auto fail) {
            return service.getFileInfoWithClient(client, ok, fail, device, path().text());
        });
    // A failed fetch stores 0, so the next question for the time asks the service again. The size
    // is left as it was.
    setLastModifyTime(reply.succeeded() ? wholeSeconds(reply.value->fileModifyTime()) : 0);
    return reply.succeeded() ? 0 : errorCodeFromError(reply.error);
}

int FSRemoteDir::fillDirEntries(const FillDir& fill) {
    return fillNamesOf(children_, fill);
}

FSObject* FSRemoteDir::constructChild(const std::string&, const std::string& name) {
    // A name the service may give that cannot stand in a folder of the drive has no node.
    const auto place = childPath(name);
    if (!place) return nullptr;
    // Taken before updateCache to see whether this call refreshed. With a listing from 100, a call
    // at 105 skips the refresh, the time stays 100 and a missing name is asked for; a call at 111
    // lists anew, and a name still missing gets no node without a further request.
    std::int64_t listed = lastUpdate();
    updateCache();
    // A name a listing from before this call lacks may have been made elsewhere since: it is
    // asked for, so that nothing takes it for missing and creates it anew over what is there.
    if (!child(name) && lastUpdate() == listed && listingFailure() == 0) {
        std::string device = deviceId();
        auto reply = nodeRequest<STVFileInfoModel>(
            [&](STVService& service, Client client, auto ok, auto fail) {
                return service.getFileInfoWithClient(client, ok, fail, device, place->text());
            });
        if (!reply.succeeded()) {
            // Unanswered, the question leaves the name unknown until the next listing.
            int failure = resultFor(reply.error, -ENOENT);
            std::lock_guard<std::mutex> guard(lock_);
            if (unanswered(failure)) listingFailure_ = failure;
            return nullptr;
        }
        // Joins the listing unmarked, so the code below treats it as a listed entry that has had
        // no node yet.
        setChild(name, {wholeSeconds(reply.value->fileModifyTime()), reply.value->fileSize(),
                        reply.value->fileType() == "Folder", false});
    }
    DirItemInfo info;
    {
        // One lock covers the lookup, the copy and the mark, so of two threads building the same
        // name one alone sees it unmarked. info is copied before the mark is set and so tells
        // whether a node was built earlier.
        std::lock_guard<std::mutex> guard(lock_);
        auto it = children_.find(name);
        if (it == children_.end()) return nullptr;
        info = it->second;
        it->second.constructed = true;
    }
    // A second node of the same entry does not trust a listing that may be old.
    std::int64_t modifyTime = info.constructed ? 0 : info.modifyTime;
    if (info.isFolder) return new FSRemoteDir(deviceId(), *place, info.size, modifyTime);
    return new FSFile(deviceId(), *place, info.size, modifyTime);
}

// Serves both fuse_mknod and fuse_mkdir. A name already listed is refused without a request, and a
// service fault other than a removed device becomes -ENOSPC.
int FSRemoteDir::createEntry(const std::string& name, bool folder) {
    const auto place = childPath(name);
    if (!place) return -EINVAL;
    if (child(name)) return -EEXIST;
    std::string device;
    if (int result = deviceForRequests(device)) return result;
    // Taken once, so the time sent with a new file, this folder's own time and the cached entry
    // agree.
    std::int64_t time = now();
    STVError error;
    bool created;
    if (folder) {
        auto reply = nodeRequest<bool>([&](STVService& service, Client client, auto ok, auto fail) {
            return service.createFolderWithClient(client, ok, fail, device, place->text());
        });
        created = reply.succeeded();
        error = reply.error;
    } else {
        // A whole-file write replaces what the service holds: a file made elsewhere since the
        // last listing must not be emptied by a create here.
        auto existing = nodeRequest<STVFileInfoModel>(
            [&](STVService& service, Client client, auto ok, auto fail) {
                return service.getFileInfoWithClient(client, ok, fail, device, place->text());
            });
        if (existing.succeeded()) {
            // Marked as constructed, so the next node built for this entry fetches its time
            // afresh.
            setChild(name,
                     {wholeSeconds(existing.value->fileModifyTime()), existing.value->fileSize(),
                      existing.value->fileType() == "Folder", true});
            return -EEXIST;
        }
        // The fault "FileNotFound" is what shows the name to be free. After a timeout or another
        // fault a file may still be there, and the write below would empty it.
        if (faultText(existing.error) != "FileNotFound") return resultFor(existing.error, -ENOSPC);
        auto reply = nodeRequest<std::optional<std::string>>(
            [&](STVService& service, Client client, auto ok, auto fail) {
                return service.writeFileWithClient(client, ok, fail, device, place->text(),
                                                   FileDate::Date(std::chrono::seconds(time)),
                                                   Base64::Bytes{}, std::nullopt);
            });
        created = reply.succeeded();
        error = reply.error;
    }
    if (!created) return resultFor(error, -ENOSPC);
    setLastModifyTime(time);
    // Left unmarked, as the size and time are known here: the first node can use them without a
    // fetch.
    setChild(name, {time, 0, folder, false});
    return 0;
}

int FSRemoteDir::fuse_mknod(const std::string& name, mode_t, dev_t) {
    return createEntry(name, false);
}

int FSRemoteDir::fuse_mkdir(const std::string& name, mode_t) {
    return createEntry(name, true);
}

// Sends the same request for a file and a folder, so callers check the kind first. A failure
// leaves the entry in the cached listing.
int FSRemoteDir::deleteEntry(const std::string& name) {
    const auto place = childPath(name);
    if (!place) return -EINVAL;
    std::string device;
    if (int result = deviceForRequests(device)) return result;
    auto reply = nodeRequest<bool>([&](STVService& service, Client client, auto ok, auto fail) {
        return service.deleteFilesWithClient(client, ok, fail, device, {place->text()});
    });
    if (!reply.succeeded()) return resultFor(reply.error, -ENOENT);
    setLastModifyTime(now());
    removeChild(name);
    return 0;
}

// Asks the service now instead of using a cached listing, which may be several seconds old.
int FSRemoteDir::emptyFolder(const std::string& device, const VolumePath& folder) {
    std::map<std::string, DirItemInfo> entries;
    int result = listFolder(device, folder, entries);
    if (result != 0) return result;
    return entries.empty() ? 0 : -ENOTEMPTY;
}

int FSRemoteDir::fuse_unlink(const std::string& name) {
    std::optional<DirItemInfo> entry = child(name);
    // The delete request would take a folder too, so a listed one is turned away here.
    if (entry && entry->isFolder) return -EISDIR;
    return deleteEntry(name);
}

int FSRemoteDir::fuse_rmdir(const std::string& name) {
    std::optional<DirItemInfo> entry = child(name);
    if (entry && !entry->isFolder) return -ENOTDIR;
    const auto place = childPath(name);
    if (!place) return -EINVAL;
    std::string device;
    if (int result = deviceForRequests(device)) return result;
    // The service deletes a folder with everything in it; rmdir removes only an empty one.
    if (int result = emptyFolder(device, *place)) return result;
    return deleteEntry(name);
}

// Changes the service alone; the caller corrects the cached listings once all its steps are done.
int FSRemoteDir::moveOnService(const std::string& device, const VolumePath& from,
                               const VolumePath& to) {
    auto reply = nodeRequest<bool>([&](STVService& service, Client client, auto ok, auto fail) {
        return service.moveFileWithClient(client, ok, fail, device, from.text(), to.text());
    });
    return reply.succeeded() ? 0 : resultFor(reply.error, -ENOENT);
}

// For a onto an existing b, b is moved to the aside name, a is moved to b, and the aside entry is
// deleted. If the second step fails, the aside entry is moved back to b. Where b does not exist,
// the one move from a to b is all.
int FSRemoteDir::fuse_rename(const std::string& name, FSObject* destinationParent,
                             const std::string& destinationName, unsigned flags) {
    // RENAME_NOREPLACE is 1 and RENAME_EXCHANGE is 2: flags of 1 leave 0 after the mask and pass,
    // flags of 2 leave 2 and are refused.
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return -EINVAL;
    updateCache();
    std::optional<DirItemInfo> entry = child(name);
    if (!entry) return -ENOENT;
    // The cast gives null for a destination that is not a service folder. A move request names a
    // single device, so both folders must be on it.
    auto* destination = dynamic_cast<FSRemoteDir*>(destinationParent);
    std::string device;
    if (int result = deviceForRequests(device)) return result;
    if (!destination || destination->deviceId() != device) return -ENOTDIR;

    const auto from = childPath(name);
    const auto to = destination->childPath(destinationName);
    if (!from || !to) return -EINVAL;
    // Must come before the replacing below: the entry would be found as its own target and moved
    // aside, and the move from its old name would then find nothing.
    if (*from == *to) return 0;
    destination->updateCache();
    std::optional<DirItemInfo> replaced = destination->child(destinationName);
    std::optional<VolumePath> aside;
    if (replaced) {
        if (flags & RENAME_NOREPLACE) return -EEXIST;
        // A folder may replace a folder and a file a file; mixed kinds are refused before anything
        // is moved.
        if (entry->isFolder && !replaced->isFolder) return -ENOTDIR;
        if (!entry->isFolder && replaced->isFolder) return -EISDIR;
        if (replaced->isFolder)
            if (int result = emptyFolder(device, *to)) return result;
        // The replaced entry stays on the service, under another name, until the move is done.
        aside = destination->childPath(asideName());
        if (!aside) return -EINVAL;
        // Nothing has changed on the service up to here, so a failure can simply be returned.
        if (int result = moveOnService(device, *to, *aside)) return result;
    }
    if (int result = moveOnService(device, *from, *to)) {
        if (aside && moveOnService(device, *aside, *to) != 0)
            driveLog(STVLogLevelError, "Rename of " + from->text() + " failed, and " + to->text() +
                                           " is kept as " + aside->text());
        // This is the error of the move itself, even when putting the replaced entry back failed
        // too. The cached listings have not been touched yet.
        return result;
    }
    if (aside) {
        // The rename is already done at this point, so a failed delete is logged and the call
        // still returns 0.
        auto reply = nodeRequest<bool>([&](STVService& service, Client client, auto ok, auto fail) {
            return service.deleteFilesWithClient(client, ok, fail, device, {aside->text()});
        });
        if (!reply.succeeded())
            driveLog(STVLogLevelWarn, "The replaced " + to->text() +
                                          " could not be deleted; it is " + aside->text() + " now");
    }
    setLastModifyTime(now());
    // Both cached listings are corrected by hand, as the next refresh may be some 10 seconds away.
    removeChild(name);
    // The entry's size and time are as last listed, perhaps before the file was written: the
    // node built at the new place fetches them afresh.
    entry->constructed = true;
    destination->setChild(destinationName, *entry);
    return 0;
}
