// Starts as main.cpp does and exits at the window's first paint, printing the
// monotonic clock of that moment in nanoseconds. Built four times: with the
// address book's window; with a bare window of the same size, the toolkit's
// floor; with that window showing one line of text, to tell what text itself
// costs; and with the address book's window without the application's name
// and icon, to tell what the little of them that comes before the first
// paint costs (the icon comes after it).
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <unistd.h>

#ifndef BARE_WINDOW
#include "Unit1.h"
#include "fonts.h"
#include "identity.h"
#endif

namespace {

class FirstPaint : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Report once this paint has been delivered and flushed to the screen.
        if (event->type() == QEvent::Paint)
            QCoreApplication::postEvent(this, new QEvent(QEvent::User));
        return QObject::eventFilter(watched, event);
    }

    void customEvent(QEvent*) override
    {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // Where the memory is at this moment, for bench/startup_memory.py.
        if (const char* copy = std::getenv("STARTUP_SMAPS")) {
            std::ifstream smaps("/proc/self/smaps");
            std::ofstream(copy) << smaps.rdbuf();
        }
        std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
        ::_exit(0);
    }
};

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
#ifdef BARE_WINDOW
    QWidget window;
    window.resize(432, 400);
#ifdef WITH_TEXT
    QLabel text(QStringLiteral("Před prvním uložením je nutné vytvořit nový adresář:"), &window);
#endif
#else
    ensureTahoma();
    TForm1 window;
#ifndef WITHOUT_IDENTITY
    setApplicationIdentityAfterFirstPaint(window);
#endif
#endif
    FirstPaint probe;
    window.installEventFilter(&probe);
    window.show();
    return QApplication::exec();
}
