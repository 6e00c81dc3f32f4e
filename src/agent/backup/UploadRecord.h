#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/backup/FileContent.h"
#include "common/VolumePath.h"
#include "platform/FileDescriptor.h"
#include "platform/Scheduler.h"

// One upload as the main run loop knows it, from the moment it starts until it ends: the journal
// row and file it serves, where the file is, the file as it was at start, the service's
// transaction and how far it got, the tries, and where it stands (its stage, with why). Only
// the scheduler's thread (the main run loop) reads or writes it, so it needs no lock: every
// call on the file is a job off that thread (see STVRsyncUpdateTransaction), handed what it needs
// and answering with a message. Each change of stage is a DEBUG line, "Upload of row E (file F
// at /a.txt): sending chunk 3 at 131072".
struct UploadRecord {
    enum class Stage {
        // Reading the file: its facts, its checksum, a small file's bytes, a copy of a file
        // still being written.
        Preparing,
        // Telling the service the new date of content it holds.
        SendingDate,
        AskingSignature,
        // Making the delta from the service's signature.
        MakingDelta,
        // Sending a small file in one request.
        SendingFile,
        CreatingTransaction,
        // Looking at the file and reading the next chunk, then sending it.
        ReadingChunk,
        SendingChunk,
        // The pause the service asked for after a chunk, or after a locked transaction or a
        // failed chunk.
        WaitingForService,
        Committing,
        // Checking the file is still what was sent, for its row.
        Concluding,
        Done,
        // Given up for now (a read held by its file system, no progress, a failure) or for
        // good (the file gone, changed, overtaken): the reason says which.
        Resting,
    };
    enum class Type { File, Rsync };
    using Clock = platform::Scheduler::Clock;

    // The journal row and the file row it serves.
    std::string eventID;
    std::string fileID;
    // Where the file is: its path on the volume mounted at `volume`. Follows the file's row when
    // it moved.
    MountedVolume volume{"/"};
    std::optional<VolumePath> path;

    // The file as it was at start, the checksum of that content, and the private copy sent in
    // its place when it was still being written.
    std::optional<FileContent> content;
    std::optional<std::string> contentMD5;
    platform::FileDescriptor copy;
    // A small file's bytes (of its copy, when it has one), read with its checksum and found to be
    // one version by a look right after their read.
    std::optional<std::vector<std::uint8_t>> smallContent;

    // The service's transaction: what it carries (the file, or the delta made in the temporary
    // folder), its id and the offset the service confirmed.
    Type type = Type::File;
    std::optional<std::string> delta;
    std::optional<std::string> eTag;
    std::uint64_t dataLength = 0;
    std::optional<std::string> transactionId;
    std::uint64_t offset = 0;

    // Tries and waits: failed chunks in a row, since when the transaction is locked, the last
    // progress (set once the chunks begin), whether a long wait was logged.
    int chunkFailures = 0;
    std::optional<Clock::time_point> lockedSince;
    std::optional<Clock::time_point> progressedAt;
    bool warnedOfLongWait = false;

    Stage stage = Stage::Preparing;
    std::string reason;

    // The local path of the file; empty without a place.
    std::string localPath() const { return path ? volume.toLocal(*path) : std::string(); }
    // The path on the volume, as the service names it; empty without a place.
    std::string volumePath() const { return path ? path->text() : std::string(); }
    // Moves to `stage` for `reason` with a DEBUG line (of the device `deviceId`).
    void enter(Stage next, std::string why, const std::string& deviceId);
    // "row E (file F at /a.txt): sending chunk 3 at 131072".
    std::string description() const;
};

const char* nameOf(UploadRecord::Stage stage);
