#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class QApplication;

// The program's command line: --help, --version and Qt's own options, nothing
// else. It is read before Qt is started, so that help, version and mistakes
// need no display.
namespace commandline {

enum class Language { English, Czech };

// Czech where the locale for messages (LC_ALL, else LC_MESSAGES, else LANG)
// is Czech; English otherwise: the choice adresar-vcard makes too.
Language languageFromEnvironment();

struct Request {
    enum class Kind { Run, Help, Version, UnknownOption, MissingValue, UnexpectedArgument };
    Kind kind = Kind::Run;
    // The argument at fault, for the three kinds of mistake.
    std::string argument;
};

// Reads the arguments after the program's name. Qt's options, with their
// values, are left for Qt; the first mistake ends the reading.
Request parse(std::span<const char* const> arguments);

std::string helpText(Language language);
std::string versionText(Language language);
// One line, ending in a newline, for a Request that is a mistake.
std::string errorLine(const Request& request, Language language);

// Prints help, version or the mistake and returns the exit status (0 or 2)
// when the program is to end; nothing when it is to start the window.
std::optional<int> handle(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The line printed when Qt cannot start: `reason` is Qt's own account. Where
// that is about a display, names the variables that Qt looks for one in when
// neither is set.
std::string noDisplayLine(std::string_view reason, bool displaySet, bool waylandDisplaySet,
                          Language language);

// Starts Qt. Where it cannot (above all: no display to connect to), prints
// one line saying why and exits with status 1, instead of Qt's abort with its
// core dump. Qt's other messages from its start are passed on as usual.
std::unique_ptr<QApplication> startApplication(int& argc, char** argv);

} // namespace commandline
