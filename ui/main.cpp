#include "Unit1.h"
#include "commandline.h"
#include "fonts.h"

#include <QApplication>

#include <iostream>

int main(int argc, char* argv[])
{
    if (const auto exitStatus = commandline::handle(argc, argv, std::cout, std::cerr))
        return *exitStatus;
    const auto application = commandline::startApplication(argc, argv);
    ensureTahoma();
    TForm1 Form1;
    Form1.show();
    return QApplication::exec();
}
