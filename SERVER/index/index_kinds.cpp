// The kind table of the index engine: one case per served kind.
#include "index/index_kinds.h"

const INDEX_KIND_OPS *IndexKindOps(std::uint8_t ucIndexType)
{
    switch (ucIndexType) {
    case INDEX_TYPE_NTX: return &gstNtxKindOps;
    default: return nullptr;
    }
}
