#include "Unit1.h"
#include "commandline.h"
#include "fonts.h"
#include "identity.h"
#include "startup.h"

#include <QApplication>

#include <iostream>

int main(int argc, char* argv[])
{
    if (const auto exitStatus = commandline::handle(argc, argv, std::cout, std::cerr))
        return *exitStatus;
    // Qt lives as long as this object does, to the end of main().
    // cppcheck-suppress unreadVariable
    const auto application = startApplication(argc, argv);
    ensureTahoma();
    TForm1 Form1;
    setApplicationIdentityAfterFirstPaint(Form1);
    Form1.show();
    return QApplication::exec();
}
