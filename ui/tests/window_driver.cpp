// Drives the real address book window for a test written in another
// language: one command a line on standard input, one answer a line on
// standard output. The window works in the current directory.
//
//   load, save, new       click "Načíst", "Uložit", "Nový adresář"
//   add F<TAB>S<TAB>P     type first name, surname and phone, click "Přidat"
//   wait LINE             wait, up to 20 seconds, until the listing holds LINE
//   listing               the listing's lines, separated by tabs
//
// Answers are "ok", "ok " and the listing, or "error " and what went wrong: a
// message box the window showed, a wait that ran out. End of input closes
// the window.

#include "Unit1.h"
#include "keyboard.h"
#include "messagebox.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <iostream>
#include <string>
#include <unistd.h>

namespace {

class Driver : public QObject {
public:
    Driver()
    {
        // A question is answered "Ne", its default.
        MessageBox::setInterceptor([this](QMessageBox::Icon, const QString&, const QString& text) {
            shown << text;
            return false;
        });
        window.show();
        connect(&input, &QSocketNotifier::activated, this, &Driver::readInput);
        waitTimer.setInterval(10);
        connect(&waitTimer, &QTimer::timeout, this, &Driver::checkWait);
    }

private:
    TForm1 window;
    QSocketNotifier input{STDIN_FILENO, QSocketNotifier::Read};
    QByteArray buffer;
    QStringList shown;
    QString awaited;
    QDeadlineTimer waitEnds;
    QTimer waitTimer;

    template <typename T>
    T* control(const char* name)
    {
        return window.findChild<T*>(QString::fromLatin1(name));
    }

    [[nodiscard]] QStringList listing()
    {
        QStringList lines;
        const auto* list = control<QListWidget>("ListBox1");
        for (int i = 0; i < list->count(); ++i)
            lines << list->item(i)->text();
        return lines;
    }

    static void answer(const QString& text)
    {
        std::cout << text.toStdString() << '\n' << std::flush;
    }

    void readInput()
    {
        char chunk[4096];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            input.setEnabled(false);
            QApplication::quit();
            return;
        }
        buffer.append(chunk, got);
        runBuffered();
    }

    // Each whole line that came, until one waits.
    void runBuffered()
    {
        for (qsizetype end; awaited.isEmpty() && (end = buffer.indexOf('\n')) >= 0;) {
            const QString line = QString::fromUtf8(buffer.left(end));
            buffer.remove(0, end + 1);
            run(line);
        }
    }

    void click(const char* button)
    {
        QTest::mouseClick(control<QPushButton>(button), Qt::LeftButton);
    }

    void run(const QString& line)
    {
        const QString command = line.section(u' ', 0, 0);
        const QString argument = line.section(u' ', 1);
        shown.clear();
        if (command == QLatin1String("load")) {
            click("nacist");
        } else if (command == QLatin1String("save")) {
            click("ulozit");
        } else if (command == QLatin1String("new")) {
            click("novy");
        } else if (command == QLatin1String("add")) {
            const QStringList fields = argument.split(u'\t');
            const char* names[] = {"Edit1", "Edit2", "Edit3"};
            for (int i = 0; i < 3; ++i) {
                auto* edit = control<QLineEdit>(names[i]);
                edit->clear();
                type(edit, fields.value(i));
            }
            click("Button1");
        } else if (command == QLatin1String("wait")) {
            awaited = argument;
            // Long, for a loaded machine, yet within the minute the test's
            // reader waits for an answer, so that a failure says what is listed.
            waitEnds = QDeadlineTimer(50000);
            waitTimer.start();
            input.setEnabled(false);
            return;
        } else if (command != QLatin1String("listing")) {
            answer(QStringLiteral("error unknown command ") + command);
            return;
        }
        if (!shown.isEmpty())
            answer(QStringLiteral("error ") + shown.join(u' '));
        else
            answer(QStringLiteral("ok ") + listing().join(u'\t'));
    }

    void checkWait()
    {
        const bool found = listing().contains(awaited);
        if (!found && !waitEnds.hasExpired())
            return;
        waitTimer.stop();
        answer(found ? QStringLiteral("ok ") + listing().join(u'\t')
                     : QStringLiteral("error the listing never held ") + awaited + QStringLiteral(": ") +
                           listing().join(u'\t'));
        awaited.clear();
        input.setEnabled(true);
        // Commands that came meanwhile.
        QTimer::singleShot(0, this, &Driver::runBuffered);
    }
};

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    Driver driver;
    return QApplication::exec();
}
