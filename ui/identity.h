#pragma once

#include <QIcon>
#include <QString>

// The name under which the program is installed: its desktop entry, its
// icon in the icon theme, and on Wayland the application id of its windows.
inline constexpr const char* applicationId = "cz.adresar.Adresar";

// The icon theme's icon, or the built-in one where the theme has none (before
// installation).
[[nodiscard]] QIcon applicationIcon();

// Lets the desktop pair the program's windows with its entry and icon; every
// window, message boxes too, then carries the icon.
void setApplicationIdentity();
