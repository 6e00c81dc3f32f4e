#include "agent/backup/FileLooks.h"

#include <optional>
#include <utility>

#include "agent/backup/FileContent.h"
#include "agent/workers/BoundedRead.h"

FileLooks::FileLooks() : state_(std::make_shared<State>()) {}

void FileLooks::lookAhead(std::vector<std::string> paths, FileDate::Date now) {
    {
        std::lock_guard lock(state_->mutex);
        std::erase_if(paths, [&](const std::string& path) {
            return state_->answered(path) || !state_->onTheirWay.insert(path).second;
        });
    }
    if (paths.empty()) return;
    // Whatever the job did not answer is on its way no longer once it ends (a file still held
    // is left out of it, and one it was given up on is held from then on).
    auto done = [state = state_, paths] {
        {
            std::lock_guard lock(state->mutex);
            for (const auto& path : paths) state->onTheirWay.erase(path);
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
        [state = state_, now, asked = std::chrono::steady_clock::now()](const std::string& path) {
            Looked looked{Look::Rested, 0};
            {
                std::lock_guard lock(state->mutex);
                looked.pass = state->pass;
            }
            const auto content = FileContent::of(path);
            const auto at = now + std::chrono::duration_cast<FileDate::Date::duration>(
                                      std::chrono::steady_clock::now() - asked);
            // A file gone or of another kind has rested: its upload finds out what it is.
            if (content && content->isBeingWritten(at)) looked.look = Look::BeingWritten;
            return looked;
        },
        [state = state_](const std::string& path, std::optional<Looked> looked) {
            {
                std::lock_guard lock(state->mutex);
                state->answers[path] = looked ? Answer{looked->look, looked->pass}
                                              : Answer{Look::NoAnswer, state->pass};
                state->onTheirWay.erase(path);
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
    const auto settled = [&] { return state_->answered(path) || !state_->onTheirWay.count(path); };
    if (!state_->changed.wait_until(lock, keepWaiting, settled)) {
        lock.unlock();
        stopping();
        lock.lock();
        state_->changed.wait_for(lock, kLongestWait, settled);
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
