#pragma once

#include <cstdint>
#include <optional>
#include <string>

class STVDatabaseWrapper;

// How far the service has confirmed a device's changes, kept twice: in the device's database
// (SQLite's user version of the file, raised in the commit that settles each operation the
// service answered, which writes the file's first page anyway) and in a record off the volume,
// in the user's data folder ($XDG_DATA_HOME/Stovari/Confirmed/<device id>), written after that
// commit. A database that came back with a disk that lost its last writes (a stick or card that
// ignored cache flushes and was pulled out, a virtual machine's disk rolled back, a disk image
// written back) holds a lower number than the record: its file table is older than what the
// service holds, and nothing else would tell.
//
// While the table is behind, settling leaves the number alone: only the comparison with the
// service brings it level (caughtUp), so a start before that compares again. A record that is
// missing, or lower than the database's number (written by another computer, or lost before the
// agent ended), says nothing. A device id that is not one file name keeps no record. A record
// that cannot be written (its folder unwritable, the disk full) is tried again at each settling
// and told once, with a WARN line.
//
// Threads: one thread at a time (the device's file-watcher thread). The database wrapper must
// outlive it.
class ConfirmedSequence {
  public:
    // `recordFolder` empty: the user's data folder's "Confirmed".
    ConfirmedSequence(STVDatabaseWrapper& database, std::string deviceId,
                      std::optional<std::string> recordFolder = std::nullopt);
    ~ConfirmedSequence();
    ConfirmedSequence(const ConfirmedSequence&) = delete;
    ConfirmedSequence& operator=(const ConfirmedSequence&) = delete;

    // At a start: reads both numbers again (one pragma, one small file) and tells whether the
    // table is older than what the service confirmed.
    bool tableIsBehind();
    bool behind() const { return behind_; }

    // Inside the transaction that settles an operation the service answered.
    void settling();
    // After it: `committed` when the transaction was stored (not a part of another); the
    // record follows the database.
    void settled(bool committed);
    // Inside the transaction that journals what the comparison with the service found, and
    // after it.
    void catchingUp();
    void caughtUp(bool committed);

    // A device removed takes its record along.
    static void removeRecord(const std::string& deviceId,
                             std::optional<std::string> recordFolder = std::nullopt);

    // The numbers, for the log and the tests.
    std::int64_t inDatabase() const { return inDatabase_; }
    std::optional<std::int64_t> inRecord() const { return inRecord_; }

  private:
    static std::optional<std::string> recordPathOf(const std::string& deviceId,
                                                   std::optional<std::string> recordFolder);
    void load();
    std::optional<std::int64_t> readRecord() const;
    void writeRecord(std::int64_t number);
    void recordNotWritten(int error);
    bool setInDatabase(std::int64_t number);

    STVDatabaseWrapper& database_;
    std::optional<std::string> recordPath_;
    std::string deviceId_;
    bool toldNotWritten_ = false;
    int recordDescriptor_ = -1;
    bool loaded_ = false;
    bool behind_ = false;
    std::int64_t inDatabase_ = 0;
    std::optional<std::int64_t> inRecord_;
    std::optional<std::int64_t> pending_;  // set in the transaction under way
};
