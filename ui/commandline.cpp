/*
 * Decides, before any window exists, whether the program starts, prints something or stops on a
 * mistake. The argument vector goes through handle, which drops the program's name and lets parse
 * reduce the rest to one Request; that Request then selects help, version or an error line, and an
 * exit status. Qt's options are only checked against a table and never stored in the Request, so
 * Qt has to get them from the original arguments. Nothing here keeps state between calls. The line
 * for a failed Qt start is built separately, from values its caller supplies.
 */
#include "commandline.h"

#include "messagetext.h"

#include <algorithm>
#include <array>
#include <ostream>

namespace commandline {

namespace {

// How a Qt option takes its value: as the next argument, joined by "=", or
// either way; the forms are those Qt itself accepts, no more.
enum class Value { None, Next, Joined, NextOrJoined };

// cppcheck does not see members read through the table's iterator.
struct QtOption {
    // Written without dashes, since parse strips one or two before comparing. The whole name must
    // match; abbreviations are not recognised.
    std::string_view name;
    // cppcheck-suppress unusedStructMember
    Value value;
};

// Qt's options for every application, and those of its X11 platform.
constexpr std::array qtOptions{
    QtOption{"platform", Value::Next},
    QtOption{"platformpluginpath", Value::Next},
    QtOption{"platformtheme", Value::Next},
    QtOption{"plugin", Value::Next},
    QtOption{"qwindowgeometry", Value::Next},
    QtOption{"qwindowicon", Value::Next},
    QtOption{"qwindowtitle", Value::Next},
    QtOption{"geometry", Value::Next},
    QtOption{"icon", Value::Next},
    QtOption{"title", Value::Next},
    QtOption{"session", Value::Next},
    QtOption{"display", Value::Next},
    QtOption{"name", Value::Next},
    QtOption{"visual", Value::Next},
    QtOption{"style", Value::NextOrJoined},
    QtOption{"stylesheet", Value::NextOrJoined},
    QtOption{"qmljsdebugger", Value::Joined},
    QtOption{"reverse", Value::None},
    QtOption{"widgetcount", Value::None},
    QtOption{"nograb", Value::None},
    QtOption{"dograb", Value::None},
    QtOption{"testability", Value::None},
};

} // namespace

// Arguments are read left to right and the first one that settles the outcome wins: "--help
// --bogus" gives Help, while "--bogus --help" gives UnknownOption. An empty span gives Run.
Request parse(std::span<const char* const> arguments)
{
    using Kind = Request::Kind;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // A view of the caller's string, so no element may be null; the null that ends argv has to
        // stay outside the span.
        const std::string_view argument = arguments[i];
        // Compared with both dashes still on, so "-help" and "--help=x" do not match here and end
        // as unknown options.
        if (argument == "--help")
            return {Kind::Help, {}};
        if (argument == "--version")
            return {Kind::Version, {}};
        if (argument == "--") {
            // Options end here; the program takes no other arguments.
            if (i + 1 < arguments.size())
                return {Kind::UnexpectedArgument, arguments[i + 1]};
            return {};
        }
        // Catches plain words, the empty argument and a lone "-". Past this point there is a dash
        // and at least one more character, so stripping the dashes stays within the text.
        if (argument.size() < 2 || argument.front() != '-')
            return {Kind::UnexpectedArgument, std::string(argument)};

        // Qt reads "--style" as "-style".
        std::string_view name = argument.substr(argument.starts_with("--") ? 2 : 1);
        std::string_view joined;
        bool hasJoined = false;
        // Only the first "=" splits: "-style=a=b" gives the name "style" and the value "a=b". The
        // value is cut out before name is shortened, because both come from the same view.
        // hasJoined tells "-style=" (empty value) from "-style" (no value yet).
        if (const auto equals = name.find('='); equals != std::string_view::npos) {
            joined = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasJoined = true;
        }
        const auto* option = std::find_if(qtOptions.begin(), qtOptions.end(),
                                          [name](const QtOption& o) { return o.name == name; });
        if (option == qtOptions.end())
            return {Kind::UnknownOption, std::string(argument)};

        switch (option->value) {
        case Value::None:
            if (hasJoined)
                return {Kind::UnknownOption, std::string(argument)};
            break;
        case Value::Joined:
            // The next argument is not looked at: "-qmljsdebugger" followed by a word is still a
            // missing value.
            if (!hasJoined || joined.empty())
                return {Kind::MissingValue, std::string(argument)};
            break;
        case Value::Next:
        case Value::NextOrJoined:
            if (hasJoined) {
                // The name is known but this form is not, so "-platform=xcb" is reported as an
                // unknown option, with its value.
                if (option->value == Value::Next)
                    return {Kind::UnknownOption, std::string(argument)};
                if (joined.empty())
                    return {Kind::MissingValue, std::string(argument)};
            } else {
                // The value is the next argument, whatever it looks like.
                if (i + 1 >= arguments.size())
                    return {Kind::MissingValue, std::string(argument)};
                // Steps over the value so that the loop does not read it as an option: "-title
                // --help" yields Run, not Help.
                ++i;
            }
            break;
        }
    }
    // Kind defaults to Run, with no argument at fault.
    return {};
}

std::string helpText(MessageLanguage language)
{
    // The two texts describe the same options and limits, so a change to one belongs in the other
    // as well.
    if (language == MessageLanguage::Czech) {
        return "Použití: adresar [VOLBA]...\n"
               "Malý adresář: až deset kontaktů, každý se jménem, příjmením\n"
               "a telefonním číslem, uložených na požádání v souboru adresy.dat\n"
               "v aktuálním pracovním adresáři.\n"
               "\n"
               "      --help       vypíše tuto nápovědu a skončí\n"
               "      --version    vypíše informace o verzi a skončí\n"
               "\n"
               "Volby knihovny Qt, například -platform JMÉNO, -display DISPLEJ\n"
               "nebo -style STYL, dostane Qt.\n"
               "Soubor s daty, hlášení programu a proměnné prostředí popisuje\n"
               "manuálová stránka adresar(1).\n";
    }
    return "Usage: adresar [OPTION]...\n"
           "A small address book: up to ten contacts, each a first name, a surname\n"
           "and a phone number, saved on request in adresy.dat in the current\n"
           "working directory.\n"
           "\n"
           "      --help       display this help and exit\n"
           "      --version    output version information and exit\n"
           "\n"
           "Qt's own options, such as -platform NAME, -display DISPLAY or\n"
           "-style STYLE, are passed to Qt.\n"
           "The data file, the program's messages and its environment are\n"
           "described in the manual page adresar(1).\n";
}

std::string versionText(MessageLanguage language)
{
    // ADRESAR_VERSION must expand to a string literal, as it is joined to its neighbours at
    // compile time.
    std::string text = "adresar " ADRESAR_VERSION "\n"
                       "Copyright (C) 2026 The Adresář developers\n";
    if (language == MessageLanguage::Czech)
        return text + "Svobodný software pod licencí MIT, bez jakékoli záruky.\n";
    return text + "Free software under the MIT licence, with no warranty.\n";
}

std::string errorLine(const Request& request, MessageLanguage language)
{
    using Kind = Request::Kind;
    const bool czech = language == MessageLanguage::Czech;
    const std::string shown = shownText(request.argument);
    const std::string quoted = czech ? "„" + shown + "“" : "'" + shown + "'";
    const std::string seeHelp = czech ? "; viz adresar --help\n" : "; see adresar --help\n";
    switch (request.kind) {
    case Kind::UnknownOption:
        return (czech ? "adresar: neznámá volba " : "adresar: unknown option ") + quoted + seeHelp;
    case Kind::MissingValue:
        return (czech ? "adresar: volbě " + quoted + " chybí hodnota"
                      : "adresar: option " + quoted + " needs a value") +
               seeHelp;
    case Kind::UnexpectedArgument:
        return (czech ? "adresar: nečekaný argument " : "adresar: unexpected argument ") + quoted +
               seeHelp;
    // Not mistakes, so they give an empty string. Without a default label, a compiler that checks
    // enum switches can point out a kind added later.
    case Kind::Run:
    case Kind::Help:
    case Kind::Version:
        break;
    }
    return {};
}

namespace {

// Help or version that did not reach standard output (a full disk, a closed
// pipe) is a failure, as for any GNU program.
int finishOutput(const std::ostream& out, std::ostream& err)
{
    // Meaningful only after a flush: a full disk may show only when buffered text is written out,
    // and the stream then stays in its failed state. Callers therefore flush before calling.
    if (out)
        return 0;
    err << (messageLanguage() == MessageLanguage::Czech
                ? "adresar: nelze zapisovat na standardní výstup\n"
                : "adresar: cannot write to standard output\n")
        << std::flush;
    return 1;
}

} // namespace

std::optional<int> handle(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    const std::span<const char* const> all(argv, static_cast<std::size_t>(argc));
    // With argc 0 the offset becomes 0, because subspan must not start past the end; with argc 3
    // it is 1, leaving two arguments.
    const Request request = parse(all.subspan(std::min<std::size_t>(1, all.size())));
    switch (request.kind) {
    case Request::Kind::Run:
        // Differs from a status of 0, which means that the program ends successfully, so the
        // caller must test whether there is a value.
        return std::nullopt;
    case Request::Kind::Help:
        out << helpText(messageLanguage()) << std::flush;
        return finishOutput(out, err);
    case Request::Kind::Version:
        out << versionText(messageLanguage()) << std::flush;
        return finishOutput(out, err);
    case Request::Kind::UnknownOption:
    case Request::Kind::MissingValue:
    case Request::Kind::UnexpectedArgument:
        break;
    }
    err << errorLine(request, messageLanguage()) << std::flush;
    // Tells a command line mistake apart from the 1 that finishOutput returns for failed output.
    return 2;
}

std::string noDisplayLine(std::string_view reason, bool displaySet, bool waylandDisplaySet,
                          MessageLanguage language)
{
    const bool czech = language == MessageLanguage::Czech;
    std::string line = czech ? "adresar: okno nelze zobrazit: " : "adresar: cannot show the window: ";
    // Qt's whole account, never cut.
    line += shownText(reason, reason.size());
    // The search is case-sensitive, and both variables must be unset. If DISPLAY is set but Qt
    // still fails, the hint would be untrue and is left out.
    if (!displaySet && !waylandDisplaySet && reason.find("display") != std::string_view::npos) {
        line += czech ? " (není nastavena proměnná DISPLAY ani WAYLAND_DISPLAY)"
                      : " (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    }
    return line + "\n";
}

} // namespace commandline
