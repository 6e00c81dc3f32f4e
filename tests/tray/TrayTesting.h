#pragma once

#include <stdlib.h>

#include <QApplication>
#include <chrono>
#include <functional>

#include "connector/STVAccountInfo.h"
#include "connector/STVCommonInfo.h"
#include "pane/ScriptedAgent.h"
#include "support/Waiting.h"
#include "tray/InternetCheck.h"

namespace traytesting {

// The one application object of a test process: on the screen-less platform unless the test
// chose one before.
inline QApplication& application() {
    static int argc = 1;
    static char name[] = "test_tray";
    static char* argv[] = {name, nullptr};
    static QApplication* made = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // Tests may run as root, where the web engine's sandbox cannot start.
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        return new QApplication(argc, argv);
    }();
    return *made;
}

inline bool processEventsUntil(const std::function<bool()>& condition,
                               std::chrono::milliseconds limit = testsupport::kHangLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

constexpr int64_t kGiB = 1024LL * 1024 * 1024;

// The account-wide figures of a backup half done, or as a test sets them.
struct Counters {
    int64_t total = 10, completed = 5, remaining = 5, deleted = 0;
    int64_t totalSize = 1000, completedSize = 500, remainingSize = 500, deletedSize = 0;
    int64_t localTotal = 10, localCompleted = 4;
};

inline platform::Value commonInfo(const Counters& c, int64_t storedBytes = 5 * kGiB) {
    STVCommonInfo info;
    info.setTotalToBackup(c.total);
    info.setCompleted(c.completed);
    info.setRemaining(c.remaining);
    info.setDeleted(c.deleted);
    info.setTotalToBackupSize(c.totalSize);
    info.setCompletedSize(c.completedSize);
    info.setRemainingSize(c.remainingSize);
    info.setDeletedSize(c.deletedSize);
    info.setTotalStorageSize(storedBytes);
    auto local = std::make_shared<STVCommonInfo>();
    local->setTotalToBackup(c.localTotal);
    local->setCompleted(c.localCompleted);
    info.setLocalInfo(local);
    return info.dictionaryRepresentation();
}

inline platform::Value accountInfo(int64_t planGB = 50) {
    return STVAccountInfo(std::string("User"), std::string("Demo"),
                          std::string("user&co@stovari.test"), std::nullopt, false, false, planGB,
                          std::string("account-1"))
        .dictionaryRepresentation();
}

inline void scriptLoggedIn(panetesting::ScriptedAgent& agent, const Counters& counters = {}) {
    agent.answer("connectionStatus", {platform::Value(2)});
    agent.answer("isServerReachable", {platform::Value(true)});
    agent.answer("accountInfo", {accountInfo()});
    agent.answer("commonInfo", {commonInfo(counters)});
    agent.answer("currentBandwidth", {platform::Value(100)});
}

class FakeInternet : public InternetCheck {
  public:
    bool hasInternet() const override { return reachable; }
    void setChangeHandler(std::function<void()> handler) override { changed = std::move(handler); }
    void set(bool value) {
        reachable = value;
        if (changed) changed();
    }

    bool reachable = true;
    std::function<void()> changed;
};

}  // namespace traytesting
