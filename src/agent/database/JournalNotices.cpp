/*
 * Numbers each change told by the journal's writers and passes it to the watches still held,
 * setting flags that an upload reads without the lock. While a listening is open the change is
 * also kept, so a watch made later can be given what it missed. One mutex guards the number, the
 * listenings, the kept changes and the watches, so a change reaches a new watch either from the
 * kept ones or directly.
 */
#include "agent/database/JournalNotices.h"

#include <algorithm>
#include <utility>

JournalNotices::Listening::~Listening() {
    if (auto notices = notices_.lock()) notices->stopListening(since_);
}

std::shared_ptr<const JournalNotices::Listening> JournalNotices::listen() {
    std::lock_guard guard(lock_);
    listenings_.insert(sequence_);
    return std::shared_ptr<const Listening>(new Listening(weak_from_this(), sequence_));
}

void JournalNotices::stopListening(std::uint64_t since) {
    std::lock_guard guard(lock_);
    // Two listenings may begin at the same number, so one entry goes by iterator; erasing by value
    // would end both. With listenings at 3 and 5, ending the first drops the kept changes 4 and 5
    // and leaves 6.
    listenings_.erase(listenings_.find(since));
    // What every listening still held has heard of stays; the rest goes.
    const std::uint64_t earliest = listenings_.empty() ? sequence_ : *listenings_.begin();
    while (!kept_.empty() && kept_.front().sequence <= earliest) kept_.pop_front();
}

std::shared_ptr<const JournalNotices::Watch> JournalNotices::watch(const std::string& eventId,
                                                                   const std::string& fileId,
                                                                   const Listening* since) {
    auto watch = std::make_shared<Watch>(eventId, fileId);
    std::lock_guard guard(lock_);
    // Replaying and registering under one lock leaves no moment in which a change could miss the
    // watch.
    if (since) {
        for (const auto& told : kept_) {
            if (told.sequence > since->since_) apply(told, *watch);
        }
    }
    // The watches that went are let go here, as the uploads end about as often as they begin.
    std::erase_if(watches_, [](const std::weak_ptr<Watch>& held) { return held.expired(); });
    watches_.push_back(watch);
    return watch;
}

void JournalNotices::changeWritten(const std::string& fileId, const std::string& eventId) {
    tell(Kind::Changed, fileId, eventId);
}

void JournalNotices::rowRemoved(const std::string& eventId) {
    tell(Kind::RowRemoved, {}, eventId);
}

void JournalNotices::fileRemoved(const std::string& fileId) {
    tell(Kind::FileRemoved, fileId, {});
}

void JournalNotices::tell(Kind kind, std::string fileId, std::string eventId) {
    std::lock_guard guard(lock_);
    Told told{++sequence_, kind, std::move(fileId), std::move(eventId)};
    for (const auto& held : watches_) {
        if (auto watch = held.lock()) apply(told, *watch);
    }
    // Moved only after the loop, which still reads it.
    if (!listenings_.empty()) kept_.push_back(std::move(told));
}

void JournalNotices::apply(const Told& told, Watch& watch) {
    switch (told.kind) {
        case Kind::Changed:
            if (told.fileId == watch.fileId_ && told.eventId != watch.eventId_)
                watch.changed_.store(true);
            break;
        case Kind::RowRemoved:
            if (told.eventId == watch.eventId_) watch.removed_.store(true);
            break;
        case Kind::FileRemoved:
            if (told.fileId == watch.fileId_) watch.removed_.store(true);
            break;
    }
}
