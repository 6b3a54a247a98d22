// CRC-32 and the record cipher against known vectors and their own inverses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/crypt.h"

namespace {

std::vector<std::uint8_t> Bytes(const std::string &s)
{
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Writes the high nibble first and keeps leading zeros, so each byte gives two digits: 0x0a
// becomes "0a". The result can be compared directly with the lower-case cipher strings in the
// tests.
std::string Hex(const std::vector<std::uint8_t> &v)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : v) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// Runs the key schedule on a new state and returns that state by value. Two calls with the same
// key give independent states at the same starting point, which the comparisons below rely on.
RC4_STATE Keyed(const std::string &key)
{
    RC4_STATE st;
    CryptRc4Init(key.data(), std::uint32_t(key.size()), &st);
    return st;
}

} // namespace

TEST(CryptCrc32, KnownVectorsAndRunningUpdate)
{
    EXPECT_EQ(CryptCrc32("123456789", 9), 0xCBF43926u);
    // With no bytes to fold in, the initial value 0xFFFFFFFF goes straight to the final
    // complement, which gives 0.
    EXPECT_EQ(CryptCrc32("", 0), 0u);
    EXPECT_EQ(CryptCrc32("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);

    // The raw step has neither initial value nor final complement, so a CRC
    // can be run over pieces.
    std::uint32_t v = 0xFFFFFFFFu;
    // The second call must start from the value the first one returned. Split as 4 + 5 bytes and
    // complemented once at the end, the pieces give the same CRC as the one-shot call.
    v = CryptCrc32Update(v, "1234", 4);
    v = CryptCrc32Update(v, "56789", 5);
    EXPECT_EQ(~v, 0xCBF43926u);
    // And it is not the finished CRC itself.
    EXPECT_NE(CryptCrc32Update(0, "123456789", 9), 0xCBF43926u);
}

TEST(CryptRc4, StandardVectorsAtBlockZero)
{
    // The cipher text is in hex, two digits for each plain byte: the 9 bytes of "Plaintext" need
    // 18 digits.
    struct Case {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        auto plain = Bytes(c.plain);
        // The running keystream right after the key schedule ...
        RC4_STATE st = Keyed(c.key);
        std::vector<std::uint8_t> out(plain.size());
        // This moves the state on by the length of the plain text, so the block call below starts
        // from a used state. If block 0 went on from there instead of restarting, its output would
        // not match the vector.
        CryptRc4Xor(plain.data(), out.data(), &st, plain.size());
        EXPECT_EQ(Hex(out), c.cipher);
        // ... is what block 0 gives, however far the state has run.
        std::vector<std::uint8_t> out2(plain.size());
        CryptEncryptBlock(0, plain.data(), out2.data(), &st, plain.size());
        EXPECT_EQ(Hex(out2), c.cipher);
        // In place, and back.
        CryptDecryptBlock(0, out2.data(), out2.data(), &st, out2.size());
        EXPECT_EQ(out2, plain);
    }
}

TEST(CryptRc4, NullDestinationOnlyAdvancesTheKeystream)
{
    RC4_STATE a = Keyed("Secret"), b = Keyed("Secret");
    // XOR with zero bytes yields the keystream itself, so the buffers can be compared as
    // keystream.
    std::vector<std::uint8_t> zeros(14, 0), full(14), tail(9);
    CryptRc4Xor(zeros.data(), full.data(), &a, 14);
    CryptRc4Xor(nullptr, nullptr, &b, 5);
    // State b has already skipped 5 bytes, so these 9 are keystream bytes 5 to 13, the last 9 of
    // the 14 taken from a.
    CryptRc4Xor(zeros.data(), tail.data(), &b, 9);
    EXPECT_EQ(0, std::memcmp(tail.data(), full.data() + 5, 9));
}

TEST(CryptRc4, KeyScheduleUsesAtMostTwentyBytes)
{
    std::string k25 = "abcdefghijklmnopqrstuvwxy";
    // The three keys share a prefix and have 25, 20 and 19 bytes. Equal states for the first two
    // show that bytes past the twentieth are ignored, and the third shows that the twentieth still
    // counts.
    RC4_STATE a = Keyed(k25), b = Keyed(k25.substr(0, 20)), c = Keyed(k25.substr(0, 19));
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    EXPECT_NE(0, std::memcmp(&a, &c, sizeof a));
}

TEST(CryptLecuyer, SchrageStepMatchesWideArithmetic)
{
    // The seeds include the edges of the arithmetic. The pair 2147483562 and 2147483398 is each
    // modulus less one. 53668 and 52774 are the quotients of modulus by multiplier, where
    // Schrage's split leaves remainder 0 and its difference turns negative: 0 - 12211 + 2147483563
    // = 2147471352, which is 40014 * 53668.
    const std::int32_t seeds[][2] = {{1, 1}, {12345, 67890}, {0x3FFFFFFF, 0x3FFFFFFF}, {2147483562, 2147483398},
                                     {53668, 52774}, {987654321, 123456789}};
    for (const auto &s : seeds) {
        std::int32_t s1 = s[0], s2 = s[1];
        // The reference needs 64 bits, because 40014 * 2147483562 is far beyond the 32-bit range.
        std::int64_t w1 = s[0], w2 = s[1];
        for (int step = 0; step < 5; ++step) {
            double d;
            CryptLecuyerRandom(&s1, &s2, &d);
            w1 = (40014 * w1) % 2147483563;
            w2 = (40692 * w2) % 2147483399;
            std::int64_t z = w1 - w2;
            // Wrapping keeps z between 1 and 2147483562, so d is never 0 or 1. From seeds 1 and 1
            // the first step gives 40014 - 40692 = -678, which becomes 2147482884.
            if (z < 1)
                z += 2147483562;
            ASSERT_EQ(s1, w1);
            ASSERT_EQ(s2, w2);
            ASSERT_DOUBLE_EQ(d, double(z) / 2147483563.0);
            ASSERT_GT(d, 0.0);
            ASSERT_LT(d, 1.0);
        }
    }
}

TEST(CryptRc4, ResetSeedsPositionsFromSboxWordsAndBlock)
{
    RC4_STATE st = Keyed("table password");
    // 252, 253 and 254 straddle the modulus of the S-box position and give 252, 0 and 1. The last
    // two values have bits above the 30 that the second seed keeps: 0x40000001 becomes 1.
    for (std::uint32_t b : {1u, 7u, 252u, 253u, 254u, 100000u, 0x40000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(b);
        // Run the state somewhere else first: a reset must not depend on it.
        CryptRc4Xor(nullptr, nullptr, &st, 37);
        CryptRc4Reset(b, &st);
        // The remainder is at most 252, so the four words read from here end at index 255 at the
        // latest.
        std::uint32_t p = b % 253;
        const std::int32_t *w = &st.aiSaved[p];
        // Four neighbouring words are packed with the first one highest. The mask 0x3F keeps the
        // seed positive in 32 bits: words 200, 1, 2, 3 give 0x08010203.
        std::int32_t s1 = std::int32_t((std::uint32_t(w[0] & 0x3F) << 24) | (std::uint32_t(w[1]) << 16) |
                                       (std::uint32_t(w[2]) << 8) | std::uint32_t(w[3]));
        std::int32_t s2 = std::int32_t(b & 0x3FFFFFFF);
        double d1, d2;
        // Both draws use the same pair of seeds, which the first call moves on. The order matters,
        // since the first result sets i and the second sets j.
        CryptLecuyerRandom(&s1, &s2, &d1);
        CryptLecuyerRandom(&s1, &s2, &d2);
        EXPECT_EQ(st.i, int(d1 * 256) & 0xFF);
        EXPECT_EQ(st.j, int(d2 * 256) & 0xFF);
        // Enciphering swaps entries of aiS, so a reset must also bring back the permutation kept
        // in aiSaved, not just the two positions.
        EXPECT_EQ(0, std::memcmp(st.aiS, st.aiSaved, sizeof st.aiS));
    }
}

TEST(CryptRecord, OneRecordEnciphersAndDeciphersAlone)
{
    const std::string rec = " SMITH     JOHN      19700101";
    auto plain = Bytes(rec);
    std::vector<std::uint8_t> c7a(plain.size()), c7b(plain.size()), c8(plain.size());

    RC4_STATE writer = Keyed("secret");
    CryptEncryptBlock(7, plain.data(), c7a.data(), &writer, plain.size());
    // Other records in between do not change what record 7 becomes.
    for (std::uint32_t r = 1; r <= 20; ++r) {
        std::vector<std::uint8_t> tmp(plain.size());
        CryptEncryptBlock(r, plain.data(), tmp.data(), &writer, plain.size());
    }
    CryptEncryptBlock(7, plain.data(), c7b.data(), &writer, plain.size());
    EXPECT_EQ(c7a, c7b);
    EXPECT_NE(c7a, plain);

    // The plain text and key are those of record 7, so a difference in the output can come only
    // from the record number.
    CryptEncryptBlock(8, plain.data(), c8.data(), &writer, plain.size());
    EXPECT_NE(c7a, c8) << "neighbouring records must not share a keystream";

    // A reader with a fresh state of the same key deciphers record 7 alone.
    RC4_STATE reader = Keyed("secret");
    std::vector<std::uint8_t> back(plain.size());
    CryptDecryptBlock(7, c7a.data(), back.data(), &reader, back.size());
    EXPECT_EQ(back, plain);

    // A wrong key gives something else.
    RC4_STATE wrong = Keyed("Secret");
    // This key differs from the right one only in the case of its first letter. Deciphering
    // reports no error, and the caller just gets other bytes.
    CryptDecryptBlock(7, c7a.data(), back.data(), &wrong, back.size());
    EXPECT_NE(back, plain);
}

TEST(CryptRecord, PartOfARecordMatchesTheWholeRecord)
{
    auto plain = Bytes("0123456789ABCDEF");
    RC4_STATE st = Keyed("k");
    std::vector<std::uint8_t> whole(plain.size());
    CryptEncryptBlock(42, plain.data(), whole.data(), &st, plain.size());

    // Starting from a copy of the plain text makes a stray write visible, because bytes outside
    // the range must still equal the original.
    std::vector<std::uint8_t> part = plain;
    // Both pointers are the start of the record, and the call applies offset 5 itself. Only bytes
    // 5, 6 and 7 change.
    CryptEncryptBlockPart(42, plain.data(), part.data(), &st, 5, 3);
    for (std::size_t k = 0; k < plain.size(); ++k) {
        if (k >= 5 && k < 8)
            EXPECT_EQ(part[k], whole[k]) << k;
        else
            EXPECT_EQ(part[k], plain[k]) << k;
    }
    CryptDecryptBlockPart(42, part.data(), part.data(), &st, 5, 3);
    EXPECT_EQ(part, plain);

    // XorBlockAt writes the piece at the destination's start.
    std::vector<std::uint8_t> piece(4);
    // Here the caller moves the source pointer to byte 10. The offset argument only picks the
    // place in the keystream, and the output starts at piece[0].
    CryptXorBlockAt(42, &st, 10, plain.data() + 10, piece.data(), 4);
    EXPECT_EQ(0, std::memcmp(piece.data(), whole.data() + 10, 4));
}

TEST(CryptScramble, BlockNumberComesFromTheKeyAndTwiceRestores)
{
    auto orig = Bytes("password text 123");
    // Keyed: block = 1 + 1*'a' + 2*'b'.
    {
        auto buf = orig;
        CryptScrambleBuffer(buf.data(), buf.size(), "ab", 2);
        RC4_STATE st = Keyed("ab");
        auto expect = orig;
        // The sum is 1 + 97 + 196 = 294. Each key byte is weighted by its position, so "ba" would
        // give 293 instead.
        CryptEncryptBlock(1 + 97 + 2 * 98, expect.data(), expect.data(), &st, expect.size());
        EXPECT_EQ(buf, expect);
        CryptUnscrambleBuffer(buf.data(), buf.size(), "ab", 2);
        EXPECT_EQ(buf, orig);
    }
    // No key: the default key at block 1, whether absent or of length 0.
    {
        auto a = orig, b = orig;
        CryptScrambleBuffer(a.data(), a.size(), nullptr, 0);
        // Length 0 alone selects the default key, even though the pointer is not null.
        CryptScrambleBuffer(b.data(), b.size(), "ignored", 0);
        RC4_STATE st = Keyed("RqVmK");
        auto expect = orig;
        CryptEncryptBlock(1, expect.data(), expect.data(), &st, expect.size());
        EXPECT_EQ(a, expect);
        EXPECT_EQ(b, expect);
    }
    // The fixed key undoes itself and depends on the number.
    {
        auto a = orig, b = orig;
        CryptScrambleFixedKey(a.data(), a.size(), 3);
        CryptScrambleFixedKey(b.data(), b.size(), 4);
        EXPECT_NE(a, orig);
        EXPECT_NE(a, b);
        // The number must be the one used the first time, since 3 and 4 give different output for
        // the same text.
        CryptScrambleFixedKey(a.data(), a.size(), 3);
        EXPECT_EQ(a, orig);
    }
}

TEST(CryptTablePassword, CheckBlockAcceptsOnlyItsPassword)
{
    // JXB: 20 bytes at 56.
    std::vector<std::uint8_t> jxb(400, 0);
    ASSERT_TRUE(CryptMakeTablePasswordBlock("MyPassword", jxb.data() + CRYPT_JXB_CHECK_OFFSET, true, false));
    EXPECT_TRUE(CryptCheckTablePassword("MyPassword", jxb.data(), true));
    EXPECT_FALSE(CryptCheckTablePassword("mypassword", jxb.data(), true));
    EXPECT_FALSE(CryptCheckTablePassword("", jxb.data(), true));
    // Read as a DBF, the same image has 0 in its version byte and is refused, although the
    // password is right.
    EXPECT_FALSE(CryptCheckTablePassword("MyPassword", jxb.data(), false));

    // DBF: version byte at 12, 9 bytes from 13; version 4 uses the lower-case word.
    struct Case {
        // The flag lower says which form of the check word the block is made from, and accepted
        // says whether that form fits the version. Versions 2 and 3 go with the normal word,
        // version 4 with the lower-case one.
        std::uint8_t version;
        bool lower;
        bool accepted;
    } cases[] = {{2, false, true}, {3, false, true}, {4, true, true}, {4, false, false}, {3, true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.version));
        std::vector<std::uint8_t> dbf(32, 0);
        dbf[12] = c.version;
        ASSERT_TRUE(CryptMakeTablePasswordBlock("abc", dbf.data() + 13, false, c.lower));
        EXPECT_EQ(CryptCheckTablePassword("abc", dbf.data(), false), c.accepted);
        EXPECT_FALSE(CryptCheckTablePassword("abd", dbf.data(), false));
    }
    // The block is the word enciphered at the fixed block number.
    std::uint8_t block[9];
    CryptMakeTablePasswordBlock("abc", block, false, false);
    RC4_STATE st = Keyed("abc");
    // The password is also the key, so deciphering the block with it must bring back the plain
    // check word.
    CryptDecryptBlock(CRYPT_CHECK_BLOCK, block, block, &st, 9);
    EXPECT_EQ(0, std::memcmp(block, CRYPT_CHECK_WORD, 9));
}

TEST(CryptChallenge, RawKeyAnswersTheStoredForm)
{
    const std::uint8_t key[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    // The empty password is covered too: its stored form is just the 20 bytes of the key part.
    for (std::string pw : {std::string("hunter2"), std::string("")}) {
        SCOPED_TRACE(pw);
        std::uint32_t L = std::uint32_t(pw.size());
        std::vector<std::uint8_t> stored(20 + L);
        CryptMakeChallengeBlock(key, pw.data(), L, stored.data());
        EXPECT_NE(0, std::memcmp(stored.data(), key, 20)) << "the key is not kept in clear";

        // The check deciphers in place, so each attempt needs a new copy of the stored block.
        auto buf = stored;
        EXPECT_TRUE(CryptCheckChallengeResponse(buf.data(), 20 + L, key));
        // After success the session value is the response and the password is back.
        EXPECT_EQ(0, std::memcmp(buf.data(), key, 20));
        EXPECT_EQ(0, std::memcmp(buf.data() + 20, pw.data(), L));

        std::uint8_t wrong[20];
        std::memcpy(wrong, key, 20);
        // One flipped bit in the last byte is enough to show that the whole 20-byte response
        // counts.
        wrong[19] ^= 1;
        buf = stored;
        EXPECT_FALSE(CryptCheckChallengeResponse(buf.data(), 20 + L, wrong));
    }
    std::uint8_t tiny[10] = {};
    // Ten bytes cannot hold the 20-byte part, so the check must fail on the length.
    EXPECT_FALSE(CryptCheckChallengeResponse(tiny, 10, key));
}

TEST(CryptStoredPassword, MatchesOnlyItsPasswordAndLength)
{
    const std::uint8_t salt[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    std::string pw = "s3cret";
    // The block is 20 bytes of salt followed by the 6 enciphered bytes of the password.
    std::vector<std::uint8_t> stored(26);
    CryptMakeStoredPassword(salt, pw.data(), 6, stored.data());
    EXPECT_EQ(0, std::memcmp(stored.data(), salt, 20));
    EXPECT_NE(0, std::memcmp(stored.data() + 20, pw.data(), 6)) << "the password is not stored in clear";

    auto buf = stored;
    EXPECT_TRUE(CryptCheckStoredPassword(buf.data(), 26, pw.data(), 6));
    buf = stored;
    EXPECT_FALSE(CryptCheckStoredPassword(buf.data(), 26, "s3creT", 6));

    // A length mismatch fails and touches nothing.
    buf = stored;
    // The password length must equal the block length less 20. Here 26 - 20 = 6 does not match 5,
    // and below 25 - 20 = 5 does not match 6.
    EXPECT_FALSE(CryptCheckStoredPassword(buf.data(), 26, "s3cre", 5));
    EXPECT_EQ(buf, stored);
    EXPECT_FALSE(CryptCheckStoredPassword(buf.data(), 25, pw.data(), 6));
    EXPECT_EQ(buf, stored);

    // An empty password matches a block of exactly 20 bytes.
    EXPECT_TRUE(CryptCheckStoredPassword(buf.data(), 20, "", 0));
    EXPECT_FALSE(CryptCheckStoredPassword(buf.data(), 26, "", 0));
}

TEST(CryptRandom, FillsFromTheKernel)
{
    std::uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(CryptRandomBytes(a, sizeof a), 0u);
    ASSERT_EQ(CryptRandomBytes(b, sizeof b), 0u);
    // Two independent draws of 32 bytes are equal with a chance of 1 in 2^256, so equality means
    // that the buffers were not filled.
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
    EXPECT_EQ(CryptRandomBytes(a, 0), 0u);
}
