#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// What a device's journal writers tell the uploads under way, so that an upload never asks the
// database whether its row was overtaken: once its commit has stored it, a connection tells of
// each "Changed" row it wrote, each journal row it removed, and each file row it removed (the
// file's journal rows go with it). An upload watches the row it was handed out with (watch) and,
// at each chunk, reads only the two flags it was told of.
//
// Nothing told between the read of a row and its watch is lost: the reader that hands rows out
// listens (listen) from before its first read until it has watched the rows it handed out, and
// what is told meanwhile is kept for the watches made from that listening. A commit that ended
// before the read is in what the read saw; one that ended later is told later, so it is either
// kept or reaches the watch directly.
//
// Threads: any. The lock is a leaf: nothing else is taken under it, and nothing is called.
class JournalNotices : public std::enable_shared_from_this<JournalNotices> {
  public:
    // What one row handed out was told since it was read.
    class Watch {
      public:
        Watch(std::string eventId, std::string fileId)
            : eventId_(std::move(eventId)), fileId_(std::move(fileId)) {}
        // The row is gone from the journal: a newer change, or a deletion, overtook it.
        bool removed() const { return removed_.load(); }
        // A "Changed" row of the same file other than this one was written.
        bool changed() const { return changed_.load(); }

      private:
        friend class JournalNotices;
        const std::string eventId_;
        const std::string fileId_;
        std::atomic<bool> removed_{false};
        std::atomic<bool> changed_{false};
    };

    // Held by a reader from before the read of the rows it hands out until it has watched them.
    class Listening {
      public:
        ~Listening();
        Listening(const Listening&) = delete;
        Listening& operator=(const Listening&) = delete;

      private:
        friend class JournalNotices;
        Listening(std::weak_ptr<JournalNotices> notices, std::uint64_t since)
            : notices_(std::move(notices)), since_(since) {}
        const std::weak_ptr<JournalNotices> notices_;
        const std::uint64_t since_;
    };

    static std::shared_ptr<JournalNotices> create() { return std::make_shared<JournalNotices>(); }

    std::shared_ptr<const Listening> listen();
    // A watch of the row `eventId` of the file `fileId`, told of what came since `since` was
    // made (nothing earlier without it); it hears until it goes.
    std::shared_ptr<const Watch> watch(const std::string& eventId, const std::string& fileId,
                                       const Listening* since);

    // From the writers, after the commit that stored it.
    void changeWritten(const std::string& fileId, const std::string& eventId);
    void rowRemoved(const std::string& eventId);
    void fileRemoved(const std::string& fileId);

  private:
    enum class Kind { Changed, RowRemoved, FileRemoved };
    struct Told {
        std::uint64_t sequence;
        Kind kind;
        std::string fileId;
        std::string eventId;
    };
    static void apply(const Told& told, Watch& watch);
    void tell(Kind kind, std::string fileId, std::string eventId);
    void stopListening(std::uint64_t since);

    std::mutex lock_;
    std::uint64_t sequence_ = 0;
    // Where each listening began; what was told since the earliest is kept.
    std::multiset<std::uint64_t> listenings_;
    std::deque<Told> kept_;
    std::vector<std::weak_ptr<Watch>> watches_;
};
