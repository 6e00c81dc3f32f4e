#include "agent/backup/FileLooks.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "agent/backup/FileContent.h"
#include "agent/workers/BoundedRead.h"

FileLooks::FileLooks() : state_(std::make_shared<State>()) {}

void FileLooks::lookAhead(std::vector<std::string> paths, FileDate::Date now) {
    auto job = std::make_shared<Job>();
    {
        std::lock_guard lock(state_->mutex);
        std::erase_if(paths, [&](const std::string& path) {
            return state_->answered(path) || !state_->onTheirWay.emplace(path, job).second;
        });
    }
    if (paths.empty()) return;
    // A file is on its way no longer once this job answered it or ended (a file still held is
    // left out of it, and one it was given up on is held from then on); a later job's way to
    // the same file is that job's.
    const auto arrived = [](State& state, const std::string& path,
                            const std::shared_ptr<Job>& itsJob) {
        const auto way = state.onTheirWay.find(path);
        if (way != state.onTheirWay.end() && way->second == itsJob) state.onTheirWay.erase(way);
    };
    auto done = [state = state_, paths, job, arrived] {
        {
            std::lock_guard lock(state->mutex);
            for (const auto& path : paths) arrived(*state, path, job);
        }
        state->changed.notify_all();
    };
    // Each answer belongs to the pass in which its file was looked at, and is measured against
    // the time of that look.
    struct Looked {
        Look look;
        unsigned pass;
    };
    BoundedRead::eachInBackground(
        paths,
        [state = state_, job, now,
         asked = std::chrono::steady_clock::now()](const std::string& path) {
            Looked looked{Look::Rested, 0};
            {
                std::lock_guard lock(state->mutex);
                looked.pass = state->pass;
                job->lookBegan = std::chrono::steady_clock::now();
            }
            const auto content = FileContent::of(path);
            const auto at = now + std::chrono::duration_cast<FileDate::Date::duration>(
                                      std::chrono::steady_clock::now() - asked);
            // A file gone or of another kind has rested: its upload finds out what it is.
            if (content && content->isBeingWritten(at)) looked.look = Look::BeingWritten;
            return looked;
        },
        [state = state_, job, arrived](const std::string& path, std::optional<Looked> looked) {
            {
                std::lock_guard lock(state->mutex);
                state->answers[path] = looked ? Answer{looked->look, looked->pass}
                                              : Answer{Look::NoAnswer, state->pass};
                arrived(*state, path, job);
            }
            state->changed.notify_all();
        },
        std::move(done));
}

FileLooks::Look FileLooks::take(const std::string& path, FileDate::Date now,
                                std::chrono::steady_clock::time_point keepWaiting,
                                const std::function<void()>& stopping) {
    std::unique_lock lock(state_->mutex);
    if (!state_->answered(path) && !state_->onTheirWay.count(path)) {
        state_->answers.erase(path);
        lock.unlock();
        lookAhead({path}, now);
        lock.lock();
    }
    // A job not yet at its first look (its thread not started, on a busy machine) is waited
    // for; one whose look in hand has taken kLongestWait is not.
    bool reading = true;
    for (;;) {
        const auto way = state_->onTheirWay.find(path);
        if (state_->answered(path) || way == state_->onTheirWay.end()) break;
        const auto began = way->second->lookBegan;
        const auto moment = std::chrono::steady_clock::now();
        if (began && moment - *began >= kLongestWait) break;
        auto until = began ? *began + kLongestWait : moment + kLongestWait;
        if (reading) {
            if (moment >= keepWaiting) {
                reading = false;
                lock.unlock();
                stopping();
                lock.lock();
                continue;
            }
            until = std::min(until, keepWaiting);
        }
        state_->changed.wait_until(lock, until);
    }
    if (!state_->answered(path)) {
        if (state_->onTheirWay.count(path)) state_->late.insert(path);
        return Look::NoAnswer;
    }
    const auto answer = state_->answers.find(path);
    const Look look = answer->second.look;
    state_->answers.erase(answer);
    return look;
}

void FileLooks::nextPass() {
    std::lock_guard lock(state_->mutex);
    ++state_->pass;
    state_->lateBefore = std::exchange(state_->late, {});
    std::erase_if(state_->answers,
                  [&](const auto& answer) { return !state_->serves(answer.first, answer.second); });
}
