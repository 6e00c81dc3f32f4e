#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// What the root daemon logs about its users' requests, so that no user can flood root's log
// (and with it the journal, whose limits would then drop the others' lines too): every line is
// shortened to kLongestLine characters, and each user has a budget of his own, kBurst lines at
// once, refilled by one line every kRefill. A line beyond his budget is left out and counted;
// the count is told in one line ("Left out <n> lines about requests of uid <uid>") before his
// next line that is logged, or by tellLeftOut(). Nobody's budget is spent by another user's
// lines. Any thread.
class RequestLog {
  public:
    static constexpr size_t kLongestLine = 300;
    static constexpr unsigned kBurst = 20;
    static constexpr std::chrono::milliseconds kRefill{200};

    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Print = std::function<void(const std::string& line)>;

    // Lines go to `print` (standard output by default), the time comes from `clock`.
    explicit RequestLog(Print print = {}, Clock clock = {});

    // The daemon's one log of requests.
    static RequestLog& shared();

    // The line, already free of control characters (LocalRequestServer::oneLine), about a
    // request of the user; whether it was logged.
    bool line(uid_t user, const std::string& text);
    // Tells the counts left out so far whose users have budget again.
    void tellLeftOut();

    // The line cut to kLongestLine characters, saying how long it was.
    static std::string shortened(const std::string& text);

  private:
    struct Budget {
        double lines = kBurst;
        std::chrono::steady_clock::time_point at;
        unsigned long leftOut = 0;
    };
    // Refills the budget up to now; whether a line may be logged.
    bool refill(Budget& budget, std::chrono::steady_clock::time_point now) const;
    void tell(uid_t user, Budget& budget);

    Print print_;
    Clock clock_;
    std::mutex lock_;
    std::map<uid_t, Budget> budgets_;
};
