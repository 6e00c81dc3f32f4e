/*
 * Declares the callbacks through which a device registry reports the progress of its activity
 * queue and the outcome of each kind of change. Start and finish callbacks frame a run of
 * activities; in between, updates, stored devices, folder changes and removals each have a success
 * form and an error form. All of them except the destructor are pure virtual, so an implementation
 * must handle both forms.
 */
#pragma once

#include <memory>
#include <string>

#include "connector/STVDevice.h"
#include "connector/STVError.h"
#include "connector/STVFolderTree.h"

class STVBackupedDeviceRepository;

// What the device registry tells its one delegate, the device manager, on the main thread.
class STVBackupedDeviceRepositoryDelegate {
  public:
    // Lets an implementation be destroyed through a pointer to this interface.
    virtual ~STVBackupedDeviceRepositoryDelegate() = default;

    // An activity started while none was current.
    virtual void backupedDeviceRepositoryDidStartActivity(
        STVBackupedDeviceRepository& repository) = 0;
    // An activity started right after another one ended.
    virtual void backupedDeviceRepositoryDidStartNextActivity(
        STVBackupedDeviceRepository& repository) = 0;
    virtual void backupedDeviceRepositoryUpdatedSuccessfully(
        STVBackupedDeviceRepository& repository) = 0;
    // The failure counterpart of backupedDeviceRepositoryUpdatedSuccessfully; the two are separate
    // names, not overloads.
    virtual void updatedWithError(STVBackupedDeviceRepository& repository,
                                  const STVError& error) = 0;
    virtual void storedDevice(STVBackupedDeviceRepository& repository,
                              const std::shared_ptr<const STVDevice>& device,
                              const std::shared_ptr<const STVDevice>& asDevice,
                              const STVFolderTree::Node& folderTree) = 0;
    // Differs from the success form only in its parameters, so a class that overrides just one of
    // the two hides the other from callers using the class itself.
    virtual void storedDevice(STVBackupedDeviceRepository& repository,
                              const std::shared_ptr<const STVDevice>& device,
                              const STVError& error) = 0;
    virtual void changedFolders(STVBackupedDeviceRepository& repository,
                                const STVFolderTree::Node& folderTree,
                                const std::shared_ptr<const STVDevice>& device) = 0;
    // The failure counterpart of changedFolders, with the device as second parameter instead of
    // third. Overrides must repeat the spelling of this name exactly.
    virtual void changedFoldersForDervice(STVBackupedDeviceRepository& repository,
                                          const std::shared_ptr<const STVDevice>& device,
                                          const STVError& error) = 0;
    // The device is identified by its local id alone, with no device object passed along.
    virtual void removedDeviceWithID(STVBackupedDeviceRepository& repository,
                                     const std::string& localID) = 0;
    virtual void removedDeviceWithID(STVBackupedDeviceRepository& repository,
                                     const std::string& localID, const STVError& error) = 0;
    // The last queued activity ended and the queue is empty.
    virtual void backupedDeviceRepositoryDidFinishActivity(
        STVBackupedDeviceRepository& repository) = 0;
};
