// CRC-32 and the record cipher.
//
// Enciphered tables, memo files, stored dictionary values and enciphered
// client sessions share one stream cipher, RC4, whose keystream can be
// restarted at any block (record) number so that a single record can be
// enciphered or deciphered on its own. The scramblers hide short secrets with
// the same cipher under a block number derived from the key.
//
// None of this is strong cryptography: the built-in keys and the per-record
// restart are part of the stored table and wire formats and stay as they are
// for compatibility. Never log keys or cipher states.
#pragma once
#include <cstddef>
#include <cstdint>

// One cipher state: the S-box, the positions i and j, and the S-box as it
// stood right after the key schedule (what a per-block reset starts from).
// 2056 bytes; the client hands a state over as 514 words in that order.
struct RC4_STATE {
    std::int32_t aiS[256];
    std::int32_t i;
    std::int32_t j;
    std::int32_t aiSaved[256];
};
static_assert(sizeof(RC4_STATE) == 2056, "RC4_STATE is 514 32-bit words");

// Fixed values of the table format's password check block: the check word
// (upper-case form; version-4 DBF tables store the lower-case form) is
// enciphered with the table password's cipher state reset for this block.
inline constexpr char CRYPT_CHECK_WORD[] = "KESTRALON";
inline constexpr char CRYPT_CHECK_WORD_LOWER[] = "kestralon";
inline constexpr std::uint32_t CRYPT_CHECK_WORD_LEN = 9;
inline constexpr std::uint32_t CRYPT_CHECK_BLOCK = 69;
// Where the check block lies in the table headers.
inline constexpr std::uint32_t CRYPT_DBF_CHECK_VERSION_OFFSET = 12; // version byte, block follows
inline constexpr std::uint32_t CRYPT_DBF_CHECK_OFFSET = 13;         // 9 bytes
inline constexpr std::uint32_t CRYPT_JXB_CHECK_OFFSET = 56;         // 20 bytes
inline constexpr std::uint32_t CRYPT_JXB_CHECK_LEN = 20;

// Longest key prefix the key schedule uses.
inline constexpr std::uint32_t CRYPT_MAX_KEY_LEN = 20;

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial 0xFFFFFFFF, final
// complement). CryptCrc32("123456789") == 0xCBF43926.
std::uint32_t CryptCrc32(const void *pvBuffer, std::size_t n);
// The raw table step: continues from a running value with neither initial
// value nor final complement, so CryptCrc32(b) == ~CryptCrc32Update(~0u, b).
std::uint32_t CryptCrc32Update(std::uint32_t ulRunning, const void *pvBuffer, std::size_t n);

// RC4 key schedule over the first min(ulKeyLen, 20) key bytes, used
// cyclically. ulKeyLen 0 is not allowed (callers substitute the default key);
// it leaves the state as the identity permutation.
void CryptRc4Init(const void *pvKey, std::uint32_t ulKeyLen, RC4_STATE *pstState);
// Running keystream XOR; pvDest NULL only advances the keystream by n bytes;
// source and destination may be the same buffer.
void CryptRc4Xor(const void *pvSource, void *pvDest, RC4_STATE *pstState, std::size_t n);
// One step of the combined multiplicative generator (L'Ecuyer 1988); the
// seeds are updated, the draw is in (0, 1).
void CryptLecuyerRandom(std::int32_t *plSeed1, std::int32_t *plSeed2, double *pdValue);
// Restarts the keystream for a block: block 0 is the keystream right after
// the key schedule.
void CryptRc4Reset(std::uint32_t ulBlock, RC4_STATE *pstState);

// Reset for the block, then XOR n bytes (both directions are one transform).
void CryptEncryptBlock(std::uint32_t ulBlock, const void *pvSource, void *pvDest, RC4_STATE *pstState, std::size_t n);
void CryptDecryptBlock(std::uint32_t ulBlock, const void *pvSource, void *pvDest, RC4_STATE *pstState, std::size_t n);
// Reset, skip ulOffset keystream bytes, XOR n bytes at source + offset into
// destination + offset (one field of a record).
void CryptEncryptBlockPart(std::uint32_t ulBlock, const void *pvSource, void *pvDest, RC4_STATE *pstState,
                           std::size_t ulOffset, std::size_t n);
void CryptDecryptBlockPart(std::uint32_t ulBlock, const void *pvSource, void *pvDest, RC4_STATE *pstState,
                           std::size_t ulOffset, std::size_t n);
// Reset, skip ulOffset keystream bytes, XOR n bytes from source to
// destination (a piece of a memo or BLOB value read from an offset).
void CryptXorBlockAt(std::uint32_t ulBlock, RC4_STATE *pstState, std::size_t ulOffset, const void *pvSource,
                     void *pvDest, std::size_t n);

// In-place scramble keyed with pvKey (the default key when absent or empty);
// applying it twice restores the buffer.
void CryptScrambleBuffer(void *pvBuffer, std::size_t n, const void *pvKey, std::uint32_t ulKeyLen);
void CryptUnscrambleBuffer(void *pvBuffer, std::size_t n, const void *pvKey, std::uint32_t ulKeyLen);
// In-place scramble with the fixed key of the client-server password
// exchange; the keystream is chosen by ulNumber. Undoes itself.
void CryptScrambleFixedKey(void *pvBuffer, std::size_t n, std::uint32_t ulNumber);
// The block number that CryptScrambleFixedKey uses for ulNumber.
std::uint32_t CryptFixedKeyBlock(std::uint32_t ulNumber);

// The two built-in keys come from settings (defaults "RqVmK" and "QMT83").
// Changing one is for start-up only: false for an empty key or one longer
// than CRYPT_MAX_KEY_LEN, and the key in use stays.
enum CRYPT_BUILT_IN_KEY
{
    CRYPT_KEY_SCRAMBLE, // default key of the scramblers
    CRYPT_KEY_EXCHANGE, // fixed key of the password exchange
};
bool CryptSetBuiltInKey(CRYPT_BUILT_IN_KEY eWhich, const char *pszKey);
// Back to the two defaults (the settings' start).
void CryptResetBuiltInKeys();
// The default scramble key in use (not NUL-terminated) and its length.
const void *CryptDefaultScrambleKey(std::uint32_t *pulLen);

// Whether pszPassword opens an enciphered table. pucHeader is the start of
// the table header: the twenty-byte form (JXB) reads the 20-byte block at
// offset 56; the short form (DBF) reads the 9 bytes at offset 13 and, when
// the version byte at offset 12 is 4, expects the lower-case check word.
bool CryptCheckTablePassword(const char *pszPassword, const std::uint8_t *pucHeader, bool bTwentyByteForm);
// Builds the check block for a password, the inverse of the check: the
// twenty-byte form writes 20 bytes at pucBlock (the word padded with NULs),
// the short form 9 bytes (lower-case word when bLowerCase). Returns false for
// an empty password.
bool CryptMakeTablePasswordBlock(const char *pszPassword, std::uint8_t *pucBlock, bool bTwentyByteForm,
                                 bool bLowerCase);

// pucBuffer holds the 20-byte session value followed by the password
// (ulTotalLen = 20 + password length); pucResponse is the client's 20 bytes.
// Both parts of the buffer are transformed in place; true when they match.
bool CryptCheckChallengeResponse(std::uint8_t *pucBuffer, std::uint32_t ulTotalLen, const std::uint8_t *pucResponse);
// Builds the stored form that the check above accepts for the raw 20-byte
// key pucKey: the key scrambled with the password, followed by the password
// scrambled with the key (without a password, the key scrambled with the
// default key). The client answers with the raw key. pucOut receives
// 20 + ulPasswordLen bytes.
void CryptMakeChallengeBlock(const std::uint8_t *pucKey, const void *pvPassword, std::uint32_t ulPasswordLen,
                             std::uint8_t *pucOut);
// pucStored: 20 salt bytes followed by the scrambled password, ulStoredLen in
// all. Fails unchanged when ulStoredLen != ulPasswordLen + 20; otherwise the
// block is transformed in place.
bool CryptCheckStoredPassword(std::uint8_t *pucStored, std::uint32_t ulStoredLen, const void *pvPassword,
                              std::uint32_t ulPasswordLen);
// Builds a stored block (20 + password length bytes) from a salt; the inverse
// of CryptCheckStoredPassword.
void CryptMakeStoredPassword(const std::uint8_t *pucSalt, const void *pvPassword, std::uint32_t ulPasswordLen,
                             std::uint8_t *pucStored);

// Fills a buffer from the kernel's random source (getrandom). Anything that
// protects something (challenges, keys, salts) takes its bytes from here.
// Returns 0, or the error value (class 8000) after logging it.
std::uint32_t CryptRandomBytes(void *pvBuffer, std::size_t n);

// True when the n bytes are equal, in a time that does not depend on where
// they differ (secrets and their checks).
bool EqualBytes(const std::uint8_t *a, const std::uint8_t *b, std::size_t n);
