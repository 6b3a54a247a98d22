// Tags of a compound index file (CDX, JXK) and its tag directory.
//
// The file header describes an ordinary compact order, the directory: its
// keys are the tag names (10 bytes in CDX, 128 in JXK, blank-padded), its
// record numbers the positions of the tag headers (byte offsets in CDX, page
// numbers in JXK). Tags are loaded in directory order. A tag's name is found
// by its header position, not by its ordinal, so names stay right when the
// slots of a file opened exclusively are sparse after a tag deletion.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/error_codes.h"
#include "index/compact_format.h"
#include "index/compact_tree.h"
#include "runtime/errors.h"

inline constexpr std::uint32_t CDX_MAX_TAGS = 50;
inline constexpr INTERNAL_ERROR CDX_ERR_TOO_MANY_TAGS = ERR_TOO_MANY_TAGS;

// One loaded tag.
struct CDX_TAG {
    std::uint32_t ulHeaderPos = 0;     // byte offset (CDX) or page number (JXK); 0 = unused slot
    CIDX_HEADER_INFO stHeader;         // root, free head, key length, flags, descending, pad
    std::string strKeyExpr;
    std::string strForExpr;
};

// The directory as an order of the file (key length from the file header).
void CdxDirectoryOrder(CIDX_STORE *pStore, const CIDX_HEADER_INFO &stFile, bool bJxk, const char *pszName,
                       CIDX_ORDER *pstDir);

// Number of keys in the directory, by walking its leaf level; an empty
// directory has none. A chain longer than the file's page count, or a
// sibling whose back link names another page, is 7000/7058.
INTERNAL_ERROR CdxCountTags(CIDX_ORDER *pstDir, std::uint32_t *pulCount);

// Reads every tag header named by the directory, in directory order, and
// checks it against the file size. More than 50 tags: 7000/7021.
INTERNAL_ERROR CdxLoadTags(CIDX_ORDER *pstDir, bool bJxk, std::vector<CDX_TAG> *pvTags);

// The name of the tag whose header is at ulHeaderPos: the directory key,
// trailing blanks that were compressed coming back as NUL; key-length bytes.
// Not found: 9000/9019.
INTERNAL_ERROR CdxGetTagName(CIDX_ORDER *pstDir, std::uint32_t ulHeaderPos, std::string *pstrName);

// The order of a loaded tag, ready for the tree code. CDX keeps no pad
// character in the file: the caller gives the one of the key's type (a JXK
// tag's own comes from its header).
void CdxTagOrder(CIDX_STORE *pStore, const CDX_TAG &stTag, bool bJxk, std::uint8_t ucAnsi, std::uint8_t ucPad,
                 const char *pszName, CIDX_ORDER *pstOrder);

// Reads the 1024-byte header at a header position (byte offset or page number).
INTERNAL_ERROR CdxReadHeaderAt(CIDX_STORE *pStore, std::uint32_t ulPos, std::uint8_t *pucHeader);

// After a key change: root and free head of an order into its header (the
// first page at the header position); for JXK tags also the tag's counter.
INTERNAL_ERROR CdxWriteOrderHeader(CIDX_ORDER *pstOrder, std::uint32_t ulHeaderPos, bool bJxkTag,
                                   std::uint16_t usTagCounter);
// The file's change counter into the CDX / compact IDX file header.
INTERNAL_ERROR CdxWriteFileCounter(CIDX_STORE *pStore, std::uint8_t ucLockScheme, std::uint16_t usCounter);

// Request 10's file work: the header image appended at the end of the file
// (JXK: padded to a page boundary), its name put into the directory with the
// header position, the next page made the tag's empty root leaf and written
// into the image's root field. Name blank-padded to the directory's key
// length. 1012/7017 when the file size is not a multiple of the page size.
INTERNAL_ERROR CdxAddTag(CIDX_ORDER *pstDir, const char *pszName, std::uint8_t *pucHeaderImage,
                         std::uint32_t *pulHeaderPos, std::uint32_t *pulRoot);
// Request 11's file work: the directory key (name, header position) removed;
// the tag's pages are not reclaimed. *pbDeleted false when it was not there.
INTERNAL_ERROR CdxDeleteTag(CIDX_ORDER *pstDir, const char *pszName, std::uint32_t ulHeaderPos, bool *pbDeleted);

// Right-sibling links of every level rebuilt from the left links, walking
// leftward from the rightmost page of each level below the root.
INTERNAL_ERROR CdxRepairOrderLinks(CIDX_ORDER *pstOrder);
// The same from a path to the last key (any tree whose pages keep left and
// right links at 4 and 8: also the non-compact IDX).
INTERNAL_ERROR CdxRelinkLevels(CIDX_ORDER *pstOrder, const CIDX_PATH &stPath);

// A 1024-byte header image written at a header position (two pages of 512
// bytes, or the start of one larger page with zeros after it).
INTERNAL_ERROR CdxWriteHeaderAt(CIDX_STORE *pStore, std::uint32_t ulPos, const std::uint8_t *pucHeader);

// True when a CDX is the structural index of a table: its name ends in
// "CDX" (any case) and, without its last four characters, names the table
// without its extension. A table "TX.DBF" is not the owner of "T.CDX".
bool CdxIsStructuralName(const char *pszIndexPath, const char *pszTablePath);

// The pad character of an order's keys by the key's value type: blank for
// text and logical keys, 0 otherwise.
inline std::uint8_t CdxPadForType(char cType) { return (cType == 'C' || cType == 'L') ? ' ' : 0; }
