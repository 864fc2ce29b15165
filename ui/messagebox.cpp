/*
 * Builds the program's modal boxes and hands back their answers. Notices and errors share one
 * helper that adds the OK button, while a question sets up its own buttons, default and escape
 * answer. Both routes first look at one process-wide interceptor, which, while set, takes the
 * place of the box, and both take the title from the executable's name.
 */
#include "messagebox.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

namespace {

MessageBox::Interceptor& interceptor()
{
    // Built on first use, so it exists however early it is asked for.
    static MessageBox::Interceptor instance;
    return instance;
}

// A box owned by the window, which Qt would centre over it: centred on the
// window's screen instead, once the box knows its own size.
class CentredMessageBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        // A spontaneous show comes from the window system, such as a restore after minimising; the
        // box then stays where the user left it.
        if (event->spontaneous())
            return;
        const QScreen* where = parentWidget() ? parentWidget()->screen() : screen();
        QRect placed = frameGeometry();
        placed.moveCenter(where->availableGeometry().center());
        move(placed.topLeft());
    }
};

void show(QWidget* window, QMessageBox::Icon icon, const QString& text)
{
    const QString title = MessageBox::applicationTitle();
    if (interceptor()) {
        (void)interceptor()(icon, title, text);
        return;
    }
    CentredMessageBox box(icon, title, text, QMessageBox::Ok, window);
    box.exec();
}

} // namespace

namespace MessageBox {

void notice(QWidget* window, const QString& text)
{
    show(window, QMessageBox::NoIcon, text);
}

void error(QWidget* window, const QString& text)
{
    show(window, QMessageBox::Critical, text);
}

bool ask(QWidget* window, const QString& text)
{
    const QString title = applicationTitle();
    if (interceptor())
        return interceptor()(QMessageBox::Question, title, text);
    CentredMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, window);
    // Qt's own texts are English unless its translations are installed.
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Ano"));
    box.button(QMessageBox::No)->setText(QStringLiteral("Ne"));
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

QString withFullStop(QString message)
{
    // "Disk full" ends in "l", which sorts after ".", and gains one; "(33)" ends in ")", which
    // sorts before it, and does not.
    if (!message.isEmpty() && message.back() > u'.')
        message += u'.';
    return message;
}

QString applicationTitle()
{
    return applicationTitle(QCoreApplication::applicationFilePath());
}

QString applicationTitle(const QString& executablePath)
{
    // "/opt/ADRESAR.v2.bin" gives "ADRESAR", then "Adresar".
    const QString name = QFileInfo(executablePath).fileName().section(u'.', 0, 0);
    return name.left(1) + name.mid(1).toLower();
}

void setInterceptor(Interceptor replacement)
{
    interceptor() = std::move(replacement);
}

} // namespace MessageBox
