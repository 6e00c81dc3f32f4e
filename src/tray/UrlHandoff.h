#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>

// One tray per user: the first takes the tray's name on the session bus and hears the links
// that later starts (a browser opening a "stovari:" link runs the program with it) hand over.
class UrlHandoff : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.Stovari.menu")

  public:
    static constexpr const char* kBusName = "com.Stovari.menu";
    static constexpr const char* kObjectPath = "/com/Stovari/menu";
    static constexpr const char* kInterface = "com.Stovari.menu";

    explicit UrlHandoff(std::function<void(const std::string& url)> received);

    // Takes the name: false when another tray holds it (or there is no bus).
    bool registerName();
    // Hands the link to the tray that holds the name: false when none took it.
    static bool handOver(const std::string& url);

  public slots:
    Q_SCRIPTABLE void openURL(const QString& url);

  private:
    std::function<void(const std::string& url)> received_;
};
