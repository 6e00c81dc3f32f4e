#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/LocalUsers.h"

// What the people's own files say about their agents, kept up to date beside the daemon's tick
// so that the tick never waits for any of it: its cost depends neither on how many people the
// machine has nor on what any of them does to the child that reads his files.
//
// A person's files (his agent preferences and settings) are read by a child with his ids
// (UserFiles), only when they changed: root looks at them first, from his home down one name
// at a time without following a link or entering another mount (openat2), and only where his
// home is on a file system that no user's program serves (not FUSE); there the look waits for
// nobody. Where root cannot tell (a FUSE home, a folder root may not enter) they are read at
// every look. Readings run on kReaders threads, at most one at a time for a person: a child
// that a person stops, or that his file system holds up, holds up one reader for at most
// UserFiles' limit and nobody else's reading. Any thread.
class AgentPreferences {
  public:
    static constexpr size_t kReaders = 4;
    static constexpr char kAgentPreferencesName[] = "com.stovari.StovariAgent.plist";
    static constexpr char kLoggedInKey[] = "LoggedIn";
    // Where a user's agent keeps its preferences, below the user's home.
    static constexpr char kPreferencesFolder[] = ".config/Stovari";
    static constexpr size_t kLargestPreferences = 1024 * 1024;

    struct Wishes {
        // The preferences say "LoggedIn" "Yes" (exactly).
        bool loggedIn = false;
        // ... and the settings give true for "KeepAlive" and "RunAtLoad".
        bool keepsAgent = false;
    };

    AgentPreferences();
    ~AgentPreferences();  // waits for the readings in hand
    AgentPreferences(const AgentPreferences&) = delete;
    AgentPreferences& operator=(const AgentPreferences&) = delete;

    // Has the people's files looked at, and read where they changed, on the readers; returns
    // at once. A look still under way takes the newest list when it is done.
    void update(std::vector<LocalUsers::Person> people);
    // What the person's files said when they were last read; none before. Files that could
    // not be read in time count as saying no.
    std::optional<Wishes> of(uid_t user) const;

    // Reads the person's files now, as the person; none when they could not be read in time.
    // A missing or broken settings file counts as the one his programs make in its place.
    static std::optional<Wishes> read(const LocalUsers::Person& person);

  private:
    struct State {
        std::optional<Wishes> wishes;
        // How root saw the files that were read last; none when they are to be read again.
        std::optional<std::string> seen;
        bool queued = false;
    };
    struct Reading {
        LocalUsers::Person person;
        std::optional<std::string> seen;
    };

    void run();
    void look(const std::vector<LocalUsers::Person>& people);

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::map<uid_t, State> states_;
    std::deque<Reading> readings_;
    std::optional<std::vector<LocalUsers::Person>> toLook_;
    bool looking_ = false;
    bool stopping_ = false;
    std::vector<std::thread> readers_;
};
