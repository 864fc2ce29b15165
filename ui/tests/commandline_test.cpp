#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <string>
#include <utility>
#include <vector>

namespace {

struct Run {
    int exitCode = -1;
    bool crashed = false;
    std::string out;
    std::string err;
};

// Runs the built adresar as a user would, with no display unless a case
// gives one and with the locale the case names: where the program would
// open its window, it ends with status 1 instead, which shows that it got
// past its own command line.
Run runAdresar(const std::vector<std::string>& arguments,
               const std::vector<std::pair<QString, QString>>& environment,
               const QString& outputFile = {})
{
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE",
                             "LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"})
        variables.remove(QString::fromLatin1(name));
    variables.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    for (const auto& [name, value] : environment)
        variables.insert(name, value);

    QStringList qtArguments;
    for (const std::string& argument : arguments)
        qtArguments << QString::fromStdString(argument);

    QProcess process;
    process.setProcessEnvironment(variables);
    if (!outputFile.isEmpty())
        process.setStandardOutputFile(outputFile);
    process.start(QStringLiteral(ADRESAR_EXECUTABLE), qtArguments);
    EXPECT_TRUE(process.waitForFinished(30000)) << "adresar did not end";
    return {process.exitCode(), process.exitStatus() == QProcess::CrashExit,
            process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
}

bool isOneLine(const std::string& text)
{
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

struct Case {
    const char* rule;
    std::vector<std::string> arguments;
    std::vector<std::pair<QString, QString>> environment;
    int exitCode;
    // The start of standard output, which is otherwise empty.
    std::string outStart;
    // Text of the one line on standard error, which is otherwise empty.
    std::vector<std::string> errContains;
    std::vector<std::string> errLacks;
    // Where standard output goes instead of a pipe.
    QString outputFile = {};
};

void check(const Case& c)
{
    SCOPED_TRACE(c.rule);
    const Run run = runAdresar(c.arguments, c.environment, c.outputFile);
    ASSERT_FALSE(run.crashed) << run.err;
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    if (c.outStart.empty())
        EXPECT_EQ(run.out, "");
    else
        EXPECT_EQ(run.out.substr(0, c.outStart.size()), c.outStart) << run.out;
    if (c.errContains.empty()) {
        EXPECT_EQ(run.err, "");
        return;
    }
    EXPECT_TRUE(isOneLine(run.err)) << run.err;
    for (const std::string& part : c.errContains)
        EXPECT_NE(run.err.find(part), std::string::npos) << "missing \"" << part << "\" in " << run.err;
    for (const std::string& part : c.errLacks)
        EXPECT_EQ(run.err.find(part), std::string::npos) << "unexpected \"" << part << "\" in " << run.err;
}

const QString lang = QStringLiteral("LANG");
const QString czech = QStringLiteral("cs_CZ.UTF-8");

} // namespace

TEST(CommandLine, HelpAndVersionPrintToStandardOutputWithoutADisplay)
{
    const Case cases[] = {
        {"--help", {"--help"}, {}, 0, "Usage: adresar [OPTION]...\n", {}, {}},
        {"--version", {"--version"}, {}, 0, "adresar " ADRESAR_VERSION "\n", {}, {}},
        {"help in Czech for a Czech locale", {"--help"}, {{lang, czech}}, 0, "Použití: adresar", {}, {}},
        {"LC_ALL decides before LANG",
         {"--help"}, {{lang, czech}, {QStringLiteral("LC_ALL"), QStringLiteral("C")}}, 0, "Usage:", {}, {}},
        {"LC_MESSAGES decides before LANG",
         {"--help"}, {{QStringLiteral("LC_MESSAGES"), czech}}, 0, "Použití:", {}, {}},
        {"--help after Qt's options", {"-style", "fusion", "-reverse", "--help"}, {}, 0, "Usage:", {}, {}},
        {"--version before a mistake", {"--version", "--bogus"}, {}, 0, "adresar ", {}, {}},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(CommandLine, HelpAndVersionThatCannotBeWrittenFail)
{
    const QString full = QStringLiteral("/dev/full");
    const Case cases[] = {
        {"--help to a full disk", {"--help"}, {}, 1, "", {"adresar: cannot write to standard output"}, {}, full},
        {"--version to a full disk", {"--version"}, {}, 1, "", {"cannot write to standard output"}, {}, full},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(CommandLine, MistakesGiveOneLineAndStatusTwo)
{
    const Case cases[] = {
        {"unknown long option", {"--bogus"}, {}, 2, "", {"unknown option '--bogus'", "adresar --help"}, {}},
        {"unknown short option", {"-h"}, {}, 2, "", {"unknown option '-h'"}, {}},
        {"a mistake after Qt's options", {"-style", "fusion", "--bogus"}, {}, 2, "", {"'--bogus'"}, {}},
        {"no files or other arguments", {"adresy.dat"}, {}, 2, "", {"unexpected argument 'adresy.dat'"}, {}},
        {"what follows -- is no option", {"--", "--help"}, {}, 2, "", {"unexpected argument '--help'"}, {}},
        {"a Qt option without its value", {"-platform"}, {}, 2, "", {"option '-platform' needs a value"}, {}},
        {"an empty joined value", {"-style="}, {}, 2, "", {"'-style=' needs a value"}, {}},
        {"--help takes no value", {"--help=all"}, {}, 2, "", {"unknown option '--help=all'"}, {}},
        {"a Qt switch takes no value", {"-reverse=1"}, {}, 2, "", {"unknown option '-reverse=1'"}, {}},
        {"-platform=NAME is not a form Qt reads", {"-platform=xcb"}, {}, 2, "", {"'-platform=xcb'"}, {}},
        {"a line break stays inside the one line", {"--a\nb"}, {}, 2, "", {"'--a?b'"}, {}},
        {"in Czech for a Czech locale", {"--bogus"}, {{lang, czech}}, 2, "",
         {"neznámá volba „--bogus“", "viz adresar --help"}, {}},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(CommandLine, WithoutADisplayOneLineSaysWhyAndStatusIsOne)
{
    const QString display = QStringLiteral("DISPLAY");
    const Case cases[] = {
        {"no display at all", {}, {}, 1, "",
         {"adresar: cannot show the window: ", "(neither DISPLAY nor WAYLAND_DISPLAY is set)"}, {}},
        {"a display that is not there", {}, {{display, QStringLiteral(":7734")}}, 1, "",
         {"cannot show the window: ", ":7734"}, {"neither"}},
        {"in Czech for a Czech locale", {}, {{lang, czech}}, 1, "",
         {"adresar: okno nelze zobrazit: ", "není nastavena proměnná DISPLAY ani WAYLAND_DISPLAY"}, {}},
        {"the value of a Qt option is not read as --version", {"-qwindowtitle", "--version"}, {}, 1, "",
         {"cannot show the window"}, {}},
    };
    for (const Case& c : cases)
        check(c);
}

// A display or platform that does not exist makes Qt fail, and its reason
// names them: so each option below reached Qt instead of being refused.
TEST(CommandLine, QtsOwnOptionsReachQt)
{
    const Case cases[] = {
        {"-display", {"-display", ":7735"}, {}, 1, "", {":7735"}, {}},
        {"-platform", {"-platform", "nosuchplatform"}, {}, 1, "", {"\"nosuchplatform\""}, {"DISPLAY"}},
        {"--platform, as Qt reads two dashes", {"--platform", "nosuchplatform"}, {}, 1, "",
         {"\"nosuchplatform\""}, {}},
        {"styles, switches and window settings",
         {"-style=fusion", "-stylesheet", "none.qss", "-reverse", "-qwindowgeometry", "100x100+5+5",
          "-name", "adresar", "-platform", "nosuchplatform"},
         {}, 1, "", {"\"nosuchplatform\""}, {}},
    };
    for (const Case& c : cases)
        check(c);
}
