/*
 * Limits log output per user with a budget that refills over time. line() refills the user's
 * entry, then either spends one line and prints or counts the text as left out; tellLeftOut()
 * walks the same map to report waiting counts and to drop entries that are full again. Both hold
 * lock_ while they call refill(), tell() and print_, so a print function must not call back into
 * the same log.
 */
#include "common/RequestLog.h"

#include <algorithm>
#include <cstdio>

RequestLog::RequestLog(Print print, Clock clock)
    : print_(std::move(print)), clock_(std::move(clock)) {
    if (!print_) {
        print_ = [](const std::string& line) {
            std::string text = line + "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        };
    }
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

RequestLog& RequestLog::shared() {
    static RequestLog log;
    return log;
}

std::string RequestLog::shortened(const std::string& text) {
    if (text.size() <= kLongestLine) return text;
    std::string tail = "... (" + std::to_string(text.size()) + " characters)";
    // The tail counts towards the limit: for 1000 characters it takes 21, so 279 of the text
    // remain.
    return text.substr(0, kLongestLine - tail.size()) + tail;
}

bool RequestLog::refill(Budget& budget, std::chrono::steady_clock::time_point now) const {
    if (now > budget.at) {
        // Fractions of a line are kept: 500 ms at kRefill of 200 ms gain 2.5 lines, capped at
        // kBurst however long the pause was.
        double gained = std::chrono::duration<double>(now - budget.at) / kRefill;
        budget.lines = std::min<double>(kBurst, budget.lines + gained);
    }
    budget.at = now;
    return budget.lines >= 1;
}

void RequestLog::tell(uid_t user, Budget& budget) {
    if (budget.leftOut == 0) return;
    print_("Left out " + std::to_string(budget.leftOut) + " lines about requests of uid " +
           std::to_string(user) + ": more than " + std::to_string(kBurst) +
           " at once, and more than one every " + std::to_string(kRefill.count()) + " ms");
    budget.leftOut = 0;
}

bool RequestLog::line(uid_t user, const std::string& text) {
    std::lock_guard guard(lock_);
    auto now = clock_();
    auto [entry, added] = budgets_.try_emplace(user);
    Budget& budget = entry->second;
    if (added) budget.at = now;
    if (!refill(budget, now)) {
        ++budget.leftOut;
        return false;
    }
    budget.lines -= 1;
    // Told before the text, so the gap shows where it happened; here the notice costs no budget.
    tell(user, budget);
    print_(shortened(text));
    return true;
}

void RequestLog::tellLeftOut() {
    std::lock_guard guard(lock_);
    auto now = clock_();
    for (auto entry = budgets_.begin(); entry != budgets_.end();) {
        Budget& budget = entry->second;
        bool full = refill(budget, now) && budget.lines >= kBurst;
        if (budget.leftOut > 0 && budget.lines >= 1) {
            budget.lines -= 1;
            tell(entry->first, budget);
        }
        // A user whose budget is whole again needs no entry.
        entry = full && budget.leftOut == 0 ? budgets_.erase(entry) : std::next(entry);
    }
}
