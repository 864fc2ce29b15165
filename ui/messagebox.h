#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

// The program's two kinds of message box: plain notices and errors. Both are
// modal, centred on the screen, with one OK button and the application title.
namespace MessageBox {

void notice(const QString& text);
void error(const QString& text);

// The caption: the executable's name cut at its first full stop, every letter
// after the first in lower case.
[[nodiscard]] QString applicationTitle();
[[nodiscard]] QString applicationTitle(const QString& executablePath);

// Lets tests answer the boxes: while set, it is called instead of showing one.
using Interceptor = std::function<void(QMessageBox::Icon icon, const QString& title, const QString& text)>;
void setInterceptor(Interceptor replacement);

} // namespace MessageBox
