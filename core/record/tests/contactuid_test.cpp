#include "contactuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

TKontakt record(std::string_view jmeno, std::string_view prijmeni, std::string_view telefon)
{
    TKontakt k{};
    k.jmeno.assign(jmeno);
    k.prijmeni.assign(prijmeni);
    k.telefon.assign(telefon);
    return k;
}

// A version-8 UUID in lower case: "x" is any hexadecimal digit, "v" one of
// the variant's 8, 9, a and b.
bool hasUuidShape(std::string_view uid)
{
    constexpr std::string_view shape = "xxxxxxxx-xxxx-8xxx-vxxx-xxxxxxxxxxxx";
    if (uid.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        std::string_view allowed = shape.substr(i, 1);
        if (shape[i] == 'x')
            allowed = "0123456789abcdef";
        else if (shape[i] == 'v')
            allowed = "89ab";
        if (allowed.find(uid[i]) == std::string_view::npos)
            return false;
    }
    return true;
}

} // namespace

TEST(RecordUid, IsTheSameOnEveryMachineAndEveryRun)
{
    // Two desktops with the same file must name its contacts alike, so the
    // value is fixed here (Python's hashlib gives it too): a change of the
    // derivation would duplicate every card on the server.
    EXPECT_EQ(recordUid(record("Jan", "Nov\xE1k", "123 456"), 1), "31e54c58-2fd8-8106-b46e-bd25782c8960");
    EXPECT_TRUE(hasUuidShape(recordUid(record("", "", ""), 1)));
}

TEST(RecordUid, ReadsEachTextUpToItsLengthByteOnly)
{
    TKontakt padded = record("Jan", "Novak", "1");
    padded.jmeno.bytes[10] = 'x';  // what an earlier contact left in the slot
    padded.telefon.bytes[14] = 'y';
    EXPECT_EQ(recordUid(padded, 1), recordUid(record("Jan", "Novak", "1"), 1));

    TKontakt tooLong = record("Jan", "Novak", "1");
    tooLong.telefon.length = 200;  // loaded from a damaged file: the field is read to its end
    tooLong.telefon.bytes.fill('7');
    EXPECT_EQ(recordUid(tooLong, 1), recordUid(record("Jan", "Novak", std::string(15, '7')), 1));
}

TEST(RecordUid, EveryTextItsPlaceAndTheOccurrenceCount)
{
    // Texts that run together alike must still differ: "ab"+"c" is not "a"+"bc".
    const std::vector<std::string> uids = {
        recordUid(record("ab", "c", ""), 1), recordUid(record("a", "bc", ""), 1),
        recordUid(record("", "abc", ""), 1), recordUid(record("", "", "abc"), 1),
        recordUid(record("ab", "c", ""), 2), recordUid(record("ab", "c", ""), 12),
        recordUid(record("ab", "c", ""), 11)};
    EXPECT_EQ(std::set<std::string>(uids.begin(), uids.end()).size(), uids.size());
}

// The expected UIDs below were worked out apart from this code, with Python's
// hashlib, from the texts as the record holds them.
TEST(RecordUid, CountsOccurrencesOfTheSameTextsInListOrder)
{
    const std::string jan1 = "7fa9a628-065f-8396-a68c-9debd6952f97";
    const std::string jan2 = "95cf2783-26bc-8d9e-bc2c-0984fae51f6d";
    const std::string eva = "c7eec963-ffca-8118-9acb-656af3533b59";
    struct Case {
        std::vector<const char*> names;
        std::vector<std::string> uids;
    };
    // A record's UID follows its texts and how many records before it hold
    // them; where it stands in the list, and what else the list holds, do not count.
    const Case cases[] = {
        {{"Jan"}, {jan1}},
        {{"Jan", "Eva", "Jan"}, {jan1, eva, jan2}},
        {{"Eva", "Jan", "Jan"}, {eva, jan1, jan2}},
        {{"Jan", "Jan", "Eva"}, {jan1, jan2, eva}},
    };
    for (const Case& c : cases) {
        TAdresar list;
        for (const char* name : c.names)
            ASSERT_TRUE(list.Pridat(name, "", std::string_view(name) == "Jan" ? "1" : "2"));
        EXPECT_EQ(recordUids(list), c.uids) << c.names.size() << " records, first " << c.names.front();
    }
}

TEST(RecordUid, AnEmptyRecordIsKnownByItsUid)
{
    EXPECT_TRUE(isEmptyRecordUid("9a1cda07-f760-8fe4-a692-a7022af2230d"));   // the first empty record
    EXPECT_TRUE(isEmptyRecordUid("7064feaf-9a98-87ae-9bdd-eba058de17c0"));   // the tenth
    EXPECT_FALSE(isEmptyRecordUid("57bdcbc3-77fa-8574-ba7b-b94130c2b2d0"));  // "Jan" with no surname or phone
    EXPECT_FALSE(isEmptyRecordUid(""));
}

TEST(ContentHash, IsSha256)
{
    // FIPS 180-4's examples, one block and two.
    EXPECT_EQ(contentHash("abc"), "ba7816bf8f01cfea414140de5dae2223");
    EXPECT_EQ(contentHash("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039");
    EXPECT_EQ(contentHash(std::string(1000, 'a')).size(), 32U);
    EXPECT_NE(contentHash(std::string(1000, 'a')), contentHash(std::string(999, 'a')));
}
