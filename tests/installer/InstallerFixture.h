#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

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
