/*
 * Checks the command line of the built adresar from outside: tables of cases go through check,
 * which starts the program with runAdresar in an environment made by childEnvironment and compares
 * exit status, standard output and standard error with what the case expects. The statuses tested
 * are 0 for help and version, 2 for a mistake in the arguments, and 1 where output cannot be
 * written or no window can be shown. The last test starts no process and calls
 * commandline::noDisplayLine directly. Runs share this process's own environment, which is read
 * and left unchanged.
 */
#include "commandline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves its declaration to us

namespace {

// What one run left behind. A program ended by a signal has no exit status, so exitCode is then -1
// and crashed is true.
struct Run {
    int exitCode = -1;
    bool crashed = false;
    std::string out;
    std::string err;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// All that was written to `file`, which is then closed.
std::string readAndClose(std::FILE* file)
{
    std::string text;
    // The program wrote through a duplicate of this descriptor, which shares the file position, so
    // the position stands after the output until it is moved back.
    if (std::fseek(file, 0, SEEK_SET) != 0)
        throw std::runtime_error("cannot read back what the program wrote");
    // The character stays an int until it has been compared, so that a byte 0xFF is not mistaken
    // for EOF.
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
        text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

// This process's environment without the variables that choose a display or
// a locale, with LANG=C.UTF-8, and with `environment` on top.
std::vector<std::string> childEnvironment(const Environment& environment)
{
    std::vector<std::string> variables;
    const auto set = [&](const std::string& name, const std::string& value) {
        // The '=' keeps the match to whole names: "LANG=" does not remove LANGUAGE=cs. Removing
        // before adding leaves one entry for the name, so a case that gives LANG=cs_CZ.UTF-8
        // replaces the LANG=C.UTF-8 set below instead of standing beside it.
        std::erase_if(variables, [&](const std::string& v) { return v.starts_with(name + '='); });
        variables.push_back(name + '=' + value);
    };
    for (char** entry = environ; *entry != nullptr; ++entry)
        variables.emplace_back(*entry);
    // Without this the results would depend on the desktop and language of whoever runs the tests.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE", "LC_ALL",
                             "LC_MESSAGES", "LANG", "LANGUAGE"})
        std::erase_if(variables, [&](const std::string& v) { return v.starts_with(std::string(name) + '='); });
    set("LANG", "C.UTF-8");
    // Applied last, so that a case can bring back a variable removed above, such as DISPLAY.
    for (const auto& [name, value] : environment)
        set(name, value);
    return variables;
}

// Runs the built adresar as a user would, with no display unless a case
// gives one and with the locale the case names: where the program would
// open its window, it ends with status 1 instead, which shows that it got
// past its own command line.
Run runAdresar(const std::vector<std::string>& arguments, const Environment& environment,
               const std::string& outputFile = {})
{
    std::vector<std::string> variables = childEnvironment(environment);
    // One element more than there are variables: the last stays null, which ends the array for
    // posix_spawn. The pointers lead into the strings of `variables`, which must not change before
    // the spawn.
    std::vector<char*> envp(variables.size() + 1, nullptr);
    std::transform(variables.begin(), variables.end(), envp.begin(), [](std::string& variable) { return variable.data(); });
    std::string program = ADRESAR_EXECUTABLE;
    // Copied because argv takes pointers to non-const characters. For {"--help"} argv is the
    // program, "--help" and null, hence the size plus two.
    std::vector<std::string> words = arguments;
    std::vector<char*> argv(words.size() + 2, nullptr);
    argv.front() = program.data();
    std::transform(words.begin(), words.end(), argv.begin() + 1, [](std::string& word) { return word.data(); });

    // Files rather than pipes: nothing reads the output until the program has ended, and a full
    // pipe would block it for good.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The file is opened without O_CREAT, so outputFile must name something that exists, as
    // /dev/full does. `out` then stays empty, and so does Run::out.
    if (outputFile.empty())
        posix_spawn_file_actions_adddup2(&actions, fileno(out), STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);
    pid_t pid = 0;
    // Does not search PATH, so the program must be given as a path. An error comes back as the
    // return value, and the wait below is then skipped because there is no child.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "adresar did not start";

    int status = 0;
    // Ends only a hang: a sanitized build on a loaded machine starts slowly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // With WNOHANG, waitpid gives 0 while the program still runs and its pid once it has ended, so
    // this polls every 10 ms.
    while (spawned == 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The killed program is still waited for, so that it is reaped and `status` records
            // the signal; the caller then sees crashed as true.
            ADD_FAILURE() << "adresar did not end";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status), readAndClose(out),
            readAndClose(err)};
}

bool isOneLine(const std::string& text)
{
    // The first line break must also be the last character: "a\n" passes, while "", "a" and
    // "a\nb\n" do not.
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

// One run and what it must give. errContains decides how standard error is judged: where it is
// empty, nothing may be written there and errLacks is not looked at.
struct Case {
    const char* rule;
    std::vector<std::string> arguments;
    Environment environment;
    int exitCode;
    // The start of standard output, which is otherwise empty.
    std::string outStart;
    // Text of the one line on standard error, which is otherwise empty.
    std::vector<std::string> errContains;
    std::vector<std::string> errLacks;
    // Where standard output goes instead of a pipe.
    // Initialised so that cases may leave it out without GCC's warning of a
    // missing initializer.
    std::string outputFile = {};  // NOLINT(readability-redundant-member-init)
};

void check(const Case& c)
{
    SCOPED_TRACE(c.rule);
    const Run run = runAdresar(c.arguments, c.environment, c.outputFile);
    // ASSERT leaves this function alone, so a crashed run skips the remaining checks while the
    // caller's loop goes on to the next case.
    ASSERT_FALSE(run.crashed) << run.err;
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // An empty start demands empty output. Otherwise just the beginning is compared, so "Usage:"
    // passes whatever follows it.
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

const std::string lang = "LANG";
const std::string czech = "cs_CZ.UTF-8";

} // namespace

// No case has a display, so status 0 shows that help and version are answered without a window. In
// the LC_MESSAGES case childEnvironment has still set LANG=C.UTF-8: the two variables disagree,
// and Czech output shows which one won.
TEST(CommandLine, HelpAndVersionPrintToStandardOutputWithoutADisplay)
{
    const Case cases[] = {
        {"--help", {"--help"}, {}, 0, "Usage: adresar [OPTION]...\n", {}, {}},
        {"--version", {"--version"}, {}, 0, "adresar " ADRESAR_VERSION "\n", {}, {}},
        {"help in Czech for a Czech locale", {"--help"}, {{lang, czech}}, 0, "Použití: adresar", {}, {}},
        {"LC_ALL decides before LANG",
         {"--help"}, {{lang, czech}, {"LC_ALL", "C"}}, 0, "Usage:", {}, {}},
        {"LC_MESSAGES decides before LANG",
         {"--help"}, {{"LC_MESSAGES", czech}}, 0, "Použití:", {}, {}},
        {"--help after Qt's options", {"-style", "fusion", "-reverse", "--help"}, {}, 0, "Usage:", {}, {}},
        {"--version before a mistake", {"--version", "--bogus"}, {}, 0, "adresar ", {}, {}},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(CommandLine, HelpAndVersionThatCannotBeWrittenFail)
{
    // Writes to this device fail as on a full disk, which a program notices only if it checks that
    // its output got through.
    const std::string full = "/dev/full";
    const Case cases[] = {
        {"--help to a full disk", {"--help"}, {}, 1, "", {"adresar: cannot write to standard output"}, {}, full},
        {"--version to a full disk", {"--version"}, {}, 1, "", {"cannot write to standard output"}, {}, full},
    };
    for (const Case& c : cases)
        check(c);
}

// Status 2 rather than 1 shows that the mistake was found before the program tried for a window,
// since no case here has a display.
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
        {"a line break stays inside the one line", {"--a\nb"}, {}, 2, "", {R"('--a\x0Ab')"}, {}},
        {"nothing a terminal obeys reaches it", {"--\x1B]0;x\a\xE2\x80\xAE"}, {}, 2, "",
         {R"('--\x1B]0;x\x07\u202E')"}, {"\x1B"}},
        {"in Czech for a Czech locale", {"--bogus"}, {{lang, czech}}, 2, "",
         {"neznámá volba „--bogus“", "viz adresar --help"}, {}},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(CommandLine, WithoutADisplayOneLineSaysWhyAndStatusIsOne)
{
    const std::string display = "DISPLAY";
    // With DISPLAY=:7734 the line must name that display and leave out the "neither" hint, since
    // one of the variables is set. In the last case, "--version" taken as an option would give
    // status 0 instead of 1.
    const Case cases[] = {
        {"no display at all", {}, {}, 1, "",
         {"adresar: cannot show the window: ", "(neither DISPLAY nor WAYLAND_DISPLAY is set)"}, {}},
        {"a display that is not there", {}, {{display, ":7734"}}, 1, "",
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
    // The first -platform case must not mention DISPLAY although neither variable is set, because
    // its failure is about the platform and not about a display.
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

// Qt's reason, whole and escaped, read without Qt: the variables are named
// only where neither is set and the reason is about a display.
TEST(CommandLine, TheNoDisplayLineNamesTheVariablesOnlyWhereTheyAreWhatIsMissing)
{
    struct LineCase {
        std::string_view reason;
        bool displaySet, waylandDisplaySet;
        MessageLanguage language;
        std::string line;
    };
    const std::string_view noDisplay = "could not connect to display :0";
    // The first three rows share one reason and differ in the flags: the hint appears for false,
    // false and goes once either is true. The fourth has both flags false but another reason, so
    // no hint. In the last, the escape character and the inner line break come out as text, which
    // leaves one real line break at the end.
    const LineCase cases[] = {
        {noDisplay, false, false, MessageLanguage::English,
         "adresar: cannot show the window: could not connect to display :0 (neither DISPLAY nor WAYLAND_DISPLAY is "
         "set)\n"},
        {noDisplay, true, false, MessageLanguage::English,
         "adresar: cannot show the window: could not connect to display :0\n"},
        {noDisplay, false, true, MessageLanguage::English,
         "adresar: cannot show the window: could not connect to display :0\n"},
        {"no Qt platform plugin could be initialized. Reinstalling the application may fix this problem.", false,
         false, MessageLanguage::English,
         "adresar: cannot show the window: no Qt platform plugin could be initialized. Reinstalling the "
         "application may fix this problem.\n"},
        {"display\x1B[2J\nnext", true, true, MessageLanguage::Czech,
         "adresar: okno nelze zobrazit: display\\x1B[2J\\x0Anext\n"},
    };
    for (const LineCase& c : cases)
        EXPECT_EQ(commandline::noDisplayLine(c.reason, c.displaySet, c.waylandDisplaySet, c.language), c.line)
            << c.reason;
}
