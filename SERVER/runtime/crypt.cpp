// CRC-32 (zlib's table behind our names) and the RC4 record cipher with its
// per-block restart and the scramblers built on it.
#include "runtime/crypt.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/random.h>
#include <zlib.h>

#include "platform/lasterror.h"
#include "runtime/errors.h"

namespace {

// Default key of the scramblers when none is given, and the fixed key of the
// client-server password exchange. Clients and stored dictionaries hold the
// defaults, so a site changes them (settings SCRAMBLE_KEY, EXCHANGE_KEY) only
// when all its clients and files share the new keys. Set once at start-up,
// before any other thread runs, and read without locks afterwards.
struct BUILT_IN_KEY
{
    // Holds up to CRYPT_MAX_KEY_LEN bytes with no room for a NUL when the key is that long, so
    // ulLen alone says where it ends.
    char acKey[CRYPT_MAX_KEY_LEN];
    std::uint32_t ulLen;
};
constexpr BUILT_IN_KEY kDefaultScrambleKey = {{'R', 'q', 'V', 'm', 'K'}, 5};
constexpr BUILT_IN_KEY kDefaultExchangeKey = {{'Q', 'M', 'T', '8', '3'}, 5};
BUILT_IN_KEY gstScrambleKey = kDefaultScrambleKey;
BUILT_IN_KEY gstExchangeKey = kDefaultExchangeKey;

// The fixed-key block number rule: a multiple of the caller's number plus an
// offset, the same on both ends of the exchange.
constexpr std::uint32_t kFixedKeyFactor = 17;
constexpr std::uint32_t kFixedKeyOffset = 3;

void Swap(std::int32_t &a, std::int32_t &b)
{
    // When a and b are the same element the value survives, which the key schedule and the
    // keystream need whenever i == j.
    std::int32_t t = a;
    a = b;
    b = t;
}

std::uint32_t ScrambleBlockNumber(const std::uint8_t *pucKey, std::uint32_t ulKeyLen)
{
    // Weights each key byte by its position and starts from 1, so swapped bytes give another
    // number: "AB" gives 1 + 1*65 + 2*66 = 198, "BA" gives 1 + 1*66 + 2*65 = 197. The sum covers
    // the whole key, also bytes past the 20 that the key schedule uses, and wraps modulo 2^32.
    std::uint32_t b = 1;
    for (std::uint32_t k = 1; k <= ulKeyLen; ++k)
        b += k * pucKey[k - 1];
    return b;
}


// Keys a temporary state and enciphers a buffer in place as one block; the
// temporary state is wiped afterwards since it was keyed with a secret.
void TransformWithKey(void *pvBuffer, std::size_t n, const void *pvKey, std::uint32_t ulKeyLen, std::uint32_t ulBlock)
{
    RC4_STATE st;
    CryptRc4Init(pvKey, ulKeyLen, &st);
    CryptEncryptBlock(ulBlock, pvBuffer, pvBuffer, &st, n);
    std::memset(&st, 0, sizeof st);
}

} // namespace

// Compares without leaving early, so the time of a check says nothing about
// how many bytes matched.
bool EqualBytes(const std::uint8_t *a, const std::uint8_t *b, std::size_t n)
{
    // Collects the differing bits of every byte pair; it stays 0 only when all pairs match. With n
    // == 0 the result is true.
    std::uint8_t d = 0;
    for (std::size_t k = 0; k < n; ++k)
        d |= std::uint8_t(a[k] ^ b[k]);
    return d == 0;
}

std::uint32_t CryptCrc32(const void *pvBuffer, std::size_t n)
{
    // zlib applies the initial value and the final complement itself, so the start value here is
    // 0.
    return std::uint32_t(crc32_z(0L, static_cast<const Bytef *>(pvBuffer), n));
}

std::uint32_t CryptCrc32Update(std::uint32_t ulRunning, const void *pvBuffer, std::size_t n)
{
    // Complementing the value on the way in and out cancels the two complements inside crc32_z,
    // which leaves the bare table step. Feeding a buffer in pieces, each call given the last
    // result, equals one call over the whole.
    return ~std::uint32_t(crc32_z(~ulRunning, static_cast<const Bytef *>(pvBuffer), n));
}

void CryptRc4Init(const void *pvKey, std::uint32_t ulKeyLen, RC4_STATE *pstState)
{
    const auto *key = static_cast<const std::uint8_t *>(pvKey);
    // Bytes past the twentieth have no effect: two longer keys with the same first 20 bytes give
    // the same state.
    std::uint32_t L = ulKeyLen < CRYPT_MAX_KEY_LEN ? ulKeyLen : CRYPT_MAX_KEY_LEN;
    for (int k = 0; k < 256; ++k)
        pstState->aiS[k] = k;
    if (L != 0 && key != nullptr) {
        std::int32_t j = 0;
        for (int k = 0; k < 256; ++k) {
            // The mask keeps j within 0..255, so the swap stays inside the S-box.
            j = (j + pstState->aiS[k] + key[std::uint32_t(k) % L]) & 0xFF;
            Swap(pstState->aiS[k], pstState->aiS[j]);
        }
    }
    pstState->i = 0;
    pstState->j = 0;
    // CryptRc4Reset copies this snapshot back before each block. It must be taken after the key
    // schedule and before any keystream is drawn, as CryptRc4Xor keeps permuting aiS.
    std::memcpy(pstState->aiSaved, pstState->aiS, sizeof pstState->aiS);
}

void CryptRc4Xor(const void *pvSource, void *pvDest, RC4_STATE *pstState, std::size_t n)
{
    const auto *src = static_cast<const std::uint8_t *>(pvSource);
    auto *dst = static_cast<std::uint8_t *>(pvDest);
    // Masked because the positions may come from a state filled elsewhere; an index outside 0..255
    // would leave the S-box.
    std::int32_t i = pstState->i & 0xFF;
    std::int32_t j = pstState->j & 0xFF;
    std::int32_t *S = pstState->aiS;
    for (std::size_t k = 0; k < n; ++k) {
        i = (i + 1) & 0xFF;
        j = (j + S[i]) & 0xFF;
        Swap(S[i], S[j]);
        // The permutation above runs in either case, so a null destination moves the stream on by
        // n bytes without reading the source, which may then be null too.
        if (dst != nullptr) {
            // Taken after the swap, as RC4 requires. The source byte is read before the same index
            // is written, so working in place gives the right result.
            std::uint8_t ks = std::uint8_t(S[(S[i] + S[j]) & 0xFF]);
            dst[k] = std::uint8_t(src[k] ^ ks);
        }
    }
    pstState->i = i;
    pstState->j = j;
}

void CryptLecuyerRandom(std::int32_t *plSeed1, std::int32_t *plSeed2, double *pdValue)
{
    // Schrage's method keeps every product inside 32 bits.
    std::int32_t s1 = *plSeed1;
    std::int32_t s2 = *plSeed2;
    // 53668 and 12211 are the quotient and remainder of 2147483563 / 40014. Seeds of 1 and 1
    // become 40014 and 40692; their difference -678 is lifted to 2147482884, and the draw is just
    // below 1.
    std::int32_t k = s1 / 53668;
    s1 = 40014 * (s1 - k * 53668) - k * 12211;
    if (s1 < 0)
        s1 += 2147483563;
    k = s2 / 52774;
    s2 = 40692 * (s2 - k * 52774) - k * 3791;
    if (s2 < 0)
        s2 += 2147483399;
    std::int32_t z = s1 - s2;
    // Brings the difference into 1..2147483562, so the draw can reach neither 0 nor 1 and a
    // caller's d * 256 stays below 256.
    if (z < 1)
        z += 2147483562;
    *plSeed1 = s1;
    *plSeed2 = s2;
    *pdValue = double(z) / 2147483563.0;
}

void CryptRc4Reset(std::uint32_t ulBlock, RC4_STATE *pstState)
{
    // Restoring first makes the result depend on the key and block number alone, not on blocks
    // handled before, so records can be processed in any order.
    std::memcpy(pstState->aiS, pstState->aiSaved, sizeof pstState->aiS);
    if (ulBlock == 0) {
        pstState->i = 0;
        pstState->j = 0;
        return;
    }
    // The remainder is at most 252, so the four entries read below end at index 255 at the latest.
    // Block 69 reads entries 69 to 72.
    std::uint32_t p = ulBlock % 253;
    const std::int32_t *w = &pstState->aiS[p];
    // Six bits of the first entry and eight of each other make a 30-bit seed: it is never negative
    // and stays below the generator's modulus. The second seed is cut to 30 bits for the same
    // reason.
    std::int32_t s1 = std::int32_t((std::uint32_t(w[0] & 0x3F) << 24) | (std::uint32_t(w[1] & 0xFF) << 16) |
                                   (std::uint32_t(w[2] & 0xFF) << 8) | std::uint32_t(w[3] & 0xFF));
    std::int32_t s2 = std::int32_t(ulBlock & 0x3FFFFFFFu);
    double d;
    CryptLecuyerRandom(&s1, &s2, &d);
    // The first draw sets i and the second sets j. Exchanging them would change the keystream, and
    // data already enciphered could no longer be read.
    pstState->i = std::int32_t(d * 256.0) & 0xFF;
    CryptLecuyerRandom(&s1, &s2, &d);
    pstState->j = std::int32_t(d * 256.0) & 0xFF;
}

void CryptEncryptBlock(std::uint32_t ulBlock, const void *pvSource, void *pvDest, RC4_STATE *pstState, std::size_t n)
{
    // The state is rewritten by each call, so threads must not use one RC4_STATE at the same time.
    CryptRc4Reset(ulBlock, pstState);
    CryptRc4Xor(pvSource, pvDest, pstState, n);
}

void CryptDecryptBlock(std::uint32_t ulBlock, const void *pvSource, void *pvDest, RC4_STATE *pstState, std::size_t n)
{
    CryptEncryptBlock(ulBlock, pvSource, pvDest, pstState, n);
}

void CryptEncryptBlockPart(std::uint32_t ulBlock, const void *pvSource, void *pvDest, RC4_STATE *pstState,
                           std::size_t ulOffset, std::size_t n)
{
    CryptRc4Reset(ulBlock, pstState);
    // Moves the keystream to the field's place, so the bytes come out as if the whole record had
    // been enciphered. The skip costs as much work as enciphering ulOffset bytes. Both buffer
    // pointers name the start of the record.
    CryptRc4Xor(nullptr, nullptr, pstState, ulOffset);
    CryptRc4Xor(static_cast<const std::uint8_t *>(pvSource) + ulOffset, static_cast<std::uint8_t *>(pvDest) + ulOffset,
                pstState, n);
}

void CryptDecryptBlockPart(std::uint32_t ulBlock, const void *pvSource, void *pvDest, RC4_STATE *pstState,
                           std::size_t ulOffset, std::size_t n)
{
    CryptEncryptBlockPart(ulBlock, pvSource, pvDest, pstState, ulOffset, n);
}

void CryptXorBlockAt(std::uint32_t ulBlock, RC4_STATE *pstState, std::size_t ulOffset, const void *pvSource,
                     void *pvDest, std::size_t n)
{
    CryptRc4Reset(ulBlock, pstState);
    // Same skip as in CryptEncryptBlockPart, but source and destination point at the piece itself
    // and are not moved by ulOffset.
    CryptRc4Xor(nullptr, nullptr, pstState, ulOffset);
    CryptRc4Xor(pvSource, pvDest, pstState, n);
}

void CryptScrambleBuffer(void *pvBuffer, std::size_t n, const void *pvKey, std::uint32_t ulKeyLen)
{
    if (pvKey == nullptr || ulKeyLen == 0) {
        // The default key goes with block 1, not with a number derived from its bytes. Passing the
        // default key's bytes explicitly therefore gives a different result from passing none.
        TransformWithKey(pvBuffer, n, gstScrambleKey.acKey, gstScrambleKey.ulLen, 1);
        return;
    }
    std::uint32_t b = ScrambleBlockNumber(static_cast<const std::uint8_t *>(pvKey), ulKeyLen);
    TransformWithKey(pvBuffer, n, pvKey, ulKeyLen, b);
}

void CryptUnscrambleBuffer(void *pvBuffer, std::size_t n, const void *pvKey, std::uint32_t ulKeyLen)
{
    CryptScrambleBuffer(pvBuffer, n, pvKey, ulKeyLen);
}

std::uint32_t CryptFixedKeyBlock(std::uint32_t ulNumber)
{
    // Number 0 gives block 3 and number 1 gives block 20; large numbers wrap modulo 2^32, which
    // both ends must do alike.
    return ulNumber * kFixedKeyFactor + kFixedKeyOffset;
}

bool CryptSetBuiltInKey(CRYPT_BUILT_IN_KEY eWhich, const char *pszKey)
{
    const std::size_t n = pszKey != nullptr ? std::strlen(pszKey) : 0;
    if (n == 0 || n > CRYPT_MAX_KEY_LEN)
        return false;
    // Any value other than CRYPT_KEY_SCRAMBLE selects the exchange key.
    BUILT_IN_KEY &k = eWhich == CRYPT_KEY_SCRAMBLE ? gstScrambleKey : gstExchangeKey;
    // Clears the former key first, so a shorter new one leaves no tail of it behind.
    std::memset(k.acKey, 0, sizeof k.acKey);
    std::memcpy(k.acKey, pszKey, n);
    k.ulLen = std::uint32_t(n);
    return true;
}

void CryptResetBuiltInKeys()
{
    gstScrambleKey = kDefaultScrambleKey;
    gstExchangeKey = kDefaultExchangeKey;
}

const void *CryptDefaultScrambleKey(std::uint32_t *pulLen)
{
    *pulLen = gstScrambleKey.ulLen;
    // Points into the live key, not at a copy; a later CryptSetBuiltInKey changes the bytes under
    // it and makes the returned length stale.
    return gstScrambleKey.acKey;
}

void CryptScrambleFixedKey(void *pvBuffer, std::size_t n, std::uint32_t ulNumber)
{
    TransformWithKey(pvBuffer, n, gstExchangeKey.acKey, gstExchangeKey.ulLen, CryptFixedKeyBlock(ulNumber));
}

namespace {
// The table password's cipher; false for no or an empty password.
bool TablePasswordCipher(const char *pszPassword, RC4_STATE *pstState)
{
    if (pszPassword == nullptr)
        return false;
    std::size_t L = std::strlen(pszPassword);
    if (L == 0)
        return false;
    // The cap only keeps the conversion from wrapping; the key schedule uses at most 20 bytes
    // anyway.
    CryptRc4Init(pszPassword, std::uint32_t(L > UINT32_MAX ? UINT32_MAX : L), pstState);
    return true;
}
} // namespace

bool CryptCheckTablePassword(const char *pszPassword, const std::uint8_t *pucHeader, bool bTwentyByteForm)
{
    RC4_STATE st;
    if (pucHeader == nullptr || !TablePasswordCipher(pszPassword, &st))
        return false;
    bool bOk;
    if (bTwentyByteForm) {
        char acBlock[CRYPT_JXB_CHECK_LEN + 1];
        CryptDecryptBlock(CRYPT_CHECK_BLOCK, pucHeader + CRYPT_JXB_CHECK_OFFSET, acBlock, &st, CRYPT_JXB_CHECK_LEN);
        acBlock[CRYPT_JXB_CHECK_LEN] = '\0';
        // The added NUL bounds strcmp. The comparison ends at the check word's own NUL, so the
        // padding behind it takes no part.
        bOk = std::strcmp(acBlock, CRYPT_CHECK_WORD) == 0;
    } else {
        char acBlock[CRYPT_CHECK_WORD_LEN + 1];
        CryptDecryptBlock(CRYPT_CHECK_BLOCK, pucHeader + CRYPT_DBF_CHECK_OFFSET, acBlock, &st, CRYPT_CHECK_WORD_LEN);
        acBlock[CRYPT_CHECK_WORD_LEN] = '\0';
        const char *pszWord =
            pucHeader[CRYPT_DBF_CHECK_VERSION_OFFSET] == 4 ? CRYPT_CHECK_WORD_LOWER : CRYPT_CHECK_WORD;
        bOk = std::strcmp(acBlock, pszWord) == 0;
    }
    std::memset(&st, 0, sizeof st);
    return bOk;
}

bool CryptMakeTablePasswordBlock(const char *pszPassword, std::uint8_t *pucBlock, bool bTwentyByteForm,
                                 bool bLowerCase)
{
    RC4_STATE st;
    // pucBlock is the block itself, not the header. The version byte that makes the check expect
    // the lower-case word is left to the caller.
    if (pucBlock == nullptr || !TablePasswordCipher(pszPassword, &st))
        return false;
    if (bTwentyByteForm) {
        std::uint8_t aucPlain[CRYPT_JXB_CHECK_LEN] = {};
        std::memcpy(aucPlain, CRYPT_CHECK_WORD, CRYPT_CHECK_WORD_LEN);
        CryptEncryptBlock(CRYPT_CHECK_BLOCK, aucPlain, pucBlock, &st, CRYPT_JXB_CHECK_LEN);
    } else {
        CryptEncryptBlock(CRYPT_CHECK_BLOCK, bLowerCase ? CRYPT_CHECK_WORD_LOWER : CRYPT_CHECK_WORD, pucBlock, &st,
                          CRYPT_CHECK_WORD_LEN);
    }
    std::memset(&st, 0, sizeof st);
    return true;
}

bool CryptCheckChallengeResponse(std::uint8_t *pucBuffer, std::uint32_t ulTotalLen, const std::uint8_t *pucResponse)
{
    if (pucBuffer == nullptr || pucResponse == nullptr || ulTotalLen < 20)
        return false;
    std::uint32_t L = ulTotalLen - 20;
    std::uint8_t *pucValue = pucBuffer;
    std::uint8_t *pucPassword = pucBuffer + 20;
    if (L != 0) {
        // The password part must be restored first, because its plain form is the key for the next
        // step. Both steps change the buffer, so a second call on the same buffer would start from
        // different bytes.
        CryptScrambleBuffer(pucPassword, L, pucResponse, 20);
        CryptScrambleBuffer(pucValue, 20, pucPassword, L);
    } else {
        CryptScrambleBuffer(pucValue, 20, nullptr, 0);
    }
    return EqualBytes(pucResponse, pucValue, 20);
}

void CryptMakeChallengeBlock(const std::uint8_t *pucKey, const void *pvPassword, std::uint32_t ulPasswordLen,
                             std::uint8_t *pucOut)
{
    std::memcpy(pucOut, pucKey, 20);
    if (ulPasswordLen == 0) {
        CryptScrambleBuffer(pucOut, 20, nullptr, 0);
        return;
    }
    std::memcpy(pucOut + 20, pvPassword, ulPasswordLen);
    // Both scrambles are keyed from the caller's plain inputs, not from pucOut, so pucKey and
    // pvPassword must lie outside the output.
    CryptScrambleBuffer(pucOut, 20, pvPassword, ulPasswordLen);
    CryptScrambleBuffer(pucOut + 20, ulPasswordLen, pucKey, 20);
}

bool CryptCheckStoredPassword(std::uint8_t *pucStored, std::uint32_t ulStoredLen, const void *pvPassword,
                              std::uint32_t ulPasswordLen)
{
    // The second test stops the sum from wrapping: a length of 4294967280 plus 20 would come out
    // as 4.
    if (pucStored == nullptr || ulPasswordLen > UINT32_MAX - 20 || ulStoredLen != ulPasswordLen + 20)
        return false;
    // A block of just the 20 salt bytes stands for an empty password, so the length match has
    // already decided.
    if (ulPasswordLen == 0)
        return true;
    if (pvPassword == nullptr)
        return false;
    // Scrambling the salt with the offered password yields the key of the second part. Only the
    // right password gives the key that turns that part back into the password itself.
    CryptScrambleBuffer(pucStored, 20, pvPassword, ulPasswordLen);
    CryptScrambleBuffer(pucStored + 20, ulPasswordLen, pucStored, 20);
    return EqualBytes(pucStored + 20, static_cast<const std::uint8_t *>(pvPassword), ulPasswordLen);
}

void CryptMakeStoredPassword(const std::uint8_t *pucSalt, const void *pvPassword, std::uint32_t ulPasswordLen,
                             std::uint8_t *pucStored)
{
    std::uint8_t aucSalt[20];
    std::memcpy(aucSalt, pucSalt, 20);
    std::memcpy(pucStored, pucSalt, 20);
    if (ulPasswordLen == 0)
        return;
    // Works on a copy, since the stored block must keep the raw salt from which the check derives
    // this key again.
    CryptScrambleBuffer(aucSalt, 20, pvPassword, ulPasswordLen);
    std::memcpy(pucStored + 20, pvPassword, ulPasswordLen);
    CryptScrambleBuffer(pucStored + 20, ulPasswordLen, aucSalt, 20);
    std::memset(aucSalt, 0, sizeof aucSalt);
}

std::uint32_t CryptRandomBytes(void *pvBuffer, std::size_t n)
{
    auto *p = static_cast<std::uint8_t *>(pvBuffer);
    // getrandom may deliver fewer bytes than asked for, so the loop goes on until the buffer is
    // full. After an error return the buffer may be partly filled and must not be used.
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            INTERNAL_ERROR e = ErrOs(plat::ErrorFromErrno(errno));
            LOG_ERROR(e, 0, "getrandom");
            return e;
        }
        p += got;
        n -= std::size_t(got);
    }
    return 0;
}
