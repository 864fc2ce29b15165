#pragma once

#include <array>
#include <iosfwd>
#include <string>
#include <vector>

// The import's lines about single cards, in the order of the cards, and how
// many of each kind there were. Of most kinds only the lines about the first
// few cards are printed, then a count.
class CardLines {
public:
    // Failed: an input that fails the whole import.
    enum Kind { Changed, NotImported, Duplicate, Empty, Unreadable, Comment, ReadAsWindows1250, Failed, kinds };

    // `order` is the card's place among all cards read. Lines come in no
    // fixed order of their cards: a contact that finds the list full is
    // told of while the inputs are read or while the list is filled.
    void add(Kind kind, int order, std::string line);
    [[nodiscard]] int count(Kind kind) const { return counts_[kind]; }

    // Every line, or, for an import that failed, those that say why.
    enum Which { All, WhyFailed };
    void print(std::ostream& errors, Which which = All);

    // A count for each kind with more lines than were shown.
    void printCounts(std::ostream& errors) const;

private:
    // cppcheck does not see the members read in print().
    struct Line {
        int order;
        // cppcheck-suppress unusedStructMember
        Kind kind;
        // cppcheck-suppress unusedStructMember
        std::string text;
    };
    std::vector<Line> lines_;
    std::array<int, kinds> counts_{};
};
