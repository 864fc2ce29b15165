/*
 * Exercises a contact list at its limits: fields cut to 20, 20 and 15 bytes, ten slots, and
 * positions counted from 1. Lists are filled through Pridat or through listOf, whose contacts
 * print with surname X and phone 1. The outcome is then mostly read back through Vypis, where one
 * line holds the position, both names and the phone, so a single comparison covers texts, order
 * and numbering together.
 */
#include "adresar.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using Lines = std::vector<std::string>;

TEST(Pridat, CutsEachFieldAtItsCapacity)
{
    struct Case {
        std::string jmeno, prijmeni, telefon, line;
    };
    // The 16-digit phone loses its last digit at the 15-byte field. In the last row nothing is
    // trimmed: the space ending " Jan ", the one Vypis puts between the names and the blank
    // surname give three spaces before the colon.
    const Case cases[] = {
        {std::string(25, 'a'), "B", "1", "1. " + std::string(20, 'a') + " B: 1"},
        {"A", std::string(21, 'b'), "1", "1. A " + std::string(20, 'b') + ": 1"},
        {"A", "B", "1234567890123456", "1. A B: 123456789012345"},
        {"", "", "", "1.  : "},
        {" Jan ", " ", "+420 123", "1.  Jan   : +420 123"},
    };
    for (const auto& c : cases) {
        TAdresar list;
        ASSERT_TRUE(list.Pridat(c.jmeno, c.prijmeni, c.telefon));
        EXPECT_EQ(list.Vypis(), Lines{c.line}) << c.line;
    }
}

TEST(Pridat, NumbersContactsInOrderAndAllowsDuplicates)
{
    TAdresar list;
    ASSERT_TRUE(list.Pridat("Eva", "Malá", "1"));
    ASSERT_TRUE(list.Pridat("Petr", "Velký", "2"));
    ASSERT_TRUE(list.Pridat("Jan", "Novák", "123 456"));
    ASSERT_TRUE(list.Pridat("Jan", "Novák", "123 456"));
    EXPECT_EQ(list.Vypis(), (Lines{"1. Eva Malá: 1", "2. Petr Velký: 2", "3. Jan Novák: 123 456",
                                   "4. Jan Novák: 123 456"}));
}

TEST(Pridat, FullListRefusesAndStaysUnchanged)
{
    TAdresar list;
    for (int i = 0; i < TAdresar::capacity; ++i)
        ASSERT_TRUE(list.Pridat(std::to_string(i), "", ""));
    // Taken before the refused call, so the comparison below would catch a contact overwritten or
    // shifted, which the count alone would miss.
    const Lines before = list.Vypis();

    EXPECT_FALSE(list.Pridat("Jedenáctý", "", ""));
    EXPECT_EQ(list.pocet(), 10);
    EXPECT_EQ(list.Vypis(), before);
}

TEST(Odebrat, EmptyListReportsEmptyForAnyPosition)
{
    // Being empty wins over a bad position: even INT_MIN reports SeznamPrazdny here, while a list
    // that holds contacts answers MimoVysec.
    for (const int position : {INT_MIN, -1, 0, 1, 10, INT_MAX}) {
        TAdresar list;
        EXPECT_EQ(list.Odebrat(position), RemovalResult::SeznamPrazdny) << position;
    }
    TAdresar emptied = listOf({"A"});
    emptied.Vyprazdnit();
    EXPECT_EQ(emptied.Odebrat(1), RemovalResult::SeznamPrazdny);
}

TEST(Odebrat, PositionOutsideTheListChangesNothing)
{
    // With three contacts, 4 is the first position past the end, and 10 is a real slot that the
    // list does not use yet.
    for (const int position : {INT_MIN, -1, 0, 4, 10, INT_MAX}) {
        TAdresar list = listOf({"A", "B", "C"});
        EXPECT_EQ(list.Odebrat(position), RemovalResult::MimoVysec) << position;
        EXPECT_EQ(list.Vypis(), (Lines{"1. A X: 1", "2. B X: 1", "3. C X: 1"}));
    }
}

TEST(Odebrat, LaterContactsMoveUpAndNewOnesGoLast)
{
    TAdresar list = listOf({"A", "B", "C"});
    EXPECT_EQ(list.Odebrat(2), RemovalResult::Odebrano);
    EXPECT_EQ(list.Vypis(), (Lines{"1. A X: 1", "2. C X: 1"}));

    ASSERT_TRUE(list.Pridat("D", "X", "1"));
    EXPECT_EQ(list.Vypis(), (Lines{"1. A X: 1", "2. C X: 1", "3. D X: 1"}));

    EXPECT_EQ(list.Odebrat(3), RemovalResult::Odebrano);
    EXPECT_EQ(list.Odebrat(1), RemovalResult::Odebrano);
    EXPECT_EQ(list.Vypis(), (Lines{"1. C X: 1"}));
    EXPECT_EQ(list.Odebrat(1), RemovalResult::Odebrano);
    EXPECT_EQ(list.pocet(), 0);
    EXPECT_TRUE(list.Vypis().empty());
}

TEST(Odebrat, FullListFreesARoomForANewContact)
{
    TAdresar list = listOf({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"});
    EXPECT_EQ(list.Odebrat(1), RemovalResult::Odebrano);
    EXPECT_TRUE(list.Pridat("10", "X", "1"));
    // Removing position 1 shifts "1" to the front and leaves nine contacts, so "10" takes the
    // tenth place.
    EXPECT_EQ(list.Vypis().front(), "1. 1 X: 1");
    EXPECT_EQ(list.Vypis().back(), "10. 10 X: 1");
}

TEST(Vypis, LengthByteAboveCapacityShowsOnlyTheField)
{
    TAdresar list = listOf({"A"});
    TKontakt& kontakt = list.slot(1);
    // Set directly because Pridat would cut the text. 255 is the most a length byte can hold, and
    // 16 is just one past the phone's 15 bytes.
    kontakt.jmeno.length = 255;
    kontakt.jmeno.bytes.fill('j');
    kontakt.telefon.length = 16;
    kontakt.telefon.bytes.fill('9');

    EXPECT_EQ(list.Vypis(), Lines{"1. " + std::string(20, 'j') + " X: " + std::string(15, '9')});
    EXPECT_EQ(kontakt.jmeno.length, 255) << "the stored bytes stay as they were";
}

TEST(Slots, PositionsOutsideOneToTenAreRefused)
{
    TAdresar list;
    EXPECT_THROW((void)list.slot(0), std::out_of_range);
    EXPECT_THROW((void)list.slot(11), std::out_of_range);
    EXPECT_THROW(list.setPocet(11), std::out_of_range);
    EXPECT_THROW(list.setPocet(-1), std::out_of_range);
}
