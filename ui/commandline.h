#pragma once

#include "messagetext.h"

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The program's command line: --help, --version and Qt's own options, nothing
// else. It is read before Qt is started, and needs nothing of Qt, so that
// help, version and mistakes need no display. Messages are in the language
// messageLanguage() chooses, as adresar-vcard's are.
namespace commandline {

struct Request {
    enum class Kind { Run, Help, Version, UnknownOption, MissingValue, UnexpectedArgument };
    Kind kind = Kind::Run;
    // The argument at fault, for the three kinds of mistake.
    std::string argument;
};

// Reads the arguments after the program's name. Qt's options, with their
// values, are left for Qt; the first mistake ends the reading.
Request parse(std::span<const char* const> arguments);

std::string helpText(MessageLanguage language);
std::string versionText(MessageLanguage language);
// One line, ending in a newline, for a Request that is a mistake; the
// argument appears as shownText shows it.
std::string errorLine(const Request& request, MessageLanguage language);

// Prints help, version or the mistake and returns the exit status (0 or 2)
// when the program is to end; nothing when it is to start the window.
std::optional<int> handle(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The line printed when Qt cannot start: `reason` is Qt's own account. Where
// that is about a display, names the variables that Qt looks for one in when
// neither is set.
std::string noDisplayLine(std::string_view reason, bool displaySet, bool waylandDisplaySet,
                          MessageLanguage language);

} // namespace commandline
