// Copies of whole tables through the engine: the records of a table (or an
// order of it) into another open table field by field with the type
// conversions of each pair, into a new table of the same or another type,
// and one record with its memo and binary values.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_index.h"
#include "client/vuk_order.h"
#include "client/vuk_requests.h"
#include "client/vuk_server_copy.h"
#include "client/vuk_string.h"
#include "client/vuk_table.h"
#include "client/vuk_task.h"
#include "client/vuk_utility.h"
#include "jexi.h"
#include "platform/byteorder.h"
#include "runtime/server_tables.h"
#include "runtime/util.h"
#include "table/set_command.h"

namespace {

// Largest piece of a binary value moved by one read and one write. CopyRecordTo also uses it as
// the smallest text buffer it allocates.
constexpr std::uint32_t kBinaryPiece = 32767;

// A null text becomes an empty string. The result is a copy, so callers can clear the last error
// and later record the same text again.
std::string LastErrorText() { return VukGetLastErrorText() ? VukGetLastErrorText() : ""; }
constexpr std::uint32_t kProgressOperationCopy = 12;

bool IsBinaryKind(std::uint16_t t)
{
    return t == VUK_FT_BINARY || t == VUK_FT_IMAGE || t == VUK_FT_GENERAL || t == VUK_FT_PICTURE;
}

// The progress record of the connection's user entry while a copy runs
// (entry 0 when the number is outside the table).
class COPY_PROGRESS {
public:
    // Clears the abort flag as well, so a request left in the entry from earlier does not stop
    // this copy at its first record. With no entry found, u_ stays null and the other methods do
    // nothing.
    explicit COPY_PROGRESS(const CCONNECTION *c)
    {
        std::uint32_t n = c ? c->ulServerConnection : 0;
        u_ = UserEntry(n);
        if (!u_) u_ = UserEntry(0);
        if (!u_) return;
        u_->aulProgressData[0] = kProgressOperationCopy;
        u_->aulProgressData[1] = 0;
        u_->ulProgressValue = 0;
        u_->usProgressLength = USER_PROGRESS_BYTES;
        UserSetAbortFlag(*u_, 0);
    }
    ~COPY_PROGRESS()
    {
        if (!u_) return;
        // The length goes to zero before the operation code, the reverse of the constructor, so a
        // non-zero length goes with an entry that is filled in.
        u_->usProgressLength = 0;
        u_->aulProgressData[0] = 0;
    }
    void Total(std::uint32_t n) { if (u_) u_->ulProgressValue = n; }
    void Done(std::uint32_t n) { if (u_) u_->aulProgressData[1] = n; }
    bool Aborted() const { return u_ && UserAbortFlag(*u_) == USER_ABORT_REQUESTED; }

private:
    USER_ENTRY *u_ = nullptr;
};

// What a copy takes off the source for its duration and puts back.
struct SAVED_FILTERS {
    // Empty means no filter was taken off, so nothing is set again at the end.
    std::string strFilter;
    bool bWyxOff = false;
    std::vector<std::uint8_t> top, bottom;
    bool bTop = false, bBottom = false;
};

// Takes one scope (1 top, 2 bottom) off the order and hands its key to the caller. Error 5038
// means no scope is set and counts as success. pbSet becomes true before ClearScope runs, so the
// caller puts the scope back even when clearing reports an error.
std::uint32_t ReadScope(CINDEX_ORDER *o, std::uint16_t usWhich, std::vector<std::uint8_t> *pKey, bool *pbSet)
{
    std::vector<std::uint8_t> b(4084);
    // Capacity on the way in, key length on the way out.
    std::uint16_t us = std::uint16_t(b.size() - 1);
    const std::uint32_t e = o->GetScope(usWhich, b.data(), &us);
    if (e == 5038) {
        JexClearLastError();
        *pbSet = false;
        return 0;
    }
    if (e) return e;
    pKey->assign(b.begin(), b.begin() + us);
    *pbSet = true;
    return o->ClearScope(usWhich);
}

} // namespace

// The source type is a parameter because a memo column can hold binary or image data, and
// CopyRecords then passes the type of the data, not of the column. Binary and image values may go
// into memo, binary or image fields; general and picture values need a field of their own type,
// otherwise 5066.
std::uint32_t CTABLE::CopyBinaryField(std::uint16_t usSourceType, std::uint16_t usField, CTABLE *pDest,
                                      std::uint16_t usDestField, std::vector<std::uint8_t> &buffer)
{
    const std::uint16_t usDestType = pDest->columns[usDestField]->usFieldType;
    const bool bOk = (usSourceType == VUK_FT_BINARY || usSourceType == VUK_FT_IMAGE)
                         ? (usDestType == VUK_FT_MEMO || usDestType == VUK_FT_BINARY || usDestType == VUK_FT_IMAGE)
                         : usDestType == usSourceType;
    if (!bOk) return JexSetLastError(5066, nullptr);
    // The value must be loaded first, since ulValueLength is read from the column right after.
    if (std::uint32_t e = LoadMemo(usField, true)) return e;
    CCOLUMN &c = *columns[usField];
    const std::uint32_t ulTotal = c.ulValueLength;
    // The value moves in pieces, as a client's binary reads and writes take
    // them (the column holds at most the value's marker).
    for (std::uint32_t ulAt = 0; ulAt < ulTotal;) {
        std::uint32_t n = std::min(kBinaryPiece, ulTotal - ulAt);
        if (buffer.size() < n) buffer.resize(n);
        if (std::uint32_t e = vqReadBlob(c, ulAt, buffer.data(), &n)) return e;
        if (std::uint32_t e = pDest->SetBinary(usDestField, usSourceType, ulTotal, ulAt, buffer.data(), n)) return e;
        ulAt += n;
    }
    return 0;
}

// Copies the whole record image first, then replaces the fields whose values live outside it.
// Fields are paired by index with no conversion, so both tables need the same layout. It calls
// neither AppendRecord nor WriteRecord: the caller puts pDest on the target record and writes it
// afterwards.
std::uint32_t CTABLE::CopyRecordTo(CTABLE *pDest)
{
    if (std::uint32_t e = pDest->SetRecord(pucRecord, true)) return e;
    std::vector<std::uint8_t> buffer(kBinaryPiece);
    for (std::uint16_t i = 0; i < usFieldCount && i < pDest->usFieldCount; ++i) {
        const std::uint16_t t = columns[i]->usFieldType;
        if (t == VUK_FT_MEMO || t == VUK_FT_VARCHAR) {
            // The image just copied still carries the source's bytes for this field, so it is
            // emptied before its own value is set.
            if (std::uint32_t e = pDest->SetEmpty(i, true)) return e;
            std::uint32_t ulLength = 0;
            if (std::uint32_t e = GetMemoLength(i, &ulLength)) return e;
            // Room for the text and its NUL, but at least one piece: a length of 40000 gives 40001
            // bytes, a length of 10 gives 32767.
            std::vector<char> text(std::max<std::uint32_t>(ulLength + 1, kBinaryPiece));
            std::uint32_t n = std::uint32_t(text.size());
            if (std::uint32_t e = GetField(i, text.data(), &n, 0)) return e;
            if (std::uint32_t e = pDest->SetField(i, text.data(), n, true)) return e;
        } else if (IsBinaryKind(t)) {
            // Needed for zero-length values too, because CopyBinaryField writes nothing for them.
            if (std::uint32_t e = pDest->SetEmpty(i, true)) return e;
            if (std::uint32_t e = CopyBinaryField(t, i, pDest, i, buffer)) return e;
        }
    }
    return 0;
}

// Appends the source's records to pDest in the order of pOrder, or in table order without one.
// Option 2 lifts the filter, the WYX condition and the order's scopes; option 3 lifts the first
// two and keeps the scopes; other values lift nothing. A negative lMax means no limit, zero copies
// no record. What was lifted is put back on success and failure alike, but the source's record
// position is not.
std::uint32_t CTABLE::CopyRecords(std::uint16_t usFilterOption, CTABLE *pDest, CINDEX_ORDER *pOrder, bool bConverting,
                                  std::int32_t lMax)
{
    if (InTransaction() || pDest->InTransaction()) return JexSetLastError(5063, "Cannot copy records.");
    // The paths are compared byte by byte, so this catches the same object and an identically
    // spelled path.
    if (pDest == this || std::strcmp(pDest->szPath, szPath) == 0) return JexSetLastError(5090, "Cannot copy to self.");
    // Pending changes of both tables are written before the loop moves the source and appends to
    // the destination.
    if (std::uint32_t e = WriteRecord()) return e;
    if (std::uint32_t e = pDest->WriteRecord()) return e;

    SAVED_FILTERS saved;
    std::uint32_t ulResult = 0;
    // From here errors go into ulResult instead of returning at once, because whatever has been
    // lifted must still be restored at the end.
    if (usFilterOption == 2 || usFilterOption == 3) {
        char ac[8192] = {};
        std::uint16_t us = sizeof ac - 1;
        // No filter is no failure; a note recorded before stays.
        const std::uint32_t ulNote = VukGetLastErrorValue();
        // CopyTable may have recorded a note on why the server did not do the copy. GetFilter can
        // replace it with its own error when there is no filter, so number and text are kept and
        // recorded again.
        const std::string note = LastErrorText();
        if (GetFilter(ac, &us) == 0 && us) {
            saved.strFilter.assign(ac, us);
            ulResult = ClearFilter();
        } else {
            JexClearLastError();
            if (ulNote) JexSetLastError(ulNote, note.empty() ? nullptr : note.c_str());
        }
        // Switched off only when it was active, so that the restore does not activate a condition
        // the user had turned off.
        if (!ulResult && pWyxCode && bWyxActive) {
            saved.bWyxOff = true;
            ulResult = ActivateWYX(false);
        }
        if (!ulResult && usFilterOption == 2 && pOrder) {
            ulResult = ReadScope(pOrder, 1, &saved.top, &saved.bTop);
            if (!ulResult) ulResult = ReadScope(pOrder, 2, &saved.bottom, &saved.bBottom);
        }
    }

    std::vector<char> value;
    std::vector<std::uint8_t> binary;
    bool bAutoincCopied = false;
    const bool bSameTypes = usTableType == pDest->usTableType;
    // Between table types a timestamp can take two destination fields, so fields are then paired
    // by position and not by name.
    const bool bByPosition = bConverting && !bSameTypes;
    if (!ulResult) {
        // The object lives for this block, so the progress entry is released before the filters
        // are restored.
        COPY_PROGRESS progress(pConnection);
        ulResult = GotoBottom();
        // The total is the table's record count, not the number that passes filters, scopes or
        // lMax, so the done count may end below it.
        progress.Total(ulRecordCount);
        if (!ulResult) ulResult = pOrder ? pOrder->GotoTop() : GotoTop();
        std::uint32_t ulDone = 0;
        while (!ulResult && !bEof && lMax != 0) {
            // Only a positive limit counts down: 2 gives two records and then stops at 0, while -1
            // stays -1 and runs to the end of the table.
            if (lMax > 0) --lMax;
            if ((ulResult = pDest->AppendRecord()) != 0) break;
            // Source index, restarted for each record. By position it moves one step per pass of
            // the field loop, even when the pass uses two destination fields.
            std::uint16_t s = 0;
            for (std::uint16_t d = 0; !ulResult && d < pDest->usFieldCount; ++d) {
                const CCOLUMN &dc = *pDest->columns[d];
                // A plain copy between tables of one type does not set the destination's
                // autoincrement field. CopyTable asks for conversion and so carries the values
                // over.
                if (!bConverting && bSameTypes && dc.usFieldType == VUK_FT_AUTOINC) continue;
                if (std::strlen(dc.GetName()) > 128) {
                    ulResult = JexSetInternalError(5005, __FILE__, __LINE__);
                    break;
                }
                if (bByPosition) {
                    // With source fields name, stamp, city, the pairs are d=0 with s=0 and d=1
                    // with s=1. The stamp also uses d=2 for its time, so the next pass pairs d=3
                    // with s=2.
                    if (d > 0) ++s;
                    // The source has run out of fields; the remaining destination fields stay as
                    // AppendRecord left them.
                    if (s >= usFieldCount) break;
                } else {
                    std::uint16_t usNumber = 0;
                    const std::uint32_t e = GetFieldNumber(dc.GetName(), &usNumber);
                    // These two codes mean the source has no usable field of that name. The
                    // destination field keeps its appended value and the copy goes on.
                    if (e == 5032 || e == 5113) {
                        JexClearLastError();
                        continue;
                    }
                    if ((ulResult = e) != 0) break;
                    // Field numbers from GetFieldNumber start at 1, the columns array at 0.
                    s = std::uint16_t(usNumber - 1);
                }
                std::uint16_t usType = columns[s]->usFieldType;
                bool bEmpty = false;
                if ((ulResult = IsEmpty(s, &bEmpty)) != 0) break;
                if (bEmpty) {
                    ulResult = pDest->SetEmpty(d, true);
                    // An empty timestamp must use up two destination fields just as a filled one
                    // does. Without the extra step the next source field would land in the time
                    // field.
                    if (!ulResult && usType == VUK_FT_TIMESTAMP && bByPosition && d + 1 < pDest->usFieldCount)
                        ulResult = pDest->SetEmpty(++d, true);
                    continue;
                }
                // A memo column may hold binary or image data. Taking the data's type here sends
                // it to CopyBinaryField instead of through the text path.
                if (usType == VUK_FT_MEMO) {
                    std::uint16_t usData = 0;
                    if ((ulResult = GetMemoDataType(s, &usData)) != 0) break;
                    if (usData == VUK_FT_BINARY || usData == VUK_FT_IMAGE) usType = usData;
                }
                std::int32_t l = 0;
                double dv = 0;
                // The source's type picks the getter; the destination's setter does the
                // conversion. A break inside the cases leaves only the switch, so the field loop
                // checks ulResult in its condition.
                switch (usType) {
                case VUK_FT_DATE:
                case VUK_FT_SHORTDATE:
                    ulResult = GetJulian(s, &l);
                    if (!ulResult) ulResult = pDest->SetJulian(d, l, true);
                    break;
                case VUK_FT_DOUBLE:
                case VUK_FT_CURDOUBLE:
                    ulResult = GetDouble(s, &dv);
                    if (!ulResult) ulResult = pDest->SetDouble(d, dv, true);
                    break;
                case VUK_FT_BINARY:
                case VUK_FT_IMAGE:
                case VUK_FT_GENERAL:
                case VUK_FT_PICTURE:
                    ulResult = CopyBinaryField(usType, s, pDest, d, binary);
                    break;
                case VUK_FT_TIMESTAMP:
                    // The date part, skipped when a table of the same type takes the value into a
                    // pure time field.
                    if (!(bSameTypes && dc.usFieldType == VUK_FT_TIME)) {
                        ulResult = GetJulian(s, &l);
                        if (!ulResult) ulResult = pDest->SetJulian(d, l, true);
                        if (ulResult) break;
                    }
                    // Without conversion, a table of another type gets the date only.
                    if (!bSameTypes && !bConverting) break;
                    if (bSameTypes && dc.usFieldType == VUK_FT_DATE) break;
                    if (!bSameTypes) {
                        // The time goes into the next destination field. If the date was in the
                        // last one, the time is dropped.
                        if (++d >= pDest->usFieldCount) break;
                    }
                    [[fallthrough]];
                case VUK_FT_TIME:
                    // Same table type: set as a time. Otherwise the milliseconds are stored as a
                    // plain number, so 01:00:00 becomes 3600000.
                    ulResult = GetMilliseconds(s, &l);
                    if (!ulResult)
                        ulResult = bSameTypes ? pDest->SetMilliseconds(d, l, true) : pDest->SetLong(d, l, true);
                    break;
                default:
                    if (usType == VUK_FT_AUTOINC && dc.usFieldType == VUK_FT_AUTOINC) {
                        // The value goes into the image as it is: the
                        // destination numbers nothing itself here.
                        ulResult = GetLong(s, &l);
                        if (!ulResult) {
                            plat::PutU32(pDest->pucRecord + dc.usOffset, std::uint32_t(l));
                            // Writing into the buffer bypasses the setters, so the record has to
                            // be marked as changed here for it to be written.
                            pDest->bRecordModified = true;
                            bAutoincCopied = true;
                        }
                        break;
                    }
                    {
                        // Room for the field's text and a NUL; the cases below replace it where
                        // the column's length does not give the text's length.
                        std::uint32_t ulSize = columns[s]->usLength + 1u;
                        if (usType == VUK_FT_MEMO || usType == VUK_FT_VARCHAR) {
                            std::uint32_t ulLength = 0;
                            if ((ulResult = GetMemoLength(s, &ulLength)) != 0) break;
                            ulSize = ulLength + 1;
                        } else if (usType == VUK_FT_INTEGER || usType == VUK_FT_SHORTINT ||
                                   usType == VUK_FT_AUTOINC || usType == VUK_FT_MONEY) {
                            // The column's length is no measure of the digits when printed: a
                            // four-byte integer such as -2147483648 needs 11 characters. A fixed
                            // 33 is used for these types.
                            ulSize = 33;
                        }
                        // The buffer only grows and is shared by the fields and records of this
                        // copy, so the size passed to GetField is its full size.
                        if (value.size() < ulSize) value.resize(ulSize + 1);
                        std::uint32_t n = std::uint32_t(value.size());
                        if ((ulResult = GetField(s, value.data(), &n, 0)) != 0) break;
                        const std::uint32_t e = pDest->SetField(d, value.data(), n, true);
                        // These SetField errors concern a single value: they are cleared and the
                        // copy continues with the next field. Any other code ends the copy.
                        if (e == 5080 || e == 5079 || e == 5071 || e == 5003) JexClearLastError();
                        else ulResult = e;
                    }
                    break;
                }
            }
            if (ulResult) break;
            bool bDeleted = false;
            if ((ulResult = IsRecordDeleted(&bDeleted)) != 0) break;
            // The deletion mark is carried over after the fields are set, so deleted records
            // arrive with their contents.
            if (bDeleted && (ulResult = pDest->DeleteRecord()) != 0) break;
            if ((ulResult = pOrder ? pOrder->Skip(1) : Skip(1)) != 0) break;
            progress.Done(++ulDone);
            // Checked once per record, after the source has moved on. The record just copied stays
            // in the destination, and CopyTable deletes the files on 7090.
            if (progress.Aborted()) ulResult = JexSetLastError(7090, nullptr);
        }
        // The loop itself calls no WriteRecord, so the last appended record is flushed here.
        if (!ulResult) ulResult = pDest->WriteRecord();
        if (!ulResult && bAutoincCopied) {
            std::vector<std::uint8_t> h;
            ulResult = vqReadHeader(&h);
            // Copied autoincrement values bypassed the destination's own numbering, so bytes 80 to
            // 87 of the source's header are sent to the destination as well. A header shorter than
            // 88 bytes is passed over without an error.
            if (!ulResult && h.size() >= 88) ulResult = pDest->vqSetCommand(15, 7, h.data() + 80, 8);
        }
    }

    // Whatever happened, the source gets its filters and scopes back.
    std::uint32_t ulRestore = 0;
    // Keeps the first restore error while the remaining restores are still tried. An error of the
    // copy itself takes precedence in the return value.
    auto keep = [&](std::uint32_t e) { if (!ulRestore) ulRestore = e; };
    if (!saved.strFilter.empty()) keep(SetFilter(saved.strFilter.c_str()));
    if (saved.bWyxOff) keep(ActivateWYX(true));
    // The key goes back as raw bytes, in the form GetScope returned it.
    if (pOrder && saved.bTop) keep(pOrder->SetScope(1, saved.top.data(), std::uint16_t(saved.top.size()), VUK_KEY_RAW));
    if (pOrder && saved.bBottom)
        keep(pOrder->SetScope(2, saved.bottom.data(), std::uint16_t(saved.bottom.size()), VUK_KEY_RAW));
    return ulResult ? ulResult : ulRestore;
}

namespace {

// Passed to JexCreateTable71 when the destination is a temporary table name.
constexpr std::uint32_t kCreateTemporaryOption = 0x800000;
// With this kind of connection CopyTable copies record by record and does not call the server's
// copy.
constexpr std::uint16_t kServerKindLocal = 1;

// The files of a table made by a copy, deleted again when the copy did not
// come through (nothing half-made is left behind).
void DeleteTableFiles(CCONNECTION *c, const std::string &path, std::uint16_t usType, bool bMemo)
{
    // The memo file shares the table's name with another extension: orders.dbf of a CDX table also
    // deletes orders.fpt. Results of the deletes are ignored.
    std::vector<std::string> files = {path};
    if (bMemo) {
        std::string m = path;
        const std::size_t dot = m.find_last_of('.');
        if (dot != std::string::npos) m.resize(dot);
        m += usType == VUK_TABLE_JXB ? ".jxv" : usType == VUK_TABLE_CDX ? ".fpt" : ".dbt";
        files.push_back(m);
    }
    // The deletes may change the last error, so the one that caused the cleanup is kept and
    // recorded again afterwards.
    const std::uint32_t ulKeep = VukGetLastErrorValue();
    const std::string keep = LastErrorText();
    for (const std::string &f : files)
        ::vqSetCommand(c, SET_DELETE_FILE, 0, reinterpret_cast<const std::uint8_t *>(f.c_str()),
                       std::uint32_t(f.size() + 1), nullptr, nullptr);
    JexClearLastError();
    if (ulKeep) JexSetLastError(ulKeep, keep.empty() ? nullptr : keep.c_str());
}

// The table object behind a handle an export just gave out.
CTABLE *TableOf(JEXHANDLE h)
{
    // The letter is checked before the cast. A handle of another kind gives null, which CopyTable
    // reports as 5018.
    CBASE_OBJECT *p = VukLookupHandle(h);
    return p && (p->Letter() == VUK_LETTER_TABLE || p->Letter() == VUK_LETTER_CURSOR) ? static_cast<CTABLE *>(p)
                                                                                       : nullptr;
}

} // namespace

// Describes the source to the server: file or alias, order, scopes, filters and opening modes,
// packed into one block and sent in a single call. The filter and condition texts are handed over
// as pointers into this object, so they must not change before the block is built.
std::uint32_t CTABLE::CopyOnServer(const char *pszDest, const char *pszDestAlias, std::uint16_t usCode,
                                   CINDEX_ORDER *pOrder)
{
    VUK_COPY_BLOCK b;
    if (pOrder) {
        // The block names the order by index file and tag, so an order without a file cannot be
        // described.
        if (!pOrder->pFile) return JexSetInternalError(5019, __FILE__, __LINE__);
        b.indexFile = pOrder->pFile->szName;
        b.tag = pOrder->GetName();
        for (std::uint16_t usWhich : {std::uint16_t(1), std::uint16_t(2)}) {
            std::vector<std::uint8_t> key;
            bool bSet = false;
            std::vector<std::uint8_t> buf(4084);
            std::uint16_t us = std::uint16_t(buf.size() - 1);
            // Unlike ReadScope, this leaves the scope set on the order; the server receives a copy
            // of the key.
            const std::uint32_t e = pOrder->GetScope(usWhich, buf.data(), &us);
            if (e == 5038) {
                JexClearLastError();
            } else if (e) {
                return e;
            } else {
                key.assign(buf.begin(), buf.begin() + us);
                bSet = true;
            }
            if (bSet) (usWhich == 1 ? b.top : b.bottom) = key;
        }
    }
    b.usTableType = ulDictionaryId ? 0 : usTableType;
    b.usCharType = ucCharType;
    b.usLockType = ucLockType;
    b.usRights = ucRightsChecking;
    b.usCode = usCode;
    const CTASK *pTask = VukGetTaskObject();
    b.usShowDeleted = pTask ? pTask->ucShowDeleted : 1;
    // A table known to the server by name is given as # and its alias, others by path.
    b.source = bServerNamed ? std::string("#") + szAlias : std::string(szPath);
    b.sourceAlias = szAlias;
    b.dest = pszDest ? pszDest : "";
    b.destAlias = pszDestAlias ? pszDestAlias : "";
    if (!wyxText.empty() && bWyxActive) b.wyx = wyxText.data();
    if (!filterText.empty()) b.filter = filterText.data();
    if (Letter() == VUK_LETTER_CURSOR && !cursorWyxText.empty()) b.cursorWyx = cursorWyxText.data();
    b.ucFilterExact = bFilterExact ? 1 : 0;
    b.ucWyxExact = bWyxExact ? 1 : 0;
    b.ucCursorWyxExact = bCursorWyxExact ? 1 : 0;
    const std::vector<std::uint8_t> block = VukBuildCopyBlock(b);
    // The call takes a 16-bit length. Without this check a block of 70000 bytes would be announced
    // as 4464.
    if (block.size() > 0xFFFF) return JexSetLastError(5001, nullptr);
    return vqCallOBX(pConnection, VUK_CALL_COPY_EXACT, std::uint16_t(block.size()), block.data());
}

// Makes the new table in one of four ways, depending on connection mode, target type and temporary
// names, then fills it. Only the last way, through CopyStructure, is considered for a copy done by
// the server; the others go through CopyRecords.
std::uint32_t CTABLE::CopyTable(std::uint16_t usFilterOption, const char *pszNewFile, std::uint16_t usTargetType,
                                CINDEX_ORDER *pOrder)
{
    if (!usTargetType) usTargetType = usTableType;
    if (InTransaction()) return JexSetLastError(5063, "Cannot copy records.");
    if (std::uint32_t e = WriteRecord()) return e;
    if (!pszNewFile || !*pszNewFile) return JexSetLastError(5020, "Empty file name given.");
    char acPath[VUK_DEFAULT_PATH_SIZE];
    if (std::strlen(pszNewFile) >= sizeof acPath) return JexSetLastError(5050, nullptr);
    std::strcpy(acPath, pszNewFile);
    // A known temporary name is replaced by its real path and skips path resolution.
    const char *pszTemp = VukFindTempTableName(pszNewFile);
    if (pszTemp) {
        std::strcpy(acPath, pszTemp);
    } else {
        CTASK *pTask = VukGetTaskObject();
        if (!pTask) return JexSetLastError(5001, nullptr);
        if (std::uint32_t e = pTask->ResolveTablePath(true, ucRightsChecking, acPath, usTargetType)) return e;
    }
    const bool bCursor = Letter() == VUK_LETTER_CURSOR;

    CTABLE *pNew = nullptr;
    bool bServerTest = false;
    if (pConnection->ucMode != 0) {
        // A connection in a dictionary mode copies into the table it names.
        JEXHANDLE h = 0;
        if (std::uint32_t e = JexOpenTable(pConnection->Handle(), acPath, nullptr, usTargetType, ucCharType, ucLockType,
                                           ucRightsChecking, VUK_OPEN_EXCLUSIVE, &h))
            return e;
        pNew = TableOf(h);
    } else if (usTargetType != usTableType || bCursor) {
        if (std::uint32_t e = GetFieldDefinitionText(acPath, usTargetType, &pNew)) return e;
        // Recorded as a note, not returned: the copy continues record by record and the note is
        // still there after a successful copy.
        if (bCursor && usTargetType == usTableType) JexSetLastError(5169, "Cursors can not be copied by the server.");
    } else if (pszTemp) {
        std::string text;
        if (std::uint32_t e = GetFieldDefinitionsText(&text, true, 0)) return e;
        JEXHANDLE h = 0;
        if (std::uint32_t e = JexCreateTable71(pConnection->Handle(), acPath, nullptr, usTargetType, ucCharType,
                                               ucLockType, ucRightsChecking, 0, text.c_str(), kCreateTemporaryOption,
                                               &h))
            return e;
        pNew = TableOf(h);
    } else {
        // The structure is created as a file first and then opened exclusively, which the later
        // enciphering pass also requires.
        if (std::uint32_t e = CopyStructure(acPath)) return e;
        pNew = VukNewObject<CTABLE>(pConnection, acPath, "", usTargetType, ucCharType, ucLockType, ucRightsChecking,
                                    VUK_OPEN_EXCLUSIVE);
        if (!pNew) return JexSetLastError(5001, nullptr);
        // The constructor reports failure through ulResult, so it is checked before the table is
        // opened on the server.
        std::uint32_t e = pNew->ulResult;
        if (!e) e = pNew->OpenOnServer();
        if (e) {
            VukDeleteObject(pNew);
            return e;
        }
        bServerTest = true;
    }
    if (!pNew) return JexSetInternalError(5018, __FILE__, __LINE__);

    if (bServerTest) {
        // Copying without an order counts as shared, since no index file has to be opened by the
        // server.
        const bool bIndexShared = !pOrder || (pOrder->pFile && pOrder->pFile->bShared);
        const bool bPlain = ulDictionaryId != 0 || ucEncryptionVersion == 0;
        // A dictionary's table opens on the server only through a connection
        // to its dictionary, which the server's call connection is not yet.
        const bool bFree = ulDictionaryId == 0;
        // The server opens source and index itself, so both must be shared here. Encrypted tables,
        // dictionary tables and local connections take the record-by-record way.
        if (bShared && bIndexShared && bPlain && bFree && pConnection->usServerKind != kServerKindLocal) {
            const std::uint16_t usCode = usFilterOption == 1   ? VUK_COPY_NEW_RESPECT
                                         : usFilterOption == 2 ? VUK_COPY_NEW_IGNORE
                                         : usFilterOption == 3 ? VUK_COPY_NEW_SCOPES
                                                               : 0;
            // Path and memo flag are taken before the object is deleted. The new table is closed
            // first because it is held exclusively and the server has to open it.
            const std::string dest = pNew->szPath;
            const bool bMemo = pNew->bHasMemo;
            const std::uint32_t ec = pNew->CloseTable();
            VukDeleteObject(pNew);
            if (ec) return ec;
            if (!usCode) return JexSetInternalError(5019, __FILE__, __LINE__);
            const std::uint32_t e = CopyOnServer(dest.c_str(), nullptr, usCode, pOrder);
            // A copy the server could not finish leaves no half-made table.
            if (e) DeleteTableFiles(pConnection, dest, usTargetType, bMemo);
            return e;
        }
        // These errors are notes on why the server's copy was not used; the function goes on
        // below.
        if (!bIndexShared) JexSetLastError(5169, "The index order used for copying was opened exclusively.");
        else if (!bShared) JexSetLastError(5169, "The source table was opened exclusively.");
        else if (!bPlain) JexSetLastError(5169, "The source table is encrypted.");
        else if (!pConnection->SameServerAs(*pNew->pConnection))
            JexSetLastError(5034, "The source and destination files are on different servers.");
    }

    std::uint32_t e = CopyRecords(usFilterOption, pNew, pOrder, true, -1);
    // The copy of an enciphered table is enciphered with its password; a
    // copy that cannot be is not left behind in the clear.
    bool bCipherFailed = false;
    // Done after the records are in place, since EncryptTable goes through the stored records. For
    // a source that is not encrypted it returns 0 at once.
    if (e == 0 && (e = EncipherLikeSource(pNew)) != 0) bCipherFailed = true;
    if (e == 0) {
        // A note recorded by the copy survives the close.
        const std::uint32_t ulNote = VukGetLastErrorValue();
        const std::string strText = LastErrorText();
        const std::uint32_t ec = pNew->CloseTable();
        VukDeleteObject(pNew);
        if (ec) return ec;
        if (ulNote) JexSetLastError(ulNote, strText.empty() ? nullptr : strText.c_str());
        return 0;
    }
    // Path, type and memo flag are read before the object goes away, and the table is closed
    // before its files are deleted.
    if (e == 7090 || bCipherFailed) {
        // A copy stopped by the user leaves no half-made table behind.
        const std::string path = pNew->szPath;
        const std::uint16_t usType = pNew->usTableType;
        const bool bMemo = pNew->bHasMemo;
        pNew->CloseTable();
        VukDeleteObject(pNew);
        DeleteTableFiles(pConnection, path, usType, bMemo);
        if (bCipherFailed) return e;
        JexClearLastError();
        return JexSetLastError(7090, nullptr);
    }
    // Other failures return their own error and do not delete the files.
    VukDeleteObject(pNew);
    return e;
}

// ---- index file names, temporary index files, the dictionary path ----------------

std::uint32_t CTABLE::ResolveIndexFileName(bool bCreating, bool bCompound, char *pszName, std::uint32_t ulSize)
{
    // pszName is both input and output: a bare, partial or empty name comes in, the full one goes
    // out. It is written only at the very end, so on an error the caller still has its original
    // text.
    if (!pszName || ulSize < 2) return JexSetInternalError(5005, __FILE__, __LINE__);
    char acPart[VUK_MAX_PATH + 1] = {};
    std::string name = pszName;
    // No name given: the index takes the table's base name.
    if (name.empty()) {
        if (std::uint32_t e = VukExtractPathPart(VUK_PART_BASE_NAME, szPath, acPart, sizeof acPart)) return e;
        name = acPart;
    }
    acPart[0] = 0;
    VukExtractPathPart(VUK_PART_DIRECTORY, name.c_str(), acPart, sizeof acPart);
    // A name without a directory is normal here, so any error from looking for one is cleared.
    JexClearLastError();
    if (acPart[0]) {
        char acPath[VUK_MAX_PATH + 1];
        if (name.size() > VUK_MAX_PATH) return JexSetLastError(5020, nullptr);
        std::strcpy(acPath, name.c_str());
        if (std::uint32_t e = PathNormalizeServerPath(pConnection ? pConnection->usServerKind : 2, acPath))
            return JexSetLastError(e & 0xFFFF, nullptr);
        name = acPath;
    } else {
        char acFolder[VUK_MAX_PATH + 1] = {};
        VukExtractPathPart(VUK_PART_DIRECTORY, szPath, acFolder, sizeof acFolder);
        JexClearLastError();
        // The directory part is put in front as it comes, with no separator added.
        name = std::string(acFolder) + name;
    }
    char acExtension[VUK_MAX_PATH + 1] = {};
    VukExtractPathPart(VUK_PART_EXTENSION, name.c_str(), acExtension, sizeof acExtension);
    JexClearLastError();
    // A name ending in a dot gets no extension added.
    if (!acExtension[0] && (name.empty() || name.back() != '.')) {
        const char *pszExtension = nullptr;
        if (usTableType == VUK_TABLE_NTX) {
            pszExtension = "ntx";
        } else if (usTableType == VUK_TABLE_JXB) {
            pszExtension = bDictionaryFile ? "xk" : "jxk";
        } else if (bCreating) {
            pszExtension = bCompound ? "cdx" : "idx";
        } else {
            std::uint16_t usOnDisk = 0;
            // When opening, the disk decides: for orders, an existing orders.idx gives idx,
            // otherwise cdx is assumed.
            const std::string idx = name + ".idx";
            if (std::uint32_t e = JexCheckExistence(pConnection ? pConnection->Handle() : 0, idx.c_str(), &usOnDisk))
                return e;
            pszExtension = usOnDisk ? "idx" : "cdx";
        }
        name += std::string(".") + pszExtension;
    }
    // When creating with rights checking on, a folder that cannot be found is reported now as
    // 5004, before an index file is made.
    if (bCreating && ucRightsChecking == 1) {
        char acFolder[VUK_MAX_PATH + 1] = {};
        VukExtractPathPart(VUK_PART_DIRECTORY, name.c_str(), acFolder, sizeof acFolder);
        JexClearLastError();
        if (acFolder[0]) {
            std::uint16_t usOnDisk = 0;
            if (std::uint32_t e = JexCheckExistence(pConnection ? pConnection->Handle() : 0, acFolder, &usOnDisk))
                return e;
            if (!usOnDisk) return JexSetLastError(5004, "No rights to the directory.");
        }
    }
    // The NUL counts too: a name of 10 characters needs a buffer of 11.
    if (name.size() + 1 > ulSize) return JexSetLastError(5005, nullptr);
    std::memcpy(pszName, name.c_str(), name.size() + 1);
    return 0;
}

// A null file or one already marked is success without a request. The flag is set only once the
// engine has accepted, so a failed call can be repeated.
std::uint32_t CTABLE::MarkIndexFileTemporary(CINDEX_FILE *pFile)
{
    if (!pFile || pFile->bTemporary) return 0;
    const std::uint32_t e = vqSetCommand(18, pFile->usServerHandle, nullptr, 0);
    if (!e) pFile->bTemporary = true;
    return e;
}

// Stores the dictionary's path and id through command 15, step 5; a null path sends step 6 with no
// data instead.
std::uint32_t CTABLE::SetDictionaryPathInHeader(std::uint32_t ulId, const char *pszPath)
{
    if (!pszPath) return vqSetCommand(15, 6, nullptr, 0);
    const std::size_t n = std::strlen(pszPath);
    if (n > 260) return JexSetLastError(5020, "The data dictionary path cannot be stored in the table header.");
    // 260 bytes of path padded with zeros, then the id in four bytes at offset 260. A path of
    // exactly 260 characters fills its part with no NUL behind it.
    std::uint8_t auc[264] = {};
    std::memcpy(auc, pszPath, n);
    plat::PutU32(auc + 260, ulId);
    return vqSetCommand(15, 5, auc, sizeof auc);
}
