/*
 * Turns the program's arguments into one Request, or into a UsageError that carries the message to
 * print; it opens no files and prints nothing. The first argument is either --help or --version
 * standing alone or a command, and the command selects the table of long options that findLong
 * searches. The loop then sorts the remaining arguments into options, which fill the request of
 * that command, and operands, which are checked once all arguments have been read. The first
 * mistake met ends the parsing.
 */
#include "options.h"

#include <string_view>

namespace {

constexpr std::string_view program = "adresar-vcard";

// The arguments after the command, taken one at a time.
class Arguments {
public:
    // Keeps a reference, so the vector must outlive this object.
    explicit Arguments(const std::vector<std::string>& arguments) : arguments_(arguments) {}

    [[nodiscard]] bool done() const { return next_ >= arguments_.size(); }
    // Call only while done() is false: there is no check here. The reference leads into the vector
    // and stays valid after further calls.
    const std::string& take() { return arguments_[next_++]; }

private:
    const std::vector<std::string>& arguments_;
    std::size_t next_ = 0;
};

// Matches `argument` ("--vca", "--vcard=4.0") against a long option's name,
// of which any prefix counts; `inlineValue` receives what follows "=".
bool matchesLong(std::string_view argument, std::string_view name, std::string& inlineValue, bool& hasInline)
{
    if (argument.substr(0, 2) != "--")
        return false;
    argument.remove_prefix(2);
    const std::size_t equals = argument.find('=');
    const std::string_view given = argument.substr(0, equals);
    // An empty name, as in "--=x", would be a prefix of every option and is refused.
    if (given.empty() || name.substr(0, given.size()) != given)
        return false;
    // Tells "--output=", which gives an empty value, from "--output", which gives none and takes
    // the next argument.
    hasInline = equals != std::string_view::npos;
    inlineValue = hasInline ? std::string(argument.substr(equals + 1)) : std::string{};
    return true;
}

// The name is written without its dashes.
struct LongOption {
    std::string_view name;
    bool takesValue;
};

// Which of the options `argument` names: its index, -1 for none, -2 when ambiguous.
int findLong(std::string_view argument, const std::vector<LongOption>& options, std::string& value,
             bool& hasInline)
{
    int found = -1;
    for (std::size_t i = 0; i < options.size(); ++i) {
        std::string candidateValue;
        bool candidateInline = false;
        if (!matchesLong(argument, options[i].name, candidateValue, candidateInline))
            continue;
        // Without a '=' the count is npos - 2, still far beyond the end, and substr stops at the
        // end. For "--ver=1" it is 5 - 2, which gives "ver".
        const std::string_view given = argument.substr(2, argument.find('=') - 2);
        if (given == options[i].name) {  // an exact name beats prefixes
            value = candidateValue;
            hasInline = candidateInline;
            return static_cast<int>(i);
        }
        // Two prefix matches make the argument ambiguous, and a third keeps it so. For export
        // "--v" fits both vcard and version and gives -2, while "--ve" fits version alone. The
        // search goes on all the same, as an exact name may still follow.
        if (found != -1)
            found = -2;
        else
            found = static_cast<int>(i);
        value = candidateValue;
        hasInline = candidateInline;
    }
    return found;
}

UsageError unrecognized(std::string_view argument)
{
    return {"unrecognized option '" + std::string(argument) + "'"};
}

} // namespace

Request parseCommandLine(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return UsageError{"missing command: export, import or sync"};

    const std::string& command = arguments.front();
    // Before a command just --help and --version are known, and they must stand alone.
    if (command.substr(0, 2) == "--") {
        std::string value;
        bool hasValue = false;
        const int index = findLong(command, {{"help", false}, {"version", false}}, value, hasValue);
        // Tested before the next check, which would otherwise take -2 for an unknown option.
        if (index == -2)
            return UsageError{"option '" + command + "' is ambiguous"};
        if (index < 0 || hasValue)
            return UsageError{index < 0 ? "unrecognized option '" + command + "'"
                                        : "option '" + command.substr(0, command.find('=')) +
                                              "' doesn't allow an argument"};
        if (arguments.size() > 1)
            return UsageError{"extra operand '" + arguments[1] + "'"};
        // The index follows the order of the list given to findLong above: 0 is help, 1 is
        // version.
        return index == 0 ? Request{ShowHelp{}} : Request{ShowVersion{}};
    }
    const bool isExport = command == "export";
    const bool isSync = command == "sync";
    // Something like "-o" in the place of the command is reported as a missing command and not as
    // an unknown one.
    if (!isExport && !isSync && command != "import")
        return UsageError{command.substr(0, 1) == "-" ? "missing command: export, import or sync"
                                                     : "unknown command '" + command + "'"};

    // An option of another command is missing from the table and so is unrecognized: "import
    // --vcard=4.0" is refused.
    const std::vector<LongOption> options = isExport
        ? std::vector<LongOption>{{"vcard", true}, {"output", true}, {"help", false}, {"version", false}}
        : isSync ? std::vector<LongOption>{{"vdir", true}, {"force", false}, {"help", false}, {"version", false}}
                 : std::vector<LongOption>{{"into", true}, {"replace", false}, {"help", false}, {"version", false}};

    ExportRequest exportRequest;
    ImportRequest importRequest;
    SyncRequest syncRequest;
    std::vector<std::string> operands;
    // A named copy, because `args` refers to it until the loop ends.
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    Arguments args(rest);
    bool optionsEnded = false;
    while (!args.done()) {
        const std::string& argument = args.take();
        // The order of the tests matters: the check for an empty argument guards argument[0], and
        // a lone "-" counts as an operand because import reads standard input for it. After "--"
        // even "--replace" is an operand.
        if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
            operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name, value;
        if (argument.substr(0, 2) == "--") {
            bool hasValue = false;
            const int index = findLong(argument, options, value, hasValue);
            if (index == -2)
                return UsageError{"option '" + argument + "' is ambiguous"};
            if (index < 0)
                return unrecognized(argument);
            const LongOption& option = options[static_cast<std::size_t>(index)];
            // The full name from the table, so that the comparisons below need not know about
            // abbreviations.
            name = option.name;
            if (!option.takesValue && hasValue)
                return UsageError{"option '--" + name + "' doesn't allow an argument"};
            // The next argument becomes the value whatever it looks like: "--output --help" names
            // a file "--help" and shows no help.
            if (option.takesValue && !hasValue) {
                if (args.done())
                    return UsageError{"option '--" + name + "' requires an argument"};
                value = args.take();
            }
        } else if (isExport && argument[1] == 'o') {
            name = "output";
            // Both "-ocards.vcf" and "-o cards.vcf" give "cards.vcf". argument[1] above exists
            // because a lone "-" was taken as an operand earlier.
            if (argument.size() > 2) {
                value = argument.substr(2);
            } else {
                if (args.done())
                    return UsageError{"option requires an argument -- 'o'"};
                value = args.take();
            }
        } else {
            return UsageError{"invalid option -- '" + argument.substr(1, 1) + "'"};
        }

        // Returns at once, so later arguments are not looked at and the operands are not checked:
        // "export a b --help" shows the help, while a bad option before it is still reported.
        if (name == "help")
            return ShowHelp{};
        if (name == "version")
            return ShowVersion{};
        // An option given twice is no mistake: the last value counts.
        if (name == "vcard") {
            if (value == "3.0")
                exportRequest.version = VCardVersion::V3_0;
            else if (value == "4.0")
                exportRequest.version = VCardVersion::V4_0;
            else
                return UsageError{"--vcard takes 3.0 or 4.0, not '" + value + "'"};
        } else if (name == "output") {
            // An empty value is accepted here, and runExport takes it as standard output.
            exportRequest.output = value;
        } else if (name == "into") {
            if (value.empty())
                return UsageError{"--into needs a file name"};
            importRequest.dataFile = value;
        } else if (name == "replace") {
            importRequest.replace = true;
        } else if (name == "vdir") {
            if (value.empty())
                return UsageError{"--vdir needs a folder"};
            syncRequest.vdir = value;
        } else if (name == "force") {
            syncRequest.force = true;
        }
    }

    if (isExport || isSync) {
        if (operands.size() > 1)
            return UsageError{command + " takes one DATAFILE; extra operand '" + operands[1] + "'"};
        // Unlike import's FILE, the address book cannot be standard input, so "-" is refused along
        // with an empty name.
        if (!operands.empty() && (operands.front().empty() || operands.front() == "-"))
            return UsageError{"DATAFILE must name a file"};
        // The condition picks which request's field is assigned. Without an operand that field
        // keeps the default it was created with.
        if (!operands.empty())
            (isExport ? exportRequest.dataFile : syncRequest.dataFile) = operands.front();
        if (isExport)
            return exportRequest;
        // Checked after the loop because --vdir may stand anywhere among the arguments, even after
        // DATAFILE.
        if (syncRequest.vdir.empty())
            return UsageError{"sync needs --vdir DIR"};
        return syncRequest;
    }
    if (operands.empty())
        return UsageError{"import needs at least one FILE ('-' for standard input)"};
    // The inputs keep the order of the command line, which is the order in which import adds their
    // contacts.
    importRequest.inputs = std::move(operands);
    return importRequest;
}

// Builds the text that --help prints. Options, defaults and exit statuses are written out by hand,
// so a change to the tables in parseCommandLine must be made here as well.
std::string helpText()
{
    std::string text;
    text += "Usage: " + std::string(program) + " export [--vcard 3.0|4.0] [-o FILE] [DATAFILE]\n";
    text += "  or:  " + std::string(program) + " import [--replace] [--into DATAFILE] FILE...\n";
    text += "  or:  " + std::string(program) + " sync --vdir DIR [--force] [DATAFILE]\n";
    // A raw literal: line breaks and leading spaces are printed just as they stand here.
    text += R"(Move contacts between an address book file of Adresář and vCard files.

  export    write every contact of DATAFILE (adresy.dat in the working
            directory by default) as vCards, UTF-8 with CRLF line ends
  import    read the vCards of each FILE (- for standard input) into
            DATAFILE (adresy.dat by default), after its contacts
  sync      merge DATAFILE and DIR, a folder of one vCard per file that
            vdirsyncer keeps in step with a CardDAV server, both ways

Export:
      --vcard=VERSION   3.0 (the default) or 4.0
  -o, --output=FILE     write to FILE instead of standard output

Import:
      --into=DATAFILE   the address book to import into; created when missing
      --replace         make the imported contacts the whole list

Sync:
      --vdir=DIR        the folder of .vcf files
      --force           go on where the sync would refuse, and create a
                        missing DATAFILE

      --help            display this help and exit
      --version         output version information and exit

The address book holds ten contacts. An import writes those that fit and
names every contact it leaves out; each text cut to its field and each
character replaced by "?" is reported too. A file that is not vCard
leaves DATAFILE untouched.

A sync never writes over a card of the folder and deletes one only when
its contact was removed here and nobody changed the card since. It
refuses, unless --force, when DATAFILE is missing or empty or DIR empty
though cards were synced, or when it would delete more than half of them.

Exit status: 0 when everything asked for was done, 1 when something was
left out or failed (or a sync refused), 2 for a usage error, 75 when a
sync left DATAFILE alone because an address book window has it open.
)";
    return text;
}
