/*
 * Edits a card's bytes so that they hold the wanted record, replacing the name and phone lines
 * that change and copying the others byte for byte. updatedCard parses the bytes for their meaning
 * and splits them into physical lines for their position; the line number of each property links
 * the two. New values come already escaped from an export of the wanted record, and nameValues
 * puts back the card's own longer names where only fitting had shortened them. The finished text
 * is parsed again, and is returned only if it reads back as the wanted record.
 */
#include "cardupdate.h"

#include "listmerge.h"
#include "utf8.h"
#include "vcard.h"
#include "vcardcontacts.h"

#include <algorithm>
#include <vector>

namespace {

// One physical line of the card's bytes: where it starts, where its text
// ends, and where its line end ends.
struct PhysicalLine {
    // Byte offsets into the whole input: "N:A" with CRLF at offset 0 gives 0, 3 and 5. A last line
    // without a line end has textEnd equal to end.
    std::size_t start, textEnd, end;
};

// The lines as the reader counts them: CRLF, LF, CR and CR CR LF end one.
std::vector<PhysicalLine> physicalLines(std::string_view bytes)
{
    std::vector<PhysicalLine> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r' && bytes[i] != '\n')
            continue;
        std::size_t end = i + 1;
        // The longest line end is tried first. Taken as a lone CR, the start of CR CR LF would
        // count an extra line, and every later line number would miss its property.
        if (bytes[i] == '\r' && bytes.substr(i, 3) == "\r\r\n")
            end = i + 3;
        else if (bytes[i] == '\r' && bytes.substr(i, 2) == "\r\n")
            end = i + 2;
        lines.push_back({start, i, end});
        start = end;
        // The loop's own increment then lands on the first byte of the next line.
        i = end - 1;
    }
    // Text after the last line end is a line too; input that ends with a line end adds no empty
    // one.
    if (start < bytes.size())
        lines.push_back({start, bytes.size(), bytes.size()});
    return lines;
}


// The first parameter text of a content line (";TYPE=CELL;PREF=1"), up to the
// colon that ends it outside quotes, without the ones that say how the old
// value was encoded: the new value is plain UTF-8 text.
std::string keptParameters(std::string_view line, std::size_t afterName, bool dropValueType)
{
    std::string kept;
    // afterName must be the offset just past the property name. For
    // ";TYPE=CELL;ENCODING=QUOTED-PRINTABLE:" the result is ";TYPE=CELL"; if a colon stands there
    // at once, it is empty.
    std::size_t i = afterName;
    while (i < line.size() && line[i] == ';') {
        std::size_t end = i + 1;
        bool quoted = false;
        while (end < line.size() && (quoted || (line[end] != ';' && line[end] != ':'))) {
            // Between quotes, ';' and ':' belong to the parameter and do not end it.
            quoted ^= line[end] == '"';
            ++end;
        }
        const std::string_view parameter = line.substr(i + 1, end - i - 1);
        // Without '=' the whole parameter is compared, so a bare QUOTED-PRINTABLE is dropped as
        // well.
        std::string upper(parameter.substr(0, parameter.find('=')));
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
        const bool encoding = upper == "ENCODING" || upper == "CHARSET" || upper == "QUOTED-PRINTABLE" ||
                              upper == "BASE64" || upper == "8BIT";
        // VALUE goes only where the caller asks, which is for TEL: a kept VALUE=uri would
        // misdescribe the plain number written after it.
        if (!encoding && !(dropValueType && upper == "VALUE"))
            (kept += ';') += parameter;
        i = end;
    }
    return kept;
}

// The start of a property's name in its first line, after its group.
std::size_t nameStart(const VCardProperty& property)
{
    // The added one is the dot: in "item1.TEL" the name starts at 6.
    return property.group.empty() ? 0 : property.group.size() + 1;
}

// The value of the export's line for that property, escaped as written.
std::string exportedValue(const VCard& exported, std::string_view name)
{
    const std::vector<const VCardProperty*> found = exported.all(name);
    return found.empty() ? std::string() : found.front()->value;
}

// The rest of N after the surname and the first name, as written.
std::string nameRest(std::string_view value)
{
    // The result begins with its separator, so it can be appended right after the first name:
    // "Novak;Jan;Petr;;" gives ";Petr;;". With fewer than two separators the fallback fills N up
    // to its five parts.
    std::size_t separators = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\') {
            ++i;
        } else if (value[i] == ';' && ++separators == 2) {
            return std::string(value.substr(i));
        }
    }
    return ";;;";
}

// A text value's part at `index`, split at unescaped ';', as written.
std::string partAsWritten(std::string_view value, std::size_t index)
{
    // The loop runs one step past the text so that the last part, which no ';' ends, is found too.
    // "a\;b;c" gives "a\;b" at 0 and "c" at 1; an index past the last part gives an empty text.
    std::size_t separators = 0, start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] == '\\') {
            ++i;
        } else if (i == value.size() || value[i] == ';') {
            if (separators++ == index)
                return std::string(value.substr(start, i - start));
            start = i + 1;
        }
    }
    return {};
}

// N's surname and first name as the updated card writes them, and FN's
// value: a name the record holds cut, and that did not change, stays whole.
struct NameValues {
    std::string family, given, displayed;
};

NameValues nameValues(const VCard& card, const VCard& exported, const TKontakt& now, const TKontakt& wanted)
{
    const std::string exportedN = exportedValue(exported, "N");
    // The export's values are the starting point, and they stand when the card has no N to take
    // longer ones from.
    NameValues values{partAsWritten(exportedN, 0), partAsWritten(exportedN, 1), exportedValue(exported, "FN")};
    const std::vector<const VCardProperty*> names = card.all("N");
    if (names.empty())
        return values;
    const std::vector<std::string> parts = splitText(names.front()->value, ';', card.version);
    // The card's own names are fitted in the same way as when it is read, so they can be compared
    // with what the record holds. The first name comes before the surname here, the reverse of N.
    const FittedContact whole = fitToRecord({parts.size() > 1 ? parts[1] : std::string(), parts[0], {}, {}});
    std::string familyText = unescapeText(values.family, "3.0"), givenText = unescapeText(values.given, "3.0");
    bool kept = false;
    // If fitting cuts Novakova to Novak, and both now and wanted hold Novak, the card keeps
    // Novakova. A surname edited on either side fails one of the comparisons, and the export's
    // value is written.
    if (whole.prijmeni == now.prijmeni.text() && now.prijmeni.text() == wanted.prijmeni.text() &&
        familyText != parts[0]) {
        values.family = partAsWritten(names.front()->value, 0);
        familyText = parts[0];
        kept = true;
    }
    if (parts.size() > 1 && whole.jmeno == now.jmeno.text() && now.jmeno.text() == wanted.jmeno.text() &&
        givenText != parts[1]) {
        values.given = partAsWritten(names.front()->value, 1);
        givenText = parts[1];
        kept = true;
    }
    // FN is rebuilt from the full texts, or it would show the cut name beside an uncut N.
    if (kept)
        values.displayed = escapeText(fullName(givenText, familyText));
    return values;
}

} // namespace

std::optional<std::string> updatedCard(std::string_view bytes, const TKontakt& now, const TKontakt& wanted)
{
    std::string_view body = bytes;
    // The byte order mark is remembered because line offsets count from the start of the input,
    // mark included, while text comparisons must not see it.
    const std::string_view bom = body.starts_with("\xEF\xBB\xBF") ? body.substr(0, 3) : std::string_view();
    body.remove_prefix(bom.size());
    if (!isUtf8(body))
        return std::nullopt;
    std::vector<VCard> cards;
    try {
        cards = readVCards(bytes);
    } catch (const VCardError&) {
        return std::nullopt;
    }
    if (cards.size() != 1)
        return std::nullopt;
    const VCard& card = cards.front();
    const std::string uid = cardUid(card);
    const VCardVersion version = card.version == "4.0" ? VCardVersion::V4_0 : VCardVersion::V3_0;
    // The UID given here is never copied to the output, so "x" serves for a card without one.
    const std::vector<VCard> exportedCards = readVCards(exportVCard(wanted, uid.empty() ? "x" : uid, version));
    const VCard& exported = exportedCards.front();

    // With both names empty, a phone changing from 111 to 222 rewrites the name lines too.
    const bool nameChanges = !sameName(now, wanted) ||
                             (wanted.jmeno.text().empty() && wanted.prijmeni.text().empty() &&
                              now.telefon.text() != wanted.telefon.text());
    const bool phoneChanges = now.telefon.text() != wanted.telefon.text();
    const NameValues name = nameValues(card, exported, now, wanted);
    // Points at one of the card's own properties and is compared by address below, so other TEL
    // lines stay as they are.
    const VCardProperty* phone = phoneProperty(card);

    const std::vector<PhysicalLine> lines = physicalLines(bytes);
    // The first line decides the line end of all rewritten lines; CRLF is used if it has none.
    const std::string lineEnd = lines.empty() || lines.front().textEnd == lines.front().end
                                    ? std::string("\r\n")
                                    : std::string(bytes.substr(lines.front().textEnd,
                                                               lines.front().end - lines.front().textEnd));
    const auto ended = [&](const std::string& folded) {
        // foldLine ends lines with CRLF; the card keeps its own.
        std::string out;
        for (std::size_t at = 0;;) {
            const std::size_t crlf = folded.find("\r\n", at);
            if (crlf == std::string::npos)
                return out + folded.substr(at);
            out += folded.substr(at, crlf - at) + lineEnd;
            at = crlf + 2;
        }
    };

    // What each property's first line becomes; an empty text drops it.
    std::vector<std::pair<int, std::string>> replaced;
    bool hasName = false, hasDisplayed = false;
    for (const VCardProperty& property : card.properties) {
        // Property lines count from 1 and the vector from 0. Both counts must treat line ends
        // alike, or the wrong line is replaced.
        const PhysicalLine& first = lines.at(static_cast<std::size_t>(property.line - 1));
        std::string_view text = bytes.substr(first.start, first.textEnd - first.start);
        if (property.line == 1)
            text.remove_prefix(bom.size());
        // The name's length is added to this to reach the parameters: 1 for N, 2 for FN, 3 for
        // TEL.
        const std::size_t nameAt = nameStart(property);
        std::string head(text.substr(0, nameAt));
        head += property.name;
        if (property.name == "N") {
            hasName = true;
            if (nameChanges)
                replaced.emplace_back(property.line, ended(foldLine(head + keptParameters(text, nameAt + 1, false) + ':' +
                                                                    name.family + ';' + name.given +
                                                                    nameRest(property.value))));
        } else if (property.name == "FN") {
            hasDisplayed = true;
            if (nameChanges)
                replaced.emplace_back(property.line, ended(foldLine(head + keptParameters(text, nameAt + 2, false) + ':' +
                                                                    name.displayed)));
        } else if (&property == phone && phoneChanges) {
            replaced.emplace_back(property.line,
                                  wanted.telefon.text().empty()
                                      ? std::string()
                                      : ended(foldLine(head + keptParameters(text, nameAt + 3, true) + ':' +
                                                       exportedValue(exported, "TEL"))));
        }
    }
    // N and FN are added only when the card has neither; if it has one of them, just that one is
    // rewritten.
    std::string added;
    if (nameChanges && !hasName && !hasDisplayed)
        added += ended(foldLine("N:" + exportedValue(exported, "N"))) + ended(foldLine("FN:" + exportedValue(exported, "FN")));
    if (phoneChanges && !phone && !wanted.telefon.text().empty())
        added += ended(foldLine("TEL:" + exportedValue(exported, "TEL")));

    std::string out(bom);
    std::size_t index = 0;
    while (index < lines.size()) {
        const int number = static_cast<int>(index) + 1;
        const auto found = std::find_if(replaced.begin(), replaced.end(), [&](const auto& r) { return r.first == number; });
        std::string_view text = bytes.substr(lines[index].start, lines[index].textEnd - lines[index].start);
        if (index == 0)
            text.remove_prefix(bom.size());
        // Added lines must come before the card's end; clearing them keeps them from being written
        // twice and shows below that a place was found.
        if (!added.empty() && (text == "END:VCARD" || text == "end:vcard" || text == "End:VCard")) {
            out += added;
            added.clear();
        }
        // An untouched line keeps its own line end, even where it differs from the first line's.
        if (found == replaced.end()) {
            out += bytes.substr(lines[index].start + (index == 0 ? bom.size() : 0),
                                lines[index].end - lines[index].start - (index == 0 ? bom.size() : 0));
            ++index;
            continue;
        }
        out += found->second;
        // The old value's folded or soft-broken lines go with it.
        const bool quotedPrintable = text.find("QUOTED-PRINTABLE") != std::string_view::npos ||
                                     text.find("quoted-printable") != std::string_view::npos;
        // In quoted-printable a trailing '=' continues the value on the next line, which need not
        // start with a space or tab, so it has to be tracked apart from folding.
        bool softBreak = quotedPrintable && text.ends_with('=');
        for (++index; index < lines.size(); ++index) {
            const std::string_view next = bytes.substr(lines[index].start, lines[index].textEnd - lines[index].start);
            if (!(next.starts_with(' ') || next.starts_with('\t') || softBreak))
                break;
            softBreak = quotedPrintable && next.ends_with('=');
        }
    }
    if (!added.empty())
        return std::nullopt;  // no END:VCARD line of its own to put them before

    // Only bytes that read back as the wanted record, under the same UID.
    try {
        const std::vector<VCard> again = readVCards(out);
        if (again.size() != 1 || cardUid(again.front()) != uid)
            return std::nullopt;
        const std::optional<CardContact> contact = contactFromCard(again.front());
        if (!contact)
            return std::nullopt;
        const TKontakt record = recordOf(fitToRecord(*contact));
        if (!sameTexts(record, wanted))
            return std::nullopt;
    } catch (const VCardError&) {
        return std::nullopt;
    }
    return out;
}
