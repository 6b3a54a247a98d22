#include "installer/collation_blocks.h"

#include <cstring>

namespace {

template <std::size_t NameSize>
constexpr void FillDefaultTables(COLLATION_BLOCK<NameSize> &st, const char *pszName)
{
    for (std::size_t i = 0; i < NameSize; ++i) st.acName[i] = pszName[i];
    for (int c = 0; c < 256; ++c) {
        st.aucWeights[c] = std::uint8_t(c);
        st.aucByWeight[c] = std::uint8_t(c);
        st.aucUpper[c] = std::uint8_t((c >= 'a' && c <= 'z') ? c - 32 : c);
        st.aucLower[c] = std::uint8_t((c >= 'A' && c <= 'Z') ? c + 32 : c);
    }
}

template <std::size_t NameSize>
constexpr COLLATION_BLOCK<NameSize> MakeDefaultBlock(const char *pszIdentifier, const char *pszName)
{
    COLLATION_BLOCK<NameSize> st{};
    for (std::size_t i = 0; i < COLL_IDENTIFIER_LENGTH; ++i) st.acIdentifier[i] = pszIdentifier[i];
    FillDefaultTables(st, pszName);
    return st;
}

// The identifier is copied from the live block, never from a literal: the
// installer stamps the first occurrence it finds in the executable, so the
// file must hold the identifier only where the server reads the tables.
template <std::size_t NameSize>
void RefillDefault(COLLATION_BLOCK<NameSize> &stBlock, const COLLATION_BLOCK<NameSize> &stLive,
                   const char *pszName)
{
    char acIdentifier[COLL_IDENTIFIER_LENGTH];
    std::memcpy(acIdentifier, stLive.acIdentifier, COLL_IDENTIFIER_LENGTH);
    std::memcpy(stBlock.acIdentifier, acIdentifier, COLL_IDENTIFIER_LENGTH);
    FillDefaultTables(stBlock, pszName);
}

} // namespace

ANSI_COLLATION_BLOCK gstAnsiCollation =
    MakeDefaultBlock<COLL_ANSI_NAME_SIZE>(COLL_ANSI_IDENTIFIER, COLL_DEFAULT_ANSI_NAME);
OEM_COLLATION_BLOCK gstOemCollation =
    MakeDefaultBlock<COLL_OEM_NAME_SIZE>(COLL_OEM_IDENTIFIER, COLL_DEFAULT_OEM_NAME);

// The executable's image checksum lives in an ELF note of its own (ELF has
// no checksum field); the installer recomputes it after stamping.
extern "C" {
__attribute__((used, section(".note.jex.checksum"), aligned(4)))
const IMAGE_CHECKSUM_NOTE gstImageChecksumNote = {4, 4, IMAGE_CHECKSUM_NOTE_TYPE, {'J', 'E', 'X', 0}, 0};
}

void CollFillDefaultAnsi(ANSI_COLLATION_BLOCK &stBlock)
{
    RefillDefault(stBlock, gstAnsiCollation, COLL_DEFAULT_ANSI_NAME);
}

void CollFillDefaultOem(OEM_COLLATION_BLOCK &stBlock)
{
    RefillDefault(stBlock, gstOemCollation, COLL_DEFAULT_OEM_NAME);
}

bool CollIsConsistent(const std::uint8_t *pucWeights, const std::uint8_t *pucByWeight)
{
    bool abSeen[256] = {};
    for (int c = 0; c < 256; ++c) {
        if (abSeen[pucWeights[c]]) return false;
        abSeen[pucWeights[c]] = true;
        if (pucByWeight[pucWeights[c]] != c) return false;
    }
    return true;
}
