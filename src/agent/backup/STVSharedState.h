#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "platform/PowerAssertion.h"

// The agent's sleep prevention: while some backup operation is active and the user chose to
// keep the computer awake, it holds two power assertions; otherwise none.
class STVSharedState {
  public:
    using AssertionMaker = std::function<std::unique_ptr<platform::PowerAssertion>(
        platform::PowerAssertion::Kind kind, const std::string& name)>;

    static STVSharedState& sharedState();

    // Assertions come from the login manager unless a maker is given.
    explicit STVSharedState(AssertionMaker maker = {});
    STVSharedState(const STVSharedState&) = delete;
    STVSharedState& operator=(const STVSharedState&) = delete;

    void addActiveObject(const void* object);
    void removeActiveObject(const void* object);
    void setPreventsSleep(bool preventsSleep);
    bool preventsSleep() const;
    // How many of the two assertions are held.
    int heldAssertions() const;

  private:
    void update();  // under lock_

    AssertionMaker maker_;
    mutable std::mutex lock_;
    std::set<const void*> activeObjects_;
    bool preventsSleep_ = false;
    std::unique_ptr<platform::PowerAssertion> noDisplaySleepAssertion_;
    std::unique_ptr<platform::PowerAssertion> noIdleSleepAssertion_;
    bool reportedUnavailable_ = false;
};
