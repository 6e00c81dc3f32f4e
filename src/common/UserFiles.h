#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/AsUser.h"

// Files of a user's that root reads or looks for. They are read by a child with the user's
// ids (AsUser), within a time limit: nothing the user may not read himself is read for him,
// and no file system of his (a FUSE program that never answers, or answers only him) can hold
// root up. The way to the file is walked one folder at a time without following links, so a
// link the user put anywhere on it cannot lead elsewhere, and the file found must be the
// user's own regular file. Stateless; any thread.
namespace UserFiles {

// Long enough for a small file on any disk; a file system that takes longer is not waited for.
inline constexpr std::chrono::milliseconds kAnswerLimit{2000};

// Where a user's file is: `folder` opened as it stands (the user's home, as the password
// database gives it, or a folder the caller was given), then each of `names` below it without
// following a link.
struct Place {
    std::string folder;
    std::vector<std::string> names;
};
// `relativePath` below the home; nothing for "", an absolute path, or "." or ".." components.
std::optional<Place> below(const std::string& home, const std::string& relativePath);
// The file at an absolute path, whose last name is not followed.
std::optional<Place> at(const std::string& path);

enum class Outcome {
    kRead,      // all of the file (or only its facts, when looked at)
    kNone,      // no such file of the user's: missing, a link, not a regular file, another's
    kTooLarge,  // larger than allowed
    kNoAnswer,  // not read within the limit, or the reader was stopped
};
struct Reading {
    Outcome outcome = Outcome::kNoAnswer;
    int error = 0;      // with kNone: why, as an errno value (0 when it is not the user's file)
    uint64_t size = 0;  // the file's size, from kRead and kTooLarge
    // With kRead and kTooLarge: the file is on a file system that a program serves (FUSE),
    // which may answer as slowly as it likes (or its file system could not be told).
    bool userServed = false;
};

// Streams the file through `take` (which may stop it by returning false).
Reading read(const AsUser::Ids& user, const Place& place, uint64_t maxSize,
             const std::function<bool(std::string_view bytes)>& take,
             std::chrono::milliseconds limit = kAnswerLimit);
// Only the file's facts: whether it is there, and its size.
Reading look(const AsUser::Ids& user, const Place& place,
             std::chrono::milliseconds limit = kAnswerLimit);
// The file's contents; nothing unless all of it was read.
std::optional<std::string> readFile(const AsUser::Ids& user, const Place& place, size_t maxSize);

}  // namespace UserFiles
