// Entry-level work of the FoxPro-layout kinds and JXK that the request
// handlers need beyond the kind table: tags added and deleted in an open
// compound file, a tag's stored name, a page the client writes, and the
// repair of right-sibling links. The caller has checked the request, holds
// what locks the request takes and drops the work area's descent and page
// cache afterwards.
#pragma once
#include <cstdint>
#include <vector>

#include "index/index_kinds.h"
#include "runtime/errors.h"

// Request 10 on an open CDX or JXK: the client's 1024-byte header image
// becomes tag slot sTag. An unused slot gets its header at the end of the
// file and its name in the directory; a used one keeps its header position
// and name and gets a fresh empty root (its old pages are not reclaimed).
// The image's root field is set; CDX raises the file's counter, JXK the
// format version as the tag needs. A key length or descending flag the
// kind cannot keep is 9000/9013 before anything is written.
INTERNAL_ERROR CdxKindAddTag(INDEX_ORDER &io, std::int16_t sTag, const char *pszName, std::uint8_t *pucImage,
                             std::uint32_t *pulRoot);

// Request 11 for one tag: the directory key (name, header position of the
// slot) removed, the slot emptied. A name that is not the slot's is
// 9000/9019 and changes nothing.
INTERNAL_ERROR CdxKindDeleteTag(INDEX_ORDER &io, std::int16_t sTag, const char *pszName);

// The stored name of a used tag slot (key-length bytes, compressed trailing
// blanks as NUL) into a 128-byte buffer; 9000/9019 for an unused slot.
INTERNAL_ERROR CdxKindTagName(const INDEX_ENTRY &e, std::int16_t sTag, std::uint8_t *pucName);

// Request 18 for kinds 2, 3, 4 and 6: one page at a position (JXK: a page
// number, others: an aligned byte offset) inside the file or right at its
// end; anything else is 9000/9062. The kind's decoded copies are dropped.
INTERNAL_ERROR CdxKindWritePage(INDEX_ORDER &io, const std::uint8_t *pucPage, std::uint32_t ulPos);

// Request 36: right links of every level below the root of the order (tag
// -1: the single order or the tag directory) rebuilt from the left links.
INTERNAL_ERROR CdxKindRepairLinks(INDEX_ORDER &io);

// True for an entry whose kind data is loaded (a file created by request 7
// has none until its header is written).
bool CdxKindLoaded(const INDEX_ENTRY &e);

// The tag array was rearranged: aiFrom[slot] is the slot whose tag now sits
// there (-1 for an empty one). The kind's per-tag state follows, so every
// tag keeps its own tree, pad character and key expression.
void CdxKindArrangeTags(INDEX_ENTRY &e, const std::vector<int> &aiFrom);

// After a tag change in a CDX: bit 0 of the table header's flags byte set
// while the table's structural CDX has tags, cleared when it has none, and
// the table header rewritten when it changed. Any other CDX is left alone;
// JXK 9000/9087, single-order files 9000/9045.
INTERNAL_ERROR CdxUpdateStructuralFlag(std::uint32_t ulConnection, const INDEX_ENTRY &e);

// Leaf walk of the FoxPro-layout kinds and JXK from the descent's position
// (valid for ulRecord, else 1012/9022 unlogged), see IndexLeafWalk.
INTERNAL_ERROR CdxKindLeafWalk(INDEX_ORDER &io, std::uint32_t ulRecord, INDEX_LEAF_VISIT pfnVisit, void *pvContext);

// A step of lCount keys in reading order from the key of ulRecord that stays
// inside the leaf this thread keeps decoded for the order, for the CDX,
// compact IDX and JXK kinds: the record reached, the descent moved, without
// the kind's look-up, the copy of the order or a walk through the tree.
// False (nothing changed) for any other kind or step: the caller takes the
// kind's own skip.
bool CdxKindStepInKeptLeaf(INDEX_ORDER &io, std::uint32_t ulRecord, std::int32_t lCount, std::uint32_t *pulRecord);
