#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

// The program's message boxes: plain notices and errors, with one OK
// button, and questions. All are modal, with the application title. Each box
// belongs to the window it is shown for, so that it stays above that window
// on every desktop; where the platform lets a program place windows, it is
// centred on the screen.
namespace MessageBox {

void notice(QWidget* window, const QString& text);
void error(QWidget* window, const QString& text);
// A question with the buttons "Ano" and "Ne"; "Ne", the default, is also
// what Escape and closing the box answer. True for "Ano".
[[nodiscard]] bool ask(QWidget* window, const QString& text);

// An error's text as its box shows it: a full stop is added after a last
// character that sorts after the full stop (letters, digits), not after one
// that sorts at or before it ("!", ")", "." itself), nor to an empty text.
[[nodiscard]] QString withFullStop(QString message);

// The caption: the executable's name cut at its first full stop, every letter
// after the first in lower case.
[[nodiscard]] QString applicationTitle();
[[nodiscard]] QString applicationTitle(const QString& executablePath);

// Lets tests answer the boxes: while set, it is called instead of showing
// one, and what it returns answers a question (true for "Ano").
using Interceptor = std::function<bool(QMessageBox::Icon icon, const QString& title, const QString& text)>;
void setInterceptor(Interceptor replacement);

} // namespace MessageBox
