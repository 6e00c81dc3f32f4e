#pragma once

class STVRemoteBackupStatusRepository;

// Told when the backup status report's state changed in a way that matters to readers.
class STVRemoteBackupStatusRepositoryDelegate {
  public:
    virtual ~STVRemoteBackupStatusRepositoryDelegate() = default;
    virtual void remoteBackupStatusRepositoryInitializationStateChanged(
        STVRemoteBackupStatusRepository& repository) = 0;
};
