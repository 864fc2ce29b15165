#include "fonts.h"

#include <QFontDatabase>
#include <QStringList>

namespace {

// Debian's fonts-wine ships a Tahoma with the same metrics, outside the
// directories fontconfig searches.
const char* const tahomaFiles[] = {
    "/usr/share/wine/fonts/tahoma.ttf",
    "/usr/share/wine/fonts/tahomabd.ttf",
};

} // namespace

void ensureTahoma()
{
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma")))
        return;
    // Where the files are missing too, Qt falls back to a similar font.
    for (const char* file : tahomaFiles)
        QFontDatabase::addApplicationFont(QString::fromLatin1(file));
}
