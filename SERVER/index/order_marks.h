// Marks on index files and orders that clients set through the set command
// (request 38) and request 46: temporary files (sub-commands 18, 19), the
// linked orders of referential integrity (22, 23) and the work-area link
// that registers them (24), the key list of a compact order (54), and the
// byte-by-byte key compare of an order (request 46).
//
// Linked-order record (272 bytes, the item of the shared-file registry):
//   0 u32 index entry of the other order   4 u16 its tag   6 u8 direction
//   (1 parent side, 0 child side)   7 char[260] name (NUL-terminated)
//   267 u8 flag   268 u32 value
// Lists are sorted by their first 7 bytes (per order) or 6 bytes (per table
// and the staging list); a record already present is not added again, only
// its flag raised to 1 when the new record has it set.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/errors.h"
#include "runtime/server_tables.h"
#include "table/set_command.h"

inline constexpr std::size_t LINKED_ORDER_SIZE = 272;
inline constexpr std::size_t LINKED_OFS_ENTRY = 0;
inline constexpr std::size_t LINKED_OFS_TAG = 4;
inline constexpr std::size_t LINKED_OFS_DIRECTION = 6;
inline constexpr std::size_t LINKED_OFS_NAME = 7;
inline constexpr std::size_t LINKED_NAME_SIZE = 260;
inline constexpr std::size_t LINKED_OFS_FLAG = 267;
inline constexpr std::size_t LINKED_OFS_VALUE = 268;

// Sub-command data lengths.
inline constexpr std::uint32_t SET_LINK_ORDERS_DATA = 275;
inline constexpr std::uint32_t SET_LINK_AREAS_DATA = 273;
// Reply room of the key list (sub-command 54): keys that do not fit are left out.
inline constexpr std::uint32_t SET_KEY_LIST_MAX = 65536;

// Set sub-commands served here.
INTERNAL_ERROR SetIndexTemporary(SET_REQUEST &r);   // 18, 19
INTERNAL_ERROR SetLinkOrders(SET_REQUEST &r);       // 22, 23
INTERNAL_ERROR SetLinkWorkAreas(SET_REQUEST &r);    // 24
INTERNAL_ERROR SetDumpOrderKeys(SET_REQUEST &r);    // 54

// Request 46.
void RddBinaryKeyComp(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);

// Inserts a record into a sorted list (see above); 7001 when it cannot grow.
INTERNAL_ERROR SetLinkedOrderInsert(std::vector<std::uint8_t> &vList, const std::uint8_t *pucRecord,
                                    std::size_t ulSortBytes);

// The lists the sub-commands built, for the referential-integrity code of
// record updates (and tests): the parent (first) and child (second) lists
// of an order, and the list of a table. Copies; empty when none.
std::vector<std::uint8_t> IndexLinkedList(std::uint32_t ulEntry, std::int16_t sTag, bool bParent);
std::vector<std::uint8_t> TableLinkedList(std::uint32_t ulTable);
// A deleted tag takes its lists with it, so that a tag added later in its
// slot starts without them. Emptying a file (request 37) keeps the lists of
// every slot: they live here, keyed by entry and slot, not in the tag array
// that the emptying clears.
void IndexDropLinkedLists(std::uint32_t ulEntry, std::int16_t sTag);
