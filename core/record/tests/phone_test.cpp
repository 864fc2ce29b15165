/*
 * Checks which characters count as phone separators and that they are dropped just when the phone
 * is longer than its field. The results are not cut to 15 characters, since squeezing alone does
 * not promise a fit.
 */
#include "phone.h"

#include <gtest/gtest.h>

#include <string>

TEST(SqueezedPhone, DropsSeparatorsOnlyFromAPhoneThatDoesNotFit)
{
    struct Case {
        const char* phone;
        const char* squeezed;
    };
    // The literals are split after \xA0 because a hex escape takes in every hex digit that
    // follows, so "\xA0602" would be read as one oversized character.
    const Case cases[] = {
        {"+420 602 111 22", "+420 602 111 22"},        // 15: fits, kept as written
        {"+420 602 111 222", "+420602111222"},         // 16: too long
        {"+420 (602) 111-22.2/3", "+4206021112223"},   // every kind of separator
        {"+420\xA0" "602\xA0" "111\xA0" "222", "+420602111222"},  // no-break spaces
        {"+420 602 111 222 333", "+420602111222333"},  // still too long: the field cuts it
        {"123456789012345678", "123456789012345678"},  // nothing to drop
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(squeezedPhone(c.phone), c.squeezed) << c.phone;
    // Five characters against a capacity of 4, so the limit passed in counts, not the default 15.
    EXPECT_EQ(squeezedPhone("12 34", 4), "1234");
}

TEST(IsWrittenAsPhone, TakesDigitsPlusAndSeparatorsOnly)
{
    const std::string noBreakSpace(1, '\xA0');
    for (const std::string& phone : {std::string(), std::string("+420 602 111 222"), std::string("(0)602-111.222/3"),
                                     "+420" + noBreakSpace + "602"})
        EXPECT_TRUE(isWrittenAsPhone(phone)) << phone;
    // A tab, a comma and an underscore are not separators, so a single one rejects the text.
    const std::string upel = "\xFAp\xECl";  // "úpěl" in Windows-1250
    for (const std::string& text : {std::string("602 111 222 kl. 5"), upel, std::string("602_111"),
                                    std::string("602,111"), std::string("602\t111"), std::string("*31#")})
        EXPECT_FALSE(isWrittenAsPhone(text)) << text;
}
