/*
 * Turns the program's arguments into one Request: a filled request for a command, a wish for help
 * or the version, or a UsageError with its message. parseCommandLine picks the parser by the first
 * argument; that parser runs readOptions with its command's option table and a `take` function
 * that stores the values, then checks the operands and the combinations of options. Errors are
 * returned as values, and main does the printing. getopt_long keeps its state in globals, so
 * readOptions resets them on each run and two parses must not overlap.
 */
#include "options.h"

#include "messagetext.h"
#include "programname.h"

#include <algorithm>
#include <cstdlib>
#include <getopt.h>
#include <string_view>

namespace {

// getopt_long's values for the options without a short form.
enum LongOnly : int { vcardOption = 256, intoOption, replaceOption, vdirOption, forceOption, restoreOption, takeOption, checkOption };

// With a null flag pointer getopt_long returns the last field, so --help and -h both arrive as 'h'
// and need one test only. Options that have just a long form use values from 256 up, which no char
// letter can equal.
constexpr option helpOption{"help", no_argument, nullptr, 'h'};
constexpr option versionOption{"version", no_argument, nullptr, 'V'};
// getopt_long gets no length and reads entries until one that is all zero, so every table has to
// end with this one.
constexpr option tableEnd{nullptr, 0, nullptr, 0};

// The options of each command, and of none: a leading ":" lets getopt_long
// tell a missing value from an unknown option, "+" stops at the first operand.
struct OptionTable {
    // A letter followed by ":" takes a value. Options with both forms stand here and in
    // longOptions, and the two entries must agree on whether a value follows.
    const char* shortOptions;
    std::vector<option> longOptions;
};

// The "+" has to come before the ":". The command tables leave "+" out, so GNU getopt_long moves
// operands behind the options and `import a.vcf -q` is read like `import -q a.vcf`.
const OptionTable globalOptions{"+:hV", {helpOption, versionOption, tableEnd}};
const OptionTable exportOptions{
    ":ho:V",
    {{"vcard", required_argument, nullptr, vcardOption}, {"output", required_argument, nullptr, 'o'},
     {"vdir", required_argument, nullptr, vdirOption}, helpOption, versionOption, tableEnd}};
const OptionTable importOptions{
    ":hqV",
    {{"into", required_argument, nullptr, intoOption}, {"replace", no_argument, nullptr, replaceOption},
     {"quiet", no_argument, nullptr, 'q'}, helpOption, versionOption, tableEnd}};
// When adding an option here, give it a branch in parseSync as well: one that `take` does not know
// is accepted and then has no effect.
const OptionTable syncOptions{
    ":hnV",
    {{"vdir", required_argument, nullptr, vdirOption}, {"force", no_argument, nullptr, forceOption},
     {"restore", no_argument, nullptr, restoreOption}, {"take", required_argument, nullptr, takeOption},
     {"dry-run", no_argument, nullptr, 'n'}, {"check", no_argument, nullptr, checkOption}, helpOption,
     versionOption, tableEnd}};
const OptionTable resolveOptions{
    ":hV", {{"vdir", required_argument, nullptr, vdirOption}, helpOption, versionOption, tableEnd}};

// shownText is applied here, so callers pass the user's text as it was typed and must not convert
// it first.
std::string quoted(std::string_view text)
{
    return say("'%1'", "„%1“", {shownText(text)});
}

// The option that getopt_long stopped at, as the user wrote it, and why.
UsageError optionError(const OptionTable& table, int result, std::string_view argument, int shortOption)
{
    // For "--vcard=5" the "=" is at 7, so 5 characters from position 2 give "vcard". Without "="
    // the count is huge and substr stops at the end of the text.
    const bool isLong = argument.starts_with("--");
    const std::string_view name = isLong ? argument.substr(2, argument.find('=') - 2) : std::string_view{};
    const std::string dashed = "--" + std::string(name);
    // getopt_long returns ':' for a missing value only because the short options begin with ":"
    // (after the "+", where there is one); otherwise it would return '?' here too.
    if (result == ':') {
        if (isLong)
            return {say("option %1 requires an argument", "volba %1 vyžaduje hodnotu", {quoted(dashed)})};
        return {say("option requires an argument -- %1", "volba vyžaduje hodnotu -- %1",
                    {quoted(std::string(1, static_cast<char>(shortOption)))})};
    }
    if (!isLong)
        return {say("invalid option -- %1", "neplatná volba -- %1",
                    {quoted(std::string(1, static_cast<char>(shortOption)))})};
    // For a long option that was given a value it does not take, getopt_long leaves that option's
    // number in optopt: `--replace=yes` gives 258. For an unknown or ambiguous name it leaves 0,
    // and the count below tells those two apart.
    if (shortOption != 0)
        return {say("option %1 doesn't allow an argument", "volba %1 nepřipouští hodnotu", {quoted(dashed)})};
    // getopt_long accepts an abbreviation that fits one option, so several fits mean ambiguity: in
    // export, "--v" begins vcard, vdir and version. The null check skips the end entry, from whose
    // name no string_view may be made.
    const auto matches = std::count_if(table.longOptions.begin(), table.longOptions.end(), [&](const option& o) {
        return o.name != nullptr && std::string_view(o.name).starts_with(name);
    });
    if (matches > 1)
        return {say("option %1 is ambiguous", "volba %1 je nejednoznačná", {quoted(argument)})};
    return {say("unrecognized option %1", "neznámá volba %1", {quoted(argument)})};
}

// Runs getopt_long over `arguments` (the first stands for the program's
// name), calling `take(option, value)` for each option in turn; `take` may
// end the reading with a Request. The operands are what is left.
template <typename Take>
std::optional<Request> readOptions(const OptionTable& table, std::vector<std::string> arguments,
                                   std::vector<std::string>& operands, Take take)
{
    // getopt_long wants writable C strings and may reorder the pointers, hence the copy of the
    // arguments taken by value. `argv` only points into that copy, which must not be resized from
    // here on; the extra element is the null pointer that ends an argv.
    std::vector<char*> argv(arguments.size() + 1, nullptr);
    std::transform(arguments.begin(), arguments.end(), argv.begin(), [](std::string& a) { return a.data(); });
    const int argc = static_cast<int>(arguments.size());
    // getopt_long keeps its place in globals: 0 starts it afresh.
    optind = 0;
    // Silences getopt_long's own messages on standard error; optionError words them in the message
    // language instead.
    opterr = 0;
    for (;;) {
        const int result = getopt_long(argc, argv.data(), table.shortOptions, table.longOptions.data(), nullptr);
        if (result == -1)
            break;
        if (result == '?' || result == ':')
            return optionError(table, result, argv[static_cast<std::size_t>(optind) - 1], optopt);
        // optarg is null for an option without a value, and a string_view must not be made from
        // null. The view points into this function's copy of the arguments, so `take` has to copy
        // what it wants to keep.
        if (std::optional<Request> request = take(result, optarg ? std::string_view(optarg) : std::string_view{}))
            return request;
    }
    // By now the options have been moved to the front or, with "+", reading stopped at the first
    // operand, so the operands run from optind to the end. After an early return `operands` stays
    // as the caller passed it.
    operands.assign(argv.begin() + optind, argv.begin() + argc);
    return std::nullopt;
}

// Each command's `take` ends with this call. An empty result means "read on", so for the other
// options it just continues the loop, while help or version ends it at once: `export --help
// --vcard=5` shows the help, but `export --vcard=5 --help` is a usage error.
std::optional<Request> helpOrVersion(int option)
{
    if (option == 'h')
        return ShowHelp{};
    if (option == 'V')
        return ShowVersion{};
    return std::nullopt;
}

UsageError extraOperand(std::string_view operand)
{
    return {say("extra operand %1", "nadbytečný argument %1", {quoted(operand)})};
}

// The one optional DATAFILE operand of export and sync.
std::optional<UsageError> takeDataFile(const std::vector<std::string>& operands, std::string& dataFile)
{
    // Checked before the name itself, so with two operands the complaint is about the second, even
    // where the first is empty.
    if (operands.size() > 1)
        return extraOperand(operands[1]);
    if (!operands.empty()) {
        // "-" stands for a standard stream in -o and in import's inputs, but the address book is
        // opened by its name, so it is refused here. Without an operand `dataFile` keeps the
        // default that the request came with.
        if (operands.front().empty() || operands.front() == "-")
            return UsageError{say("DATAFILE must name a file", "DATOVÝ_SOUBOR musí být jméno souboru")};
        dataFile = operands.front();
    }
    return std::nullopt;
}

Request parseExport(const std::vector<std::string>& arguments)
{
    // Options are stored straight into the request, so a field that no option names keeps its
    // default, and of a repeated option the last value wins.
    ExportRequest request;
    std::vector<std::string> operands;
    const auto take = [&](int option, std::string_view value) -> std::optional<Request> {
        if (option == vcardOption) {
            if (value == "3.0")
                request.version = VCardVersion::V3_0;
            else if (value == "4.0")
                request.version = VCardVersion::V4_0;
            else
                return UsageError{say("--vcard takes 3.0 or 4.0, not %1", "--vcard přijímá 3.0 nebo 4.0, ne %1",
                                      {quoted(value)})};
        } else if (option == 'o') {
            // An empty value is typically a shell variable that was not set. It is refused here,
            // before the address book is even loaded.
            if (value.empty())
                return UsageError{say("-o needs a file name ('-' for standard output)",
                                      "-o vyžaduje jméno souboru („-“ pro standardní výstup)")};
            request.output = value;
        } else if (option == vdirOption) {
            // uidsOf takes an empty folder name to mean that no folder was given, so letting an
            // empty value through would quietly export other UIDs than the user asked for.
            if (value.empty())
                return UsageError{say("--vdir needs a folder", "--vdir vyžaduje složku")};
            request.vdir = value;
        }
        return helpOrVersion(option);
    };
    if (std::optional<Request> ended = readOptions(exportOptions, arguments, operands, take))
        return *ended;
    if (std::optional<UsageError> error = takeDataFile(operands, request.dataFile))
        return *error;
    return request;
}

Request parseImport(const std::vector<std::string>& arguments)
{
    ImportRequest request;
    std::vector<std::string> operands;
    const auto take = [&](int option, std::string_view value) -> std::optional<Request> {
        if (option == intoOption) {
            if (value.empty())
                return UsageError{say("--into needs a file name", "--into vyžaduje jméno souboru")};
            request.dataFile = value;
        } else if (option == replaceOption) {
            request.replace = true;
        } else if (option == 'q') {
            request.quiet = true;
        }
        return helpOrVersion(option);
    };
    if (std::optional<Request> ended = readOptions(importOptions, arguments, operands, take))
        return *ended;
    // The operands are known only once readOptions has run to its end, so a mistake in an option
    // is reported before a missing file.
    if (operands.empty())
        return UsageError{say("import needs at least one FILE ('-' for standard input)",
                              "import vyžaduje alespoň jeden SOUBOR („-“ pro standardní vstup)")};
    // With a pipe the second read would find the input already at its end, and gatherInput fails
    // the whole import for an input without a card. Naming the same file twice is not refused
    // here.
    if (std::count(operands.begin(), operands.end(), "-") > 1)
        return UsageError{say("standard input ('-') can be read only once",
                              "standardní vstup („-“) lze přečíst jen jednou")};
    request.inputs = std::move(operands);
    return request;
}

Request parseSync(const std::vector<std::string>& arguments)
{
    SyncRequest request;
    std::vector<std::string> operands;
    const auto take = [&](int option, std::string_view value) -> std::optional<Request> {
        if (option == vdirOption) {
            if (value.empty())
                return UsageError{say("--vdir needs a folder", "--vdir vyžaduje složku")};
            request.vdir = value;
        } else if (option == forceOption) {
            request.force = true;
        } else if (option == restoreOption) {
            request.restore = true;
        } else if (option == takeOption) {
            if (value.empty())
                return UsageError{say("--take needs a name", "--take vyžaduje jméno")};
            // The one option that adds up: `--take A --take B` keeps both names, in the order
            // given.
            request.take.emplace_back(value);
        } else if (option == 'n') {
            request.dryRun = true;
        } else if (option == checkOption) {
            request.check = true;
        }
        return helpOrVersion(option);
    };
    if (std::optional<Request> ended = readOptions(syncOptions, arguments, operands, take))
        return *ended;
    if (std::optional<UsageError> error = takeDataFile(operands, request.dataFile))
        return *error;
    // The combinations are tested after all options are read, so their order on the command line
    // makes no difference.
    if (request.vdir.empty())
        return UsageError{say("sync needs --vdir DIR", "sync vyžaduje --vdir SLOŽKA")};
    if (request.restore && !request.take.empty())
        return UsageError{say("--restore and --take go one at a time", "--restore a --take nelze použít zároveň")};
    // "Alone" means without the options that choose or change what a sync does; --vdir is still
    // required and DATAFILE may still be given.
    if (request.check && (request.force || request.restore || !request.take.empty() || request.dryRun))
        return UsageError{say("--check goes alone", "--check se používá samo")};
    return request;
}

// vdirsyncer's configuration holds the folder as written there: a leading
// "~/" is the home directory, as vdirsyncer reads its own paths.
std::string homeExpanded(std::string_view path)
{
    // Dropping just the "~" keeps the slash: with HOME=/home/me, "~/cards" becomes
    // "/home/me/cards". A bare "~", "~name/cards", or any path while HOME is unset or empty, is
    // returned unchanged.
    const char* home = std::getenv("HOME");
    if (path.starts_with("~/") && home && *home)
        return std::string(home) + std::string(path.substr(1));
    return std::string(path);
}

Request parseResolve(const std::vector<std::string>& arguments)
{
    ResolveRequest request;
    std::vector<std::string> operands;
    const auto take = [&](int option, std::string_view value) -> std::optional<Request> {
        if (option == vdirOption) {
            // Tested before the expansion, on the value as given.
            if (value.empty())
                return UsageError{say("--vdir needs a folder", "--vdir vyžaduje složku")};
            request.vdir = homeExpanded(value);
        }
        return helpOrVersion(option);
    };
    if (std::optional<Request> ended = readOptions(resolveOptions, arguments, operands, take))
        return *ended;
    if (request.vdir.empty())
        return UsageError{say("resolve needs --vdir DIR", "resolve vyžaduje --vdir SLOŽKA")};
    // Exactly two operands pass: fewer get a message that says what they are, more get one that
    // names the third.
    if (operands.size() < 2)
        return UsageError{say("resolve needs the folder's and the server's version of the card",
                              "resolve vyžaduje verzi vizitky ze složky a ze serveru")};
    if (operands.size() > 2)
        return extraOperand(operands[2]);
    // The two files are told apart by their position alone, folder first and server second, as in
    // the usage line of the help.
    request.folderVersion = operands[0];
    request.serverVersion = operands[1];
    return request;
}

} // namespace

Request parseCommandLine(const std::vector<std::string>& arguments)
{
    const std::string name(programName);
    if (arguments.empty())
        return UsageError{say("missing command: export, import or sync", "chybí příkaz: export, import nebo sync")};

    const std::string& command = arguments.front();
    // getopt_long starts reading at index 1, so an element has to stand in the program's place;
    // without it the first option after the command would be skipped.
    std::vector<std::string> rest{name};
    rest.insert(rest.end(), arguments.begin() + 1, arguments.end());
    // The command has to be the first argument: in `-q import` the "-q" is looked up in the global
    // table, which does not have it, and is reported as invalid.
    if (command == "export")
        return parseExport(rest);
    if (command == "import")
        return parseImport(rest);
    if (command == "sync")
        return parseSync(rest);
    if (command == "resolve")
        return parseResolve(rest);
    // A lone "-" is an operand to getopt_long, not an option, so it is treated as a mistyped
    // command, as is an empty argument.
    if (!command.starts_with("-") || command == "-")
        return UsageError{say("unknown command %1", "neznámý příkaz %1", {quoted(command)})};

    // Before any command: only --help and --version, alone.
    std::vector<std::string> all{name};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<std::string> operands;
    std::optional<Request> chosen;
    const auto take = [&](int option, std::string_view) -> std::optional<Request> {
        // Keeps the first choice, so `--version --help` shows the version. Reading goes on after
        // it, unlike within a command, so that a mistake further on is still found: `--help --foo`
        // is a usage error.
        chosen = chosen ? chosen : helpOrVersion(option);
        return std::nullopt;
    };
    // Since `take` never ends the reading here, what comes back can only be an option error.
    if (std::optional<Request> ended = readOptions(globalOptions, all, operands, take))
        return *ended;
    // "+" stopped the reading at the first operand, so in `--help import` the word "import" is
    // reported as extra and no help is shown.
    if (!operands.empty())
        return extraOperand(operands.front());
    // Reached without a choice when the argument is just "--", which getopt_long consumes as the
    // end of the options.
    return chosen ? *chosen : UsageError{say("missing command: export, import or sync", "chybí příkaz: export, import nebo sync")};
}

std::string helpText()
{
    // The usage lines are joined from pieces because the program's name goes into them; the rest
    // is a raw string, printed exactly as it stands, which is why it is not indented with the
    // code. A closing parenthesis directly followed by a double quote would end it early.
    const std::string name(programName);
    if (messageLanguage() == MessageLanguage::Czech) {
        return "Použití: " + name + " export [--vcard 3.0|4.0] [-o SOUBOR] [--vdir SLOŽKA] [DATOVÝ_SOUBOR]\n" +
               "  nebo:  " + name + " import [--replace] [-q] [--into DATOVÝ_SOUBOR] SOUBOR...\n" +
               "  nebo:  " + name + " sync --vdir SLOŽKA [-n] [--force] [--restore | --take JMÉNO...] [DATOVÝ_SOUBOR]\n" +
               "  nebo:  " + name + " sync --vdir SLOŽKA --check [DATOVÝ_SOUBOR]\n" +
               "  nebo:  " + name + " resolve --vdir SLOŽKA VERZE_VE_SLOŽCE VERZE_NA_SERVERU\n" +
               R"(Přenáší kontakty mezi souborem adresáře programu Adresář a soubory vCard.

  export    zapíše všechny kontakty DATOVÉHO_SOUBORU (výchozí je adresy.dat
            v pracovním adresáři) jako vCard v UTF-8 s konci řádků CRLF
  import    načte vCard z každého SOUBORU (- je standardní vstup) do
            DATOVÉHO_SOUBORU (výchozí adresy.dat), za jeho kontakty
  sync      sloučí DATOVÝ_SOUBOR a SLOŽKU, složku s jednou vCard v každém
            souboru, kterou vdirsyncer udržuje ve shodě se serverem CardDAV,
            oběma směry
  resolve   příkaz pro conflict_resolution programu vdirsyncer: vizitku
            změněnou ve složce i na serveru vezme ze serveru a změnu zde
            sloučí příští sync

Export:
      --vcard=VERZE     3.0 (výchozí) nebo 4.0
  -o, --output=SOUBOR   zapíše do SOUBORU místo na standardní výstup;
                        starý SOUBOR nahradí celý, nebo ho nechá, jak byl
      --vdir=SLOŽKA     kontakt synchronizovaný se SLOŽKOU dostane UID
                        své vizitky

Import:
      --into=DATOVÝ_SOUBOR  adresář, do kterého se importuje; chybí-li,
                        vytvoří se
      --replace         importované kontakty budou celý seznam
  -q, --quiet           bez souhrnného řádku na konci

Sync:
      --vdir=SLOŽKA     složka se soubory .vcf
      --force           pokračuje i tam, kde by sync odmítla, a vytvoří
                        chybějící DATOVÝ_SOUBOR
      --restore         nejdřív vrátí do DATOVÉHO_SOUBORU kontakty, které
                        propojila poslední synchronizace; nic nesmaže
      --take=JMÉNO      nejdřív vezme do DATOVÉHO_SOUBORU kontakt složky
                        s tímto jménem (nebo jménem souboru či UID);
                        lze zopakovat
  -n, --dry-run         vypíše, co by sync udělala, a nezmění žádný soubor
      --check           jen uklidí složku a řekne, zda by sync odmítla
                        (první krok časovače, před programem vdirsyncer)

  -h, --help            vypíše tuto nápovědu a skončí
  -V, --version         vypíše informace o verzi a skončí

Adresář pojme deset kontaktů. Import zapíše ty, které se vejdou, a vyjmenuje
každý vynechaný; hlásí také každý text zkrácený na délku pole a každý znak
nahrazený „?“. Telefon, který se nevejde, nejdřív ztratí parametry URI tel:,
pak mezery, pomlčky, tečky, lomítka a závorky. Kontakt, který už v adresáři
je, se vynechá. Vizitka, kterou nelze přečíst, se ohlásí se souborem a
řádkem a vynechá; ostatní se importují. Soubor, který není vCard, nechá
DATOVÝ_SOUBOR nedotčený. Text bez CHARSET, který není UTF-8, se čte jako
Windows-1250.

Sync kartu ve složce upraví, jen když se zde změnil její kontakt, a to jen
řádky se změněným jménem či telefonem; smaže ji, jen když byl její kontakt
zde odebrán a kartu od té doby nikdo nezměnil. Bez --force odmítne, když
DATOVÝ_SOUBOR chybí nebo je prázdný či SLOŽKA prázdná, ač karty už
synchronizovány byly, nebo když by smazala víc než polovinu z nich.
Obsahuje-li SLOŽKA víc kontaktů, než adresář pojme, je adresář jejich
výběrem: nic do něj nepřijde samo, odebraný kontakt zůstane na serveru
a --take ho vezme zpět.

Návratový kód: 0, když se udělalo vše požadované, 1, když něco chybí nebo
selhalo (nebo sync odmítla), 2 při chybném použití, 75, když sync nechala
DATOVÝ_SOUBOR být, protože s ním právě běží jiná synchronizace.
)";
    }
    // Used for every message language but Czech. Both texts describe the same options, defaults
    // and exit statuses, so a change to an option table or to a parser's checks has to be carried
    // into each of them by hand.
    return "Usage: " + name + " export [--vcard 3.0|4.0] [-o FILE] [--vdir DIR] [DATAFILE]\n" +
           "  or:  " + name + " import [--replace] [-q] [--into DATAFILE] FILE...\n" +
           "  or:  " + name + " sync --vdir DIR [-n] [--force] [--restore | --take NAME...] [DATAFILE]\n" +
           "  or:  " + name + " sync --vdir DIR --check [DATAFILE]\n" +
           "  or:  " + name + " resolve --vdir DIR FOLDER_VERSION SERVER_VERSION\n" +
           R"(Move contacts between an address book file of Adresář and vCard files.

  export    write every contact of DATAFILE (adresy.dat in the working
            directory by default) as vCards, UTF-8 with CRLF line ends
  import    read the vCards of each FILE (- for standard input) into
            DATAFILE (adresy.dat by default), after its contacts
  sync      merge DATAFILE and DIR, a folder of one vCard per file that
            vdirsyncer keeps in step with a CardDAV server, both ways
  resolve   vdirsyncer's conflict_resolution command: take the server's
            version of a card changed in DIR and on the server, and leave
            the change made here for the next sync to merge into it

Export:
      --vcard=VERSION   3.0 (the default) or 4.0
  -o, --output=FILE     write to FILE instead of standard output; an old
                        FILE is replaced whole or left as it was
      --vdir=DIR        give a contact synced with DIR its card's UID

Import:
      --into=DATAFILE   the address book to import into; created when missing
      --replace         make the imported contacts the whole list
  -q, --quiet           leave out the summary line at the end

Sync:
      --vdir=DIR        the folder of .vcf files
      --force           go on where the sync would refuse, and create a
                        missing DATAFILE
      --restore         first bring back into DATAFILE the contacts the
                        last sync linked; deletes nothing
      --take=NAME       first take the contact of DIR of that name (or
                        file name, or UID) into DATAFILE; may be repeated
  -n, --dry-run         say what the sync would do, and change no file
      --check           only tidy DIR and say whether the sync would refuse
                        (the timer's first step, before vdirsyncer)

  -h, --help            display this help and exit
  -V, --version         output version information and exit

The address book holds ten contacts. An import writes those that fit and
names every contact it leaves out; each text cut to its field and each
character replaced by "?" is reported too. A phone that does not fit first
loses the parameters of its tel: URI, then its spaces, dashes, dots,
slashes and parentheses. A contact the address book already holds is
skipped. A card that cannot be read is named by file and line and skipped;
the others are imported. A file that is not vCard leaves DATAFILE
untouched. Text without a CHARSET that is not UTF-8 is read as
Windows-1250.

A sync changes a card of the folder only where its contact changed here,
and then only the lines of the name or phone that changed; it deletes one
only when its contact was removed here and nobody changed the card since. It
refuses, unless --force, when DATAFILE is missing or empty or DIR empty
though cards were synced, or when it would delete more than half of them.
Where DIR holds more contacts than the address book, the book is a
selection of them: nothing comes in by itself, a contact removed here
stays on the server, and --take brings it back.

Exit status: 0 when everything asked for was done, 1 when something was
left out or failed (or a sync refused), 2 for a usage error, 75 when a
sync left DATAFILE alone because another sync of it is running.
)";
}
