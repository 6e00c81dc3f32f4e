#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/BoundedWork.h"

// Reading a file's content for an upload, never without a bound: a file system that never
// answers a read (a FUSE program, a share whose server went away) holds up one file, not the
// backup. The reading runs on a thread of its own and calls `progressed` after each read; a read
// that takes longer than the limit (a minute; the preference kLimitKey, in seconds, sets another
// for tests) ends the wait with a WARN naming the file, and the caller gets nothing: the upload
// is given up for now (a 'held' failure, which counts no try) and the files behind it go on.
// The read left behind keeps its thread until it returns, if ever; meanwhile no other read of
// that file is begun (one more WARN says so) and the file is tried again later. Any thread.
class BoundedRead {
  public:
    static constexpr std::chrono::minutes kLimit{1};
    static constexpr const char* kLimitKey = "UploadReadLimit";
    using Progress = std::function<void()>;

    // The work's result, or nothing when one of its reads took longer than the limit. The work
    // owns what it uses (see platform::runWithinBound).
    template <typename Work>
    static auto of(const std::string& file, Work work)
        -> std::optional<std::invoke_result_t<Work&, const Progress&>> {
        if (isStillHeld(file)) return std::nullopt;
        auto result = platform::runWithinBound(limit(), std::move(work), [file] { ended(file); });
        if (!result) leftBehind(file);
        return result;
    }
    // The same off the caller's thread: `answer` is handed the result (or nothing) on the
    // thread that ran the work, or on the one that keeps the bounds, so that a thread that must
    // never wait (the main run loop) hands the work over and hears back by message. A file still
    // held is answered nothing at once, on the caller's thread.
    template <typename Work, typename Answer>
    static void inBackground(std::string file, Work work, Answer answer) {
        using Result = std::optional<std::invoke_result_t<Work&, const Progress&>>;
        if (isStillHeld(file)) {
            answer(Result());
            return;
        }
        platform::runWithinBoundThenAnswer(
            limit(), std::move(work),
            [file, answer = std::move(answer)](Result result) mutable {
                if (!result) leftBehind(file);
                answer(std::move(result));
            },
            [file] { ended(file); });
    }
    // The limit of one read: kLimit, or the agent's preference.
    static std::chrono::steady_clock::duration limit();

  private:
    // True (with a WARN) while a read of the file left behind has not returned.
    static bool isStillHeld(const std::string& file);
    static void leftBehind(const std::string& file);
    static void ended(const std::string& file);
};
