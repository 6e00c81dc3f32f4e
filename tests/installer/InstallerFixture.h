#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "TestEnvironment.h"
#include "installer/InstallerAlerts.h"
#include "support/VirtualScreen.h"

// The one application object of a test process, made on first use on the platform that
// QT_QPA_PLATFORM names ("offscreen" when unset).
inline QApplication& testApplication() {
    static int argc = 1;
    static char name[] = "test_installer";
    static char* argv[] = {name, nullptr};
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: widgets of a test may outlive static destruction order.
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

// While it lives the process acts as an ordinary user (nobody), as when a person starts the
// installer: administrator rights then come only through pkexec (STOVARI_PKEXEC). Nothing to do
// when the test does not run as root. Files it must reach must be open to everybody.
class AsOrdinaryUser {
  public:
    static constexpr uid_t kNobody = 65534;
    AsOrdinaryUser() : wasRoot_(geteuid() == 0) { become(kNobody); }
    ~AsOrdinaryUser() { become(0); }
    AsOrdinaryUser(const AsOrdinaryUser&) = delete;
    AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;

    // Runs `body` with the test's own rights (the folder of the artefacts is the test's).
    template <typename Body>
    void withTestsRights(Body body) {
        become(0);
        body();
        become(kNobody);
    }

  private:
    void become(uid_t user) {
        if (!wasRoot_) return;
        // Root's rights come back first, and go last.
        bool done = user == 0 ? seteuid(0) == 0 && setegid(0) == 0
                              : setegid(user) == 0 && seteuid(user) == 0;
        EXPECT_TRUE(done) << "cannot act as user " << user;
    }

    bool wasRoot_;
};

// The ways administrator rights fail an ordinary user, each with a stand-in for pkexec
// (STOVARI_PKEXEC), and the start of the reason the alert gives below "The installation was
// cancelled".
struct RightsRefusal {
    std::string name;
    std::string pkexecScript;  // empty: no pkexec at all
    std::string reason;
};
inline const std::vector<RightsRefusal>& rightsRefusals() {
    static const std::vector<RightsRefusal> refusals = {
        {"no-pkexec", "",
         "Installing Stovari needs administrator rights, which are asked for with pkexec, and "
         "pkexec cannot be used here ("},
        {"dismissed", "exit 126\n",
         "Installing Stovari needs administrator rights, and they were not given (administrator "
         "rights were refused or "},
        {"not-authorized", "exit 127\n",
         "Installing Stovari needs administrator rights, and they were not given (administrator "
         "rights were refused or "},
    };
    return refusals;
}

// pkexec as the refusal has it (a stand-in in `folder`, or none at all), for the runs that
// follow.
inline void usePkexecOf(const RightsRefusal& refusal, const std::string& folder,
                        testing_support::ScopedEnvironment& environment) {
    std::string pkexec = folder + "/pkexec-" + refusal.name;
    if (!refusal.pkexecScript.empty()) {
        std::ofstream(pkexec) << "#!/bin/sh\n" << refusal.pkexecScript;
        chmod(pkexec.c_str(), 0755);
    }
    environment.set("STOVARI_PKEXEC", pkexec);
}

// Runs the event loop until `done` holds or a generous bound has passed; whether it holds.
template <typename Done>
bool processEventsUntil(Done done, int seconds = 60) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > seconds * 1000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// What the X server shows in `area` (not what a widget would paint), kept as the build's
// artefact `name`; whether it shows something rather than a blank or single-coloured box.
inline bool keepScreenArea(const QRect& area, const std::string& name) {
    QGuiApplication::sync();
    QCoreApplication::processEvents();
    QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(),
                                                                area.height());
    EXPECT_TRUE(shot.save(QString::fromStdString(testsupport::artefactPath(name)), "PNG"));
    QImage image = shot.toImage();
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    return colours.size() > 10;
}

// Alerts that are recorded and answered from a list (then with the default button).
class RecordedAlerts : public InstallerAlerts {
  public:
    struct Alert {
        std::string label, text, defaultButton, alternateButton;
        bool operator==(const Alert&) const = default;
    };
    std::vector<Alert> shown;
    std::vector<std::pair<Kind, std::string>> kinds;  // each alert shown, by its label
    std::vector<int> answers;

    int show(Kind kind, const std::string& label, const std::string& text,
             const std::string& defaultButton, const std::string& alternateButton) override {
        shown.push_back({label, text, defaultButton, alternateButton});
        kinds.emplace_back(kind, label);
        return shown.size() <= answers.size() ? answers[shown.size() - 1] : 0;
    }
    // Alerts that tell of a success are recorded as shown, with "OK", and by label here too.
    std::vector<std::string> informed;
    void inform(const std::string& label, const std::string& text) override {
        shown.push_back({label, text, "OK", ""});
        informed.push_back(label);
    }
    // Desktop notices: label and text.
    std::vector<std::pair<std::string, std::string>> notices;
    void notify(const std::string& label, const std::string& text) override {
        notices.emplace_back(label, text);
    }
};
