#include "identity.h"

#include <QApplication>
#include <QEvent>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include <algorithm>
#include <array>

namespace {

constexpr std::array builtInSizes{16, 32, 48, 64, 128, 256};

// The built-in icon's PNGs, each decoded the first time a pixmap that needs
// it is asked for, by Qt's own PNG reader. QIcon::addFile, and an image
// reader left to tell the format itself, load every image format plugin to
// ask each whether it reads the file.
class BuiltInIconEngine : public QIconEngine {
public:
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        const int wanted = std::max(size.width(), size.height());
        // The smallest that is large enough, or else the largest.
        const auto match = std::find_if(builtInSizes.begin(), builtInSizes.end(), [&](int s) { return s >= wanted; });
        const int chosen = match == builtInSizes.end() ? builtInSizes.back() : *match;
        if (!decodedSizes_.contains(chosen)) {
            QImageReader reader(fileOf(chosen), "png");
            reader.setAutoDetectImageFormat(false);
            decoded_.addPixmap(QPixmap::fromImage(reader.read()));
            decodedSizes_.append(chosen);
        }
        // The decoded pixmaps' own icon scales them, and draws the disabled
        // and selected looks.
        return decoded_.pixmap(size, mode, state);
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }

    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return pixmap(size, mode, state).size();
    }

    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        QList<QSize> sizes;
        if (mode == QIcon::Normal && state == QIcon::Off) {
            for (const int s : builtInSizes)
                sizes.append(QSize(s, s));
        }
        return sizes;
    }

    [[nodiscard]] QIconEngine* clone() const override { return new BuiltInIconEngine(*this); }

    [[nodiscard]] QString key() const override { return QStringLiteral("BuiltInIconEngine"); }

private:
    static QString fileOf(int size)
    {
        return QStringLiteral(":/icons/%1x%1/%2.png").arg(size).arg(QString::fromLatin1(applicationId));
    }

    QIcon decoded_;
    QList<int> decodedSizes_;
};

// Sets the application's icon once the window it watches has painted.
class IconAfterFirstPaint : public QObject {
public:
    explicit IconAfterFirstPaint(QWidget& window) : QObject(&window) { window.installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            // Handled after this paint has reached the screen.
            QCoreApplication::postEvent(this, new QEvent(QEvent::User));
        }
        return QObject::eventFilter(watched, event);
    }

    void customEvent(QEvent* /*event*/) override
    {
        QApplication::setWindowIcon(applicationIcon());
        deleteLater();
    }
};

} // namespace

QIcon applicationIcon()
{
    return QIcon::fromTheme(QString::fromLatin1(applicationId), QIcon(new BuiltInIconEngine));
}

void setApplicationIdentity()
{
    QGuiApplication::setDesktopFileName(QString::fromLatin1(applicationId));
    QApplication::setWindowIcon(applicationIcon());
}

void setApplicationIdentityAfterFirstPaint(QWidget& firstWindow)
{
    QGuiApplication::setDesktopFileName(QString::fromLatin1(applicationId));
    new IconAfterFirstPaint(firstWindow);
}
