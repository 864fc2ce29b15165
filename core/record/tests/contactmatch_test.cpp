/*
 * Checks the loose matching of phones, names and whole contacts. Phones go through a table of
 * pairs as plain strings; names and contacts are built as records, so their texts pass through the
 * fixed fields first.
 */
#include "contactmatch.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

TEST(ContactMatch, OnePhoneHoweverItIsWritten)
{
    // The two length limits each have a refused pair: "7771" has four digits, under the six a
    // national number needs, and "42012345" before "777111222" is eight digits, over the three of
    // a country code.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"777111222", "777 111 222", true},
        {"777-111-222", "(777) 111.222", true},
        {"+420 777 111 222", "777111222", true},
        {"00420777111222", "777 111 222", true},
        {"+420777111222", "00420 777 111 222", true},
        {"0777111222", "+420777111222", true},  // a trunk 0
        {"0777111222", "777111222", true},
        {"+420777111222", "+421777111222", false},  // another country
        {"777111222", "777111223", false},
        {"+4207771", "7771", false},      // too short to say
        {"+42012345777111222", "777111222", false},  // more than a country code before it
        {"", "", true},
        {"", "1", false},
        {"domů", "domů", true},  // no digits: the texts alike
        {"domů", "práce", false},
    };
    for (const auto& [a, b, same] : cases) {
        EXPECT_EQ(samePhone(a, b), same) << a << " / " << b;
        // Either argument may be the international form, so the answer must not depend on the
        // order.
        EXPECT_EQ(samePhone(b, a), same) << b << " / " << a;
    }
}

TEST(ContactMatch, OneNameWhateverItsCaseAndDiacritics)
{
    const auto record = [](const char* first, const char* last, const char* phone) {
        return recordWith(first, last, phone);
    };
    // Windows-1250: "Čeněk Kříž".
    const TKontakt cenek = record("\xC8" "en\xEC" "k", "K\xF8\xED\x9E", "777111222");
    EXPECT_TRUE(sameNameHoweverTyped(cenek, record("Cenek", "Kriz", "1")));
    // The phones differ here too: a name match ignores them.
    EXPECT_TRUE(sameNameHoweverTyped(cenek, record("CENEK", " kriz ", "")));
    EXPECT_FALSE(sameNameHoweverTyped(cenek, record("Cenek", "Krizova", "")));
    EXPECT_FALSE(sameNameHoweverTyped(record("", "", "1"), record("", "", "1")));  // no name, none alike
    EXPECT_TRUE(sameContactHoweverTyped(cenek, record("cenek", "kriz", "+420777111222")));
    EXPECT_FALSE(sameContactHoweverTyped(cenek, record("cenek", "kriz", "777111223")));
    // Two empty names do not block a contact match, though sameNameHoweverTyped denies them, so
    // the contact check cannot simply require it.
    EXPECT_TRUE(sameContactHoweverTyped(record("", "", "777 111 222"), record("", "", "777111222")));
}
