#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/PowerAssertion.h"
#include "platform/Scheduler.h"

// The agent's sleep prevention: while some backup operation is active and the user chose to
// keep the computer awake, it holds two power assertions; otherwise none. Operations follow one
// another closely during a backup: the assertions are let go only once none has been active for
// kReleaseDelay, so that a backup of many small files asks for them once, not for every file.
// When they could not be had (no login manager, no screen saver), they are asked for again only
// after kRetryDelay.
class STVSharedState {
  public:
    using AssertionMaker = std::function<std::unique_ptr<platform::PowerAssertion>(
        platform::PowerAssertion::Kind kind, const std::string& name)>;
    static constexpr std::chrono::seconds kReleaseDelay{2};
    static constexpr std::chrono::seconds kRetryDelay{60};

    static STVSharedState& sharedState();

    // Assertions come from the login manager unless a maker is given; the delays are timed by
    // the agent's scheduler unless one is given.
    explicit STVSharedState(AssertionMaker maker = {},
                            std::shared_ptr<platform::Scheduler> scheduler = {});
    ~STVSharedState();
    STVSharedState(const STVSharedState&) = delete;
    STVSharedState& operator=(const STVSharedState&) = delete;

    void addActiveObject(const void* object);
    void removeActiveObject(const void* object);
    void setPreventsSleep(bool preventsSleep);
    bool preventsSleep() const;
    // How many of the two assertions are held.
    int heldAssertions() const;

  private:
    void update();   // under lock_
    void release();  // under lock_

    AssertionMaker maker_;
    std::shared_ptr<platform::Scheduler> scheduler_;
    std::shared_ptr<platform::Scheduler::Task> releaseTask_;
    std::optional<platform::Scheduler::Clock::time_point> failedAt_;
    mutable std::mutex lock_;
    std::set<const void*> activeObjects_;
    bool preventsSleep_ = false;
    std::unique_ptr<platform::PowerAssertion> noDisplaySleepAssertion_;
    std::unique_ptr<platform::PowerAssertion> noIdleSleepAssertion_;
    bool reportedUnavailable_ = false;
};
