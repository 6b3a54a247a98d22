// The kind table of the index engine: one case per served kind.
#include "index/index_kinds.h"

#include "index/cdx_kind.h"

// Maps an index kind to the operation table that the common layer calls through, and sends leaf
// walks of the IDX, CDX, CIDX and JXK kinds to one shared walker; other kinds get null from the
// first and INDEX_LEAF_WALK_NONE from the second.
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

INTERNAL_ERROR IndexLeafWalk(INDEX_ORDER &o, std::uint32_t ulRecord, INDEX_LEAF_VISIT pfnVisit, void *pvContext)
{
    if (!o.pstEntry) return INDEX_LEAF_WALK_NONE;
    switch (o.pstEntry->ucIndexType) {
    case INDEX_TYPE_IDX:
    case INDEX_TYPE_CDX:
    case INDEX_TYPE_CIDX:
    case INDEX_TYPE_JXK: return CdxKindLeafWalk(o, ulRecord, pfnVisit, pvContext);
    default: return INDEX_LEAF_WALK_NONE;
    }
}
