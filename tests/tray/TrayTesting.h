/*
 * Sets up what a tray controller needs in a test and scripts the agent it talks to. A TrayRig owns
 * the private folders, environment, bus, virtual-time queue and fake network, and hands pointers
 * to them to the controller, so it must outlive that controller. A test usually makes the rig,
 * starts an agent from it, scripts the answers and only then builds the controller. Two loops
 * drive the work: the rig's queue is moved on by the test, while Qt's own events run through
 * processEventsUntil().
 */
#pragma once

#include <stdlib.h>

#include <QApplication>
#include <chrono>
#include <functional>

#include "TestEnvironment.h"
#include "connector/STVAccountInfo.h"
#include "connector/STVCommonInfo.h"
#include "pane/AgentBus.h"
#include "pane/ScriptedAgent.h"
#include "support/ManualMainQueue.h"
#include "support/PrivateSessionBus.h"
#include "support/Waiting.h"
#include "tray/Controller.h"
#include "tray/InternetCheck.h"
#include "tray/STVURLNotificationHandler.h"

namespace traytesting {

// The one application object of a test process: on the screen-less platform unless the test
// chose one before.
inline QApplication& application() {
    // QApplication keeps a reference to argc and the argv pointers for its whole life, so these
    // must be static too.
    static int argc = 1;
    static char name[] = "test_tray";
    static char* argv[] = {name, nullptr};
    static QApplication* made = [] {
        // The last argument 0 keeps a value that is already set, which is how a test chooses "xcb"
        // beforehand.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // Tests may run as root, where the web engine's sandbox cannot start.
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
        // Qt WebEngine needs shared OpenGL contexts, and the attribute has an effect only before
        // the application object exists.
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        return new QApplication(argc, argv);
    }();
    return *made;
}

// The condition is checked before any event is handled, so one that already holds returns true at
// once. Only Qt's events are handled, not the rig's queue. The limit is checked between rounds, so
// a slow event handler can overrun it.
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
    // Tests fill these by position, so the order of the fields is part of their use. Completed and
    // remaining add up to the total (5 + 5 = 10, 500 + 500 = 1000), which nothing enforces for a
    // test's own values. The local count of 4 differs from the account's 5, so mixing them up
    // shows.
    int64_t total = 10, completed = 5, remaining = 5, deleted = 0;
    int64_t totalSize = 1000, completedSize = 500, remainingSize = 500, deletedSize = 0;
    int64_t localTotal = 10, localCompleted = 4;
};

// The stored size is separate from the counters: 5 * kGiB is 5368709120 bytes, more than 32 bits
// hold. The nested local info gets only its total and completed counts.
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

// Only prepares answers and posts nothing. A test can replace a single answer afterwards by
// calling answer() again with the same name.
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
    // Holds one handler; setting another replaces it.
    void setChangeHandler(std::function<void()> handler) override { changed = std::move(handler); }
    void set(bool value) {
        // The value changes before the handler runs, so a handler that asks hasInternet() sees the
        // new state. The handler is called even when the value stays the same; writing `reachable`
        // directly calls nothing.
        reachable = value;
        if (changed) changed();
    }

    bool reachable = true;
    std::function<void()> changed;
};

// What a tray finds around it in a test: folders of its own for the user's files, a bus of its
// own, a main queue in virtual time, the network as the test sets it and a link handler.
class TrayRig {
  public:
    static constexpr const char* kUser = "tester";
    static constexpr const char* kWebSite = "https://www.example.test";

    // The folders are set in the environment before the link handler is made, and before any
    // controller or child process that reads them.
    TrayRig() {
        environment.set("HOME", folder.path());
        environment.set("XDG_DATA_HOME", folder / "data");
        environment.set("XDG_CONFIG_HOME", folder / "config");
        environment.set("STOVARI_ROOT", folder / "root");
        STVURLNotificationHandler::Environment links;
        links.mainQueue = &queue;
        links.webSiteURL = kWebSite;
        links.downloadURL = std::string(kWebSite) + "/r/download/";
        handler = std::make_unique<STVURLNotificationHandler>(links);
    }

    std::unique_ptr<panetesting::ScriptedAgent> startAgent(unsigned seed) {
        return std::make_unique<panetesting::ScriptedAgent>(bus.address(), kUser, seed);
    }

    // Nothing leaves the test: the commands do nothing unless the test says otherwise.
    Controller::Environment controllerEnvironment() {
        Controller::Environment made;
        made.mainQueue = &queue;
        // Each call opens another connection to the rig's bus, under the same user name as the
        // scripted agent.
        made.bus = AgentBus::open(queue, {bus.address(), kUser, std::nullopt});
        made.internet = &internet;
        made.urlHandler = handler.get();
        made.quitMarkerPath = folder / "StovariQuit";
        made.pagesBase = "https://pages.example.test/";
        made.commands.webSiteURL = kWebSite;
        made.commands.runAndWait = [](const std::vector<std::string>&) { return true; };
        made.commands.openInBrowser = [](const std::string&) { return true; };
        made.commands.openFolder = [](const std::string&) { return true; };
        return made;
    }

    // Destroyed in reverse order: the link handler goes while the queue it points to still exists,
    // and the folder goes last, after the environment that names it is restored.
    testing_support::TemporaryFolder folder;
    testing_support::ScopedEnvironment environment;
    testsupport::PrivateSessionBus bus;
    testsupport::ManualMainQueue queue;
    FakeInternet internet;
    std::unique_ptr<STVURLNotificationHandler> handler;
};

}  // namespace traytesting
