#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/workers/VolumeCalls.h"
#include "platform/BoundedWork.h"

// Reading a file's content for an upload, never without a bound: a file system that never
// answers a read (a FUSE program, a share whose server went away) holds up one file, not the
// backup. The reading runs on a thread of its own and calls `progressed` after each read; a read
// that takes longer than the limit (a minute; the preference kLimitKey, in seconds, sets another
// for tests) ends the wait, and the caller gets nothing: the upload is given up for now (a
// 'held' failure, which counts no try) and the files behind it go on. The read left behind keeps
// its thread until it returns, if ever; meanwhile no other read of that file is begun (one more
// WARN says so) and the file is tried again later.
//
// The bound is also the volume's (VolumeCalls): the first call on its files past the limit makes
// the volume quiet since then, with one WARN naming the file and the volume; while it is quiet
// a new call on it is given a few seconds, not the limit, and once a few calls on it are left
// behind no new call is made on it until one answers, every other one answered nothing at once.
// So a volume gone quiet as a whole costs its callers one limit, not one a file, and holds a few
// threads; the other volumes go on. Any thread.
class BoundedRead {
  public:
    static constexpr std::chrono::minutes kLimit{1};
    static constexpr const char* kLimitKey = "UploadReadLimit";
    // How long a look of `ofEach` may take before the looks behind it go on beside it, and how
    // many of its looks may be made at once.
    static constexpr std::chrono::milliseconds kMoment{100};
    static constexpr std::size_t kLooksAtOnce = 4;
    using Progress = std::function<void()>;

    // The work's result, or nothing when one of its reads took longer than its bound, or when
    // its volume takes no call now. The work owns what it uses (see platform::runWithinBound).
    template <typename Work>
    static auto of(const std::string& file, Work work)
        -> std::optional<std::invoke_result_t<Work&, const Progress&>> {
        if (isStillHeld(file)) return std::nullopt;
        const auto volume = VolumeCalls::of(file);
        const auto bound = volume->bound(limit());
        if (!bound) return std::nullopt;
        auto result = platform::runWithinBound(*bound, std::move(work),
                                               [file, volume] { ended(file, *volume); });
        if (!result) leftBehind(file, *volume, *bound);
        return result;
    }
    // The same off the caller's thread: `answer` is handed the result (or nothing) on the
    // thread that ran the work, or on the one that keeps the bounds, so that a thread that must
    // never wait (the main run loop) hands the work over and hears back by message. A file still
    // held, or one whose volume takes no call now, is answered nothing at once, on the caller's
    // thread.
    template <typename Work, typename Answer>
    static void inBackground(std::string file, Work work, Answer answer) {
        using Result = std::optional<std::invoke_result_t<Work&, const Progress&>>;
        const auto volume = VolumeCalls::of(file);
        const auto bound = isStillHeld(file) ? std::nullopt : volume->bound(limit());
        if (!bound) {
            answer(Result());
            return;
        }
        platform::runWithinBoundThenAnswer(
            *bound, std::move(work),
            [file, volume, bound = *bound, answer = std::move(answer)](Result result) mutable {
                if (!result) leftBehind(file, *volume, bound);
                answer(std::move(result));
            },
            [file, volume] { ended(file, *volume); });
    }
    // Looks at each file off the caller's thread, `look` (handed a path) for each, and waits for
    // the answers: the files of a folder, or of a run of events, cost one hand-over, not one
    // each. A look that has not answered within kMoment no longer holds the files behind it: they
    // are looked at on another thread beside it (kLooksAtOnce at most, while the volume is not
    // quiet). A look that takes longer than its bound holds that file alone, as `of` does (and
    // makes its volume quiet), and the files behind it go on while the volume takes calls. So
    // files of a volume gone quiet cost the caller one limit together, not one each. Each file's
    // result, or nothing where it was held (or is still), or was not looked at. `look` must own
    // what it uses.
    template <typename Look>
    static auto ofEach(const std::vector<std::string>& files, Look look)
        -> std::vector<std::optional<std::invoke_result_t<Look&, const std::string&>>> {
        using Result = std::invoke_result_t<Look&, const std::string&>;
        std::vector<std::optional<Result>> results(files.size());
        // The files of each volume, in their order (a run may name items of a mount in another).
        std::vector<std::pair<std::shared_ptr<VolumeCalls>, std::vector<std::size_t>>> byVolume;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (isStillHeld(files[i])) continue;
            auto volume = VolumeCalls::of(files[i]);
            auto found = std::find_if(byVolume.begin(), byVolume.end(),
                                      [&](const auto& group) { return group.first == volume; });
            if (found == byVolume.end())
                found = byVolume.insert(byVolume.end(), {std::move(volume), {}});
            found->second.push_back(i);
        }
        const auto sharedLook = std::make_shared<Look>(std::move(look));
        for (const auto& [volume, indices] : byVolume) {
            std::vector<std::string> ofVolume;
            for (const auto index : indices) ofVolume.push_back(files[index]);
            auto looked = eachOn(volume, std::move(ofVolume), sharedLook);
            for (std::size_t i = 0; i < indices.size(); ++i)
                results[indices[i]] = std::move(looked[i]);
        }
        return results;
    }
    // Many small calls on files handed over at once rather than one hand-over each: one job
    // calls `look(file)` for each of `files` in turn and hands `answered(file, result)` each
    // result as it comes, on the job's thread; a file still held, or one whose volume takes no
    // call now, is answered nothing at once, on the caller's thread. Once the job has looked at
    // them all, or one look took longer than its bound (that file is held then, and the files
    // after it are not looked at), or a file's volume stopped taking calls meanwhile (that file
    // and those after it are not looked at), `done()` is called, on the job's thread or on the
    // one that keeps the bounds (at once, on the caller's, when no file is left to look at).
    template <typename Look, typename Answered, typename Done>
    static void eachInBackground(std::vector<std::string> files, Look look, Answered answered,
                                 Done done) {
        using Result = std::invoke_result_t<Look&, const std::string&>;
        // The bound of the job: the least of its volumes'. A file still held, or of a volume
        // that takes no call now, is answered at once.
        std::optional<std::chrono::steady_clock::duration> bound;
        std::erase_if(files, [&](const std::string& file) {
            auto volume = VolumeCalls::of(file);
            const auto itsBound = isStillHeld(file) ? std::nullopt : volume->bound(limit());
            if (!itsBound) {
                answered(file, std::optional<Result>());
                return true;
            }
            bound = std::min(bound.value_or(*itsBound), *itsBound);
            return false;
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
            *bound,
            [files = std::move(files), look = std::move(look), answered = std::move(answered),
             inHand](const Progress& progressed) mutable {
                for (const auto& file : files) {
                    // A few calls on its volume were left behind meanwhile.
                    if (!VolumeCalls::of(file)->bound(limit())) break;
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
            [inHand, bound = *bound,
             done = std::move(done)](std::optional<bool> lookedAtAll) mutable {
                if (!lookedAtAll) {
                    std::string file;
                    {
                        std::lock_guard lock(inHand->mutex);
                        inHand->givenUp = true;
                        file = inHand->file;
                    }
                    leftBehind(file, *VolumeCalls::of(file), bound);
                }
                done();
            },
            [inHand] {
                std::lock_guard lock(inHand->mutex);
                ended(inHand->file, *VolumeCalls::of(inHand->file));
            });
    }
    // The limit of one read: kLimit, or the agent's preference.
    static std::chrono::steady_clock::duration limit();

  private:
    // `ofEach` for files of one volume.
    template <typename Look>
    static auto eachOn(const std::shared_ptr<VolumeCalls>& volume, std::vector<std::string> files,
                       const std::shared_ptr<Look>& look)
        -> std::vector<std::optional<std::invoke_result_t<Look&, const std::string&>>> {
        using Result = std::invoke_result_t<Look&, const std::string&>;
        using Clock = std::chrono::steady_clock;
        // What the jobs share with the caller: each file, its look's result, when its look began
        // and its bound, and whether its look was given up on; the next file to look at; whether
        // no more are looked at (the volume takes no call now).
        struct Item {
            std::string file;
            std::optional<Result> result;
            std::optional<Clock::time_point> began;
            Clock::duration bound{};
            bool givenUp = false;
        };
        struct Shared {
            std::mutex mutex;
            std::condition_variable changed;
            std::vector<Item> items;
            std::size_t next = 0;
            bool stopped = false;
        };
        auto shared = std::make_shared<Shared>();
        for (auto& file : files) shared->items.push_back(Item{std::move(file), {}, {}, {}, false});
        // A job looks at the next file until none is left, or the volume takes no call, or its
        // look was given up on (its thread then ends when the look returns).
        const auto job = [shared, look, volume] {
            for (;;) {
                std::size_t index = 0;
                std::string file;
                {
                    std::lock_guard lock(shared->mutex);
                    if (shared->stopped || shared->next == shared->items.size()) break;
                    const auto bound = volume->bound(limit());
                    if (!bound) {
                        shared->stopped = true;
                        break;
                    }
                    index = shared->next++;
                    shared->items[index].began = Clock::now();
                    shared->items[index].bound = *bound;
                    file = shared->items[index].file;
                }
                auto result = (*look)(file);
                bool givenUp = false;
                {
                    std::lock_guard lock(shared->mutex);
                    givenUp = shared->items[index].givenUp;
                    if (!givenUp) shared->items[index].result.emplace(std::move(result));
                }
                if (givenUp) {
                    ended(file, *volume);
                    return;
                }
            }
            shared->changed.notify_all();
        };
        std::size_t jobs = 0;  // those with a look in hand, or on their way to the next
        std::unique_lock lock(shared->mutex);
        for (;;) {
            const auto now = Clock::now();
            auto wake = now + kMoment;  // a job between two files tells nobody
            std::size_t slow = 0;
            std::size_t inHand = 0;
            for (auto& item : shared->items) {
                if (!item.began || item.result || item.givenUp) continue;
                if (now - *item.began >= item.bound) {
                    // Told before its job can tell that it ended (under the same lock).
                    item.givenUp = true;
                    leftBehind(item.file, *volume, item.bound);
                    --jobs;
                    continue;
                }
                ++inHand;
                wake = std::min(wake, *item.began + item.bound);
                if (now - *item.began >= kMoment) ++slow;
            }
            const bool toLookAt = !shared->stopped && shared->next < shared->items.size();
            if (inHand == 0 && !toLookAt) break;
            // Every job's look in hand is slow (or there is no job): the files behind go on
            // beside them while the volume answers (while it is quiet, one at a time, so that
            // no more calls are left behind than it allows).
            if (toLookAt && slow == jobs && jobs < kLooksAtOnce) {
                if (volume->bound(limit()) && (jobs == 0 || volume->answers())) {
                    ++jobs;
                    platform::runOnSpareThread(job);
                } else if (jobs == 0) {
                    shared->stopped = true;
                    continue;
                }
            }
            shared->changed.wait_until(lock, wake);
        }
        std::vector<std::optional<Result>> results(shared->items.size());
        for (std::size_t i = 0; i < shared->items.size(); ++i)
            if (!shared->items[i].givenUp) results[i] = std::move(shared->items[i].result);
        return results;
    }

    // True (with a WARN) while a read of the file left behind has not returned.
    static bool isStillHeld(const std::string& file);
    // A call on the file took longer than its bound: the file is held, its volume quiet.
    static void leftBehind(const std::string& file, VolumeCalls& volume,
                           std::chrono::steady_clock::duration bound);
    // The call left behind returned: the file is held no longer, its volume answers.
    static void ended(const std::string& file, VolumeCalls& volume);
};
