// Restructuring a table: fields added, deleted and changed by building the
// new table under a temporary name beside the old one, copying every
// record with conversion, building every index file again under a
// temporary name, then swapping the new files in through the journal of
// table/file_swap.h, so that a crash leaves the old set or the new set.
// Renames alone are made in place.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_field_text.h"
#include "client/vuk_index.h"
#include "client/vuk_index_create.h"
#include "client/vuk_order.h"
#include "client/vuk_restructure.h"
#include "dictionary/dd_upkeep.h"
#include "client/vuk_string.h"
#include "client/vuk_table.h"
#include "platform/byteorder.h"
#include "platform/file.h"
#include "platform/path.h"
#include "table/dbf_format.h"
#include "table/file_swap.h"

namespace {

// Builds an eight-letter name from the 26 letters that start at cFirst: with 'a', a remainder of 0
// gives 'a' and 25 gives 'z'. Nothing here checks that the name is free. The generator is seeded
// once per thread, so threads need no lock to share it.
std::string RandomLetters(char cFirst)
{
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::string s;
    for (int i = 0; i < 8; ++i) s += char(cFirst + char(rng() % 26));
    return s;
}

// Keeps the trailing separator, so a file name can be appended directly: "data/orders.jxb" gives
// "data/". A bare file name gives an empty string, which leaves the new name relative as well.
std::string DirectoryOf(const std::string &p)
{
    const std::size_t at = p.find_last_of("\\/");
    return at == std::string::npos ? std::string() : p.substr(0, at + 1);
}

std::string WithoutExtension(const std::string &p)
{
    // A dot before the last separator belongs to a directory: "dir.old/orders" comes back whole,
    // while "dir.old/orders.dbf" loses its last four characters.
    const std::size_t dot = p.find_last_of('.'), sep = p.find_last_of("\\/");
    return dot == std::string::npos || (sep != std::string::npos && dot < sep) ? p : p.substr(0, dot);
}

// The memo file shares the table's base name, so this and WithoutExtension give both the old and
// the new memo path. A type that is neither JXB nor CDX gets ".dbt".
const char *MemoExtension(std::uint16_t usTableType)
{
    return usTableType == VUK_TABLE_JXB ? ".jxv" : usTableType == VUK_TABLE_CDX ? ".fpt" : ".dbt";
}

// Asked for the target of a logical field: for these types the copy writes "1" or "0" instead of
// the logical's own text.
bool IsNumericKind(std::uint16_t t)
{
    return t == VUK_FT_NUMERIC || t == VUK_FT_DOUBLE || t == VUK_FT_INTEGER || t == VUK_FT_SHORTINT ||
           t == VUK_FT_CURDOUBLE || t == VUK_FT_MONEY;
}

// Ties an open index file of the old table to its replacement. The old name is read through pFile
// when the swap pairs are built, which happens before the old table is closed.
struct INDEX_PLAN {
    CINDEX_FILE *pFile;
    std::string strTemp;   // client path of the new file
};

} // namespace

// Walks this table from the top to its end and appends one record to pNew for each, converting
// field by field as the plan says. The first error that is not tolerated ends both loops and is
// returned; the caller then discards pNew.
std::uint32_t CTABLE::RestructureCopyRecords(CTABLE *pNew, const VUK_RESTRUCTURE_PLAN &plan)
{
    std::vector<char> value;
    std::vector<std::uint8_t> binary;
    std::int64_t llMaxAutoinc = 0;
    bool bAutoincFromAutoinc = false, bAutoincFromInteger = false;
    std::uint32_t e = GotoTop();
    while (!e && !bEof) {
        if ((e = pNew->AppendRecord()) != 0) break;
        for (std::uint16_t d = 0; !e && d < plan.usNewFields; ++d) {
            const VUK_COLUMN_CHANGE &c = plan.changes[d];
            // An added field has no source. It keeps what AppendRecord put into the fresh image,
            // the blank or default value.
            if (c.cMarker == 'A') continue;
            // The plan counts old fields from 1 and columns counts from 0, so usOldField 3 reads
            // columns[2]. An added field has to be skipped before this subtraction.
            const std::uint16_t s = std::uint16_t(c.usOldField - 1);
            const std::uint16_t st = columns[s]->usFieldType, dt = pNew->columns[d]->usFieldType;
            bool bEmpty = false;
            if ((e = IsEmpty(s, &bEmpty)) != 0) break;
            // Emptiness is carried over as such, ahead of any conversion, so an empty number does
            // not arrive as 0 nor an empty date as some day. The loop condition still sees an
            // error from SetEmpty.
            if (bEmpty) {
                e = pNew->SetEmpty(d, true);
                continue;
            }
            std::int32_t l = 0;
            double dv = 0;
            // Dates travel as day numbers and times as milliseconds, so no text format for dates
            // or times can alter them on the way.
            if (st == VUK_FT_DATE || st == VUK_FT_SHORTDATE) {
                e = GetJulian(s, &l);
                if (!e) e = pNew->SetJulian(d, l, true);
            } else if (st == VUK_FT_TIME) {
                e = GetMilliseconds(s, &l);
                if (!e) e = pNew->SetMilliseconds(d, l, true);
            } else if (st == VUK_FT_TIMESTAMP) {
                // A timestamp can fill another timestamp, or give up one half to a date or a time
                // field. Any other target stops the whole restructure with 5066.
                if (dt != VUK_FT_TIMESTAMP && dt != VUK_FT_TIME && dt != VUK_FT_DATE) {
                    e = JexSetLastError(5066, nullptr);
                    break;
                }
                // The day part is skipped for a time target and the time part for a date target; a
                // timestamp target takes both, day first.
                if (dt != VUK_FT_TIME && !(e = GetJulian(s, &l))) e = pNew->SetJulian(d, l, true);
                if (!e && dt != VUK_FT_DATE && !(e = GetMilliseconds(s, &l))) e = pNew->SetMilliseconds(d, l, true);
            } else if (st == VUK_FT_DOUBLE || st == VUK_FT_CURDOUBLE) {
                e = GetDouble(s, &dv);
                if (!e) e = pNew->SetDouble(d, dv, true);
            } else if (st == VUK_FT_BINARY || st == VUK_FT_IMAGE || st == VUK_FT_GENERAL || st == VUK_FT_PICTURE) {
                e = CopyBinaryField(st, s, pNew, d, binary);
            } else if (dt == VUK_FT_AUTOINC && (st == VUK_FT_INTEGER || st == VUK_FT_SHORTINT || st == VUK_FT_AUTOINC)) {
                // Straight into the image: the new table keeps the numbers.
                if (st == VUK_FT_SHORTINT) {
                    std::int16_t sv = 0;
                    e = GetShort(s, &sv);
                    l = sv;
                } else {
                    e = GetLong(s, &l);
                }
                if (!e) {
                    // AppendRecord has already placed a fresh number in this field; the old one
                    // overwrites it, so references to the record by its number still hold.
                    plat::PutU32(pNew->pucRecord + pNew->columns[d]->usOffset, std::uint32_t(l));
                    pNew->bRecordModified = true;
                    // Kept in 64 bits so that adding 1 to the largest 32-bit value, 2147483647,
                    // cannot overflow. It starts at 0, so a column of negative numbers leaves the
                    // counter at 1.
                    llMaxAutoinc = std::max<std::int64_t>(llMaxAutoinc, l);
                    (st == VUK_FT_AUTOINC ? bAutoincFromAutoinc : bAutoincFromInteger) = true;
                }
            } else {
                // Everything else goes through text. For plain fields the column length is enough
                // room, with one byte more for a terminator.
                std::uint32_t ulSize = columns[s]->usLength + 1u;
                // The column length says nothing about the size of a memo or varchar value, so the
                // length is asked for record by record.
                if (st == VUK_FT_MEMO || st == VUK_FT_VARCHAR) {
                    std::uint32_t ulLength = 0;
                    if ((e = GetMemoLength(s, &ulLength)) != 0) break;
                    ulSize = ulLength + 1;
                } else if (st == VUK_FT_INTEGER || st == VUK_FT_SHORTINT || st == VUK_FT_AUTOINC ||
                           st == VUK_FT_MONEY) {
                    // The stored size of a binary number is smaller than its text can be: four
                    // bytes can print as -2147483648, eleven characters.
                    ulSize = 33;
                }
                // The buffer is shared by all fields and records and just grows. GetField takes
                // its full size in n, and n then serves as the length of the value handed to
                // SetField.
                if (value.size() < ulSize + 1) value.resize(ulSize + 1);
                std::uint32_t n = std::uint32_t(value.size());
                if ((e = GetField(s, value.data(), &n, 0)) != 0) break;
                // Kept apart from e so that a refused value does not end the copy: 5003, 5071,
                // 5079 and 5080 are cleared and the next field follows, while any other code moves
                // into e.
                std::uint32_t ew = 0;
                // T, t, 1, Y and y count as true; any other character, or no text at all, becomes
                // "0".
                if (st == VUK_FT_LOGICAL && IsNumericKind(dt)) {
                    const char ch = n ? value[0] : ' ';
                    const bool b = ch == 'T' || ch == 't' || ch == '1' || ch == 'Y' || ch == 'y';
                    ew = pNew->SetField(d, b ? "1" : "0", 1, true);
                } else {
                    ew = pNew->SetField(d, value.data(), n, true);
                }
                // A value the new field cannot take leaves what it got.
                if (ew == 5003 || ew == 5071 || ew == 5079 || ew == 5080) JexClearLastError();
                else e = ew;
            }
        }
        if (e) break;
        bool bDeleted = false;
        if ((e = IsRecordDeleted(&bDeleted)) != 0) break;
        // Deleted records are copied too and keep their mark. This comes after the fields because
        // it just marks the image of the appended record, which is still unwritten at this point.
        if (bDeleted && (e = pNew->DeleteRecord()) != 0) break;
        e = Skip(1);
    }
    // Each AppendRecord writes out the record before it. The last one has no successor, so it has
    // to be written here.
    if (!e) e = pNew->WriteRecord();
    if (!e && (bAutoincFromAutoinc || bAutoincFromInteger)) {
        std::uint8_t auc[8] = {};
        // With an autoincrement source the old counter is taken over from header bytes 80 to 87,
        // so numbers of records that no longer exist are not handed out again. This source wins
        // when an integer field was converted as well.
        if (bAutoincFromAutoinc) {
            std::vector<std::uint8_t> h;
            if ((e = vqReadHeader(&h)) == 0 && h.size() >= 88) std::memcpy(auc, h.data() + 80, 8);
        } else {
            // An integer field had no counter, so one is derived: a highest copied value of 41
            // makes 42 the next number.
            plat::PutU32(auc, std::uint32_t(llMaxAutoinc + 1));
        }
        if (!e) e = pNew->vqSetCommand(15, 7, auc, 8);
    }
    return e;
}

// Everything that can refuse the request from its texts alone is checked before a file is created.
// After that comes either the rename in place or the full rebuild, in which each failure before
// the swap goes through abandon and leaves the old files untouched.
std::uint32_t CTABLE::Restructure(const char *pszAdd, const char *pszDelete, const char *pszChange)
{
    // Needs exclusive use: another client writing during the copy would lose its changes when the
    // files are swapped.
    if (bShared) return JexSetInternalError(5067, __FILE__, __LINE__);
    if ((bEncrypted || ucEncryptionVersion) && !bEncryptionEnabled)
        return JexSetLastError(5096, "Password is required because the table may contain encrypted records.");
    // A pending change is written first, so that the copy reads it along with the rest.
    if (std::uint32_t e = WriteRecord()) return e;

    std::vector<VUK_OLD_FIELD> fields;
    for (const CCOLUMN *c : columns) fields.push_back({c->GetName(), c->usFieldType, c->usLength, c->usDecimals});
    std::vector<VUK_ORDER_TEXTS> texts;
    for (CINDEX_ORDER *o : indexOrders) {
        // The orders are built again from their key expressions, and the keys of a custom order do
        // not follow from its expression, so a rebuild would lose them.
        if (o->ulFlags & (VUK_ORDER_CUSTOM | VUK_ORDER_USER_DEFINED)) {
            const std::string m = std::string("The restructure may not proceed because custom or user defined indexes "
                                              "exist in an index named \"") +
                                  (o->pFile ? o->pFile->szName : "") + "\".";
            return JexSetLastError(5152, m.c_str());
        }
        texts.push_back({o->pFile ? o->pFile->szName : "", o->GetExpression(), o->GetCondition()});
    }
    VUK_RESTRUCTURE_PLAN plan;
    if (std::uint32_t e = VukPlanRestructure(fields, pszAdd, pszDelete, pszChange, texts, nullptr, &plan)) return e;

    // Renames alone: in place, when every renamed field keeps its type,
    // length and decimals (JXB; a DBF table's orders name the fields in
    // their keys, so it takes the full way).
    if (VukPlanIsRenameOnly(plan) && usTableType == VUK_TABLE_JXB) {
        bool bInPlace = true;
        for (std::size_t i = 0; bInPlace && i < plan.usNewFields; ++i) {
            const VUK_COLUMN_CHANGE &c = plan.changes[i];
            if (c.cMarker != 'C') continue;
            VUK_FIELD_DEFINITIONS d;
            // A definition that does not parse is no error at this point. It rules out the
            // in-place way, and the full way then gets to report or handle it.
            if (VukParseFieldDefinitions(c.strDefinition.c_str(), usTableType, bVfp, 4096, &d) || d.usCount != 1) {
                JexClearLastError();
                bInPlace = false;
                break;
            }
            const CCOLUMN &old = *columns[c.usOldField - 1u];
            const std::uint8_t *p = d.descriptors.data();
            // The descriptor holds the type in bytes 0 and 1, the length in bytes 2 to 5 and the
            // decimals in byte 6. Names that differ in case alone count as equal here, so changing
            // "Name" to "NAME" takes the full way.
            bInPlace = VukStrCmpI(c.strOld.c_str(), c.strNew.c_str()) != 0 && plat::GetU16(p) == old.usFieldType &&
                       plat::GetU32(p + 2) == old.usLength && p[6] == old.usDecimals;
        }
        if (bInPlace) {
            for (std::size_t i = 0; i < plan.usNewFields; ++i) {
                const VUK_COLUMN_CHANGE &c = plan.changes[i];
                if (c.cMarker != 'C') continue;
                if (c.strNew.size() > 128) return JexSetLastError(5012, "Field name too long.");
                // Field number from 0 in two bytes, old name from byte 2, new name from byte 131.
                // Each name has at most 128 bytes, so bytes 130 and 259 stay zero and end even the
                // longest one.
                std::uint8_t block[260] = {};
                plat::PutU16(block, std::uint16_t(c.usOldField - 1));
                std::memcpy(block + 2, c.strOld.data(), std::min<std::size_t>(c.strOld.size(), 128));
                std::memcpy(block + 131, c.strNew.data(), std::min<std::size_t>(c.strNew.size(), 128));
                if (std::uint32_t e = vqSetCommand(15, 12, block, sizeof block)) return e;
                // The open column follows the server at once, since this way keeps the table open.
                // The dictionary note below is taken after the loop and so sees the new names.
                columns[c.usOldField - 1u]->SetName(c.strNew.c_str());
            }
            DD_RESTRUCTURE_NOTE note;
            DdNoteColumns(*this, &note);
            return DdRestructureDone(*this, plan, note);
        }
    }

    // The new table beside the old one, under a name nobody has.
    std::string text;
    if (std::uint32_t e = VukRestructureFieldText(plan, fields, &text)) return e;
    const std::string strDir = DirectoryOf(szPath);
    std::string strTemp, strTempLocal;
    // A name already in use is passed over for another, up to 16 times. The name is resolved to a
    // local path because the existence test, and later the deletion, work on that.
    for (int tries = 0; tries < 16; ++tries) {
        strTemp = strDir + RandomLetters('a') + (usTableType == VUK_TABLE_JXB ? ".jxb" : ".dbf");
        if (!plat::PathResolveClient(strTemp, strTempLocal)) return JexSetLastError(5020, strTemp.c_str());
        if (plat::GetFileAttributes(strTempLocal) == plat::kInvalidFileAttributes) break;
    }
    CTABLE *pNew = VukNewObject<CTABLE>(pConnection, strTemp.c_str(), "", usTableType, ucCharType, ucLockType,
                                        ucRightsChecking, VUK_OPEN_EXCLUSIVE);
    if (!pNew) return JexSetLastError(5001, nullptr);
    // Local paths of the files to delete on failure. abandon holds this list by reference, so the
    // memo and index files added later are covered too.
    std::vector<std::string> made = {strTempLocal};
    auto abandon = [&](std::uint32_t e) {
        // The source files stay as they were; the new ones go.
        VukDeleteObject(pNew);
        for (const std::string &f : made) plat::DeleteFile(f);
        return e;
    };
    std::uint32_t e = pNew->ulResult;
    if (!e) {
        pNew->bVfp = bVfp;
        // The old memo block size is kept. Where it is 0, the default depends on the table type: 8
        // for JXB, 64 for CDX and 512 otherwise.
        e = pNew->CreateFromFieldText(text.c_str(), usMemoBlockSize ? usMemoBlockSize
                                                                    : usTableType == VUK_TABLE_JXB ? 8
                                                                    : usTableType == VUK_TABLE_CDX ? 64
                                                                                                    : 512);
    }
    // Noted before e is looked at, so that a memo file left by a creation that failed halfway is
    // removed as well.
    if (pNew->bHasMemo) made.push_back(WithoutExtension(strTempLocal) + MemoExtension(usTableType));
    // The records go in before any index file exists, so the appends have no keys to maintain;
    // each order is then built in one pass over the finished table.
    if (!e) e = RestructureCopyRecords(pNew, plan);
    // An enciphered table stays enciphered.
    if (!e) e = EncipherLikeSource(pNew);
    if (e) return abandon(e);

    // Every index file again, its orders' keys and conditions renamed.
    std::vector<INDEX_PLAN> indexes;
    bool bStructural = false;
    for (CINDEX_FILE *f : indexFiles) {
        INDEX_PLAN p{f, DirectoryOf(f->szName) + RandomLetters('A') + ".tmp"};
        std::string local;
        if (!plat::PathResolveClient(p.strTemp, local)) return abandon(JexSetLastError(5020, p.strTemp.c_str()));
        // Listed before the file is created, so a failed creation is cleaned up as well.
        made.push_back(local);
        std::uint16_t usHandle = 0;
        if ((e = pNew->vqCreateIndex(p.strTemp.c_str(), f->ucKind, &usHandle)) != 0) return abandon(e);
        for (std::size_t k = 0; k < f->orders.size(); ++k) {
            CINDEX_ORDER *o = f->orders[k];
            std::string key = o->GetExpression(), cond = o->GetCondition();
            // A JXB file names fields by number: through the names to the
            // new table's numbers.
            const bool bJxb = usTableType == VUK_TABLE_JXB;
            // This table translates numbers to names, and pNew translates the renamed names back.
            // If field 2 is deleted, old field 3 becomes field 2, and a key that kept the old
            // number would point at the wrong field.
            if (bJxb) key = ExpressionShortToLong(key.c_str()), cond = ExpressionShortToLong(cond.c_str());
            if ((e = VukApplyRenames(plan, &key, 1024)) != 0 || (e = VukApplyRenames(plan, &cond, 1024)) != 0)
                return abandon(e);
            if (bJxb) key = pNew->ExpressionLongToShort(key.c_str()), cond = pNew->ExpressionLongToShort(cond.c_str());
            // Built as the reindex builds it: a full-text order keeps its
            // word rules and flags.
            const std::uint16_t usTag = f->IsCompound() ? std::uint16_t(k) : 0xFFFF;
            const bool bContent = (o->ulFlags & VUK_ORDER_CONTENT) != 0;
            if ((e = VukBuildOrderIn(*pNew, f->ucKind, usHandle, usTag, VukBuildOptionsOfOrder(*o), o->GetName(),
                                     o->KeyLength(), o->sNtxDecimals, key.c_str(), cond.c_str(), nullptr,
                                     bContent ? &o->stFts : nullptr, -1, -1)) != 0)
                return abandon(e);
        }
        bStructural = bStructural || f->bStructural;
        indexes.push_back(p);
    }
    // A dictionary's table: the new file names the dictionary too.
    DD_RESTRUCTURE_NOTE note;
    // Needs both tables open. The note it fills is used at the very end, when they have been
    // closed.
    if ((e = DdRestructureBind(*this, *pNew, plan, &note)) != 0) return abandon(e);
    // Closed explicitly so that an error in closing is seen while the old set is still in place.
    if ((e = pNew->CloseTable()) != 0) return abandon(e);
    VukDeleteObject(pNew);
    // abandon reads pNew by reference and may still be called below, so it must not find the
    // deleted object there.
    pNew = nullptr;
    // A structural index opens with its table only when the header says so.
    if (bStructural && usTableType != VUK_TABLE_JXB) {
        plat::File f;
        std::uint8_t ucFlags = 0;
        std::uint32_t ulDone = 0;
        if (!plat::CreateFile(strTempLocal, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                              plat::kFileAttributeNormal, f) ||
            !plat::ReadFileAt(f, &ucFlags, 1, DBF_OFS_TABLE_FLAGS, &ulDone) || ulDone != 1)
            return abandon(JexSetLastError(7010, strTempLocal.c_str()));
        // The flag byte is read first and one bit added, so the other flags set when the table was
        // created survive.
        ucFlags |= 0x01;
        // Flushed so that the changed header is on disk before the swap begins.
        if (!plat::WriteFileAtExact(f, &ucFlags, 1, DBF_OFS_TABLE_FLAGS) || !plat::FlushFileBuffers(f))
            return abandon(JexSetLastError(7009, strTempLocal.c_str()));
    }

    // The swap: index files, then the memo file, then the table.
    std::vector<TBL_SWAP_PAIR> pairs;
    std::string strTableLocal;
    if (!plat::PathResolveClient(szPath, strTableLocal)) return abandon(JexSetLastError(5020, szPath));
    for (const INDEX_PLAN &p : indexes) {
        TBL_SWAP_PAIR pair;
        if (!plat::PathResolveClient(p.pFile->szName, pair.strExisting) ||
            !plat::PathResolveClient(p.strTemp, pair.strNew))
            return abandon(JexSetLastError(5020, p.pFile->szName));
        pairs.push_back(pair);
    }
    const std::string strNewMemo = WithoutExtension(strTempLocal) + MemoExtension(usTableType);
    // The temporary memo file exists when the new table has memo fields; without one there is
    // nothing to swap for it.
    if (plat::GetFileAttributes(strNewMemo) != plat::kInvalidFileAttributes)
        pairs.push_back({WithoutExtension(strTableLocal) + MemoExtension(usTableType), strNewMemo});
    pairs.push_back({strTableLocal, strTempLocal});
    // The old files have to be closed before others can take their names. It comes after the pairs
    // are complete, because those read the index names from the open index objects.
    if ((e = CloseTable()) != 0) return abandon(e);
    // The old set stays when the swap fails before it is decided; after,
    // the next open of the table finishes it.
    if (TblSwapFiles(TblSwapJournalPath(strTableLocal), pairs) != 0) {
        pNew = nullptr;
        return JexSetLastError(5152, "The files of the restructured table could not take the old ones' place.");
    }
    return DdRestructureDone(*this, plan, note);
}
