#include "contactuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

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

TEST(RecordUid, CountsOccurrencesOfTheSameTextsInListOrder)
{
    TAdresar list;
    ASSERT_TRUE(list.Pridat("Jan", "", "1"));
    ASSERT_TRUE(list.Pridat("Eva", "", "2"));
    ASSERT_TRUE(list.Pridat("Jan", "", "1"));
    EXPECT_EQ(recordUids(list), (std::vector<std::string>{recordUid(list.slot(1), 1), recordUid(list.slot(2), 1),
                                                          recordUid(list.slot(1), 2)}));
}

TEST(RecordUid, AnEmptyRecordIsKnownByItsUid)
{
    EXPECT_TRUE(isEmptyRecordUid(recordUid(TKontakt{}, 1)));
    EXPECT_TRUE(isEmptyRecordUid(recordUid(TKontakt{}, 10)));
    EXPECT_FALSE(isEmptyRecordUid(recordUid(record("Jan", "", ""), 1)));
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
