// The restricted column list of a table object: the SQL statement code
// names the fields that record reads of its result transfer, and a reply
// that carries records packed to those fields is expanded here into full
// record images whose other fields are empty.
#include <algorithm>
#include <cstring>
#include <vector>

#include "client/vuk_column.h"
#include "client/vuk_table.h"
#include "platform/byteorder.h"

void CTABLE::SetRestrictedColumns(std::vector<std::uint16_t> list)
{
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    restrictedColumns = std::move(list);
}

bool CTABLE::RecordsArrivePacked() const
{
    // Locked records and exclusive tables are read whole, as is a list
    // that names every field.
    if (bInMemory || restrictedColumns.empty() || restrictedColumns.size() >= usFieldCount) return false;
    if ((pLocks && pLocks->Count()) || bTableLocked || !bShared) return false;
    return true;
}

void CTABLE::ExpandRestrictedRecords(std::uint8_t *pucBuffer, std::uint32_t ulCount, bool bNumbered)
{
    if (!RecordsArrivePacked() || !pucBuffer || ulCount == 0) return;
    // A list entry that names no column (the caller's mistake) moves nothing.
    std::vector<const CCOLUMN *> listed;
    std::uint32_t ulListed = 0;
    for (std::uint16_t f : restrictedColumns)
        if (f < columns.size() && columns[f]) {
            listed.push_back(columns[f]);
            ulListed += columns[f]->usLength;
        }
    const std::uint32_t ulNumber = bNumbered ? 4u : 0u;
    const std::uint32_t ulPrefix = 1u + (usTableType == VUK_TABLE_JXB ? usJxbRecordHeader : 0u);
    const std::uint32_t ulPacked = ulNumber + ulPrefix + ulListed;
    const std::uint32_t ulSlot = ulNumber + ulRecordLength;
    if (ulPacked > ulSlot) return;
    std::vector<std::uint8_t> packed(ulPacked);
    std::vector<bool> bListed(columns.size(), false);
    for (std::uint16_t f : restrictedColumns)
        if (f < bListed.size()) bListed[f] = true;
    std::uint8_t *pucSaved = pucRecord;
    // From the last record to the first: a full slot never overwrites a
    // packed record that is still to be read.
    for (std::uint32_t i = ulCount; i-- > 0;) {
        std::memcpy(packed.data(), pucBuffer + std::size_t(i) * ulPacked, ulPacked);
        std::uint8_t *slot = pucBuffer + std::size_t(i) * ulSlot;
        std::memcpy(slot, packed.data(), ulNumber + ulPrefix);
        std::uint8_t *image = slot + ulNumber;
        pucRecord = image;
        for (std::uint16_t f = 0; f < columns.size(); ++f)
            if (!bListed[f]) SetEmpty(f, false);
        std::uint32_t at = ulNumber + ulPrefix;
        for (const CCOLUMN *c : listed) {
            std::memcpy(image + c->usOffset, packed.data() + at, c->usLength);
            at += c->usLength;
        }
    }
    pucRecord = pucSaved;
}
