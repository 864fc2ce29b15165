/*
 * Turns fields into text that fits on one line, and reads such text back strictly. A reader peels
 * a line off, cuts it at its tabs and only then unescapes each piece, so an escaped tab stays part
 * of its field.
 */
#include "syncformat.h"

std::string escapeSyncField(std::string_view field)
{
    std::string out;
    for (const char c : field) {
        switch (c) {
        // The backslash is doubled so that a field holding a backslash and the letter t does not
        // read back as a tab.
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default: out += c;
        }
    }
    return out;
}

std::optional<std::string> unescapeSyncField(std::string_view field)
{
    std::string out;
    out.reserve(field.size());  // no longer: a state or cache holds thousands
    for (std::size_t i = 0; i < field.size(); ++i) {
        // escapeSyncField leaves neither of these bare, so a field with one was not written by it
        // and is refused whole.
        if (field[i] == '\r' || field[i] == '\0')
            return std::nullopt;
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        // Steps onto the character after the backslash; a field ending in a lone backslash has
        // none.
        if (++i == field.size())
            return std::nullopt;
        switch (field[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        default: return std::nullopt;
        }
    }
    return out;
}

std::optional<std::vector<std::string>> splitSyncFields(std::string_view line, bool raw)
{
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        // The last field has no tab after it, and npos as the length takes the rest. An empty line
        // thus gives one empty field, and a line ending in a tab an empty last one.
        const std::string_view written = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
        std::optional<std::string> field = raw ? std::string(written) : unescapeSyncField(written);
        if (!field)
            return std::nullopt;
        fields.push_back(std::move(*field));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

bool takeSyncLine(std::string_view& text, std::string_view& line)
{
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return false;
    // The line is a view into the caller's buffer, not a copy, and is good only as long as that
    // buffer.
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
}

bool isCardFileName(std::string_view name)
{
    // A bare ".vcf" is four characters long and fails; "a.vcf" passes.
    return name.size() > 4 && name.ends_with(".vcf") && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}
