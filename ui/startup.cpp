#include "startup.h"

#include "commandline.h"
#include "messagetext.h"

#include <QApplication>
#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Qt's messages while it starts, held back until it is known whether the
// start fails; then only one line is printed.
struct HeldMessage {
    QtMsgType type;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    QString text;
};

std::vector<HeldMessage> heldMessages;

bool isSet(const char* variable)
{
    const char* value = std::getenv(variable); // NOLINT(concurrency-mt-unsafe): before any thread
    return value != nullptr && *value != '\0';
}

// Qt's account of why it could not start: the platform plugin's first
// warning, else the first line of its fatal message.
std::string failureReason(const QString& fatalText)
{
    const auto platformWarning =
        std::find_if(heldMessages.begin(), heldMessages.end(), [](const HeldMessage& message) {
            return message.type != QtDebugMsg && message.type != QtInfoMsg &&
                   message.category.startsWith("qt.qpa");
        });
    if (platformWarning != heldMessages.end())
        return platformWarning->text.trimmed().toStdString();
    return fatalText.section(QLatin1Char('\n'), 0, 0).trimmed().toStdString();
}

void holdOrExit(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        const std::string line = commandline::noDisplayLine(failureReason(text), isSet("DISPLAY"),
                                               isSet("WAYLAND_DISPLAY"), messageLanguage());
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    heldMessages.push_back({type, context.file, context.line, context.function, context.category, text});
}

} // namespace

std::unique_ptr<QApplication> startApplication(int& argc, char** argv)
{
    heldMessages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(holdOrExit);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    const std::vector<HeldMessage> held = std::exchange(heldMessages, {});
    for (const HeldMessage& message : held) {
        const QMessageLogContext context(message.file.constData(), message.line,
                                         message.function.constData(), message.category.constData());
        qt_message_output(message.type, context, message.text);
    }
    return application;
}

