#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedAgent.h"
#include "TestEnvironment.h"
#include "connector/IDaemonConnection.h"
#include "pane/ISupportBundle.h"
#include "pane/STVApplicationServiceFacade.h"
#include "pane/WindowHeightAnimation.h"
#include "support/ManualMainQueue.h"
#include "support/PrivateSessionBus.h"

namespace panetesting {

inline const std::string kPaneUser = "tester";

// The one application object of a test program; offscreen unless the test chose a platform.
inline void ensureApplication() {
    if (QApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "test_pane";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

// A support bundle whose findings and outcome the test sets, and which records its steps.
class FakeSupportBundle : public ISupportBundle {
  public:
    struct Script {
        bool empty = false;
        bool archives = true;
        std::vector<std::string> steps;
    };
    FakeSupportBundle(std::string name, Script& script) : name_(std::move(name)), script_(script) {}
    std::string name() const override { return name_; }
    void grabAllData() override { script_.steps.push_back("grab"); }
    bool isEmpty() const override { return script_.empty; }
    void produceAllData() override { script_.steps.push_back("produce"); }
    bool archive(std::string* error) override {
        script_.steps.push_back("archive");
        if (!script_.archives && error) *error = "The desktop folder is missing.";
        return script_.archives;
    }

  private:
    std::string name_;
    Script& script_;
};

// The settings window's services on a bus of the test's own with a scripted agent, a main queue
// the test drives by hand in virtual time, a private home, and the desktop's tools recorded.
class PaneFixture : public testing::Test {
  protected:
    PaneFixture() {
        ensureApplication();
        environment.set("HOME", home.path());
        environment.set("XDG_CONFIG_HOME", home / "config");
        environment.set("XDG_DATA_HOME", home / "data");
        environment.set("XDG_STATE_HOME", home / "state");
        environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    }
    ~PaneFixture() override {
        std::vector<QPointer<QWidget>> windows;
        for (QWidget* widget : QApplication::topLevelWidgets()) windows.emplace_back(widget);
        for (auto& window : windows) delete window.data();
        STVApplicationServiceFacade::tearDown();
    }

    // An agent whose connection status (0 logged out, 1 logging in, 2 logged in) is scripted.
    void startAgent(int32_t status) {
        agent = std::make_unique<ScriptedAgent>(bus.address(), kPaneUser, 3);
        ASSERT_TRUE(agent->isServing());
        agent->answer("connectionStatus", {status});
    }
    // The agent reports another status, and the connector has heard it.
    bool agentStatusBecomes(int32_t status, uint64_t connectorStatus) {
        agent->answer("connectionStatus", {status});
        agent->post(kIDaemonConnectionConnectionStatusChangedNotification);
        return queue.runUntil(
            [&] { return facade().configConnector().status() == connectorStatus; });
    }

    // Lets a window's change of height, animated on the main queue's timer, run to its end.
    void finishHeightChange() { queue.advance(WindowHeightAnimation::kDuration); }

    STVApplicationServiceFacade& facade() {
        if (!facadeMade_) {
            facadeMade_ = true;
            STVApplicationServiceFacade::Environment services;
            services.mainQueue = &queue;
            services.connector.busAddress = bus.address();
            services.connector.userName = kPaneUser;
            services.connector.openURL = [this](const std::string& url) { opened.push_back(url); };
            services.runProgram = [this](const std::vector<std::string>& argv) {
                programs.push_back(argv);
                auto found = programAnswers.find(argv);
                return found != programAnswers.end() ? found->second : ProgramResult{0, ""};
            };
            services.makeSupportBundle = [this](const std::string& name) {
                bundleNames.push_back(name);
                return std::make_unique<FakeSupportBundle>(name, bundle);
            };
            services.makeBackupSettingsTab = makeBackupSettingsTab;
            STVApplicationServiceFacade::setUp(services);
        }
        return STVApplicationServiceFacade::sharedFacade();
    }

    // The alerts on display, oldest first.
    static std::vector<QMessageBox*> alerts() {
        std::vector<QMessageBox*> found;
        for (QWidget* widget : QApplication::allWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box && box->isVisible()) found.push_back(box);
        }
        return found;
    }
    static std::vector<std::string> buttonTitles(QMessageBox* alert) {
        std::vector<std::string> titles;
        for (QAbstractButton* button : alert->buttons())
            titles.push_back(button->text().toStdString());
        return titles;
    }
    static void press(QMessageBox* alert, const std::string& title) {
        for (QAbstractButton* button : alert->buttons())
            if (button->text().toStdString() == title) button->click();
    }

    testing_support::TemporaryFolder home;
    testing_support::ScopedEnvironment environment;
    testsupport::PrivateSessionBus bus;
    testsupport::ManualMainQueue queue;
    std::unique_ptr<ScriptedAgent> agent;
    std::vector<std::string> opened;
    std::vector<std::vector<std::string>> programs;
    std::map<std::vector<std::string>, ProgramResult> programAnswers;
    FakeSupportBundle::Script bundle;
    std::vector<std::string> bundleNames;
    STVApplicationServiceFacade::BackupSettingsTabFactory makeBackupSettingsTab;

  private:
    bool facadeMade_ = false;
};

}  // namespace panetesting
