#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/client/STVDeviceInfo.h"

// A registration of a volume that may have reached the service while the volume's database
// never learnt the device's id: the agent stopped (or the answer was lost) while setDevice was
// on its way. It is recorded in a file beside the database ("<database>-registration", the
// user's own, mode 0600) before setDevice is sent, and removed once the database holds the id.
// A later registration of the volume then adopts the device that the interrupted one made,
// instead of registering the volume a second time.
//
// The record keeps the name sent, the volume it was written for (its file system's UUID and
// label then) and the ids of the account's devices of that name that existed before: the
// device made by the interrupted call is the one new device of that name that no other volume
// can have. The record is only adopted by the volume it names, registered under the same name
// again: a stick can be handed over with a record of someone else's making beside its database
// (on vfat and exfat every file is the mounting user's), and such a record never steers the
// stick into a device of another name. A record that names no volume (written by an earlier
// version) adopts nothing. Volumes of one name are common (makers' default labels), so a new
// device of the name may be another volume's, registered meanwhile: the user keeps the ids
// that registrations of this computer were answered with (or took), and those are never taken
// again, nor is a device that holds files (the interrupted call's device never got any).
// Stateless; any thread.
class PendingRegistration {
  public:
    // A file system as the system names it; each value empty when it has none (no label; no
    // UUID where the system names none, as without udev or for a folder that is no mount).
    struct Volume {
        std::string uuid;
        std::string label;
        friend bool operator==(const Volume&, const Volume&) = default;
    };
    struct Record {
        std::string name;
        std::vector<std::string> knownDeviceIds;
        // The volume the record was written for; nothing in a record of an earlier version.
        std::optional<Volume> volume;
    };

    // The file system mounted at `mountPoint` as the mount table tells it now.
    static Volume volumeAt(const std::string& mountPoint);

    static std::string pathForDatabase(const std::string& databasePath);

    // Replaces the record in one step, flushed to disk before it answers, without following
    // links; false when it cannot be written.
    static bool write(const std::string& databasePath, const Record& record);
    // Nothing when there is none, or it is not the user's own, or it cannot be read.
    static std::optional<Record> read(const std::string& databasePath);
    static void remove(const std::string& databasePath);

    // The record of a registration of `volume` as `name` about to be sent, from the account's
    // devices now.
    static Record recordFor(const std::string& name, const Volume& volume,
                            const std::vector<STVDeviceInfo>& devices);
    // Whether the record was written for a registration of `volume` as `name`.
    static bool isFor(const Record& record, const std::string& name, const Volume& volume);
    // The id of the one device that the recorded registration made, for a registration of
    // `volume` as `name` now; nothing when the record was written for another volume or name
    // (or names none), when there is no such device, or when more than one could be it.
    // `registeredHere`: the ids that registrations of this computer's volumes were answered
    // with.
    static std::optional<std::string> deviceMadeBy(const Record& record, const std::string& name,
                                                   const Volume& volume,
                                                   const std::vector<STVDeviceInfo>& devices,
                                                   const std::vector<std::string>& registeredHere);

    // The user's ids of devices that a registration here was answered with or took, kept in
    // the agent's preferences.
    static std::vector<std::string> registeredHere();
    static void noteRegisteredHere(const std::string& deviceId);
};
