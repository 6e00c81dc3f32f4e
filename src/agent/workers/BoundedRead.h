#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    // Looks at each file in one bounded call off the caller's thread, in their order, `look`
    // (handed a path) for each: the files of a folder, or of a run of events, cost one hand-over,
    // not one each. A look that takes longer than the limit holds that file alone, as `of`
    // does (its WARN, its entry in the table of held files); the files after it are looked at
    // in the next call. Each file's result, or nothing where it was held (or is still). `look`
    // must own what it uses.
    template <typename Look>
    static auto ofEach(const std::vector<std::string>& files, Look look)
        -> std::vector<std::optional<std::invoke_result_t<Look&, const std::string&>>> {
        using Result = std::invoke_result_t<Look&, const std::string&>;
        // What the calls share with the caller: the results so far, the file being looked at,
        // and the one held (fixed by whichever of the caller and a call left behind comes first).
        struct Shared {
            std::mutex mutex;
            std::vector<std::optional<Result>> done;
            std::size_t current = 0;
            std::optional<std::size_t> held;
            std::size_t heldNow() {
                if (!held) held = current;
                return *held;
            }
        };
        std::vector<std::optional<Result>> results(files.size());
        const auto sharedLook = std::make_shared<Look>(std::move(look));
        std::size_t next = 0;
        while (next < files.size()) {
            std::vector<std::pair<std::size_t, std::string>> todo;
            for (std::size_t i = next; i < files.size(); ++i)
                if (!isStillHeld(files[i])) todo.emplace_back(i, files[i]);
            if (todo.empty()) break;
            auto shared = std::make_shared<Shared>();
            shared->done.resize(todo.size());
            const auto finished = platform::runWithinBound(
                limit(),
                [shared, todo, sharedLook](const Progress& progressed) {
                    for (std::size_t i = 0; i < todo.size(); ++i) {
                        {
                            std::lock_guard lock(shared->mutex);
                            if (shared->held) return false;
                            shared->current = i;
                        }
                        auto result = (*sharedLook)(todo[i].second);
                        std::lock_guard lock(shared->mutex);
                        shared->done[i].emplace(std::move(result));
                        progressed();
                    }
                    return true;
                },
                [shared, todo] {
                    std::size_t held = 0;
                    {
                        std::lock_guard lock(shared->mutex);
                        held = shared->heldNow();
                    }
                    BoundedRead::ended(todo[held].second);
                });
            std::size_t held = 0;
            {
                std::lock_guard lock(shared->mutex);
                if (!finished) held = shared->heldNow();
                for (std::size_t i = 0; i < todo.size(); ++i)
                    if (shared->done[i]) results[todo[i].first] = std::move(shared->done[i]);
            }
            if (finished) break;
            results[todo[held].first].reset();
            leftBehind(todo[held].second);
            next = todo[held].first + 1;
        }
        return results;
    }
    // Many small calls on files handed over at once rather than one hand-over each: one job
    // calls `look(file)` for each of `files` in turn and hands `answered(file, result)` each
    // result as it comes, on the job's thread; a file still held is answered nothing at once,
    // on the caller's thread. Once the job has looked at them all, or one look took longer than
    // the limit (that file is held then, and the files after it are not looked at), `done()` is
    // called, on the job's thread or on the one that keeps the bounds (at once, on the
    // caller's, when every file is held).
    template <typename Look, typename Answered, typename Done>
    static void eachInBackground(std::vector<std::string> files, Look look, Answered answered,
                                 Done done) {
        using Result = std::invoke_result_t<Look&, const std::string&>;
        std::erase_if(files, [&](const std::string& file) {
            if (!isStillHeld(file)) return false;
            answered(file, std::optional<Result>());
            return true;
        });
        if (files.empty()) {
            done();
            return;
        }
        // The file the job has in hand, and whether the job was given up on.
        struct InHand {
            std::mutex mutex;
            std::string file;
            bool givenUp = false;
        };
        auto inHand = std::make_shared<InHand>();
        platform::runWithinBoundThenAnswer(
            limit(),
            [files = std::move(files), look = std::move(look), answered = std::move(answered),
             inHand](const Progress& progressed) mutable {
                for (const auto& file : files) {
                    {
                        std::lock_guard lock(inHand->mutex);
                        if (inHand->givenUp) return false;
                        inHand->file = file;
                    }
                    answered(file, std::optional<Result>(look(file)));
                    progressed();
                }
                return true;
            },
            [inHand, done = std::move(done)](std::optional<bool> lookedAtAll) mutable {
                if (!lookedAtAll) {
                    std::string file;
                    {
                        std::lock_guard lock(inHand->mutex);
                        inHand->givenUp = true;
                        file = inHand->file;
                    }
                    leftBehind(file);
                }
                done();
            },
            [inHand] {
                std::lock_guard lock(inHand->mutex);
                ended(inHand->file);
            });
    }
    // The limit of one read: kLimit, or the agent's preference.
    static std::chrono::steady_clock::duration limit();

  private:
    // True (with a WARN) while a read of the file left behind has not returned.
    static bool isStillHeld(const std::string& file);
    static void leftBehind(const std::string& file);
    static void ended(const std::string& file);
};
