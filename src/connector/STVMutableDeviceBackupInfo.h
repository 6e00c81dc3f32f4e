/*
 * Adds setters that write the progress fields of the base class directly; each changes one field
 * and leaves related ones alone, so a caller keeps them consistent.
 */
#pragma once

#include "connector/STVDeviceBackupInfo.h"

// A device's backup progress being filled; hand out copy() snapshots, never this object.
class STVMutableDeviceBackupInfo : public STVDeviceBackupInfo {
  public:
    using STVDeviceBackupInfo::STVDeviceBackupInfo;

    // Typed as the interface, so code holding just an IDeviceBackupInfo pointer can take a
    // snapshot too.
    std::shared_ptr<const IDeviceBackupInfo> copy() const override;

    void setPercentUploaded(int64_t percent) { percentUploaded_ = percent; }
    void setTotalBackupSize(uint64_t size) { totalBackupSize_ = size; }
    void setTotalBackupFiles(uint64_t files) { totalBackupFiles_ = files; }
    void setIsActive(bool active) { active_ = active; }
    // Passing nothing clears the path.
    void setProcessingFileFullPath(std::optional<std::string> path) {
        processingFileFullPath_ = std::move(path);
    }
    void setCurrentOperationName(std::optional<std::string> name) {
        currentOperationName_ = std::move(name);
    }
};
