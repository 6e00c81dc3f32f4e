/*
 * Thin wrappers over Qt that open an address, write a date in the system locale, and turn Qt's
 * LocaleChange event into a post on the default notification centre.
 */
#include "pane/DesktopServices.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QEvent>
#include <QLocale>
#include <QObject>
#include <QUrl>

#include "platform/NotificationCenter.h"

namespace {

class LocaleChangeFilter : public QObject {
  public:
    using QObject::QObject;

  protected:
    // Installed on the application object, this sees the events of the other objects on its thread
    // too, so one change of locale may post more than once.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::LocaleChange)
            platform::NotificationCenter::defaultCenter().post(kUserDefaultsDidChangeNotification);
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

void openURLInBrowser(const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

std::string shortDateText(std::chrono::system_clock::time_point date) {
    auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    // fromMSecsSinceEpoch() gives local time, so 23:30 UTC already yields the next day two hours
    // further east.
    QDate day = QDateTime::fromMSecsSinceEpoch(milliseconds).date();
    return QLocale::system().toString(day, QLocale::ShortFormat).toStdString();
}

void postDesktopSettingsChanges() {
    auto* application = QCoreApplication::instance();
    if (application == nullptr) return;
    // The application, as parent, deletes the filter.
    application->installEventFilter(new LocaleChangeFilter(application));
}
