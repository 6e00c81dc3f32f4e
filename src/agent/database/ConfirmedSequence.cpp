/*
 * Keeps a counter in the database's user_version and a copy in a small record file, so that a
 * database older than its record can be noticed. Each change comes in two halves: settling or
 * catchingUp writes the number inside the caller's transaction and notes it in pending_, then
 * settled or caughtUp takes pending_ and accepts the number only if the transaction was stored.
 * The record is written after the commit, so it does not run ahead of the database. While behind_
 * is set, settling changes nothing.
 */
#include "agent/database/ConfirmedSequence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include "agent/database/STVDatabaseWrapper.h"
#include "agent/database/STVResultSetWrapper.h"
#include "common/STVLogger.h"
#include "platform/SystemPaths.h"

namespace {

// The record is one line of fixed width, written over itself in one call.
constexpr int kRecordDigits = 20;

// The explicit length 2 makes the NUL part of the search set. A name holding one would otherwise
// be cut short once the path is passed on as a C string.
bool isOneFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

}  // namespace

std::optional<std::string> ConfirmedSequence::recordPathOf(
    const std::string& deviceId, std::optional<std::string> recordFolder) {
    if (!recordFolder) {
        if (auto support = platform::paths::userApplicationSupport())
            recordFolder = *support + "/Confirmed";
    }
    if (!recordFolder || !isOneFileName(deviceId)) return std::nullopt;
    return *recordFolder + "/" + deviceId;
}

// recordPath_ is declared before deviceId_ and so is initialised first, while deviceId still holds
// its text; the move comes after.
ConfirmedSequence::ConfirmedSequence(STVDatabaseWrapper& database, std::string deviceId,
                                     std::optional<std::string> recordFolder)
    : database_(database),
      recordPath_(recordPathOf(deviceId, std::move(recordFolder))),
      deviceId_(std::move(deviceId)) {}

void ConfirmedSequence::removeRecord(const std::string& deviceId,
                                     std::optional<std::string> recordFolder) {
    if (auto path = recordPathOf(deviceId, std::move(recordFolder))) ::unlink(path->c_str());
}

ConfirmedSequence::~ConfirmedSequence() {
    if (recordDescriptor_ >= 0) ::close(recordDescriptor_);
}

void ConfirmedSequence::load() {
    loaded_ = true;
    inDatabase_ = 0;
    if (auto result = database_.executeQuery("PRAGMA user_version"); result && result->next())
        inDatabase_ = result->intForColumnIndex(0);
    inRecord_ = readRecord();
}

bool ConfirmedSequence::tableIsBehind() {
    load();
    // With 5 in the database and 8 in the record the table is behind; with equal numbers, a lower
    // record or none it is not.
    behind_ = inRecord_ && inDatabase_ < *inRecord_;
    return behind_;
}

void ConfirmedSequence::settling() {
    if (!loaded_) load();
    pending_.reset();
    // SQLite stores user_version as a signed 32-bit number, so counting stops at that limit
    // instead of wrapping.
    if (behind_ || !recordPath_ || inDatabase_ >= std::numeric_limits<std::int32_t>::max()) return;
    // From 7 this writes 8 and leaves inDatabase_ at 7 until settled hears how the transaction
    // went.
    if (setInDatabase(inDatabase_ + 1)) pending_ = inDatabase_ + 1;
}

void ConfirmedSequence::settled(bool committed) {
    const auto pending = std::exchange(pending_, std::nullopt);
    if (!pending) return;
    // A savepoint's number is stored, or not, with the transaction around it: the record
    // waits for a later settling rather than run ahead of the file.
    if (!committed) {
        // The raised number may still stand inside the outer transaction or may have been rolled
        // back, so the next settling counts on from what the database says now.
        if (auto result = database_.executeQuery("PRAGMA user_version"); result && result->next())
            inDatabase_ = result->intForColumnIndex(0);
        return;
    }
    inDatabase_ = *pending;
    writeRecord(inDatabase_);
}

// Takes over the record's number in the same transaction as the journal rows, so neither is stored
// without the other.
void ConfirmedSequence::catchingUp() {
    pending_.reset();
    if (behind_ && inRecord_ && setInDatabase(*inRecord_)) pending_ = inRecord_;
}

// Without a commit behind_ stays set and the comparison is still owed. The record needs no write,
// as it already holds this number.
void ConfirmedSequence::caughtUp(bool committed) {
    const auto pending = std::exchange(pending_, std::nullopt);
    if (!pending || !committed) return;
    inDatabase_ = *pending;
    behind_ = false;
}

bool ConfirmedSequence::setInDatabase(std::int64_t number) {
    // A pragma takes no bound value; the number is ours.
    return database_.executeUpdate("PRAGMA user_version = " + std::to_string(number));
}

std::optional<std::int64_t> ConfirmedSequence::readRecord() const {
    if (!recordPath_) return std::nullopt;
    // With O_NOFOLLOW a symbolic link at this place fails to open and reads as no record.
    const int descriptor = ::open(recordPath_->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    // Room for 20 digits, the line feed and a closing NUL.
    char text[kRecordDigits + 2] = {};
    const auto length = ::pread(descriptor, text, sizeof(text) - 1, 0);
    ::close(descriptor);
    if (length <= 0) return std::nullopt;
    std::int64_t number = 0;
    int digits = 0;
    for (; digits < length && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        // Checked before multiplying, so that number * 10 plus a digit up to 9 cannot overflow; a
        // longer value counts as no record.
        if (number > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
        number = number * 10 + (text[digits] - '0');
    }
    if (digits == 0) return std::nullopt;
    return number;
}

void ConfirmedSequence::writeRecord(std::int64_t number) {
    if (!recordPath_) return;
    if (recordDescriptor_ < 0) {
        std::error_code error;
        const auto folder = std::filesystem::path(*recordPath_).parent_path();
        // Only a folder created here gets its permissions set; an existing one keeps its own.
        if (std::filesystem::create_directories(folder, error))
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
        // The descriptor stays open for later writes until the destructor closes it.
        recordDescriptor_ =
            ::open(recordPath_->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (recordDescriptor_ < 0) {
            recordNotWritten(errno);
            return;
        }
    }
    // Not flushed: a record lost with its computer's own crash only makes a loss unseen once,
    // and a number written ahead of the file is never written (the file's commit came first).
    char text[kRecordDigits + 2];
    // Zero padding gives every record 21 bytes: 42 becomes eighteen zeros, "42" and a line feed. A
    // new number thus covers the old one fully and the file needs no truncating.
    std::snprintf(text, sizeof(text), "%0*lld\n", kRecordDigits, static_cast<long long>(number));
    const auto written = ::pwrite(recordDescriptor_, text, kRecordDigits + 1, 0);
    // A short write sets no errno, so it is reported as a full disk.
    if (written == kRecordDigits + 1)
        inRecord_ = number;
    else
        recordNotWritten(written < 0 ? errno : ENOSPC);
}

void ConfirmedSequence::recordNotWritten(int error) {
    // Tried again at every settling, told once: the cause (a folder the user cannot write, a
    // full disk) stays until the user mends it.
    if (std::exchange(toldNotWritten_, true)) return;
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelWarn, deviceId_,
        "The record of what the service confirmed cannot be written at " + *recordPath_ + " (" +
            std::strerror(error) +
            "): a disk that loses its last writes, or an older copy of it plugged in, will not be "
            "noticed, and what it no longer has is not looked for at the service.",
        false);
}
