#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <iostream>
#include <set>

#include "PaneFixture.h"
#include "support/VirtualScreen.h"

namespace panetesting {

// An X server of the test's own, made before the fixture's application so that it draws there.
class XvfbDisplay {
  public:
    XvfbDisplay() {
        if (QApplication::instance()) return;
        auto xvfb = testsupport::programOnPath("Xvfb");
        if (!xvfb) return;
        screen_ = std::make_unique<testsupport::VirtualScreen>(*xvfb, "1024x768x24");
        if (screen_->display().empty()) return;
        setenv("DISPLAY", screen_->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    bool running() const { return screen_ && !screen_->display().empty(); }

  private:
    std::unique_ptr<testsupport::VirtualScreen> screen_;
};

class ScreenshotTest : public XvfbDisplay, public PaneFixture {
  protected:
    void SetUp() override {
        if (!running() || QGuiApplication::platformName() != "xcb")
            GTEST_SKIP() << "needs Xvfb and a program of its own (ctest runs each test alone)";
    }

    // Lets the window settle, takes it from the X server, and checks it shows something.
    void shoot(QWidget& window, const std::string& name) {
        finishHeightChange();
        for (int i = 0; i < 10; ++i) {
            QApplication::processEvents();
            QTest::qWait(20);
        }
        QPixmap shot = window.screen()->grabWindow(window.winId());
        std::string path = testsupport::artefactPath("settings-" + name + ".png");
        ASSERT_TRUE(shot.save(QString::fromStdString(path))) << path;
        EXPECT_EQ(shot.size(), window.size()) << name;
        QImage image = shot.toImage();
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 10u) << name << " looks empty";
        std::cout << "screenshot: " << path << std::endl;
    }

    // The same for an alert over the window: what the X server shows where the alert is (an
    // alert that is never painted is a black or empty box there), with its text drawn.
    void shootAlert(QWidget& alert, const std::string& name) {
        for (int i = 0; i < 10; ++i) {
            QApplication::processEvents();
            QTest::qWait(20);
        }
        ASSERT_TRUE(alert.isVisible()) << name;
        QRect area = alert.frameGeometry();
        QPixmap shot =
            alert.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        std::string path = testsupport::artefactPath("settings-" + name + ".png");
        ASSERT_TRUE(shot.save(QString::fromStdString(path))) << path;
        QImage image = shot.toImage();
        std::set<QRgb> colours;
        size_t dark = 0, looked = 0;
        for (int y = 0; y < image.height(); y += 3) {
            for (int x = 0; x < image.width(); x += 3) {
                QRgb pixel = image.pixel(x, y);
                colours.insert(pixel);
                dark += qGray(pixel) < 16;
                ++looked;
            }
        }
        EXPECT_GT(colours.size(), 10u) << name << " looks empty";
        EXPECT_LT(dark * 2, looked) << name << " is a black box";
        std::cout << "screenshot: " << path << std::endl;
    }
};

}  // namespace panetesting
