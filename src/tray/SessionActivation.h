#pragma once

#include <QObject>
#include <functional>

// Tells once when the user's login session becomes the active one again (after another user
// had the screen), from logind's "Active" property of the session on the system bus.
class SessionActivation : public QObject {
    Q_OBJECT

  public:
    // False when there is no logind or no session of this user to watch.
    bool watch(std::function<void()> activated);

  private slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList& invalidated);

  private:
    QString sessionPath_;
    std::function<void()> activated_;
};
