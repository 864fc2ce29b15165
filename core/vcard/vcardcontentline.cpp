// A content line's head: its group, name and parameters, parsed and asked.
#include "vcardcontentline.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "messagetext.h"
#include "vcardtext.h"

namespace vcard {
namespace {

// The dot is not among them, which lets parseHead stop at the end of a group; nor is the space, so
// a name with one is refused.
bool isNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

std::string noColon()
{
    return say("a line without \":\", where a property NAME:value was expected",
               "řádek bez \":\" tam, kde se čekala vlastnost NÁZEV:hodnota");
}

bool isEncoding(std::string_view bare)
{
    // A bare parameter in this list is filed under ENCODING, which is where isQuotedPrintable and
    // isBinary look; otherwise it counts as a TYPE.
    const std::string_view encodings[] = {"QUOTED-PRINTABLE", "BASE64", "B", "8BIT", "7BIT"};
    return std::any_of(std::begin(encodings), std::end(encodings),
                       [&](std::string_view encoding) { return equalsIgnoringCase(bare, encoding); });
}

// RFC 6868: ^n is a line break, ^^ a caret and ^' a double quote.
std::string undoCaretEscapes(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A caret at the end or before another character stays as written. Each escape is used up
        // whole, so "^^n" gives "^n" and not a line break.
        if (s[i] == '^' && i + 1 < s.size()) {
            const char next = s[i + 1];
            if (next == 'n' || next == 'N') {
                out += '\n';
                ++i;
                continue;
            }
            if (next == '^' || next == '\'') {
                out += next == '^' ? '^' : '"';
                ++i;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Leaves the error's reach at its default, SkipsCard, so a bad head costs one card and not the
// rest of the input.
[[noreturn]] void failAt(int line, const std::string& what)
{
    throw VCardError(line, what);
}

} // namespace

// Reads the head from left to right with one position, pos, and sets end to where the value
// begins. "item1.TEL;TYPE=cell:123" gives group "item1", name "TEL", one parameter and end 20, the
// index of "1" in "123". On a malformed head it throws and leaves end as it was.
ContentLine parseHead(std::string_view line, int lineNumber, std::size_t& end)
{
    ContentLine result;
    std::size_t pos = 0;
    const auto readName = [&] {
        const std::size_t start = pos;
        while (pos < line.size() && isNameCharacter(line[pos]))
            ++pos;
        return line.substr(start, pos - start);
    };

    std::string_view name = readName();
    // What was read first turns out to be the group, and the name is read after the dot.
    if (pos < line.size() && line[pos] == '.') {
        result.group = std::string(name);
        ++pos;
        name = readName();
    }
    if (name.empty() || pos == line.size() || (line[pos] != ';' && line[pos] != ':'))
        failAt(lineNumber, pos == line.size() ? noColon()
                                : say("not a property name: \"%1\"", "není název vlastnosti: \"%1\"",
                                      {shownText(line.substr(0, pos + 1))}));
    result.name = upperCase(name);

    // Reading line[pos] needs no bounds check here: the test above, and the one at the end of each
    // round, let through only a position that holds ";" or ":".
    while (line[pos] == ';') {
        ++pos;
        const std::string_view parameterName = readName();
        if (parameterName.empty())
            failAt(lineNumber, say("a parameter without a name", "parametr bez názvu"));
        if (pos == line.size())
            failAt(lineNumber, noColon());
        VCardParameter parameter;
        if (line[pos] != '=') {
            // Version 2.1 writes a type or an encoding alone: ";CELL", ";QUOTED-PRINTABLE".
            parameter.name = isEncoding(parameterName) ? "ENCODING" : "TYPE";
            parameter.values.emplace_back(parameterName);
        } else {
            parameter.name = upperCase(parameterName);
            // One value a round, so "TYPE=cell,voice" gives two. An empty value, as in "TYPE=:",
            // is kept as an empty string.
            do {
                ++pos;  // past "=" or ","
                if (pos < line.size() && line[pos] == '"') {
                    // Inside quotes a comma, semicolon or colon belongs to the value, so only the
                    // closing quote is looked for.
                    const std::size_t close = line.find('"', pos + 1);
                    if (close == std::string_view::npos)
                        failAt(lineNumber, say("a parameter value whose quotes are not closed", "hodnota parametru s neuzavřenými uvozovkami"));
                    parameter.values.push_back(undoCaretEscapes(line.substr(pos + 1, close - pos - 1)));
                    pos = close + 1;
                } else {
                    const std::size_t stop = line.find_first_of(",;:", pos);
                    // Without any of the three no colon can follow; pos stays put, and the check
                    // after the loop throws.
                    if (stop == std::string_view::npos)
                        break;
                    parameter.values.push_back(undoCaretEscapes(line.substr(pos, stop - pos)));
                    pos = stop;
                }
            } while (pos < line.size() && line[pos] == ',');
        }
        result.parameters.push_back(std::move(parameter));
        // Also catches text straight after a closing quote or a bare name, where only ";" or ":"
        // may stand.
        if (pos >= line.size() || (line[pos] != ';' && line[pos] != ':'))
            failAt(lineNumber, noColon());
    }
    end = pos + 1;
    return result;
}

bool hasParameter(const std::vector<VCardParameter>& parameters, std::string_view name,
                  std::string_view value)
{
    // Goes through every parameter of that name, since TYPE may be repeated. Stored names are
    // upper case and compared exactly, so the name asked for must be upper case too; the value may
    // be in any case.
    for (const VCardParameter& parameter : parameters) {
        if (parameter.name != name)
            continue;
        for (const std::string& values : parameter.values) {
            // TYPE="cell,voice" is a list in quotes.
            std::string_view rest = values;
            for (;;) {
                const std::size_t comma = rest.find(',');
                // For the last item comma is npos, and substr then takes all that is left. "cell,
                // voice" is compared as "cell" and then "voice", with the space trimmed.
                if (equalsIgnoringCase(trimmedText(rest.substr(0, comma)), value))
                    return true;
                if (comma == std::string_view::npos)
                    break;
                rest.remove_prefix(comma + 1);
            }
        }
    }
    return false;
}

bool isQuotedPrintable(const std::vector<VCardParameter>& parameters)
{
    return hasParameter(parameters, "ENCODING", "QUOTED-PRINTABLE");
}

bool isBinary(const std::vector<VCardParameter>& parameters)
{
    return hasParameter(parameters, "ENCODING", "BASE64") || hasParameter(parameters, "ENCODING", "B") ||
           hasParameter(parameters, "VALUE", "BINARY");
}

// The same parse, put as a question: a line that is no property gives nullopt instead of an error,
// and end is then unchanged. The line number 0 goes nowhere, as the error that would carry it is
// dropped here.
std::optional<ContentLine> peekHead(std::string_view line, std::size_t& end)
{
    try {
        return parseHead(line, 0, end);
    } catch (const VCardError&) {
        return std::nullopt;
    }
}

} // namespace vcard

bool VCardProperty::has(std::string_view parameterName, std::string_view value) const
{
    return vcard::hasParameter(parameters, parameterName, value);
}

const std::string* VCardProperty::first(std::string_view parameterName) const
{
    const auto found = std::find_if(parameters.begin(), parameters.end(), [&](const VCardParameter& parameter) {
        // A parameter without values is passed over, so front() has something to return. The
        // pointer is into this property and holds only while its parameters are unchanged.
        return parameter.name == parameterName && !parameter.values.empty();
    });
    return found == parameters.end() ? nullptr : &found->values.front();
}

std::vector<const VCardProperty*> VCard::all(std::string_view name) const
{
    // Keeps the card's order, which callers use to take the first N, FN or UID. The pointers are
    // into properties, so the card must outlive them and not be changed meanwhile.
    std::vector<const VCardProperty*> found;
    for (const VCardProperty& property : properties)
        if (property.name == name)
            found.push_back(&property);
    return found;
}
