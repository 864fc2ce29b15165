/*
 * Derives stable names from contact records and fingerprints from file bytes, both through one
 * local SHA-256. A record's three texts and its occurrence number are hashed, and the digest is
 * cut and shaped into a UUID. The reverse question, which occurrence a UID belongs to, is answered
 * by computing the candidates again and comparing. Any change to what is hashed, or in which
 * order, changes every name, so UIDs handed out earlier would no longer be recognised.
 */
#include "contactuid.h"

#include "adresar.h"

#include <array>
#include <cstdint>

namespace {

// SHA-256 (FIPS 180-4). Only for names and change detection: nothing here is
// a secret.
class Sha256 {
public:
    // Compresses as soon as a block is full, so fill_ is below 64 between calls and input may
    // arrive in pieces of any size.
    void add(std::string_view bytes)
    {
        for (const char c : bytes) {
            block_[fill_++] = static_cast<std::uint8_t>(c);
            if (fill_ == block_.size()) {
                compress();
                fill_ = 0;
            }
        }
        length_ += bytes.size();
    }

    // Call once, as the last step: the state is not reset and fill_ stays at 64, past the end of
    // the block.
    std::array<std::uint8_t, 32> finish()
    {
        // Taken before the padding, because add() counts the padding bytes into length_ as well.
        const std::uint64_t bits = length_ * 8;
        add(std::string_view("\x80", 1));
        // Leaves 8 bytes for the length. After 3 bytes of input, 0x80 and 52 zeros reach 56; with
        // 60 bytes in the block, the zeros run over into a second one.
        while (fill_ != 56)
            add(std::string_view("\0", 1));
        for (int shift = 56; shift >= 0; shift -= 8)
            block_[fill_++] = static_cast<std::uint8_t>(bits >> shift);
        compress();
        std::array<std::uint8_t, 32> digest{};
        // Most significant byte first: byte 5 comes from word 1, shifted right by 16.
        for (std::size_t i = 0; i < 32; ++i)
            digest[i] = static_cast<std::uint8_t>(state_[i / 4] >> (24 - 8 * (i % 4)));
        return digest;
    }

private:
    // n must be 1 to 31; with 0 the left shift would be by 32, which is undefined.
    static std::uint32_t rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress()
    {
        static constexpr std::array<std::uint32_t, 64> k = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        std::array<std::uint32_t, 64> w{};
        for (std::size_t i = 0; i < 16; ++i)
            w[i] = static_cast<std::uint32_t>(block_[4 * i]) << 24 | static_cast<std::uint32_t>(block_[4 * i + 1]) << 16 |
                   static_cast<std::uint32_t>(block_[4 * i + 2]) << 8 | block_[4 * i + 3];
        for (std::size_t i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // The rounds work on a copy, since the old state is added to their result at the end.
        std::array<std::uint32_t, 8> v = state_;
        for (std::size_t i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotate(v[4], 6) ^ rotate(v[4], 11) ^ rotate(v[4], 25);
            const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const std::uint32_t t1 = v[7] + s1 + choice + k[i] + w[i];
            const std::uint32_t s0 = rotate(v[0], 2) ^ rotate(v[0], 13) ^ rotate(v[0], 22);
            const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            // The right side is built in full from the old values before it is assigned, so no
            // value is overwritten too early.
            v = {t1 + s0 + majority, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        for (std::size_t i = 0; i < 8; ++i)
            state_[i] += v[i];
    }

    std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> block_{};
    std::size_t fill_ = 0;
    std::uint64_t length_ = 0;
};

std::string hex(const std::uint8_t* bytes, std::size_t count)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

// The length in front keeps the field borders in the hash: "Jan" with "a" differs from "Jana" with
// "". It is the clamped length, so bytes behind the text never count.
template <std::size_t Capacity>
void addField(Sha256& hash, const ShortString<Capacity>& field)
{
    const std::string_view text = field.text();
    const char length = static_cast<char>(text.size());
    hash.add(std::string_view(&length, 1));
    hash.add(text);
}

} // namespace

std::string recordUid(const TKontakt& record, int occurrence)
{
    Sha256 hash;
    // The explicit 15 takes in the zero byte after the 14 characters; without it the view would
    // stop before that byte.
    hash.add(std::string_view("adresar record\0", 15));
    addField(hash, record.jmeno);
    addField(hash, record.prijmeni);
    addField(hash, record.telefon);
    // Needs no length in front, as nothing follows it.
    hash.add(std::to_string(occurrence));
    std::array<std::uint8_t, 32> digest = hash.finish();
    // Replaces the high four bits, so 0x3a becomes 0x8a. This digit lands at index 14 of the text,
    // where occurrenceOfUid() looks for '8'.
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0f) | 0x80);  // version 8
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3f) | 0x80);  // the RFC's variant
    const std::uint8_t* d = digest.data();
    // Uses the first 16 of the 32 digest bytes: 32 digits and 4 hyphens make 36 characters.
    return hex(d, 4) + '-' + hex(d + 4, 2) + '-' + hex(d + 6, 2) + '-' + hex(d + 8, 2) + '-' + hex(d + 10, 6);
}

std::vector<std::string> recordUids(const TAdresar& list)
{
    std::vector<std::string> uids;
    for (int i = 1; i <= list.pocet(); ++i) {
        const TKontakt& record = list.slot(i);
        // Counts equal records up to this one: texts A, B, A get 1, 1, 2. Twins thus have
        // different keys, and removing the first passes its key on to the second.
        int occurrence = 1;
        for (int earlier = 1; earlier < i; ++earlier) {
            const TKontakt& other = list.slot(earlier);
            if (other.jmeno.text() == record.jmeno.text() && other.prijmeni.text() == record.prijmeni.text() &&
                other.telefon.text() == record.telefon.text())
                ++occurrence;
        }
        uids.push_back(recordUid(record, occurrence));
    }
    return uids;
}

int occurrenceOfUid(const TKontakt& record, std::string_view uid)
{
    // Only a version 8 UUID can be a key: other UIDs, which most cards
    // have, are known without hashing.
    if (uid.size() != 36 || uid[14] != '8')
        return 0;
    // No list holds more than ten records, so a higher occurrence is not looked for. The
    // comparison is exact, and a UID in capital letters does not match.
    for (int occurrence = 1; occurrence <= TAdresar::capacity; ++occurrence)
        if (recordUid(record, occurrence) == uid)
            return occurrence;
    return 0;
}

bool isEmptyRecordUid(std::string_view uid)
{
    return occurrenceOfUid(TKontakt{}, uid) > 0;
}

std::string contentHash(std::string_view bytes)
{
    Sha256 hash;
    hash.add(bytes);
    const std::array<std::uint8_t, 32> digest = hash.finish();
    // Half the digest, 16 bytes, gives the 32 digits.
    return hex(digest.data(), 16);
}
