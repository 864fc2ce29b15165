#pragma once

#include <QIcon>
#include <QString>

class QWidget;

// The name under which the program is installed: its desktop entry, its
// icon in the icon theme, and on Wayland the application id of its windows.
inline constexpr const char* applicationId = "cz.adresar.Adresar";

// The icon theme's icon, or the built-in one where the theme has none (before
// installation).
[[nodiscard]] QIcon applicationIcon();

// Lets the desktop pair the program's windows with its entry and icon; every
// window, message boxes too, then carries the icon.
void setApplicationIdentity();

// The same for the program's first window, before it is shown: the name at
// once, for the window to carry from its start; the icon right after the
// window's first paint, which then waits neither for the icon theme's
// search nor for the decoding of the pixels.
void setApplicationIdentityAfterFirstPaint(QWidget& firstWindow);
