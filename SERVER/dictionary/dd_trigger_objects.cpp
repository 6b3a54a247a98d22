// Trigger objects and a table's two trigger summaries. Firing triggers is
// another layer's work; it reads these rows.
//
// Trigger row (parent 1): Info1 the table's id; slot 1 event (u32, 1 to
// 3), 2 trigger type (u32; the lowest of bits 0x1 BEFORE, 0x2 INSTEAD OF
// decides, else AFTER), 3 container type (u32: 1 library, 2 COM object, 3
// SQL script), 4 container (a library path relative to the dictionary's
// folder for type 1), 5 function name (not for type 3), 6 priority (u32),
// 7 options (u32, 0 to 7). Table slot 10: one bit per event and timing
// present (event 1: 0x1 BEFORE, 0x2 INSTEAD OF, 0x4 AFTER; event 2 the
// next three, event 3 the three after); slot 11: per event the OR of its
// triggers' options (event 1 bits 0 to 3, event 2 bits 4 to 7, event 3
// bits 8 to 11).
#include <cstring>
#include <string>
#include <vector>

#include "client/api_frame.h"
#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_database.h"
#include "dictionary/dd_rights.h"
#include "dictionary/dd_tables.h"
#include "platform/byteorder.h"

namespace {

// Creates, removes and reads trigger rows and keeps the two summary values on the table's row in
// step with them. CreateTrigger writes the row slot by slot, then locks the table's row, checks
// the new kind against those present and adds its bits. RemoveTrigger deletes the row and works
// out the affected bits from the rows that are left. GetTriggerProperty reads one property of a
// trigger. SlotU32 and CurrentInfo read whichever row is current, so the right row has to be made
// current before they are used.
enum : std::uint16_t {
    // These numbers are the stored slot positions, and GetTriggerProperty also reaches them by
    // subtracting property ids, so they cannot be renumbered freely.
    kEvent = 1, kType = 2, kContainerType = 3, kContainer = 4, kFunction = 5, kPriority = 6, kOptions = 7
};
// Three bits, which fit the four-bit field each event has in the options summary.
constexpr std::uint32_t kMaxOptions = 7;

// Reads a number from the current row. A failed read or a length other than 4 gives 0, so callers
// cannot tell a missing slot from a stored zero.
std::uint32_t SlotU32(CDICTIONARY &d, std::uint16_t usSlot)
{
    std::uint8_t auc[4] = {};
    std::uint16_t n = sizeof auc;
    if (d.ReadProperty(usSlot, auc, &n)) {
        // A missing slot is an ordinary case here, so its error must not remain as the last error.
        JexClearLastError();
        return 0;
    }
    return n == 4 ? plat::GetU32(auc) : 0;
}

// The lowest bit decides: types 1 and 3 give 0 (BEFORE), 2 gives 1 (INSTEAD OF), 0 and 4 give 2
// (AFTER).
std::uint32_t TimingOf(std::uint32_t ulType) { return (ulType & 1) ? 0 : (ulType & 2) ? 1 : 2; }

} // namespace

std::uint32_t DdTriggerKindBit(std::uint32_t ulType, std::uint32_t ulEvent)
{
    // An event outside 1 to 3 has no bit; without this test event 0 would wrap in the subtraction
    // below.
    if (ulEvent < 1 || ulEvent > 3) return 0;
    // Each event takes three bits. Event 2 with INSTEAD OF gives 1 * 3 + 1 = 4, so 0x10; event 3
    // with AFTER gives 2 * 3 + 2 = 8, so 0x100.
    return 1u << ((ulEvent - 1) * 3 + TimingOf(ulType));
}

bool DdTriggerTimingConflict(std::uint32_t ulKinds, std::uint32_t ulBit)
{
    // BEFORE (first bit of an event) against INSTEAD OF (second), either way.
    for (int e = 0; e < 3; ++e) {
        // For event 2 the pair is 0x8 and 0x10: adding 0x10 where 0x8 is present conflicts. AFTER
        // bits and bits of different events do not.
        const std::uint32_t ulBefore = 1u << (3 * e), ulInstead = 1u << (3 * e + 1);
        if ((ulBit == ulBefore && (ulKinds & ulInstead)) || (ulBit == ulInstead && (ulKinds & ulBefore))) return true;
    }
    return false;
}

// True when the new bit is an INSTEAD OF bit (0x2, 0x10 or 0x80) that is already present. BEFORE
// and AFTER kinds may occur more than once on a table.
bool DdSecondInsteadOf(std::uint32_t ulKinds, std::uint32_t ulBit)
{
    for (int e = 0; e < 3; ++e)
        if (ulBit == 1u << (3 * e + 1) && (ulKinds & ulBit)) return true;
    return false;
}

// Writes the trigger's row first and the table's summaries last. Once the row exists, every error
// leaves through the fail helper, which deletes it again.
std::uint32_t CDICTIONARY::CreateTrigger(const char *pszName, const char *pszTable, std::uint32_t ulEvent,
                                         std::uint32_t ulType, std::uint32_t ulContainerType, const char *pszContainer,
                                         const char *pszFunction, std::uint32_t ulPriority, const char *pszComment,
                                         std::uint32_t ulOptions)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    // Options past 7 would reach the next event's bits of the summary.
    if (ulEvent < 1 || ulEvent > 3 || ulOptions > kMaxOptions || ulContainerType < 1 || ulContainerType > 3)
        return JexSetInternalError(5127, __FILE__, __LINE__);
    std::uint32_t ulTable = 0;
    if (!pszTable || !FindObject(1, "Table", pszTable, &ulTable))
        return JexSetLastError(5132, "The table name is not in the data dictionary.");
    if (std::uint32_t e = RequireRights(ulTable, DD_RIGHT_ALTER, nullptr)) return e;
    // The format is raised only after the argument, table and rights checks, so a call they refuse
    // does not change the dictionary's version.
    if (ulFormatVersion < 3)
        if (std::uint32_t e = UpgradeDictionaryVersion(3)) return e;
    std::string strContainer = pszContainer ? pszContainer : "";
    // Only a library goes through path handling, which replaces the container text; a COM object
    // name or an SQL script is stored as given.
    if (ulContainerType == 1)
        if (std::uint32_t e = ProcedureLibraryPath(strContainer.c_str(), strContainer)) return e;
    std::uint32_t ulTrigger = 0;
    if (std::uint32_t e = CreateObject(1, "Trigger", pszName, pszComment, &ulTrigger)) return e;
    const std::uint16_t usHighest = DdHighestSlot("Trigger");
    auto u32 = [&](std::uint16_t usSlot, std::uint32_t v) -> std::uint32_t {
        std::uint8_t auc[4];
        plat::PutU32(auc, v);
        // The trigger's row is made current before each slot is written, as other calls may have
        // moved to another row.
        if (!GotoObjectID(ulTrigger)) return JexSetInternalError(5131, __FILE__, __LINE__);
        return WriteProperty(ulTrigger, usHighest, usSlot, auc, 4);
    };
    auto text = [&](std::uint16_t usSlot, const std::string &s) -> std::uint32_t {
        if (!GotoObjectID(ulTrigger)) return JexSetInternalError(5131, __FILE__, __LINE__);
        return WriteProperty(ulTrigger, usHighest, usSlot, reinterpret_cast<const std::uint8_t *>(s.c_str()),
                             std::uint16_t(s.size() + 1));
    };
    auto fail = [&](std::uint32_t e) {
        // The text is saved first because DeleteObject may replace the last error; it is then set
        // again so that the caller sees the original cause.
        const std::string strText = VukGetLastErrorText();
        DeleteObject(ulTrigger);
        return JexSetLastError(e, strText.empty() ? nullptr : strText.c_str());
    };
    // The longest text let through has 65533 characters, 65534 bytes with its terminating zero,
    // which still fits the 16-bit length.
    if (strContainer.size() >= 0xFFFE) return fail(JexSetLastError(5021, "Container is limited to 64K."));
    // Info1 is the link to the table; removal and property reads find the table through it.
    std::uint32_t e = SetObjectInfo(ulTrigger, std::int32_t(ulTable), 0);
    // The first failure skips the remaining writes, and its code reaches the single check at the
    // end of the chain.
    if (!e) e = u32(kEvent, ulEvent);
    if (!e) e = u32(kType, ulType);
    if (!e) e = u32(kContainerType, ulContainerType);
    if (!e) e = text(kContainer, strContainer);
    if (!e && ulContainerType != 3) e = text(kFunction, pszFunction ? pszFunction : "");
    if (!e) e = u32(kPriority, ulPriority);
    if (!e) e = u32(kOptions, ulOptions);
    if (e) return fail(e);

    // The table's row is held from the read of its summaries to their
    // write, so that two creations on one table cannot lose a bit.
    DD_ROW_LOCK stTable{*this};
    // The missing object in a 5131 can only be the table here, so the general code is turned into
    // the table error used above.
    if ((e = LockObject(ulTable, &stTable.ulRecord)))
        return fail((e & 0xFFFF) == 5131 ? JexSetLastError(5132, "The table name is not in the data dictionary.") : e);
    const std::uint32_t ulKinds = SlotU32(*this, DD_TABLE_TRIGGER_KINDS);
    const std::uint32_t ulSummary = SlotU32(*this, DD_TABLE_TRIGGER_OPTIONS);
    const std::uint32_t ulBit = DdTriggerKindBit(ulType, ulEvent);
    if (DdTriggerTimingConflict(ulKinds, ulBit))
        return fail(JexSetLastError(5181, "Either a BEFORE trigger already exists, and you are attempting to create an "
                                          "INSTEAD OF trigger, or vice versa."));
    if (DdSecondInsteadOf(ulKinds, ulBit)) return fail(JexSetLastError(5181, "An INSTEAD OF trigger of this type already exists."));
    std::uint8_t auc[4];
    // A second trigger of a kind already present, such as another AFTER for the same event, leaves
    // this slot as it is.
    if (!(ulKinds & ulBit)) {
        plat::PutU32(auc, ulKinds | ulBit);
        if (!GotoObjectID(ulTable)) return fail(JexSetLastError(5132, "The table name is not in the data dictionary."));
        if ((e = WriteProperty(ulTable, DdHighestSlot("Table"), DD_TABLE_TRIGGER_KINDS, auc, 4))) return fail(e);
    }
    // Options are only added here: event 2 with options 5 gives 5 << 4 = 0x50, so a summary of
    // 0x003 becomes 0x053.
    plat::PutU32(auc, ulSummary | (ulOptions << (4 * (ulEvent - 1))));
    if (!GotoObjectID(ulTable)) return fail(JexSetLastError(5132, "The table name is not in the data dictionary."));
    if ((e = WriteProperty(ulTable, DdHighestSlot("Table"), DD_TABLE_TRIGGER_OPTIONS, auc, 4))) return fail(e);
    return 0;
}

std::uint32_t CDICTIONARY::RemoveTrigger(const char *pszName)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    std::uint32_t ulTrigger = 0;
    if (!pszName || !FindObject(1, "Trigger", pszName, &ulTrigger))
        return JexSetLastError(5132, "The trigger is not part of the database.");
    // Type, event and table id are taken now, while the trigger's row is current; the next lines
    // move to the table and the row is deleted later.
    const std::uint32_t ulType = SlotU32(*this, kType), ulEvent = SlotU32(*this, kEvent);
    const std::uint32_t ulTable = std::uint32_t(CurrentInfo(1));
    std::uint16_t usKind = 0;
    // False when the stored id no longer leads to a table object; the trigger is then deleted
    // without any summary to update.
    const bool bTable = ulTable && GotoObjectID(ulTable) && !GetObjectKind(&usKind) && usKind == DD_TABLE;
    if (bTable)
        if (std::uint32_t e = RequireRights(ulTable, DD_RIGHT_ALTER, "Permission to change table object is not granted."))
            return e;
    // Declared outside the condition so that the lock lasts until the function returns. It is
    // taken before the delete, so a failed lock leaves the trigger in place.
    DD_ROW_LOCK stTable{*this};
    if (bTable)
        if (std::uint32_t e = LockObject(ulTable, &stTable.ulRecord)) return e;
    if (std::uint32_t e = DeleteObject(ulTrigger)) return e;
    if (!bTable) return 0;
    std::vector<std::uint32_t> aRows;
    // Listed after the delete, so the removed trigger does not count among those left.
    if (std::uint32_t e = ListOfKind("Trigger", aRows)) return e;
    const std::uint32_t ulBit = DdTriggerKindBit(ulType, ulEvent);
    bool bAny = false, bSameKind = false;
    std::uint32_t ulEventOptions = 0;
    for (std::uint32_t r : aRows) {
        // The list covers triggers of the whole dictionary; Info1 picks out those of this table.
        if (!GotoObjectID(r) || std::uint32_t(CurrentInfo(1)) != ulTable) continue;
        bAny = true;
        // The same kind is the same timing bit, whatever other bits the type holds.
        if (DdTriggerKindBit(SlotU32(*this, kType), SlotU32(*this, kEvent)) == ulBit) bSameKind = true;
        if (SlotU32(*this, kEvent) == ulEvent) ulEventOptions |= SlotU32(*this, kOptions) & 0xF;
    }
    // The loop has moved the current row through the triggers, and the summaries are read from the
    // table's row.
    if (!GotoObjectID(ulTable)) return JexSetLastError(5132, "Error locating table trigger is based on.");
    std::uint32_t ulKinds = SlotU32(*this, DD_TABLE_TRIGGER_KINDS), ulSummary = SlotU32(*this, DD_TABLE_TRIGGER_OPTIONS);
    if (!bAny) {
        // With no trigger left both summaries are zero, which also clears any bits that had no row
        // behind them.
        ulKinds = ulSummary = 0;
    } else {
        if (!bSameKind) ulKinds &= ~ulBit;
        const std::uint32_t ulShift = 4 * (ulEvent - 1);
        // The event's field is replaced by the OR of the remaining triggers, since one of them may
        // share an option with the removed one. With event 2, options 4 removed and 1 left, 0x253
        // loses its middle field to become 0x203 and ends as 0x213.
        ulSummary = (ulSummary & ~(0xFu << ulShift)) | (ulEventOptions << ulShift);
    }
    std::uint8_t auc[4];
    plat::PutU32(auc, ulKinds);
    if (std::uint32_t e = WriteProperty(ulTable, DdHighestSlot("Table"), DD_TABLE_TRIGGER_KINDS, auc, 4)) return e;
    plat::PutU32(auc, ulSummary);
    if (!GotoObjectID(ulTable)) return JexSetLastError(5132, "Error locating table trigger is based on.");
    return WriteProperty(ulTable, DdHighestSlot("Table"), DD_TABLE_TRIGGER_OPTIONS, auc, 4);
}

std::uint32_t CDICTIONARY::GetTriggerProperty(const char *pszName, std::uint16_t usId, std::uint8_t *pucBuffer,
                                              std::uint16_t *pusLength)
{
    // Used for the range test only. Ids from 0xFF00 up are read as negative and turned positive,
    // so 0xFFFE counts as 2; the server flag is masked out.
    const std::uint16_t usPlain = std::uint16_t((usId >= 0xFF00 ? std::uint16_t(-std::int16_t(usId)) : usId) & ~DD_PROPERTY_SERVER);
    if (usPlain != DD_P_COMMENT && (usPlain < DD_P_TRIG_TABLE_ID || usPlain > DD_P_TRIG_TABLE_NAME))
        return JexSetLastError(5126, nullptr);
    std::uint32_t ulTrigger = 0;
    // The id is passed by address and can come back changed, so the flag and the plain id are
    // taken from it only afterwards.
    if (std::uint32_t e = DdResolveObjectArgument(*this, pszName, &usId, "Trigger", "Trigger name",
                                                  "There is no such named Trigger in the data dictionary.", &ulTrigger))
        return e;
    const bool bServer = (usId & DD_PROPERTY_SERVER) != 0;
    usId &= std::uint16_t(~DD_PROPERTY_SERVER);
    const std::uint32_t ulTable = std::uint32_t(CurrentInfo(1));
    // Access is checked on the trigger's table, not on the trigger itself, and only for calls
    // without the server flag.
    if (!bServer)
        if (std::uint32_t e = CheckObjectAccess(ulTable, true, 0, nullptr)) return e;
    // The check above concerns another object, so the trigger's row is made current again before
    // its slots are read.
    if (!GotoObjectID(ulTrigger)) return JexSetInternalError(5131, __FILE__, __LINE__);
    switch (usId) {
    case DD_P_COMMENT: {
        std::string s;
        if (std::uint32_t e = GetComment(s)) return e;
        // An empty comment is reported as an error of its own, not as an empty text.
        if (s.empty()) return JexSetLastError(5138, nullptr);
        return VukCopyString(reinterpret_cast<char *>(pucBuffer), pusLength, s.c_str(), std::uint32_t(s.size()));
    }
    case DD_P_TRIG_TABLE_ID:
        // The caller must declare exactly 4 bytes; a larger buffer is refused too.
        if (*pusLength != 4) return JexSetLastError(5133, "The property is a 32-bit integer.");
        plat::PutU32(pucBuffer, ulTable);
        return 0;
    case DD_P_TRIG_CONTAINER:
    case DD_P_TRIG_FUNCTION:
        return ReadProperty(usId == DD_P_TRIG_CONTAINER ? kContainer : kFunction, pucBuffer, pusLength);
    case DD_P_TRIG_TABLE_NAME: {
        char ac[DD_NAME_WIDTH + 1] = {};
        std::uint16_t n = sizeof ac;
        // The row holds only the table's id, so the name is looked up at each call and follows the
        // table's present name.
        if (std::uint32_t e = GetNameOfObjectID(ulTable, ac, &n)) return e;
        return VukCopyString(reinterpret_cast<char *>(pucBuffer), pusLength, ac, std::uint32_t(std::strlen(ac)));
    }
    default: {
        if (*pusLength != 4) return JexSetLastError(5133, "The property is a 32-bit integer.");
        std::memset(pucBuffer, 0, 4);
        // A separate length keeps the caller's value at 4 whatever the read reports.
        std::uint16_t n = 4;
        // The number properties follow DD_P_TRIG_TABLE_ID in slot order: the id one above it reads
        // slot 1, the event.
        return ReadProperty(std::uint16_t(usId - DD_P_TRIG_TABLE_ID), pucBuffer, &n);
    }
    }
}
