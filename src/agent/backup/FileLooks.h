#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/FileDate.h"

// The journal watcher's looks at the files of its upload rows: whether each has rested or is
// still being written. A look is a call on the file's file system, which may never answer (a
// FUSE program, a share whose server went away), so it goes BoundedRead's way, off the watcher's
// thread. The files of a window of rows are handed over together, in one job, before the rows
// are looked at in turn: a backup of many small files then costs one hand-over a window, not
// one a file.
//
// The watcher waits for an answer while the job makes its way to the file, and then only a
// moment (kLongestWait) once the job's look in hand has begun, at that file or at one before it;
// a file not answered by then is reported as not answering, and its answer, when it comes, is
// kept for the next pass. Other
// answers serve only the pass that asked for them. So a file system that does not answer, even
// the first time, holds up neither the watcher's thread nor the rows of its other files, and one
// that answers slowly holds up its rows by a pass.
//
// Threads: the watcher's thread calls; the answers come on the jobs' threads.
class FileLooks {
  public:
    enum class Look { Rested, BeingWritten, NoAnswer };
    static constexpr std::chrono::milliseconds kLongestWait{100};

    FileLooks();

    // Hands over one job looking at each of `paths` (at `now`) not answered yet nor on its way.
    void lookAhead(std::vector<std::string> paths, FileDate::Date now);
    // The answer for the file at `path`, taken: a look on its way (or handed over now, when
    // there is none) is waited for while `keepWaiting` is not past, then, after `stopping`
    // (which ends what must not stay open across a wait, the watcher's read of the database),
    // for kLongestWait more.
    Look take(const std::string& path, FileDate::Date now,
              std::chrono::steady_clock::time_point keepWaiting,
              const std::function<void()>& stopping);
    // A pass begins: the answers of the last one go (the files may have changed since), but
    // for those it gave up waiting for.
    void nextPass();

  private:
    struct Answer {
        Look look;
        unsigned pass;  // the one in which the file was looked at
    };
    // One job's progress: when its look in hand began (under the state's mutex).
    struct Job {
        std::optional<std::chrono::steady_clock::time_point> lookBegan;
    };
    // Shared with the jobs, which may end after the watcher.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::unordered_map<std::string, Answer> answers;
        // The files a job is on its way to, and that job.
        std::unordered_map<std::string, std::shared_ptr<Job>> onTheirWay;
        // What this pass, and the one before, gave up waiting for.
        std::unordered_set<std::string> late, lateBefore;
        unsigned pass = 0;
        // An answer of this pass, or one the last pass gave up waiting for.
        bool serves(const std::string& path, const Answer& answer) const {
            return answer.pass == pass || (answer.pass + 1 == pass && lateBefore.count(path));
        }
        bool answered(const std::string& path) const {
            const auto found = answers.find(path);
            return found != answers.end() && serves(path, found->second);
        }
    };
    std::shared_ptr<State> state_;
};
