#include "Unit1.h"
#include "fonts.h"
#include "identity.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    ensureTahoma();
    setApplicationIdentity();
    TForm1 Form1;
    Form1.show();
    return QApplication::exec();
}
