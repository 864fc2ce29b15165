#include "identity.h"

#include <QApplication>

QIcon applicationIcon()
{
    const QString name = QString::fromLatin1(applicationId);
    QIcon builtIn;
    for (const int size : {16, 32, 48, 64, 128, 256})
        builtIn.addFile(QStringLiteral(":/icons/%1x%1/%2.png").arg(size).arg(name), QSize(size, size));
    return QIcon::fromTheme(name, builtIn);
}

void setApplicationIdentity()
{
    QGuiApplication::setDesktopFileName(QString::fromLatin1(applicationId));
    QApplication::setWindowIcon(applicationIcon());
}
