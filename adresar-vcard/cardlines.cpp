#include "cardlines.h"

#include "messagetext.h"
#include "programname.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace {

// How many lines of one kind a run prints about single cards before it only counts them.
constexpr int linesShown = 5;

} // namespace

void CardLines::add(Kind kind, int order, std::string line)
{
    const int seen = ++counts_[kind];
    if (kind != Changed && kind != Failed && seen > linesShown) {
        // Those about the first cards are shown: this one takes the place
        // of the latest card shown where it came before it.
        // The lines of other kinds rank below every line of this one.
        const auto latest = std::max_element(lines_.begin(), lines_.end(), [&](const auto& a, const auto& b) {
            return std::pair{a.kind == kind, a.order} < std::pair{b.kind == kind, b.order};
        });
        if (latest == lines_.end() || latest->kind != kind || latest->order <= order)
            return;
        lines_.erase(latest);
    }
    lines_.push_back({order, kind, std::move(line)});
}

void CardLines::print(std::ostream& errors, Which which)
{
    std::stable_sort(lines_.begin(), lines_.end(), [](const Line& a, const Line& b) { return a.order < b.order; });
    for (const Line& line : lines_)
        if (which == All || line.kind == Failed || line.kind == Unreadable)
            errors << messagePrefix << line.text << '\n';
}

void CardLines::printCounts(std::ostream& errors) const
{
    const auto countLine = [&](Kind kind, std::string_view english, std::string_view czech) {
        if (counts_[kind] > linesShown)
            errors << messagePrefix << say(english, czech, {std::to_string(counts_[kind])}) << '\n';
    };
    countLine(Duplicate, "%1 contacts already there skipped", "%1 kontaktů, které už tam byly, vynecháno");
    countLine(Empty, "%1 cards with no name and no phone skipped", "%1 karet bez jména a bez telefonu vynecháno");
    countLine(Unreadable, "%1 cards that could not be read skipped", "%1 karet, které nešlo přečíst, vynecháno");
    countLine(Comment, "%1 comment lines skipped", "%1 řádků s komentářem vynecháno");
    countLine(ReadAsWindows1250, "%1 cards read as Windows-1250", "%1 karet čteno jako Windows-1250");
}
