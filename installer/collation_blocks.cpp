#include "installer/collation_blocks.h"

namespace {

template <std::size_t NameSize>
constexpr COLLATION_BLOCK<NameSize> MakeDefaultBlock(const char *pszIdentifier, const char *pszName)
{
    COLLATION_BLOCK<NameSize> st{};
    for (std::size_t i = 0; i < COLL_IDENTIFIER_LENGTH; ++i) st.acIdentifier[i] = pszIdentifier[i];
    for (std::size_t i = 0; i < NameSize; ++i) st.acName[i] = pszName[i];
    for (int c = 0; c < 256; ++c) {
        st.aucWeights[c] = std::uint8_t(c);
        st.aucByWeight[c] = std::uint8_t(c);
        st.aucUpper[c] = std::uint8_t((c >= 'a' && c <= 'z') ? c - 32 : c);
        st.aucLower[c] = std::uint8_t((c >= 'A' && c <= 'Z') ? c + 32 : c);
    }
    return st;
}

} // namespace

ANSI_COLLATION_BLOCK gstAnsiCollation =
    MakeDefaultBlock<COLL_ANSI_NAME_SIZE>(COLL_ANSI_IDENTIFIER, COLL_DEFAULT_ANSI_NAME);
OEM_COLLATION_BLOCK gstOemCollation =
    MakeDefaultBlock<COLL_OEM_NAME_SIZE>(COLL_OEM_IDENTIFIER, COLL_DEFAULT_OEM_NAME);

void CollFillDefaultAnsi(ANSI_COLLATION_BLOCK &stBlock)
{
    stBlock = MakeDefaultBlock<COLL_ANSI_NAME_SIZE>(COLL_ANSI_IDENTIFIER, COLL_DEFAULT_ANSI_NAME);
}

void CollFillDefaultOem(OEM_COLLATION_BLOCK &stBlock)
{
    stBlock = MakeDefaultBlock<COLL_OEM_NAME_SIZE>(COLL_OEM_IDENTIFIER, COLL_DEFAULT_OEM_NAME);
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
