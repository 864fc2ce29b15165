#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

// The program's two kinds of message box: plain notices and errors. Both are
// modal, with one OK button and the application title. Each box belongs to
// the window it is shown for, so that it stays above that window on every
// desktop; where the platform lets a program place windows, it is centred on
// the screen.
namespace MessageBox {

void notice(QWidget* window, const QString& text);
void error(QWidget* window, const QString& text);

// An error's text as its box shows it: a full stop is added after a last
// character that sorts after the full stop (letters, digits), not after one
// that sorts at or before it ("!", ")", "." itself), nor to an empty text.
[[nodiscard]] QString withFullStop(QString message);

// The caption: the executable's name cut at its first full stop, every letter
// after the first in lower case.
[[nodiscard]] QString applicationTitle();
[[nodiscard]] QString applicationTitle(const QString& executablePath);

// Lets tests answer the boxes: while set, it is called instead of showing one.
using Interceptor = std::function<void(QMessageBox::Icon icon, const QString& title, const QString& text)>;
void setInterceptor(Interceptor replacement);

} // namespace MessageBox
