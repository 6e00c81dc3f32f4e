/*
 * Keeps the target of one service request and turns the reply into the end of the operation.
 * Setters write under fieldsMutex_ and take effect only while the operation is new; getters lock
 * the same mutex. The call-backs made here lead to requestSucceeded or requestFailed, and both end
 * in setFinishedSuccessful.
 */
#include "agent/backup/STVServiceFileOperation.h"

#include "agent/client/STVService.h"

STVServiceFileOperation::STVServiceFileOperation(std::string name, STVService& service)
    : STVOperation(std::move(name)), service_(service) {}

std::shared_ptr<STVClient> STVServiceFileOperation::client() const {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    return client_;
}

void STVServiceFileOperation::setClient(std::shared_ptr<STVClient> client) {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    if (isNew()) client_ = std::move(client);
}

std::string STVServiceFileOperation::deviceId() const {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    return deviceId_;
}

void STVServiceFileOperation::setDeviceId(std::string deviceId) {
    setField(deviceId_, std::move(deviceId));
}

void STVServiceFileOperation::setPlace(MountedVolume volume, VolumePath path) {
    // Volume and path change under one lock, so a reader never joins a new path to an old volume.
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    if (!isNew()) return;
    volume_ = std::move(volume);
    path_ = std::move(path);
}

std::string STVServiceFileOperation::pathText() const {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    return path_ ? path_->text() : std::string();
}

std::string STVServiceFileOperation::fullLocalFilePath() const {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    // volume_ is "/" before any place is set, so path_ alone tells whether there is a file.
    return path_ ? volume_.toLocal(*path_) : std::string();
}

std::function<void(bool)> STVServiceFileOperation::onSuccess() {
    std::weak_ptr<STVOperation> weak = weak_from_this();
    // The reply's bool is ignored: being called at all counts as success. If the operation is
    // already gone, the reply does nothing.
    return [weak](bool) {
        if (auto self = weak.lock())
            static_cast<STVServiceFileOperation&>(*self).requestSucceeded();
    };
}

std::function<void(const STVError&)> STVServiceFileOperation::onError() {
    std::weak_ptr<STVOperation> weak = weak_from_this();
    return [weak](const STVError& error) {
        if (auto self = weak.lock())
            static_cast<STVServiceFileOperation&>(*self).requestFailed(error);
    };
}

void STVServiceFileOperation::requestSucceeded() {
    setFinishedSuccessful(true, std::nullopt);
}

void STVServiceFileOperation::requestFailed(const STVError& error) {
    const std::string* description = nullptr;
    if (error.userInfo()) {
        if (const auto* value = error.userInfo()->find(kSTVServiceErrorDescriptionKey))
            description = value->asText();
    }
    // "FileNotFound" gives true together with the error; any other description, or none, gives
    // false with the error.
    setFinishedSuccessful(description && *description == "FileNotFound", error);
}
