/*
 * Checks the three-way merge from its arithmetic up to whole lists. mergedCount is tried alone on
 * base, ours and theirs; mergeLists is then run on small lists written as words and judged by the
 * printed order as well as the contents. Separate tests cover a side that never left the base,
 * additions that overflow ten slots, and the text comparison, which has to ignore leftover bytes
 * behind a text.
 */
#include "listmerge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// A list of contacts written as "first surname phone" words.
TAdresar listOfPeople(const std::vector<std::string>& people)
{
    // The first space ends the first name and the second ends the surname; whatever follows is the
    // phone, spaces included. EXPECT_TRUE is used because the ASSERT macros return without a
    // value, which a function returning a list cannot do.
    TAdresar list;
    for (const auto& person : people) {
        const auto a = person.find(' ');
        const auto b = person.find(' ', a + 1);
        EXPECT_TRUE(list.Pridat(person.substr(0, a), person.substr(a + 1, b - a - 1), person.substr(b + 1)));
    }
    return list;
}

}  // namespace

TEST(MergedCount, TakesEachSidesChangeAndOneChangeMadeOnBoth)
{
    struct Case {
        std::size_t base, ours, theirs, merged;
    };
    // In the mixed rows the side that removed gives what is kept and the other gives what was
    // added: for 1, 0, 5 nothing is kept and 5 - 1 = 4 are added, so 4; for 3, 4, 0 it is 0 + 1 =
    // 1.
    const Case cases[] = {
        {1, 1, 1, 1},  // no change
        {0, 1, 0, 1},  // added here
        {0, 0, 1, 1},  // added there
        {1, 0, 1, 0},  // removed here
        {1, 1, 0, 0},  // removed there
        {0, 1, 1, 1},  // the same contact added on both sides is held once
        {1, 0, 0, 0},  // removed on both sides
        {2, 1, 1, 1},  // one twin removed on both sides: one change
        {2, 0, 1, 0},  // the larger removal
        {1, 3, 2, 3},  // the larger addition
        {1, 2, 0, 1},  // a twin added here, the contact removed there: both hold
        {2, 0, 3, 1},  // removed here, a twin added there
        {1, 0, 5, 4},
        {3, 0, 4, 1},
        {3, 4, 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mergedCount(c.base, c.ours, c.theirs), c.merged)
            << c.base << " " << c.ours << " " << c.theirs;
}

TEST(MergeLists, AppliesOurChangesOnTopOfTheirList)
{
    struct Case {
        const char* what;
        std::vector<std::string> base, ours, theirs;
        Lines merged;
    };
    // In the first four cases both sides differ from the base, so the counts decide. In the twin
    // removal Jan is held 2, 1 and 2 times, which merges to 1, and their first copy stays ahead of
    // Eva. In the last case their side equals the base, so our list comes back whole.
    const Case cases[] = {
        {"our addition after their addition",
         {"Jan Novák 1"}, {"Jan Novák 1", "Eva Malá 2"}, {"Jan Novák 1", "Petr Velký 3"},
         {"1. Jan Novák: 1", "2. Petr Velký: 3", "3. Eva Malá: 2"}},
        {"our removal beside their addition",
         {"Jan Novák 1", "Eva Malá 2"}, {"Eva Malá 2"}, {"Jan Novák 1", "Eva Malá 2", "Petr Velký 3"},
         {"1. Eva Malá: 2", "2. Petr Velký: 3"}},
        {"their removal stays removed",
         {"Jan Novák 1", "Eva Malá 2"}, {"Jan Novák 1", "Eva Malá 2", "Ota Suchý 4"}, {"Eva Malá 2"},
         {"1. Eva Malá: 2", "2. Ota Suchý: 4"}},
        {"a removed twin takes one copy, the last, where both sides changed",
         {"Jan Novák 1", "Eva Malá 2", "Jan Novák 1"}, {"Eva Malá 2", "Jan Novák 1"},
         {"Jan Novák 1", "Eva Malá 2", "Jan Novák 1", "Petr Velký 3"},
         {"1. Jan Novák: 1", "2. Eva Malá: 2", "3. Petr Velký: 3"}},
        {"an added twin is added",
         {"Jan Novák 1"}, {"Jan Novák 1", "Jan Novák 1"}, {"Jan Novák 1"},
         {"1. Jan Novák: 1", "2. Jan Novák: 1"}},
    };
    for (const auto& c : cases) {
        const ListMerge merge = mergeLists(listOfPeople(c.base), listOfPeople(c.ours), listOfPeople(c.theirs));
        EXPECT_EQ(merge.list.Vypis(), c.merged) << c.what;
        EXPECT_TRUE(merge.leftOut.empty()) << c.what;
    }
}

TEST(MergeLists, ASideStillAtTheBaseTakesTheOtherInItsOwnOrder)
{
    // The first of two twins removed: by the counts the last copy would go.
    const TAdresar base = listOfPeople({"Jan Novák 1", "Eva Malá 2", "Jan Novák 1"});
    const TAdresar changed = listOfPeople({"Eva Malá 2", "Jan Novák 1"});
    const Lines expected{"1. Eva Malá: 2", "2. Jan Novák: 1"};
    // Deciding by counts would keep the first Jan and print him before Eva. Eva first shows that
    // the changed list was returned as it stands, whichever side it came from.
    EXPECT_EQ(mergeLists(base, changed, base).list.Vypis(), expected) << "ours changed";
    EXPECT_EQ(mergeLists(base, base, changed).list.Vypis(), expected) << "theirs changed";
}

TEST(MergeLists, AdditionsThatDoNotFitAreLeftOutInOrder)
{
    // The phones 0 to 9 make these ten different contacts. With an empty base they all count as
    // their additions and fill the list, so neither of our two finds a slot.
    std::vector<std::string> ten;
    ten.reserve(10);
    for (int i = 0; i < 10; ++i)
        ten.push_back("Jan Novák " + std::to_string(i));
    const ListMerge merge =
        mergeLists(listOfPeople({}), listOfPeople({"Eva Malá 1", "Ota Suchý 2"}), listOfPeople(ten));
    EXPECT_EQ(merge.list.pocet(), 10);
    // ASSERT, not EXPECT, because the lines below index into the vector.
    ASSERT_EQ(merge.leftOut.size(), 2U);
    EXPECT_EQ(merge.leftOut[0].jmeno.text(), "Eva");
    EXPECT_EQ(merge.leftOut[1].jmeno.text(), "Ota");
}

TEST(SameTexts, IgnoresBytesPastTheLength)
{
    TKontakt a{}, b{};
    a.jmeno.assign("Jan");
    b.jmeno.assign("Janek");
    // Shortening the length leaves "ek" behind in the bytes, so both records read as "Jan"
    // although their storage differs.
    b.jmeno.length = 3;
    EXPECT_TRUE(sameTexts(a, b));
    b.telefon.assign("1");
    EXPECT_FALSE(sameTexts(a, b));
}

TEST(SameTexts, ListsMatchContactByContactInOrder)
{
    TAdresar padded = listOfPeople({"Jan Novák 1", "Eva Malá 2"});
    // Index 10 lies well past the three letters of "Jan", so the list must still equal a freshly
    // built one.
    padded.slot(1).jmeno.bytes[10] = 'x';
    EXPECT_TRUE(sameTexts(padded, listOfPeople({"Jan Novák 1", "Eva Malá 2"})));
    EXPECT_FALSE(sameTexts(padded, listOfPeople({"Eva Malá 2", "Jan Novák 1"})));
    // A list that is merely the beginning of the other does not match.
    EXPECT_FALSE(sameTexts(padded, listOfPeople({"Jan Novák 1"})));
    EXPECT_FALSE(sameTexts(padded, listOfPeople({"Jan Novák 1", "Eva Malá 3"})));
    EXPECT_TRUE(sameTexts(TAdresar{}, TAdresar{}));
}
