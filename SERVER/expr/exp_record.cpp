// Functions that look at the record rather than at values (DELETED, RECNO,
// EMPTY), those that shape index keys (DESCEND, the key concatenation ";",
// COLLATE), the conditional IIF/IF, and CONTAINS.
#include <cstring>
#include <string>

#include "client/error_codes.h"
#include "expr/exp_compile.h"
#include "expr/exp_convert.h"
#include "expr/exp_eval.h"
#include "expr/exp_ops.h"
#include "expr/exp_record.h"
#include "index/fts_index.h"
#include "runtime/util.h"
#include "table/charset.h"
#include "table/table_tables.h"

namespace {

// Subtracting a day from this constant reverses day order: 2460000 gives 2771808 and the later
// 2460001 gives 2771807. Keys built with DESCEND depend on it, so another value would no longer
// match them.
constexpr double kDescendDay = 5231808.0;
// 24 * 60 * 60 * 1000. As the minuend in ExpFnDescend it turns time 0 into 86400000 and the last
// millisecond, 86399999, into 1.
constexpr std::uint32_t kDayMillis = 86400000;

// Goes from the work area to its open table. Index 0 means "none" in both tables, so it is refused
// along with indexes past the end, and callers must handle nullptr.
const OPEN_TABLE *Table(const EXP_CONTEXT *c)
{
    if (!gpstWorkAreaTable || !c->ulWorkArea || c->ulWorkArea >= gulWorkAreaTableSize || !gpstFileTable) return nullptr;
    const std::uint32_t t = gpstWorkAreaTable[c->ulWorkArea].ulOpenTable;
    return t && t < gulFileTableSize ? &gpstFileTable[t] : nullptr;
}

} // namespace

// The bytes are built so that comparing keys needs no knowledge of the type. Numbers and dates
// take 8 bytes, times 4, logicals 1, and text keeps its own length.
std::uint32_t ExpKeyForm(EXP_CONTEXT *c, const VALUE_ITEM *p, std::uint8_t *out)
{
    const std::uint8_t *d = ExpData(c, p);
    std::uint32_t n = 0;
    switch (p->usType) {
    case EXP_T_STAMP: {
        std::uint32_t day, ms;
        std::memcpy(&day, d, 4);
        std::memcpy(&ms, d + 4, 4);
        ConvSwapIncrementPair(day, ms, out);
        n = 8;
        break;
    }
    case EXP_T_CHAR:
        n = std::uint32_t(p->sLength);
        std::memcpy(out, d, n);
        // Case is folded before the characters are mapped, so texts differing only in case get the
        // same key under this collation.
        if (p->ucCollation == JEX_DEFAULT_CI) {
            // The lower-case copy stops at a NUL; key texts have none in practice.
            IntrnLowerN(1, reinterpret_cast<char *>(out), n);
        }
        ConvMapChars(out, n);
        break;
    case EXP_T_DATETEXT:
    case EXP_T_NUMTEXT:
        n = std::uint32_t(p->sLength);
        std::memcpy(out, d, n);
        ConvMapChars(out, n);
        break;
    case EXP_T_LOGICAL: {
        std::int16_t v;
        std::memcpy(&v, d, 2);
        out[0] = v ? 'T' : 'F';
        n = 1;
        break;
    }
    case EXP_T_NUMBER:
        // These two kinds are converted from their 64-bit integer directly; going through a double
        // would lose digits beyond 53 bits.
        if (p->ucKind == EXP_K_MONEY || p->ucKind == EXP_K_INT64) {
            std::int64_t v;
            std::memcpy(&v, d, 8);
            UtilInt64ToKey(v, out);
        } else {
            // The helper takes a modifiable item, so it gets a copy and the caller's const item
            // stays as it was.
            VALUE_ITEM q = *p;
            ConvDoubleToKey(ExpNumberAsDouble(&q, c), out);
        }
        n = 8;
        break;
    case EXP_T_JULIAN: {
        double v;
        std::memcpy(&v, d, 8);
        ConvDoubleToKey(v, out);
        n = 8;
        break;
    }
    case EXP_T_TIME: {
        std::uint32_t v;
        std::memcpy(&v, d, 4);
        ConvSwapIncrement32(v, out);
        n = 4;
        break;
    }
    default:
        // Binary items, such as the result of an earlier key join, come through here unchanged. A
        // negative length counts as 0.
        n = std::uint32_t(p->sLength > 0 ? p->sLength : 0);
        std::memcpy(out, d, n);
        break;
    }
    // NULL keeps the length its type would have, so later parts of a joined key stay at their
    // offsets: a NULL text of length 10 becomes ten zero bytes.
    if (p->ucNull) std::memset(out, 0, n);
    return n;
}

void ExpFnDeleted(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    // The deletion mark is in the first byte of the record. Without a record the byte is taken as
    // 0, which both tests below read as not deleted.
    const std::uint8_t b = c->pucRecord ? c->pucRecord[0] : 0;
    // Other table types accept two bit patterns: '*' (0x2A) meets the first and 'D' (0x44) the
    // second, while a blank (0x20) meets neither. 'E' (0x45) fails the second because bit 0 must
    // be clear.
    const bool bDeleted = c->ucTableType == TBL_TYPE_JXB ? (b & 0x01) != 0
                                                         : ((b & 0x2A) == 0x2A || (b & 0x45) == 0x44);
    ExpSetLogical(c, p, bDeleted, false);
}

void ExpFnRecno(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    ExpSetDouble(c, p, double(c->ulRecordNumber), 0);
    p->sDisplayWidth = 7;
    p->ucNull = 0;
}

void ExpFnEmpty(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    bool bEmpty = false;
    if (c->ucTableType == TBL_TYPE_JXB) {
        bEmpty = p->ucNull != 0;
    } else {
        const std::uint8_t *d = ExpData(c, p);
        switch (p->usType) {
        case EXP_T_CHAR:
            // Starts as true, so text of length 0 is empty; the first character that is not white
            // space ends the loop.
            bEmpty = true;
            for (std::int16_t i = 0; i < p->sLength && bEmpty; ++i)
                bEmpty = d[i] == ' ' || d[i] == '\t' || d[i] == '\n' || d[i] == '\r';
            break;
        case EXP_T_STAMP:
        case EXP_T_BINARY:
            bEmpty = true;
            for (std::int16_t i = 0; i < p->sLength && bEmpty; ++i) bEmpty = d[i] == 0;
            break;
        case EXP_T_LOGICAL: bEmpty = ExpGetLogical(c, p) == 0; break;
        case EXP_T_NUMBER: bEmpty = ExpNumberAsDouble(p, c) == 0; break;
        case EXP_T_TIME: {
            std::uint32_t v;
            std::memcpy(&v, d, 4);
            bEmpty = v == 0;
            break;
        }
        case EXP_T_JULIAN: bEmpty = ExpGetDouble(c, p) == 0; break;
        case EXP_T_MEMO: {
            // A memo item holds the offset of its field in the record, not the memo text. The
            // offset must belong to a known column before the record is read there.
            std::uint32_t ofs;
            std::memcpy(&ofs, d, 4);
            const OPEN_TABLE *t = Table(c);
            std::uint32_t col = 0;
            if (!t || !c->pucRecord || ExpFindColumn(*t, std::uint16_t(ofs), &col)) {
                ExpFail(c, 9);
                return;
            }
            const std::uint8_t *m = c->pucRecord + ofs;
            // A field 10 bytes wide is empty when it is all blanks; otherwise four zero bytes mean
            // that there is no memo.
            if (t->pstColumns[col].usLength == 10) bEmpty = std::memcmp(m, "          ", 10) == 0;
            else bEmpty = m[0] == 0 && m[1] == 0 && m[2] == 0 && m[3] == 0;
            break;
        }
        default: break;
        }
    }
    ExpSetLogical(c, p, bEmpty, false);
}

void ExpFnIif(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    // A NULL condition selects p[2], but the result is then marked NULL whatever p[2] holds.
    const bool bCond = !p->ucNull && ExpGetLogical(c, p) != 0;
    const VALUE_ITEM chosen = bCond ? p[1] : p[2];
    const bool bNull = p->ucNull || chosen.ucNull;
    // The larger of the two widths is copied, so neither the value nor its working space is cut
    // short.
    const std::uint32_t n = std::uint32_t(chosen.sWorkWidth > chosen.sLength ? chosen.sWorkWidth : chosen.sLength);
    if (ExpItemRoom(p, n, c)) return;
    std::memmove(ExpData(c, p), c->pucBuffer + chosen.ulData, n);
    // The item is about to be overwritten by the chosen one, whose offset points at the argument's
    // data. Restoring the old offset keeps p on its own copy.
    const std::uint32_t ulData = p->ulData;
    *p = chosen;
    p->ulData = ulData;
    p->sWorkWidth = std::int16_t(n);
    p->ucNull = bNull ? 1 : 0;
    if (p->usType == EXP_T_NUMBER && p->sDisplayWidth <= 0) {
        // Read before the conversion, so the width is worked out from the decimals of the chosen
        // argument.
        const std::int16_t dec = p->sDecimals;
        if (ExpConvertKind(p, EXP_K_DOUBLE, c)) p->sDisplayWidth = ExpDoubleWidth(ExpGetDouble(c, p), dec);
    }
}

void ExpFnDescend(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    std::uint8_t *d = ExpData(c, p);
    switch (p->usType) {
    case EXP_T_STAMP: {
        std::uint32_t day, ms;
        std::memcpy(&day, d, 4);
        std::memcpy(&ms, d + 4, 4);
        day = std::uint32_t(kDescendDay) - day;
        ms = kDayMillis - ms;
        std::memcpy(d, &day, 4);
        std::memcpy(d + 4, &ms, 4);
        break;
    }
    case EXP_T_BINARY:
        // Complementing reverses byte order: 0x00 becomes 0xFF and 0x01 becomes 0xFE.
        for (std::int16_t i = 0; i < p->sLength; ++i) d[i] = std::uint8_t(~d[i]);
        break;
    case EXP_T_CHAR:
        if (c->ucAnsi) {
            const INTRN_TABLES t = IntrnGetTables(true);
            for (std::int16_t i = 0; i < p->sLength; ++i) {
                std::uint8_t ch = d[i];
                if (p->ucCollation == JEX_DEFAULT_CI) ch = t.pucLower[ch];
                // In ANSI mode the order comes from the weight table, so the weight is mirrored
                // and turned back into the character that has it. The remainder keeps weight 0 at
                // 0 instead of 256.
                d[i] = t.pucByWeight[(256 - t.pucWeights[ch]) % 256];
            }
        } else {
            // Mirrors the byte value: 'A' (65) becomes 191 and 'B' (66) becomes 190. A zero byte
            // stays 0.
            for (std::int16_t i = 0; i < p->sLength; ++i) d[i] = std::uint8_t((256 - d[i]) % 256);
        }
        break;
    case EXP_T_LOGICAL: {
        const bool bNull = p->ucNull;
        ExpSetLogical(c, p, ExpGetLogical(c, p) == 0, bNull);
        break;
    }
    case EXP_T_NUMBER:
        if (p->ucKind == EXP_K_MONEY || p->ucKind == EXP_K_INT64) {
            // Negated as unsigned because the smallest 64-bit value has no positive counterpart;
            // it wraps to itself instead of overflowing.
            ExpPutI64(c, p, std::int64_t(0 - std::uint64_t(ExpGetI64(c, p))));
        } else {
            if (!ExpConvertKind(p, EXP_K_DOUBLE, c)) return;
            const double v = -ExpGetDouble(c, p);
            ExpPutDouble(c, p, v);
            p->sDecimals = 2;
            p->sDisplayWidth = std::int16_t(13 + (v > 1410065407.0 ? 10 : 0) + (v < -999999999.0 ? 10 : 0));
        }
        break;
    case EXP_T_TIME: {
        std::uint32_t ms;
        std::memcpy(&ms, d, 4);
        ms = kDayMillis - ms;
        std::memcpy(d, &ms, 4);
        break;
    }
    case EXP_T_JULIAN: {
        // Saved before the item is set anew and put back afterwards, so a NULL date stays NULL.
        const bool bNull = p->ucNull;
        ExpSetDouble(c, p, kDescendDay - ExpGetDouble(c, p), 0);
        p->sDisplayWidth = 10;
        p->ucNull = bNull;
        break;
    }
    default: ExpFail(c, 9); break;
    }
}

void ExpOpKeyJoin(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    // 4096 bytes of text plus 8 to spare, which meets the buffer rule of ExpKeyForm. Both forms
    // are built aside because writing the result to p could overwrite data still to be read.
    std::uint8_t left[4104], right[4104];
    if (p->sLength > 4096 || p[1].sLength > 4096) return ExpFail(c, 4);
    const std::uint32_t nl = ExpKeyForm(c, p, left), nr = ExpKeyForm(c, p + 1, right);
    if (ExpItemRoom(p, nl + nr, c)) return;
    std::memcpy(ExpData(c, p), left, nl);
    std::memcpy(ExpData(c, p) + nl, right, nr);
    p->usType = EXP_T_BINARY;
    p->ucKind = 0;
    p->sLength = std::int16_t(nl + nr);
    p->sWorkWidth = p->sLength;
    p->sDisplayWidth = p->sLength;
    p->sDecimals = 0;
    // A NULL part is already present as zero bytes, so the joined key itself is a value.
    p->ucNull = 0;
}

void ExpFnCollate(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    const std::string name(reinterpret_cast<const char *>(ExpData(c, p + 1)), std::size_t(p[1].sLength));
    p->ucCollPriority = EXP_COLL_EXPLICIT;
    p->ucCollation = (name.size() == 14 && (name[13] == 'I' || name[13] == 'i')) ? JEX_DEFAULT_CI : JEX_DEFAULT_CS;
}

void ExpFnContains(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    // Set before the early returns, so the context records the full-text use even when an argument
    // is NULL.
    c->ucFullText = 1;
    if (p->ucNull || p[1].ucNull) return ExpSetLogical(c, p, false, true);
    if (!Table(c)) {
        c->ulError = ERR_NO_FTS_INDEX;
        LOG_ERROR(c->ulError, c->ulConnection, nullptr);
        return;
    }
    // The full-text engine searches the record (fts_index.h).
    const std::string cond(reinterpret_cast<const char *>(ExpData(c, p + 1)), std::size_t(p[1].sLength));
    const bool bStar = p->usType == EXP_T_STAR;
    bool b = false;
    // For a star or a memo no text is passed, as the item does not hold it; other columns hand
    // over their data and length.
    c->ulError = FtsContains(c->ulConnection, c->ulWorkArea, c->pucRecord, c->ulRecordNumber, bStar, p->usRecordOffset,
                             bStar || p->usType == EXP_T_MEMO ? nullptr : ExpData(c, p), std::uint32_t(p->sLength),
                             cond.c_str(), &b);
    if (!c->ulError) ExpSetLogical(c, p, b, false);
}
