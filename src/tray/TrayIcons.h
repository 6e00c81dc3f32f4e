#pragma once

#include <QIcon>
#include <QString>

inline constexpr const char* kIconLoggedIn = "Stovari_menubar_icon_logined";
inline constexpr const char* kIconBackup = "Stovari_menubar_icon_backup";
inline constexpr const char* kIconNotLoggedIn = "Stovari_menubar_icon_notlogined";

// The tray's icons by name, drawn at the sizes panels ask for: a round badge with the product's
// letter, blue when logged in, with an arrow while uploading, grey when logged out or offline.
// Needs the Qt application object.
QIcon trayIconNamed(const QString& name);
