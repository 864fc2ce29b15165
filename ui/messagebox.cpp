#include "messagebox.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace {

MessageBox::Interceptor& interceptor()
{
    static MessageBox::Interceptor instance;
    return instance;
}

void show(QMessageBox::Icon icon, const QString& text)
{
    const QString title = MessageBox::applicationTitle();
    if (interceptor()) {
        interceptor()(icon, title, text);
        return;
    }
    // No parent: centred on the screen and modal to the whole application.
    QMessageBox box(icon, title, text, QMessageBox::Ok);
    box.exec();
}

} // namespace

namespace MessageBox {

void notice(const QString& text)
{
    show(QMessageBox::NoIcon, text);
}

void error(const QString& text)
{
    show(QMessageBox::Critical, text);
}

QString applicationTitle()
{
    return applicationTitle(QCoreApplication::applicationFilePath());
}

QString applicationTitle(const QString& executablePath)
{
    const QString name = QFileInfo(executablePath).fileName().section(u'.', 0, 0);
    return name.left(1) + name.mid(1).toLower();
}

void setInterceptor(Interceptor replacement)
{
    interceptor() = std::move(replacement);
}

} // namespace MessageBox
