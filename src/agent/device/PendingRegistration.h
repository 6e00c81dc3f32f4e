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
// The record keeps the name sent and the ids of the account's devices of that name that
// existed before: the device made by the interrupted call is the one new device of that name
// that no other volume can have. Volumes of one name are common (makers' default labels), so a
// new device of the name may be another volume's, registered meanwhile: the user keeps the ids
// that registrations of this computer were answered with (or took), and those are never taken
// again, nor is a device that holds files (the interrupted call's device never got any).
// Stateless; any thread.
class PendingRegistration {
  public:
    struct Record {
        std::string name;
        std::vector<std::string> knownDeviceIds;
    };

    static std::string pathForDatabase(const std::string& databasePath);

    // Replaces the record in one step, flushed to disk before it answers, without following
    // links; false when it cannot be written.
    static bool write(const std::string& databasePath, const Record& record);
    // Nothing when there is none, or it is not the user's own, or it cannot be read.
    static std::optional<Record> read(const std::string& databasePath);
    static void remove(const std::string& databasePath);

    // The record of a registration about to be sent, from the account's devices now.
    static Record recordFor(const std::string& name, const std::vector<STVDeviceInfo>& devices);
    // The id of the one device that the recorded registration made; nothing when there is no
    // such device, or more than one could be it. `registeredHere`: the ids that registrations
    // of this computer's volumes were answered with.
    static std::optional<std::string> deviceMadeBy(const Record& record,
                                                   const std::vector<STVDeviceInfo>& devices,
                                                   const std::vector<std::string>& registeredHere);

    // The user's ids of devices that a registration here was answered with or took, kept in
    // the agent's preferences.
    static std::vector<std::string> registeredHere();
    static void noteRegisteredHere(const std::string& deviceId);
};
