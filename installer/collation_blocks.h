// The two collation blocks that the server executable carries in its data,
// one for the ANSI and one for the OEM character set. The installer finds
// each block in the executable by its identifier text and overwrites the
// name and the tables with the collation chosen at installation; the server
// only reads them.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr char COLL_ANSI_IDENTIFIER[] = "ANSICoLlAtIoN IdEnTiFiEr";
inline constexpr char COLL_OEM_IDENTIFIER[] = "OEM CoLlAtIoN IdEnTiFiEr";
inline constexpr std::size_t COLL_IDENTIFIER_LENGTH = 24;   // without a NUL
inline constexpr std::size_t COLL_ANSI_NAME_SIZE = 11;       // 10 characters + NUL
inline constexpr std::size_t COLL_OEM_NAME_SIZE = 9;         // 8 characters + NUL

// Identifier, NUL-terminated name, then four 256-byte tables. Every member
// is a byte array, so the block has no padding and lies in the file exactly
// as laid out here.
template <std::size_t NameSize>
struct COLLATION_BLOCK {
    char acIdentifier[COLL_IDENTIFIER_LENGTH];
    char acName[NameSize];
    std::uint8_t aucWeights[256];     // weight of each character (a permutation)
    std::uint8_t aucByWeight[256];    // character of each weight (inverse of aucWeights)
    std::uint8_t aucUpper[256];
    std::uint8_t aucLower[256];
};
using ANSI_COLLATION_BLOCK = COLLATION_BLOCK<COLL_ANSI_NAME_SIZE>;
using OEM_COLLATION_BLOCK = COLLATION_BLOCK<COLL_OEM_NAME_SIZE>;
static_assert(sizeof(ANSI_COLLATION_BLOCK) == 24 + 11 + 4 * 256);
static_assert(sizeof(OEM_COLLATION_BLOCK) == 24 + 9 + 4 * 256);

// Not const: the values in the file are what counts, so the compiler must
// read them rather than fold the built-in ones.
extern ANSI_COLLATION_BLOCK gstAnsiCollation;
extern OEM_COLLATION_BLOCK gstOemCollation;

// Names of the built-in collations (before any stamping).
inline constexpr char COLL_DEFAULT_ANSI_NAME[] = "ANSI_ASCII";
inline constexpr char COLL_DEFAULT_OEM_NAME[] = "OEMASCII";
static_assert(sizeof(COLL_DEFAULT_ANSI_NAME) == COLL_ANSI_NAME_SIZE);
static_assert(sizeof(COLL_DEFAULT_OEM_NAME) == COLL_OEM_NAME_SIZE);

// Fills a block with the built-in collation: identity weights, and case
// maps that change only a-z and A-Z. Tests use it to restore the globals.
void CollFillDefaultAnsi(ANSI_COLLATION_BLOCK &stBlock);
void CollFillDefaultOem(OEM_COLLATION_BLOCK &stBlock);

// The note that carries the executable's image checksum (section
// ".note.jex.checksum", an ELF note: name size, descriptor size, type, the
// name "JEX", then the 32-bit checksum).
inline constexpr std::uint32_t IMAGE_CHECKSUM_NOTE_TYPE = 0x4A435331; // "JCS1"
inline constexpr char IMAGE_CHECKSUM_SECTION[] = ".note.jex.checksum";
struct IMAGE_CHECKSUM_NOTE {
    std::uint32_t ulNameSize;
    std::uint32_t ulDescSize;
    std::uint32_t ulType;
    char acName[4];
    std::uint32_t ulCheckSum;
};
static_assert(sizeof(IMAGE_CHECKSUM_NOTE) == 20);

// True when the weights are a permutation and aucByWeight is its inverse.
bool CollIsConsistent(const std::uint8_t *pucWeights, const std::uint8_t *pucByWeight);
