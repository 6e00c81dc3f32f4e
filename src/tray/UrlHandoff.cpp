/*
 * Makes the tray reachable under one name on the session bus and passes links to it.
 * registerName() claims the name; a process that fails to get it can call handOver(), which
 * arrives in the owner's openURL() and goes on to the callback.
 */
#include "tray/UrlHandoff.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

UrlHandoff::UrlHandoff(std::function<void(const std::string& url)> received)
    : received_(std::move(received)) {}

bool UrlHandoff::registerName() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    // The object goes up before the name, so whoever sees the name taken finds openURL() there.
    if (!bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots))
        return false;
    if (bus.registerService(kBusName)) return true;
    bus.unregisterObject(kObjectPath);
    return false;
}

bool UrlHandoff::handOver(const std::string& url) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kBusName, kObjectPath, kInterface,
                                                       QStringLiteral("openURL"));
    call << QString::fromStdString(url);
    QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
    // An error reply, or 10 seconds without an answer, yields another message type.
    return reply.type() == QDBusMessage::ReplyMessage;
}

void UrlHandoff::openURL(const QString& url) {
    // Checked whole by the link handler before anything is done with it.
    if (received_) received_(url.toStdString());
}
