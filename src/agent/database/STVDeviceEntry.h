#pragma once

#include <optional>
#include <string>

#include "common/VolumePath.h"
#include "common/database/SQLiteValue.h"

// The one row of the table "device". Nothing is checked; the last four fields are never set
// by the agent from anything but a row read back, so they travel unchanged through rewrites.
class STVDeviceEntry {
  public:
    using Text = std::optional<std::string>;
    using Date = std::optional<SQLiteDate>;

    const Text& deviceId() const { return deviceId_; }
    void setDeviceId(Text value) { deviceId_ = std::move(value); }
    const Text& accountId() const { return accountId_; }
    void setAccountId(Text value) { accountId_ = std::move(value); }
    const Text& mountPoint() const { return mountPoint_; }
    void setMountPoint(Text value) { mountPoint_ = std::move(value); }
    // The volume where it is mounted; nothing without a mount point, or with one that is no
    // absolute path: such a row places its files nowhere, least of all at "/".
    std::optional<MountedVolume> volume() const {
        if (!mountPoint_ || !plainLocalPath(*mountPoint_)) return std::nullopt;
        return MountedVolume(*mountPoint_);
    }
    const Text& courierDriveId() const { return courierDriveId_; }
    void setCourierDriveId(Text value) { courierDriveId_ = std::move(value); }
    const Text& courierDroveState() const { return courierDroveState_; }
    void setCourierDroveState(Text value) { courierDroveState_ = std::move(value); }
    const Date& fscrLastUpdate() const { return fscrLastUpdate_; }
    void setFscrLastUpdate(Date value) { fscrLastUpdate_ = value; }
    const Date& reconcileLastCompleted() const { return reconcileLastCompleted_; }
    void setReconcileLastCompleted(Date value) { reconcileLastCompleted_ = value; }

  private:
    Text deviceId_;
    Text accountId_;
    Text mountPoint_;
    Text courierDriveId_;
    Text courierDroveState_;
    Date fscrLastUpdate_;
    Date reconcileLastCompleted_;
};
