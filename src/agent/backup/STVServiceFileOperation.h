#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/backup/STVOperation.h"
#include "common/VolumePath.h"

class STVClient;
class STVService;

// The common part of the delete and rename operations: one request of the request service for
// a device of the client, whose reply ends the operation while it still executes. "FileNotFound"
// is a success that carries its error: a file the service does not have needs nothing done.
// A cancelled operation finishes at once; the reply that comes later is ignored.
class STVServiceFileOperation : public STVOperation {
  public:
    std::shared_ptr<STVClient> client() const;
    void setClient(std::shared_ptr<STVClient> client);
    std::string deviceId() const;
    void setDeviceId(std::string deviceId);
    // The file's path on the volume mounted as `volume`; taken only while the operation is new.
    void setPlace(MountedVolume volume, VolumePath path);
    std::string fullLocalFilePath() const override;

  protected:
    STVServiceFileOperation(std::string name, STVService& service);
    STVService& service() const { return service_; }
    // Takes `value` into `field` when it differs and the operation is new.
    template <typename T>
    void setField(T& field, T value) {
        std::lock_guard<std::mutex> guard(fieldsMutex_);
        if (field != value && isNew()) field = std::move(value);
    }
    // The path's text; empty without one.
    std::string pathText() const;
    // The request's call-backs, which hold the operation weakly.
    std::function<void(bool)> onSuccess();
    std::function<void(const STVError&)> onError();

    mutable std::mutex fieldsMutex_;

  private:
    void requestSucceeded();
    void requestFailed(const STVError& error);

    STVService& service_;
    std::shared_ptr<STVClient> client_;
    std::string deviceId_;
    MountedVolume volume_{"/"};
    std::optional<VolumePath> path_;
};
