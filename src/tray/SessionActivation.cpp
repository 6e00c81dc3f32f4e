/*
 * Waits for one activation of the user's session and then calls the stored function. watch() asks
 * logind for the session's object path and subscribes to property changes on that path;
 * propertiesChanged() passes over other signals, and at the first activation it ends the
 * subscription before it makes the call.
 */
#include "tray/SessionActivation.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

}  // namespace

bool SessionActivation::watch(std::function<void()> activated) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    QDBusInterface manager(kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           bus);
    // "auto": the caller's session, or the user's display session for a program (as this one
    // under its user unit) that runs outside any session.
    QDBusReply<QDBusObjectPath> session = manager.call("GetSession", QStringLiteral("auto"));
    if (!session.isValid()) return false;
    sessionPath_ = session.value().path();
    activated_ = std::move(activated);
    return bus.connect(kLogind, sessionPath_, "org.freedesktop.DBus.Properties",
                       "PropertiesChanged", this,
                       SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
}

void SessionActivation::propertiesChanged(const QString& interface, const QVariantMap& changed,
                                          const QStringList&) {
    if (interface != QLatin1String(kSessionInterface) || !activated_) return;
    auto active = changed.find(QStringLiteral("Active"));
    // A change of other properties, or to inactive, leaves the subscription in place for a later
    // signal.
    if (active == changed.end() || !active->toBool()) return;
    QDBusConnection::systemBus().disconnect(
        kLogind, sessionPath_, "org.freedesktop.DBus.Properties", "PropertiesChanged", this,
        SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    // The member is emptied before the call, so the function may call watch() again: the new
    // function and subscription are not wiped out afterwards.
    auto activated = std::move(activated_);
    activated_ = nullptr;
    activated();
}
