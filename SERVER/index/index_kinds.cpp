// The kind table of the index engine: one case per served kind.
#include "index/index_kinds.h"

const INDEX_KIND_OPS *IndexKindOps(std::uint8_t ucIndexType)
{
    switch (ucIndexType) {
    case INDEX_TYPE_NTX: return &gstNtxKindOps;
    case INDEX_TYPE_IDX: return &gstIdxKindOps;
    case INDEX_TYPE_CDX: return &gstCdxKindOps;
    case INDEX_TYPE_CIDX: return &gstCidxKindOps;
    case INDEX_TYPE_JXK: return &gstJxkKindOps;
    default: return nullptr;
    }
}
