// The index order object: construction from the index headers, the key
// compiled and built on this side, callers' values as key bytes, scopes,
// positioning through them, key numbers, counts and relative positions.
#include "client/vuk_order.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_collate.h"
#include "client/vuk_convert.h"
#include "client/vuk_index.h"
#include "client/vuk_requests.h"
#include "client/vuk_string.h"
#include "client/vuk_utility.h"
#include "client/vuk_task.h"
#include "expr/exp_code.h"
#include "expr/exp_convert.h"
#include "expr/exp_keys.h"
#include "expr/exp_types.h"
#include "platform/byteorder.h"
#include "platform/codepage.h"
#include "runtime/alloc.h"
#include "runtime/util.h"
#include "table/charset.h"

namespace {

// NTX header fields.
constexpr std::uint32_t kNtxKeyLength = 14;
constexpr std::uint32_t kNtxDecimals = 16;
constexpr std::uint32_t kNtxExpression = 22;
constexpr std::uint32_t kNtxUnique = 278;
constexpr std::uint32_t kNtxDescending = 280;
constexpr std::uint32_t kNtxCondition = 282;
// The text size also fixes the layout: 22 + 256 = 278, where the unique byte follows the key
// expression, and 282 + 256 = 538, the least header length the NTX constructor accepts.
constexpr std::uint32_t kNtxTextSize = 256;
// Compact tag header fields (CDX, IDX, JXK).
constexpr std::uint32_t kTagKeyLength = 12;
constexpr std::uint32_t kTagOptions = 14;
constexpr std::uint32_t kTagPad = 15;          // JXK
constexpr std::uint32_t kTagDescending = 502;
constexpr std::uint32_t kTagConditionPool = 506;
constexpr std::uint32_t kTagKeyPool = 510;
// The pool begins where the fixed fields end, so a tag header must bring 512 + 512 = 1024 bytes
// before the tag constructor reads from it.
constexpr std::uint32_t kTagPool = 512;
constexpr std::uint32_t kTagPoolSize = 512;
constexpr std::uint8_t kOptUnique = 0x01;
constexpr std::uint8_t kOptCustom = 0x04;
constexpr std::uint8_t kOptCondition = 0x08;
constexpr std::uint8_t kOptExtended = 0x10;
// Extended options of a tag header: the content bit and the position of
// the full-text options block (CDX, JXK).
constexpr std::uint32_t kCdxExtOptions = 16;
constexpr std::uint32_t kCdxFtsBlock = 20;
constexpr std::uint32_t kJxkExtOptions = 24;
constexpr std::uint32_t kJxkFtsBlock = 28;
constexpr std::uint32_t kExtContent = 0x100;
// The full-text options block.
constexpr std::uint32_t kFtsVersion = 0;
constexpr std::uint32_t kFtsLength = 4;
constexpr std::uint32_t kFtsFlags = 8;
constexpr std::uint32_t kFtsMin = 12;
constexpr std::uint32_t kFtsMax = 16;
// Five fields of four bytes come first, so the texts begin at byte 20. ReadFtsOptions also takes
// this as the smallest length a block may claim.
constexpr std::uint32_t kFtsTexts = 20;
constexpr std::uint32_t kFtsBlockMax = 100000;

// Compiled code begins with its result type as a 16-bit value, so the type is read without
// evaluating anything. No code gives 0, which Compile refuses for tables that are not JXB.
std::uint16_t ResultType(const EXP_CODE *p) { return p ? plat::GetU16(ExpCodeBytes(p)) : 0; }

// A server status the builder answers as another code: the status was
// recorded as it came, the mapped code replaces it.
std::uint32_t Mapped(std::uint32_t ulCode, const char *pszText)
{
    JexClearLastError();
    return JexSetLastError(ulCode, pszText);
}

// The evaluator's errors are the thread's last error.
std::uint32_t Recorded(std::uint32_t e) { return e ? JexSetLastError(e, nullptr) : 0; }

} // namespace

// The pointer comes by reference and is cleared, so a second call for the same member does
// nothing.
void VukFreeExpressionCode(EXP_CODE *&p)
{
    if (p) MemFree(p);
    p = nullptr;
}

// ---- construction -----------------------------------------------------------------------

CINDEX_ORDER::CINDEX_ORDER(CINDEX_FILE *f, const std::uint8_t *h, std::uint32_t ulLength)
    : pTable(f ? f->pTable : nullptr), pFile(f)
{
    // A constructor cannot return a status, so each failure is left in ulResult. The object exists
    // all the same and its destructor will run, so whoever creates an order has to look at
    // ulResult before using it.
    SetLetter(VUK_LETTER_INDEX_ORDER);
    if (!f || !pTable) {
        ulResult = JexSetLastError(5021, nullptr);
        return;
    }
    // The condition is the last field read: 282 + 256 = 538 bytes must be there, and then the
    // reads below stay inside the header.
    if (ulLength < kNtxCondition + kNtxTextSize) {
        ulResult = JexSetInternalError(5017, __FILE__, __LINE__);
        return;
    }
    // The order takes its name from the file, in upper case, because no name is read from an NTX
    // header.
    char acBase[257] = {};
    VukExtractPathPart(5, f->szName, acBase, sizeof acBase);
    std::strncpy(szName, acBase, sizeof szName - 1);
    VukStrUpr(szName);
    usKeyLength = plat::GetU16(h + kNtxKeyLength);
    sNtxDecimals = std::int16_t(plat::GetU16(h + kNtxDecimals));
    if (h[kNtxUnique]) ulFlags |= VUK_ORDER_UNIQUE;
    if (h[kNtxDescending]) ulFlags |= VUK_ORDER_DESCENDING;
    const char *pk = reinterpret_cast<const char *>(h + kNtxExpression);
    const char *pc = reinterpret_cast<const char *>(h + kNtxCondition);
    // A text that fills its field has no NUL, so the length is bounded by the field: such a text
    // counts as 256 characters.
    if ((ulResult = SetTexts(pk, std::uint32_t(strnlen(pk, kNtxTextSize)), pc,
                             std::uint32_t(strnlen(pc, kNtxTextSize)))) != 0)
        return;
    // The pad must be known before Prepare, because Compile copies it into the wire fields that go
    // with the requests.
    ucPad = ' ';
    ulResult = Prepare();
}

CINDEX_ORDER::CINDEX_ORDER(CINDEX_FILE *f, std::uint16_t usTag, const char *pszName, const std::uint8_t *h,
                           std::uint32_t ulLength)
    : pTable(f ? f->pTable : nullptr), pFile(f)
{
    SetLetter(VUK_LETTER_INDEX_ORDER);
    if (!f || !pTable) {
        ulResult = JexSetLastError(5021, nullptr);
        return;
    }
    // Checked before the first field is read: the whole 512-byte pool behind the 512 bytes of
    // fixed fields must be there.
    if (ulLength < kTagPool + kTagPoolSize) {
        ulResult = JexSetInternalError(5017, __FILE__, __LINE__);
        return;
    }
    // CDX tag names are cut to 10 characters, the same width that the wire name and the delete
    // request have for them.
    std::strncpy(szName, pszName ? pszName : "", f->ucKind == VUK_INDEX_CDX ? 10 : sizeof szName - 1);
    // A slot of 0xFFFF shows as tag number 0, but usTagSlot keeps 0xFFFF, and Prepare sends that
    // value to the server as the tag.
    ulTagNumber = usTag == 0xFFFF ? 0 : usTag;
    usTagSlot = usTag;
    usKeyLength = plat::GetU16(h + kTagKeyLength);
    const std::uint8_t o = h[kTagOptions];
    ulFlags |= VUK_ORDER_COMPACT;
    if (o & kOptUnique) ulFlags |= VUK_ORDER_UNIQUE;
    if (o & kOptCustom) ulFlags |= VUK_ORDER_CUSTOM;
    if (plat::GetU16(h + kTagDescending)) ulFlags |= VUK_ORDER_DESCENDING;
    // The pool holds the key expression, then the condition (both with
    // their NULs); the pool lengths are checked against the pool.
    const std::uint32_t ulKeyPool = plat::GetU16(h + kTagKeyPool);
    const std::uint32_t ulCondPool = plat::GetU16(h + kTagConditionPool);
    const char *pool = reinterpret_cast<const char *>(h + kTagPool);
    const std::uint32_t ulKey = std::uint32_t(strnlen(pool, kTagPoolSize));
    // The condition begins at the stored key length when there is one, otherwise right behind the
    // key's NUL. For the key "NAME" without a stored length this is 4 + 1 = 5.
    std::uint32_t ulCondAt = ulKeyPool ? ulKeyPool : ulKey + 1;
    const char *pc = "";
    std::uint32_t ulCond = 0;
    // The condition is read when its option bit is set and its place lies inside the pool; its
    // length is then bounded by what is left of the pool. Otherwise the text stays empty and the
    // order has no condition.
    if ((o & kOptCondition) && ulCondAt < kTagPoolSize && ulCondPool <= kTagPoolSize) {
        pc = pool + ulCondAt;
        ulCond = std::uint32_t(strnlen(pc, kTagPoolSize - ulCondAt));
    }
    // Texts that do not fit end the construction here, before the order is registered with the
    // file and the table.
    if ((ulResult = SetTexts(pool, ulKey, pc, ulCond)) != 0) return;
    // Of the compact kinds, JXK alone has its pad byte read from the header. The others start with
    // a blank, which Compile turns into 0 for binary keys.
    ucPad = f->ucKind == VUK_INDEX_JXK ? h[kTagPad] : ' ';
    if ((o & kOptExtended) && f->ucKind != VUK_INDEX_IDX) {
        const bool bJxk = f->ucKind == VUK_INDEX_JXK;
        if (plat::GetU32(h + (bJxk ? kJxkExtOptions : kCdxExtOptions)) & kExtContent) {
            ulFlags |= VUK_ORDER_CONTENT;
            // The position is a page number for JXK and a byte offset for CDX; ReadFtsOptions
            // steps through the block accordingly.
            ulFtsBlock = plat::GetU32(h + (bJxk ? kJxkFtsBlock : kCdxFtsBlock));
        }
    }
    ulResult = Prepare();
}

// This also runs for an order whose construction stopped early, so RemoveOrder and
// RemoveIndexOrder can be called for an order that was never added. The compiled code belongs to
// the order and goes with it.
CINDEX_ORDER::~CINDEX_ORDER()
{
    VukFreeExpressionCode(pKeyCode);
    VukFreeExpressionCode(pConditionCode);
    if (pFile) pFile->RemoveOrder(this);
    if (pTable) pTable->RemoveIndexOrder(this);
}

CCONNECTION *CINDEX_ORDER::CheckConnection() { return pTable ? pTable->pConnection : nullptr; }
CBASE_OBJECT *CINDEX_ORDER::CheckTable() { return pTable; }

// The limits of the order's texts: NTX keeps each in a field of its own
// header, the compact kinds both in one pool.
std::uint32_t CINDEX_ORDER::SetExpression(const char *pszExpression)
{
    if (!pszExpression) return JexSetLastError(5021, nullptr);
    // Both setters change the stored texts and nothing else. The compiled code, the key type and
    // the key columns come from Compile and stay as they were.
    const std::size_t n = std::strlen(pszExpression), c = std::strlen(GetCondition());
    // An NTX expression has its field of 256 bytes to itself. A compact one shares the buffer with
    // the condition, so both lengths and two NULs must fit, and the key alone may not pass 510
    // characters.
    if (IsNtx() ? n > kNtxTextSize : (n > 510 || n + c + 2 > sizeof acExpressions))
        return JexSetLastError(5011, "Index expression too long.");
    // The condition is copied out first: SetTexts writes over the buffer in which the stored text
    // lies.
    const std::string cond = GetCondition();
    return SetTexts(pszExpression, std::uint32_t(n), cond.c_str(), std::uint32_t(c));
}

// A null condition is taken as an empty one, which is how a condition is removed. The key
// expression is copied out for the same reason as the condition in SetExpression.
std::uint32_t CINDEX_ORDER::SetCondition(const char *pszCondition)
{
    const char *pc = pszCondition ? pszCondition : "";
    const std::size_t n = std::strlen(GetExpression()), c = std::strlen(pc);
    if (IsNtx() ? c > kNtxTextSize : n + c + 2 > sizeof acExpressions)
        return JexSetLastError(5011, "Condition expression too long.");
    const std::string key = GetExpression();
    return SetTexts(key.c_str(), std::uint32_t(n), pc, std::uint32_t(c));
}

// Both texts share one buffer: key, NUL, condition, NUL. With the key "NAME" and the condition
// "AGE>1" the condition starts at 5 and 4 + 5 + 2 = 11 bytes are used. The sources must not point
// into acExpressions, since the copies would overlap. A failure leaves the old texts in place.
std::uint32_t CINDEX_ORDER::SetTexts(const char *pk, std::uint32_t ulKey, const char *pc, std::uint32_t ulCond)
{
    if (ulKey + ulCond + 2 > sizeof acExpressions) return JexSetLastError(5011, "Index expressions too long.");
    std::memcpy(acExpressions, pk, ulKey);
    acExpressions[ulKey] = 0;
    usConditionAt = std::uint16_t(ulKey + 1);
    std::memcpy(acExpressions + usConditionAt, pc, ulCond);
    acExpressions[usConditionAt + ulCond] = 0;
    return 0;
}

// Registration with the file and the table, the wire fields, the compile.
std::uint32_t CINDEX_ORDER::Prepare()
{
    // The order is registered before it is compiled, so an order whose Compile fails is already
    // known to the file and the table until its destructor takes it out again.
    if (std::uint32_t e = pFile->AddOrder(this)) return e;
    if (std::uint32_t e = pTable->AddIndexOrder(this)) return e;
    // From here on the requests name the order by these fields, so the file must have its server
    // handle before an order is made for it.
    stWire.usIndexHandle = pFile->usServerHandle;
    stWire.usTag = usTagSlot;
    stWire.ucIndexKind = pFile->ucKind;
    stWire.bDescending = IsDescending();
    std::strncpy(stWire.szTag, szName, 10);
    return Compile();
}

// The steps depend on each other: the code gives the key type, the type and length are needed for
// the buffers and the column scan, the scan's columns for the rights check. The pad is settled
// before it goes into the wire fields. A full-text order takes its own way and compiles no
// expression.
std::uint32_t CINDEX_ORDER::Compile()
{
    if (ulFlags & VUK_ORDER_CONTENT) return CompileContent();
    if (!acExpressions[0]) return JexSetLastError(5011, "Empty expressions are not valid.");
    if (std::uint32_t e = ExpCheckIndexExpr(pTable->szAlias, acExpressions, &pKeyCode, EXP_ROLE_CLIENT_KEY,
                                            pTable->usServerHandle))
        return Recorded(e);
    usKeyType = ResultType(pKeyCode);
    // Without a stored length the key is evaluated once, on the current record if there is a valid
    // one and otherwise on none, and the length of the result is taken. A result of length 0 marks
    // a key of varying length, which is refused.
    if (usKeyLength == 0) {
        std::uint16_t n = 0;
        if (std::uint32_t e = ExpValueToKey(pTable->bRecordValid ? pTable->pucRecord : nullptr,
                                            pTable->bRecordValid, pKeyCode, pFile->ucKind, &n,
                                            pTable->usServerHandle))
            return Recorded(e);
        if (n == 0) return JexSetLastError(5011, "Variable length index key expressions not supported.");
        usKeyLength = n;
    }
    if (usKeyLength > pFile->MaxKeyLength()) return JexSetLastError(5031, "Key too long.");
    if (pTable->usTableType != VUK_TABLE_JXB) {
        static const char kAllowed[] = "CDLNdn";
        // The test for 0 is needed: strchr finds the terminating NUL of the list when asked for 0,
        // so a missing type would pass as allowed.
        if (!usKeyType || !std::strchr(kAllowed, int(usKeyType)))
            return JexSetLastError(5011, "Unsupported data type or operator for non-JXB table.");
    }
    // Both buffers have one byte more than the key. Comparisons and requests go by usKeyLength,
    // not by the size of the buffer.
    key.assign(usKeyLength + 1u, 0);
    savedKey.assign(usKeyLength + 1u, 0);
    // The scan reads usKeyType to judge keys of several columns, so it must come after the type is
    // set.
    ScanKeyColumns();
    // Binary keys of the FoxPro kinds pad with 0; NTX and text keys with blanks.
    if (pFile->ucKind == VUK_INDEX_CDX || pFile->ucKind == VUK_INDEX_IDX)
        ucPad = (ulFlags & VUK_ORDER_USER_DEFINED) || std::strchr("DNdn", int(usKeyType)) ? 0 : ' ';
    stWire.ucKeyType = ucPad;
    // An NTX number key has the decimals its header gives (the server writes
    // and finds keys with those, whatever the value's own are).
    const char *pc = GetCondition();
    if (*pc) {
        if (std::uint32_t e = ExpCheckIndexExpr(pTable->szAlias, pc, &pConditionCode, EXP_ROLE_CLIENT_CONDITION,
                                                pTable->usServerHandle))
            return Recorded(e);
        // A condition makes the order count as composed, even when its key is a single plain
        // column.
        ulFlags |= VUK_ORDER_COMPOSED | VUK_ORDER_COMPOSED2;
        if (ResultType(pConditionCode) != EXP_T_LOGICAL)
            return JexSetLastError(5011, "Conditional expression does not have a logical results.");
    }
    CheckRights();
    return 0;
}

// The order moves the table only for a user who may read every column its
// key and its condition name (the dictionary's column rights).
void CINDEX_ORDER::CheckRights()
{
    // The answer is kept in bRights, which SetScope, the seeks and the moves to top, to bottom and
    // by skip look at first. Columns from the key and from the condition are put into one list; a
    // column named in both is just tested twice.
    bRights = true;
    std::vector<KEY_COLUMN> cols = keyColumns;
    if (*GetCondition()) {
        std::vector<KEY_COLUMN> more;
        // The scan of the condition reports its flags here and they are dropped, so a function in
        // the condition does not mark the key's own segments.
        std::uint32_t ulIgnored = 0;
        ScanKeyColumns(*pTable, GetCondition(), EXP_T_LOGICAL, &more, &ulIgnored);
        cols.insert(cols.end(), more.begin(), more.end());
    }
    for (const KEY_COLUMN &k : cols)
        if (k.usField < pTable->columns.size() && !(pTable->columns[k.usField]->ucRights & 1)) bRights = false;
}

// A full-text order keys the words of one column: its key is text, and
// its word rules come from the options block the build wrote.
std::uint32_t CINDEX_ORDER::CompileContent()
{
    // No expression is compiled for these orders. BuildKey refuses them before it would reach
    // pKeyCode, and ConvertKey treats a search value as text because of this type.
    usKeyType = 'C';
    ulFlags |= VUK_ORDER_COMPOSED | VUK_ORDER_COMPOSED2;
    key.assign(usKeyLength + 1u, 0);
    savedKey.assign(usKeyLength + 1u, 0);
    ScanKeyColumns();
    CheckRights();
    stWire.ucKeyType = ucPad;
    return ReadFtsOptions();
}

std::uint32_t CINDEX_ORDER::ReadFtsOptions()
{
    const std::uint32_t ulPage = pFile->GetPageSize() ? pFile->GetPageSize() : 512;
    const bool bJxk = pFile->ucKind == VUK_INDEX_JXK;
    std::vector<std::uint8_t> block;
    // The length is not known before the first page is read. The loop starts with the 20 fixed
    // bytes as its goal, which brings one page, and then takes the real length from it: a block of
    // 1200 bytes with pages of 512 is read at 0, 512 and 1024.
    std::uint32_t ulWanted = kFtsTexts;
    for (std::uint32_t at = 0; at < ulWanted; at += ulPage) {
        VUK_HEADER h(17, pTable->usServerHandle, 9);
        h.U16(3, stWire.usIndexHandle);
        // JXK addresses pages by number and CDX by byte offset. For the third page of 512 bytes,
        // at is 1024, so 2 is added for JXK and 1024 for CDX.
        h.U32(5, ulFtsBlock + (bJxk ? at / ulPage : at));
        std::vector<std::uint8_t> page(ulPage, 0);
        std::uint8_t r[4];
        std::uint32_t ulGot = 0;
        if (std::uint32_t e = VukSendHeader(pTable->pConnection, "vqReadIndexPage", h, r, 4, nullptr, 0, page.data(),
                                            ulPage, &ulGot))
            return e;
        block.insert(block.end(), page.begin(), page.end());
        if (at == 0) {
            // Versions 0 and 1 are understood; a higher one is refused before any of its other
            // fields is used.
            if (plat::GetU32(block.data() + kFtsVersion) > 1) return JexSetLastError(5180, nullptr);
            // The length counts the fixed fields too, so less than 20 cannot be right. The upper
            // limit bounds how many pages are asked for when the field holds nonsense.
            ulWanted = plat::GetU32(block.data() + kFtsLength);
            if (ulWanted < kFtsTexts || ulWanted > kFtsBlockMax) return JexSetInternalError(5017, __FILE__, __LINE__);
        }
    }
    // Of the stored flags, bits 6 to 9 are kept; the others are dropped here.
    ulFtsFlags = plat::GetU32(block.data() + kFtsFlags) & 0x3C0;
    stFts.ulMinWord = plat::GetU32(block.data() + kFtsMin);
    stFts.ulMaxWord = plat::GetU32(block.data() + kFtsMax);
    std::uint32_t at = kFtsTexts;
    // The four texts follow one another, each behind its 32-bit length, so their order in this
    // list is the order in the block and must not change.
    for (std::string *s : {&stFts.strDelimiters, &stFts.strNoise, &stFts.strDrop, &stFts.strConditional}) {
        if (at + 4 > ulWanted) return JexSetInternalError(5017, __FILE__, __LINE__);
        const std::uint32_t n = plat::GetU32(block.data() + at);
        // The length is compared with what is left instead of being added to the position, so a
        // huge value cannot wrap around and pass. The check above has made sure that the
        // subtraction does not go below zero.
        if (n > ulWanted - at - 4) return JexSetInternalError(5017, __FILE__, __LINE__);
        const char *p = reinterpret_cast<const char *>(block.data() + at + 4);
        // The text ends at its first NUL, but the position moves on by the full stored length, so
        // padding behind a text does not shift the next one.
        s->assign(p, strnlen(p, n));
        at += 4 + n;
    }
    return 0;
}

bool CINDEX_ORDER::IsCompound() const { return pFile && pFile->IsCompound(); }
bool CINDEX_ORDER::IsNtx() const { return pFile && pFile->ucKind == VUK_INDEX_NTX; }
bool CINDEX_ORDER::IsFound() const { return pTable && pTable->bFound; }

// Several type letters fall together into one public key type. An unknown letter is an internal
// error and leaves the caller's variable as it was.
std::uint32_t CINDEX_ORDER::GetKeyType(std::uint16_t *pusType) const
{
    switch (usKeyType) {
    case '@':
    case 'B':
    case 'T': *pusType = VUK_KEYTYPE_RAW; return 0;
    case 'C': *pusType = VUK_KEYTYPE_STRING; return 0;
    case 'D':
    case 'd': *pusType = VUK_KEYTYPE_DATE; return 0;
    case 'L': *pusType = VUK_KEYTYPE_LOGICAL; return 0;
    case 'N':
    case 'n': *pusType = VUK_KEYTYPE_NUMERIC; return 0;
    default: return JexSetInternalError(5017, __FILE__, __LINE__);
    }
}

// ---- keys -------------------------------------------------------------------------------

std::uint32_t CINDEX_ORDER::BuildKey(const std::uint8_t *pucRecord, std::uint8_t *pucKey)
{
    if (ulFlags & VUK_ORDER_CONTENT)
        return JexSetLastError(5017, "Full text search indexes are not allowed for this operation");
    if (ulFlags & VUK_ORDER_USER_DEFINED) {
        // The registered routine is never called inside the server: a key
        // of all 0xFF bytes stands for what it would give.
        if (!pvKeyCallback) return JexSetLastError(5123, nullptr);
        std::memset(pucKey, 0xFF, usKeyLength);
        return 0;
    }
    // The key is cleared before it is evaluated, so bytes the evaluator leaves alone have a fixed
    // value and two keys can be compared byte by byte. The caller's buffer must have room for
    // usKeyLength bytes.
    std::memset(pucKey, 0, usKeyLength);
    std::uint16_t n = 0;
    // The evaluator gets the address of this copy, so the decimals from the header stay as they
    // are whatever it writes there.
    std::int16_t sDecimals = sNtxDecimals;
    return Recorded(ExpEvalKey(pKeyCode, pucRecord, pTable->ulRecord, ucPad, false, false, pTable->KeyForm(), pucKey,
                               usKeyLength, 0, &n, &sDecimals, pTable->usServerHandle));
}

// The key lands in the member buffer that the scope tests read, and the next call writes over it.
// A key that has to outlive a move must be copied first, as GetKeyCount does with its top key.
std::uint32_t CINDEX_ORDER::BuildCurrentKey() { return BuildKey(pTable->pucRecord, key.data()); }

// An order without a condition takes each record. The answer is set to true before the evaluation,
// so after an error it means nothing: look at the return value first.
std::uint32_t CINDEX_ORDER::PassesCondition(bool *pb)
{
    *pb = true;
    if (!pConditionCode) return 0;
    // The result is asked for in typed form: a type byte followed by a 16-bit value. A result that
    // does not carry the logical type counts as false.
    std::uint8_t out[16] = {};
    std::uint16_t n = 0;
    if (std::uint32_t e = ExpEvalKey(pConditionCode, pTable->pucRecord, pTable->ulRecord, ucPad, false, true,
                                     pTable->KeyForm(), out, sizeof out, 200, &n, nullptr, pTable->usServerHandle))
        return Recorded(e);
    *pb = out[0] == EXP_TYPED_LOGICAL && plat::GetU16(out + 1) != 0;
    return 0;
}

// Judged from the current record: its key must lie inside both scopes and the condition must hold.
// Without a valid record the answer is no, not an error. The key has to be built before
// OutsideScopes is asked, since that reads the member buffer.
std::uint32_t CINDEX_ORDER::IsRecordInOrder(bool *pb)
{
    *pb = false;
    if (!pTable->bRecordValid) return 0;
    if (std::uint32_t e = BuildCurrentKey()) return e;
    if (OutsideScopes()) return 0;
    return PassesCondition(pb);
}

// This must run while the record still has its old values. It keeps the old key and whether the
// old record passed the condition; KeyChangeKind compares the new record with both. Without a
// valid record bHadKey stays false, so the record later counts as one that had no key.
std::uint32_t CINDEX_ORDER::SaveKeyBeforeChange()
{
    bHadKey = false;
    if (ulFlags & VUK_ORDER_CONTENT) {
        bHadKey = true;
        return 0;
    }
    if (!pTable->bRecordValid) return 0;
    bool b = false;
    if (std::uint32_t e = PassesCondition(&b)) return e;
    bHadKey = b;
    return BuildKey(pTable->pucRecord, savedKey.data());
}

// Compares the record as it is now with what SaveKeyBeforeChange kept. The kind is 2 when a key is
// due and there was none, 3 when there was one and none is due, 4 when both exist but differ, and
// 0 when nothing is to be done. A change from "ADAM" to "ADA" in the key column gives 4; a change
// in another column gives 0.
std::uint32_t CINDEX_ORDER::KeyChangeKind(bool bPasses, bool bAppended, std::uint8_t *pucKind)
{
    *pucKind = 0;
    if (ulFlags & VUK_ORDER_CONTENT) return 0;
    // The first byte of a JXB record is its status. When it is neither a blank nor 0 the record is
    // due no key, so an existing one is reported as going, whatever the condition says.
    if (pTable->usTableType == VUK_TABLE_JXB && pTable->pucRecord[0] != ' ' && pTable->pucRecord[0] != 0) {
        *pucKind = bHadKey ? 3 : 0;
        return 0;
    }
    // A custom order does not take up appended records by itself; its keys come through
    // AddCustomKey.
    if ((ulFlags & VUK_ORDER_CUSTOM) && !(ulFlags & VUK_ORDER_USER_DEFINED) && bAppended) return 0;
    if (!bPasses) {
        *pucKind = !bAppended && bHadKey ? 3 : 0;
        return 0;
    }
    if (bAppended || !bHadKey) {
        *pucKind = 2;
        return 0;
    }
    // The new key is built last, when the cases above have shown that both sides have one, so an
    // append or a failed condition costs no evaluation here.
    if (std::uint32_t e = BuildCurrentKey()) return e;
    *pucKind = std::memcmp(key.data(), savedKey.data(), usKeyLength) != 0 ? 4 : 0;
    return 0;
}

std::uint32_t CINDEX_ORDER::ExtractKey(std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    // The length needed is stored before the checks, so a caller refused with 5005 knows how large
    // a buffer to bring. The room it had must be read before that.
    const std::uint16_t usRoom = *pusLength;
    *pusLength = usKeyLength;
    if (!pTable->bRecordValid) return JexSetLastError(5068, nullptr);
    if (std::uint32_t e = BuildCurrentKey()) return e;
    if (OutsideScopes()) return JexSetLastError(5041, "Key is not in index.");
    if (usRoom < usKeyLength) return JexSetLastError(5005, nullptr);
    std::memcpy(pucBuffer, key.data(), usKeyLength);
    return 0;
}

// Turns a caller's value into bytes that compare like the stored keys, by the order's kind and key
// type. Text results may be shorter than the key, which makes them prefixes for the seeks and
// scopes. An empty text value gives an empty key for a text order, which SeekKey takes as a move
// to the top.
std::uint32_t CINDEX_ORDER::ConvertKey(const void *pv, std::uint16_t usLength, std::uint16_t usKind,
                                       std::vector<std::uint8_t> *pKey) const
{
    pKey->clear();
    const auto *p = static_cast<const std::uint8_t *>(pv);
    const char *t = static_cast<const char *>(pv);
    if (!pv && usLength) return JexSetLastError(5031, "Length specified for the key buffer is not valid.");
    // Raw bytes are taken as they are, without character conversion or collation, and cut to the
    // key length.
    if (usKind == VUK_KEY_RAW) {
        pKey->assign(p, p + std::min(usLength, usKeyLength));
        return 0;
    }
    if (usKind != VUK_KEY_TEXT && usKind != VUK_KEY_DOUBLE) return JexSetLastError(5021, nullptr);
    const bool bDouble = usKind == VUK_KEY_DOUBLE;
    double d = 0;
    // The value is copied because the caller's pointer need not be aligned for a double. With
    // another length d stays 0; the branches below that use a double first insist on 8 bytes.
    if (bDouble && usLength == 8) std::memcpy(&d, pv, 8);
    // Date text in the connection's format as a Julian day.
    auto julianOfText = [&](double *pd) -> std::uint32_t {
        char ac9[9] = {};
        ConvTextToDate(t, usLength, pTable->pConnection->GetDateFormatText(), 1900, ac9);
        if (!ConvDateTextToJulian(ac9, pd)) return JexSetLastError(5095, nullptr);
        return 0;
    };
    // Text keys of a table of OEM characters hold OEM bytes.
    auto oemText = [&]() {
        if (pTable->ucCharType == 2 && !pKey->empty()) {
            char *pc = reinterpret_cast<char *>(pKey->data());
            plat::CharToOemBuff(pc, pc, std::uint32_t(pKey->size()));
        }
    };
    const std::uint16_t k = usKeyType;
    if (IsNtx()) {
        if (k == 'L') {
            // A double leaves c at 0 and so ends as a bad value. The letters are taken in upper
            // case here, while the compact kinds below also accept lower case and Y or N.
            const char c = usLength && !bDouble ? t[0] : 0;
            if (c == '0' || c == 'F') pKey->assign(1, 'F');
            else if (c == '1' || c == 'T') pKey->assign(1, 'T');
            else return JexSetLastError(5011, "Bad logical value.");
            return 0;
        }
        if (k == 'N' || k == 'n') {
            if (bDouble && usLength != 8) return JexSetLastError(5031, "NTX key conversion.");
            if (!bDouble) d = VukTextToDouble(t, usLength);
            // NTX number keys are text as wide as the key, with the header's decimals. The extra
            // byte is room for a terminator, which is not copied into the key.
            std::string s(std::size_t(usKeyLength) + 1, 0);
            VukFormatNtxNumber(d, s.data(), usKeyLength, sNtxDecimals);
            pKey->assign(s.begin(), s.begin() + usKeyLength);
            return 0;
        }
        if (k == 'D' || k == 'd') {
            if (bDouble && usLength != 8) return JexSetLastError(5031, "NTX key conversion.");
            if (!bDouble) {
                // An empty date is a valid search value in an NTX order: its key is eight blanks,
                // and no conversion is tried.
                if (usLength == 0) {
                    pKey->assign(8, ' ');
                    return 0;
                }
                if (std::uint32_t e = julianOfText(&d)) return e;
            }
            char ac[9] = {};
            VukJulianToDateText(ac, d);
            pKey->assign(ac, ac + 8);
            return 0;
        }
        if (bDouble) return JexSetLastError(5031, "NTX key conversion.");
        pKey->assign(p, p + std::min(usLength, usKeyLength));
        oemText();
        return 0;
    }
    if (bDouble && usLength != 8) return JexSetLastError(5031, "Invalid seek length for JEX_DOUBLEKEY.");
    std::uint8_t ac8[8];
    // A JXB order of one column keys money and 64-bit integers as integer
    // keys, and text lower-cased for a case-insensitive column and through
    // the collation, as the table engine builds them.
    const CCOLUMN *pOne = pTable->usTableType == VUK_TABLE_JXB && keyColumns.size() == 1 &&
                                  keyColumns[0].usField < pTable->columns.size()
                              ? pTable->columns[keyColumns[0].usField]
                              : nullptr;
    auto jxbText = [&]() {
        if (pTable->usTableType != VUK_TABLE_JXB || pKey->empty()) return;
        char *pc = reinterpret_cast<char *>(pKey->data());
        if (pOne && pOne->usFieldType == VUK_FT_CICHARACTER) IntrnLowerN(1, pc, pKey->size());
        ConvMapChars(pKey->data(), std::uint32_t(pKey->size()));
    };
    if (k == '@' && bDouble)
        return JexSetLastError(5070, "JEX_DOUBLEKEY cannot be used to represent timestamp values.");
    if (k == 'D' || k == 'd') {
        // Date text and date doubles meet here as a Julian day, which becomes an 8-byte key. These
        // keys are not text, unlike the dates of an NTX order.
        if (!bDouble)
            if (std::uint32_t e = julianOfText(&d)) return e;
        VukDoubleToKey(d, ac8);
        pKey->assign(ac8, ac8 + 8);
        return 0;
    }
    if (k == 'L') {
        bool b = false;
        if (bDouble) {
            b = d != 0;
        } else {
            const char c = usLength ? t[0] : 0;
            if (c == '1' || c == 'T' || c == 'Y' || c == 't' || c == 'y') b = true;
            else if (c == '0' || c == 'F' || c == 'N' || c == 'f' || c == 'n') b = false;
            else return JexSetLastError(5011, "Bad logical value.");
        }
        pKey->assign(1, b ? 'T' : 'F');
        return 0;
    }
    // This must stand before the general number case. These two column types keep integer keys,
    // and a key made from a double would not match them.
    if ((k == 'N' || k == 'n') && pOne && (pOne->usFieldType == VUK_FT_MONEY || pOne->usFieldType == VUK_FT_INT64)) {
        std::int64_t ll = 0;
        const bool bMoney = pOne->usFieldType == VUK_FT_MONEY;
        // The comma expression stores the integer and yields 0, so a plain cast takes the same
        // error path as the converters.
        const std::uint32_t e = bDouble ? (bMoney ? UtilDoubleToMoney(d, &ll) : (ll = std::int64_t(d), 0u))
                                        : (bMoney ? UtilTextToMoney(t, usLength, true, &ll)
                                                  : UtilTextToInt64(t, usLength, &ll));
        // Status 5179 from a converter is let through, and the key is made from the value it left.
        if (e && e != 5179) return JexSetLastError(e, nullptr);
        UtilInt64ToKey(ll, ac8);
        pKey->assign(ac8, ac8 + 8);
        return 0;
    }
    if (k == 'N' || k == 'n') {
        if (!bDouble) d = VukTextToDouble(t, usLength);
        VukDoubleToKey(d, ac8);
        pKey->assign(ac8, ac8 + 8);
        return 0;
    }
    if (bDouble) {
        VukDoubleToKey(d, ac8);
        // A double for a key that is neither number, date nor logical goes in as its 8 key bytes,
        // cut when the key is shorter.
        pKey->assign(ac8, ac8 + std::min<std::uint16_t>(8, usKeyLength));
        return 0;
    }
    pKey->assign(p, p + std::min(usLength, usKeyLength));
    if (pTable->usTableType == VUK_TABLE_JXB) jxbText();
    else oemText();
    return 0;
}

// The key is counted up as one big number whose last byte is the lowest: 41 42 becomes 41 43, and
// 41 FF becomes 42 00 by the carry. A key of FF bytes stays at FF, because wrapping to zeros would
// send a search to the other end of the order.
void CINDEX_ORDER::NextKey(std::vector<std::uint8_t> &k) const
{
    for (std::size_t i = k.size(); i-- > 0;) {
        if (k[i] != 0xFF) {
            ++k[i];
            return;
        }
        k[i] = 0;
    }
    // Every byte overflowed: the largest key of the length.
    std::fill(k.begin(), k.end(), std::uint8_t(0xFF));
}

// The mirror of NextKey: 42 00 becomes 41 FF by the borrow, and a key of zeros stays at zeros
// instead of wrapping to the largest one.
void CINDEX_ORDER::PreviousKey(std::vector<std::uint8_t> &k) const
{
    for (std::size_t i = k.size(); i-- > 0;) {
        if (k[i] != 0) {
            --k[i];
            return;
        }
        k[i] = 0xFF;
    }
    std::fill(k.begin(), k.end(), std::uint8_t(0));
}

// ---- scopes -----------------------------------------------------------------------------

std::uint32_t CINDEX_ORDER::SetScope(std::uint16_t usWhich, const void *pv, std::uint16_t usLength,
                                     std::uint16_t usKind)
{
    if (!bRights) return JexSetLastError(5171, "Cannot filter table using an index with restricted columns.");
    if (usWhich != 1 && usWhich != 2) return JexSetLastError(5021, nullptr);
    std::vector<std::uint8_t> k;
    // The value is converted into a buffer of its own first, so a bad value leaves the scope that
    // was set. An empty result is the same as no scope on that side. The table is not moved; the
    // next move applies the scope.
    if (std::uint32_t e = ConvertKey(pv, usLength, usKind, &k)) return e;
    (usWhich == 1 ? topScope : bottomScope) = k;
    return 0;
}

std::uint32_t CINDEX_ORDER::ClearScope(std::uint16_t usWhich)
{
    if (usWhich != 1 && usWhich != 2) return JexSetLastError(5021, nullptr);
    std::vector<std::uint8_t> &s = usWhich == 1 ? topScope : bottomScope;
    // Clearing a scope that is not set is an error, and its text names the side.
    if (s.empty()) return JexSetLastError(5038, usWhich == 1 ? "Top" : "Bottom");
    s.clear();
    return 0;
}

std::uint32_t CINDEX_ORDER::GetScope(std::uint16_t usWhich, std::uint8_t *pucBuffer, std::uint16_t *pusLength) const
{
    if (usWhich != 1 && usWhich != 2) return JexSetLastError(5021, nullptr);
    const std::vector<std::uint8_t> &s = usWhich == 1 ? topScope : bottomScope;
    // The room must be read before the length is stored through the same pointer. After 5005 the
    // caller has the length it needs; after 5038 it has 0.
    const std::uint16_t usRoom = *pusLength;
    *pusLength = std::uint16_t(s.size());
    if (s.empty()) return JexSetLastError(5038, nullptr);
    if (usRoom < s.size()) return JexSetLastError(5005, nullptr);
    std::memcpy(pucBuffer, s.data(), s.size());
    return 0;
}

int CINDEX_ORDER::CompareKeys(const std::uint8_t *a, const std::uint8_t *b, std::size_t n) const
{
    // Without bytes to compare the keys count as equal, so an empty search key or scope puts
    // nothing outside.
    if (n == 0) return 0;
    // Text keys of NTX and FoxPro orders sort by the table's collation.
    const CTASK *task = VukGetTaskObject();
    // A pad other than 0 marks a text key. JXK keys compare as plain bytes, and so does a key here
    // while no collation is loaded.
    if (ucPad != 0 && pFile && pFile->ucKind != VUK_INDEX_JXK && task && task->ucCollationLoaded)
        return VukCollateCompare(pTable->ucCharType == 1 ? task->aucAnsiWeights : task->aucOemWeights, a, b,
                                 std::uint32_t(n), std::uint32_t(n));
    return std::memcmp(a, b, n);
}

// As many bytes are compared as the scope has, so a scope of "AB" is equal to each key that begins
// with "AB". This makes a short bottom scope take in the whole group of keys that share its
// prefix.
int CINDEX_ORDER::CompareWithScope(const std::uint8_t *pucKey, std::uint16_t usWhich) const
{
    const std::vector<std::uint8_t> &s = usWhich == 1 ? topScope : bottomScope;
    return CompareKeys(pucKey, s.data(), std::min<std::size_t>(s.size(), usKeyLength));
}

// Returns -1 before the top scope, 1 behind the bottom scope and 0 inside, in reading order. The
// key in the member buffer is tested, so BuildCurrentKey must come first. Ascending with top "B"
// and bottom "D", "AX" gives -1, "DZ" gives 0 and "E" gives 1. In a descending order the
// comparisons turn round, and the top is the larger value.
int CINDEX_ORDER::OutsideScopes()
{
    const bool bDesc = IsDescending();
    if (!topScope.empty()) {
        const int c = CompareWithScope(key.data(), 1);
        if (bDesc ? c > 0 : c < 0) return -1;
    }
    if (!bottomScope.empty()) {
        const int c = CompareWithScope(key.data(), 2);
        if (bDesc ? c < 0 : c > 0) return 1;
    }
    return 0;
}

// Widens a scope to a full key for requests that need whole keys. With a key length of 4, an
// ascending top scope "AB" becomes 41 42 00 00 and a bottom scope "AB" becomes 41 42 FF FF.
// Without a scope the key is the fill alone, the far end of the order.
std::vector<std::uint8_t> CINDEX_ORDER::EndKey(bool bTop) const
{
    const std::vector<std::uint8_t> &s = bTop ? topScope : bottomScope;
    // Ascending: the top towards the smallest key, the bottom towards the
    // largest; a descending order reads the other way.
    const std::uint8_t ucFill = (bTop != IsDescending()) ? 0x00 : 0xFF;
    std::vector<std::uint8_t> k(usKeyLength, ucFill);
    std::copy(s.begin(), s.begin() + std::min<std::size_t>(s.size(), usKeyLength), k.begin());
    return k;
}

// ---- positioning ------------------------------------------------------------------------

namespace {

// The flag is cleared after the move, so the table reports the end and not the beginning, whatever
// GotoPhantomRecord left in it.
void AtEof(CTABLE *t)
{
    t->GotoPhantomRecord();
    t->bBof = false;
}

} // namespace

// Kept are the record number, both end flags and validity. The found flag is not among them, so a
// helper that seeks between Save and Restore can change it.
CINDEX_ORDER::SAVED CINDEX_ORDER::Save() const
{
    return SAVED{pTable->ulRecord, pTable->bBof, pTable->bEof, pTable->bRecordValid};
}

std::uint32_t CINDEX_ORDER::Restore(const SAVED &s)
{
    // A valid record is read again by its number. An end position has no record to read, so its
    // number and flags are put back by hand, after GotoPhantomRecord has set its own.
    if (s.bValid) return pTable->GotoRecord(s.ulRecord);
    pTable->GotoPhantomRecord();
    pTable->ulRecord = s.ulRecord;
    pTable->bBof = s.bBof;
    pTable->bEof = s.bEof;
    return 0;
}

std::uint32_t CINDEX_ORDER::GotoTop()
{
    if (!bRights) return JexSetLastError(5171, "Cannot position using index order with restricted columns.");
    std::uint32_t e = 0;
    if (!topScope.empty()) {
        // SeekKey takes its key by reference and may change it, so it gets a copy and the scope
        // stays whole. The copy is made afresh for the second try.
        std::vector<std::uint8_t> k = topScope;
        // A soft seek lands on the first key at or behind the top scope. The last argument keeps
        // SeekKey from answering a key before the scope with another GotoTop, which would recurse;
        // it reports 5088 instead.
        e = SeekKey(k, VUK_SEEK_SOFT, true);
        if (e == 5088 && RebuildOnce()) {
            k = topScope;
            e = SeekKey(k, VUK_SEEK_SOFT, true);
        }
    } else {
        // The table engine reads a descending order in its own reading
        // order: its top is the top.
        e = pTable->GotoTop(&stWire);
    }
    if (e) return e;
    // The first key may already lie behind the bottom scope. Then the scope holds no record and
    // the table is left at the end.
    if (!bottomScope.empty() && pTable->bRecordValid) {
        if (std::uint32_t e2 = BuildCurrentKey()) return e2;
        if (OutsideScopes() > 0) AtEof(pTable);
    }
    return 0;
}

std::uint32_t CINDEX_ORDER::GotoBottom()
{
    if (!bRights)
        return JexSetLastError(5171, "Positioning using this index order is not allowed because the user does not "
                                     "have permission to all columns in the index.");
    std::uint32_t e = 0;
    // The last key not after the bottom scope, in the order's reading order.
    if (bottomScope.empty()) e = pTable->GotoBottom(&stWire);
    else e = pTable->vqScopeEnd(stWire, bottomScope.data(), std::uint16_t(bottomScope.size()));
    if (e) return e;
    // The last key up to the bottom scope may lie before the top scope, so both sides are tested
    // here. Outside either one there is no record in the scope, and the table goes to the phantom
    // record.
    if ((!topScope.empty() || !bottomScope.empty()) && pTable->bRecordValid) {
        if (std::uint32_t e2 = BuildCurrentKey()) return e2;
        if (OutsideScopes()) pTable->GotoPhantomRecord();
    }
    return 0;
}

std::uint32_t CINDEX_ORDER::Skip(std::int32_t n)
{
    if (!bRights)
        return JexSetLastError(5171, "Positioning using this index order is not allowed because the user does not "
                                     "have permission to all columns in the index.");
    if (ulFlags & VUK_ORDER_CONTENT) return JexSetLastError(5017, nullptr);
    if (n == 0) return 0;
    CTABLE *t = pTable;
    // A walk's step inside the run read ahead, from a record: what the steps
    // below come to when no scope, key callback or loop check has a say.
    if (t->bRecordValid && !t->bBof && !t->bEof && !(ulFlags & VUK_ORDER_USER_DEFINED) && topScope.empty() &&
        bottomScope.empty() && t->ServeSkipInRun(&stWire, n, t->ulRecord))
        return 0;
    // From past an end, the first step goes back onto the scope.
    if (n < 0 && t->bEof && !t->bRecordValid) {
        // The move to the last record counts as one step: a skip of -3 from the end lands on the
        // last record and has -2 left to go.
        if (std::uint32_t e = GotoBottom()) return e;
        ++n;
        if (n == 0 || !t->bRecordValid) return 0;
    } else if (n > 0 && t->bBof && !t->bRecordValid) {
        // The same from the beginning: a skip of 3 from before the first record goes to the top
        // and has 2 left to go.
        if (std::uint32_t e = GotoTop()) return e;
        --n;
        if (n == 0 || !t->bRecordValid) return 0;
    } else if ((n > 0 && t->bEof) || (n < 0 && t->bBof)) {
        // At the end and going on, or at the beginning and going back, there is nowhere to move.
        // This is no error, so loops that skip until a flag is set can end.
        return 0;
    }
    // The current key goes along when the skip sends a request: the table
    // engine finds the record by it when its own place in the order was
    // lost (a go-to in between). A run read ahead serves without it.
    const bool bFromRecord = t->bRecordValid;
    // The starting record is noted after the step back from an end, since the loop test below must
    // compare with the place the request really leaves from.
    const std::uint32_t ulFrom = t->ulRecord;
    // The key is built on demand through this small state: the callback has no captures and gets
    // its data by pointer. bBuilt tells the code below whether skipFrom holds the key of this skip
    // or one from an earlier call.
    struct FROM_KEY {
        CINDEX_ORDER *pOrder;
        bool bBuilt;
    } from{this, false};
    VUK_SKIP_KEY source{[](void *pv, const std::uint8_t **ppucKey) -> std::uint32_t {
                            auto *f = static_cast<FROM_KEY *>(pv);
                            if (std::uint32_t e = f->pOrder->BuildCurrentKey()) return e;
                            // In a buffer kept for it (skips are frequent).
                            f->pOrder->skipFrom.assign(f->pOrder->key.begin(), f->pOrder->key.end());
                            f->bBuilt = true;
                            *ppucKey = f->pOrder->skipFrom.data();
                            return 0;
                        },
                        &from, usKeyLength};
    // A key no request could build fails every skip, as before.
    if (bFromRecord && (ulFlags & VUK_ORDER_USER_DEFINED) && !pvKeyCallback) return BuildCurrentKey();
    // The usual skip goes through once and breaks out. The loop repeats a skip that came back to
    // where it began, up to eleven tries, before the order is reported corrupt.
    for (int iStuck = 0;;) {
        std::uint32_t e = t->Skip(n, &stWire, bFromRecord ? &source : nullptr);
        // Status 9022 gets one more try on a temporary order that could be built again; otherwise
        // it is returned as it came.
        if (e == 9022 && RebuildOnce()) e = t->Skip(n, &stWire, bFromRecord ? &source : nullptr);
        if (e) return e;
        // A skip that comes back to the record and key it left from has met
        // a loop in the order's pages: the order is corrupt. Served from a
        // run, the same record is the same image, so the same key.
        if (!bFromRecord || !t->bRecordValid || t->ulRecord != ulFrom) break;
        // The same record with another key is a real step, since the record may have been changed
        // meanwhile. When no key was asked for there is nothing to compare, and the same record
        // alone counts as stuck.
        if (from.bBuilt) {
            if (std::uint32_t e2 = BuildCurrentKey()) return e2;
            if (CompareKeys(key.data(), skipFrom.data(), usKeyLength) != 0) break;
        }
        // The table must not stay on the record the loop returns to, so it is put at the end or at
        // the beginning, by the direction of the skip, before the error is returned.
        if (++iStuck > 10) {
            if (n > 0) {
                AtEof(t);
            } else {
                t->ulRecord = 0;
                t->bBof = true;
                t->bEof = false;
                t->bRecordValid = false;
            }
            // On an encrypted table without encryption enabled, 5096 is reported in place of the
            // corruption error.
            if ((t->bEncrypted || t->ucEncryptionVersion) && !t->bEncryptionEnabled)
                return JexSetLastError(5096, nullptr);
            return JexSetLastError(5088, "Detected on Skip.");
        }
        // From the same place again: the table engine reads the pages anew.
        t->DiscardReadAhead();
        if (std::uint32_t e2 = t->GotoRecord(ulFrom)) return e2;
    }
    if (t->bRecordValid && (!topScope.empty() || !bottomScope.empty())) {
        if (std::uint32_t e = BuildCurrentKey()) return e;
        const int o = OutsideScopes();
        // The side the skip moves towards is tested. A forward skip that is still before the top
        // scope keeps its record, and so does a backward one still behind the bottom.
        if (n > 0 && o > 0) {
            AtEof(t);
        } else if (n < 0 && o < 0) {
            // Before the top of the scope: the beginning of file.
            t->ulRecord = 0;
            t->bBof = true;
            t->bEof = false;
            t->bRecordValid = false;
        }
    }
    return 0;
}

// A temporary file the table engine reports corrupt is built again, once
// per order object, when a plain build gives back the same keys.
bool CINDEX_ORDER::RebuildOnce()
{
    // A plain rebuild cannot bring back keys that were chosen by hand or made by a callback, and
    // an order with a condition is left out too.
    if (bRebuilt || !pFile || !pFile->bTemporary || *GetCondition() ||
        (ulFlags & (VUK_ORDER_CUSTOM | VUK_ORDER_USER_DEFINED)))
        return false;
    // The mark is set before the attempt, so a rebuild that fails is not tried again, and neither
    // is one asked for while this one is running.
    bRebuilt = true;
    if (pTable->Reindex(0, pFile) != 0) return false;
    // The error that led here was recorded on the thread. It is cleared because the caller now
    // repeats the operation.
    JexClearLastError();
    return true;
}

// Searches in three parts: scope tests that can answer without a request, the request itself, and
// a check of where it landed. The key may be changed, so the caller must own it. When nothing is
// found inside the scopes, a hard seek ends at the end of file, while a soft one moves into the
// scope.
std::uint32_t CINDEX_ORDER::SeekKey(std::vector<std::uint8_t> &k, std::uint16_t usOptions, bool bFromGotoTop)
{
    CTABLE *t = pTable;
    const bool bDesc = IsDescending();
    // A key behind the bottom scope cannot lead to a record inside it, for a soft seek either.
    // Just the bytes both keys have are compared: "DX" against a bottom of "D" is equal and goes
    // on.
    if (!bottomScope.empty() && !k.empty()) {
        const std::size_t n = std::min(k.size(), bottomScope.size());
        const int c = CompareKeys(k.data(), bottomScope.data(), n);
        if (bDesc ? c < 0 : c > 0) {
            AtEof(t);
            t->bFound = false;
            return 0;
        }
    }
    if (usOptions & VUK_SEEK_AFTER) {
        // Without a value the step starts from a key of pad bytes, so the search goes on behind
        // the blank or zero key.
        if (k.empty()) k.assign(usKeyLength, ucPad);
        NextKey(k);
    }
    // A seek for the key after a value is never a hard one, since the raised key itself is not
    // expected to exist.
    const bool bHard = !(usOptions & (VUK_SEEK_SOFT | VUK_SEEK_AFTER));
    // A hard seek before the top scope can be answered at once as not found. A soft one goes on to
    // the request and is brought to the top of the scope afterwards.
    if (bHard && !topScope.empty() && !k.empty()) {
        const std::size_t n = std::min(k.size(), topScope.size());
        const int c = CompareKeys(k.data(), topScope.data(), n);
        if (bDesc ? c > 0 : c < 0) {
            AtEof(t);
            t->bFound = false;
            return 0;
        }
    }
    if (k.empty()) return GotoTop();
    bool bFound = false;
    if (std::uint32_t e = t->Seek(stWire, k.data(), std::uint16_t(k.size()), bHard ? 0 : 1, &bFound)) return e;
    if ((!topScope.empty() || !bottomScope.empty()) && t->bRecordValid) {
        if (std::uint32_t e = BuildCurrentKey()) return e;
        const int o = OutsideScopes();
        // The landing place is tested again, because a soft seek may run on past the bottom scope
        // and a prefix may match outside.
        if (o > 0) {
            AtEof(t);
            t->bFound = false;
        } else if (o < 0) {
            if (bFromGotoTop) {
                AtEof(t);
                return JexSetLastError(5088, "Detected in Seek.");
            }
            if (bHard) {
                AtEof(t);
                t->bFound = false;
            } else {
                // The move to the top runs a seek of its own, which can change the found flag, so
                // the answer of this seek is kept over it.
                const bool b = t->bFound;
                if (std::uint32_t e = GotoTop()) return e;
                t->bFound = b;
            }
        }
    }
    // For a seek after a value the landing key differs from the one asked for. Standing on a
    // record is what counts as found.
    if (usOptions & VUK_SEEK_AFTER) t->bFound = !t->bEof;
    return 0;
}

std::uint32_t CINDEX_ORDER::Seek(const void *pv, std::uint16_t usLength, std::uint16_t usKind,
                                 std::uint16_t usOptions)
{
    if (!bRights)
        return JexSetLastError(5171, "Searching on this index is not allowed because the user does not permission "
                                     "to all columns used in the index.");
    std::vector<std::uint8_t> own;
    // The member buffer saves an allocation per seek but can serve one call at a time. The guard
    // gives it back on each return path. A seek that starts while it is lent holds a null pointer,
    // uses its own vector and leaves the flag alone.
    struct LENT {
        bool *pbInUse;
        ~LENT()
        {
            if (pbInUse) *pbInUse = false;
        }
    } lent{bSeekKeyInUse ? nullptr : &bSeekKeyInUse};
    std::vector<std::uint8_t> &k = lent.pbInUse ? seekKey : own;
    if (lent.pbInUse) bSeekKeyInUse = true;
    // With a null pointer these two lengths are codes, not sizes: 65535 asks for the whole key of
    // the record filled by SetKeyField, 65534 for its significant part.
    if (!pv && (usLength == 65535 || usLength == 65534)) {
        // The key of the key-building record, whole or its significant part.
        if (keyRecord.empty()) return JexSetLastError(5093, "No index field is set for the specified index.");
        k.assign(usKeyLength, 0);
        std::uint16_t n = usKeyLength;
        if (std::uint32_t e = BuildRawKey(k.data(), &n)) return e;
        // The shorter key acts as a prefix. With the first three bytes of a text column set, the
        // search finds keys that begin with those three.
        if (usLength == 65534) k.resize(n);
        return SeekKey(k, usOptions, false);
    }
    if (std::uint32_t e = ConvertKey(pv, usLength, usKind, &k)) return e;
    return SeekKey(k, usOptions, false);
}

std::uint32_t CINDEX_ORDER::SeekLast(const void *pv, std::uint16_t usLength, std::uint16_t usKind)
{
    if (!bRights)
        return JexSetLastError(5171, "Searching on this index is not allowed because the user does not permission "
                                     "to all columns used in the index.");
    std::vector<std::uint8_t> k;
    if (std::uint32_t e = ConvertKey(pv, usLength, usKind, &k)) return e;
    CTABLE *t = pTable;
    // An empty value means the last record of the order, found if there is one.
    if (k.empty()) {
        const std::uint32_t e = GotoBottom();
        t->bFound = t->bRecordValid;
        return e;
    }
    // The request goes to the last key that is not behind the value, so whether that key really
    // matches is checked below.
    if (std::uint32_t e = t->vqScopeEnd(stWire, k.data(), std::uint16_t(k.size()))) return e;
    t->bFound = false;
    if (!t->bRecordValid) return 0;
    if (std::uint32_t e = BuildCurrentKey()) return e;
    // Binary keys of a CDX table must match over their whole length. Otherwise the bytes given
    // decide: "SMI" finds the last key that begins with "SMI".
    const std::size_t n = (pTable->usTableType == VUK_TABLE_CDX && ucPad == 0) ? usKeyLength
                                                                              : std::min<std::size_t>(k.size(), usKeyLength);
    std::vector<std::uint8_t> cmp(k);
    // The value is filled with the pad to the compared length, so the comparison does not read
    // behind its end.
    cmp.resize(std::max(cmp.size(), n), ucPad);
    if (std::memcmp(key.data(), cmp.data(), n) != 0 || OutsideScopes()) {
        AtEof(t);
        return 0;
    }
    t->bFound = true;
    return 0;
}

std::uint32_t CINDEX_ORDER::LookupKey(const void *pv, std::uint16_t usLength, std::uint16_t usKind, bool *pbFound)
{
    *pbFound = false;
    std::vector<std::uint8_t> k;
    if (std::uint32_t e = ConvertKey(pv, usLength, usKind, &k)) return e;
    if (k.empty()) return JexSetLastError(5031, "Lookup Key was empty.");
    // ConvertKey has already cut the value, so the caller's length is tested. A raw key longer
    // than the order's keys cannot be in it, and the cut one might be found by mistake.
    if (usKind == VUK_KEY_RAW && usLength > usKeyLength) return 0;
    // The key is padded to full length, so "AB" looks for the key that is "AB" and nothing more,
    // not for a prefix. Scopes play no part, and the table's position is not touched here.
    k.resize(usKeyLength, ucPad);
    return vqLookup(k.data(), pbFound);
}

// ---- custom keys ----------------------------------------------------------------------------

namespace {

// Shared by adding and deleting. A key can be set by hand in a compact order with the custom
// option, and it needs a valid record because the request names the record beside the key.
std::uint32_t CustomKeyRefusal(const CINDEX_ORDER &o, const char *pszNoRecord)
{
    if (o.ulFlags & VUK_ORDER_CONTENT)
        return JexSetLastError(5017, "Full text search indexes are not allowed for this operation.");
    if (!(o.ulFlags & VUK_ORDER_CUSTOM) || !(o.ulFlags & VUK_ORDER_COMPACT)) return JexSetLastError(5017, nullptr);
    if (!o.pTable->bRecordValid) return JexSetLastError(5068, pszNoRecord);
    return 0;
}

} // namespace

std::uint32_t CINDEX_ORDER::AddCustomKey()
{
    if (std::uint32_t e = CustomKeyRefusal(*this, "Adding key to index.")) return e;
    if (std::uint32_t e = BuildCurrentKey()) return e;
    if (std::uint32_t e = vqInsertKey(key.data())) return e;
    // Set once the server has taken the key, so a refused key does not mark the order as changed.
    bKeyChanged = true;
    return 0;
}

std::uint32_t CINDEX_ORDER::DeleteCustomKey()
{
    if (std::uint32_t e = CustomKeyRefusal(*this, "Deleting key from index.")) return e;
    if (std::uint32_t e = BuildCurrentKey()) return e;
    std::copy(key.begin(), key.end(), savedKey.begin());
    return vqDeleteKey(key.data());
}

// Requests 12 and 13: the current record's key for the order.
std::uint32_t CINDEX_ORDER::vqKeyOfRecord(std::uint8_t ucCode, const char *pszBuilder, const std::uint8_t *pucData,
                                          std::uint32_t ulData)
{
    // The key of a record moves neither the server nor the records: a run
    // read ahead stays.
    VUK_HEADER h(ucCode, pTable->usServerHandle, 13);
    h.U16(3, stWire.usIndexHandle);
    h.U16(5, stWire.usTag);
    h.U8(7, ucPad);
    h.U32(8, pTable->ulRecord);
    std::uint8_t r[4];
    return VukSendHeader(pTable->pConnection, pszBuilder, h, r, 4, pucData, ulData);
}

std::uint32_t CINDEX_ORDER::vqInsertKey(const std::uint8_t *pucKey)
{
    return vqKeyOfRecord(12, "vqInsertKey", pucKey, usKeyLength);
}

std::uint32_t CINDEX_ORDER::vqDeleteKey(const std::uint8_t *pucKey)
{
    // A deletion sends one byte more than an insertion: the key and a closing 0.
    std::vector<std::uint8_t> data(pucKey, pucKey + usKeyLength);
    data.push_back(0);
    return vqKeyOfRecord(13, "vqDeleteKey", data.data(), std::uint32_t(data.size()));
}

// ---- deleting the order ---------------------------------------------------------------------

std::uint32_t CINDEX_ORDER::DeleteIndex(CINDEX_ORDER *o)
{
    if (!o || !o->pFile) return JexSetLastError(5018, nullptr);
    const std::uint8_t k = o->pFile->ucKind;
    // A single-order file needs no request: its order is the file.
    if (k == VUK_INDEX_CDX || k == VUK_INDEX_JXK) {
        // The request comes first: if the server refuses, the order object stays usable. After
        // success the object is deleted, so the caller's pointer must not be used again.
        if (std::uint32_t e = o->vqDeleteTag()) return e;
    } else if (k != VUK_INDEX_NTX && k != VUK_INDEX_IDX) {
        return JexSetInternalError(5014, __FILE__, __LINE__);
    }
    VukDeleteObject(o);
    return 0;
}

std::uint32_t CINDEX_ORDER::vqDeleteTag(bool bKeepFile)
{
    // Records read ahead were read along an order that is about to go, so they are dropped before
    // the request.
    pTable->DiscardReadAhead();
    VUK_HEADER h(11, pTable->usServerHandle, 18);
    h.U16(3, stWire.usIndexHandle);
    h.U16(5, stWire.usTag);
    // The byte is 1 when this is the file's last order and the caller has not asked to keep the
    // file.
    h.U8(7, !bKeepFile && pFile->GetOrderCount() < 2 ? 1 : 0);
    const bool bJxk = pFile->ucKind == VUK_INDEX_JXK;
    // A CDX name fits into the 10 bytes left in the header of 18. A JXK name can be longer and
    // goes as a block of 128 bytes filled with zeros.
    if (!bJxk) std::memcpy(h.auc + 8, szName, std::min<std::size_t>(std::strlen(szName), 10));
    std::uint8_t name[128] = {};
    std::memcpy(name, szName, std::min<std::size_t>(std::strlen(szName), sizeof name));
    std::uint8_t r[4];
    return VukSendHeader(pTable->pConnection, "vqDeleteTag", h, r, 4, bJxk ? name : nullptr, bJxk ? 128 : 0);
}

// ---- key numbers, counts, relative positions ----------------------------------------------

std::uint32_t CINDEX_ORDER::WalkKeyNumber(std::uint32_t ulTarget, std::uint32_t *pulNumber)
{
    *pulNumber = 0;
    // Counts from 1 through the scope until the record turns up, so the work grows with its place.
    // The table is left where the count ended, and GetKeyNum restores it.
    std::uint32_t n = 1;
    if (std::uint32_t e = GotoTop()) return e;
    while (pTable->bRecordValid) {
        if (pTable->ulRecord == ulTarget) {
            *pulNumber = n;
            return 0;
        }
        if (std::uint32_t e = Skip(1)) return e;
        ++n;
    }
    return JexSetLastError(5041, "Key not found.");
}

std::uint32_t CINDEX_ORDER::GetKeyNum(std::uint32_t *pulNumber)
{
    *pulNumber = 0;
    CTABLE *t = pTable;
    // Before the first record the number is 0, and past the end it is one more than the count:
    // with 40 keys in the scope the answer there is 41.
    if (t->bBof && !t->bRecordValid) return 0;
    const SAVED s = Save();
    std::uint32_t e = 0;
    if (!t->bRecordValid) {
        // Past the end: one more than the keys of the scope.
        std::uint32_t n = 0;
        e = GetKeyCount(&n);
        if (!e) *pulNumber = n + 1;
        return e;
    }
    // NTX orders and connections of server kind 1 are counted step by step. Elsewhere one request
    // counts from the widened top key to the current key and record.
    if (IsNtx() || t->pConnection->usServerKind == 1) {
        e = WalkKeyNumber(s.ulRecord, pulNumber);
    } else {
        if ((e = BuildCurrentKey()) != 0) return e;
        // A record outside the scopes has no number: the answer is 0, not an error.
        if (OutsideScopes()) return 0;
        const std::vector<std::uint8_t> top = EndKey(true);
        e = vqFilteredKeyCount(top.data(), key.data(), s.ulRecord, pulNumber);
    }
    // The position is put back even after an error. The first error is the one returned.
    const std::uint32_t e2 = Restore(s);
    return e ? e : e2;
}

std::uint32_t CINDEX_ORDER::GetKeyCount(std::uint32_t *pulCount)
{
    *pulCount = 0;
    CTABLE *t = pTable;
    const SAVED s = Save();
    std::uint32_t e = 0;
    if (IsNtx()) {
        // Counted through the scope from its top.
        e = GotoTop();
        while (!e && t->bRecordValid) {
            ++*pulCount;
            e = Skip(1);
        }
    } else {
        // The top key needs a buffer of its own, because building the bottom key writes over the
        // member one. An empty scope skips the request and leaves the count at 0.
        std::vector<std::uint8_t> top(usKeyLength);
        std::uint32_t ulTop = 0;
        e = GotoTop();
        if (!e && t->bRecordValid && (e = BuildCurrentKey()) == 0) {
            top.assign(key.begin(), key.begin() + usKeyLength);
            ulTop = t->ulRecord;
            e = GotoBottom();
            if (!e && t->bRecordValid && (e = BuildCurrentKey()) == 0)
                e = vqScopedKeyCount(top.data(), ulTop, key.data(), t->ulRecord, pulCount);
        }
    }
    const std::uint32_t e2 = Restore(s);
    return e ? e : e2;
}

// Moves to one end of the scope and asks for its position. An empty scope is told through pbHave
// and returns no error. The table stays at that end, so the caller has to restore it if the place
// matters.
std::uint32_t CINDEX_ORDER::PositionAt(bool bTop, double *pd, bool *pbHave)
{
    *pd = 0;
    *pbHave = false;
    if (std::uint32_t e = bTop ? GotoTop() : GotoBottom()) return e;
    if (!pTable->bRecordValid) return 0;
    if (std::uint32_t e = BuildCurrentKey()) return e;
    *pbHave = true;
    return vqGetRelKeyPosition(pTable->ulRecord, key.data(), pd);
}

std::uint32_t CINDEX_ORDER::GetRelKeyPosition(double *pdPosition)
{
    *pdPosition = 0;
    CTABLE *t = pTable;
    if (!t->bRecordValid) return JexSetLastError(5068, "Can't get relative position.");
    if (std::uint32_t e = BuildCurrentKey()) return e;
    double p = 0;
    if (std::uint32_t e = vqGetRelKeyPosition(t->ulRecord, key.data(), &p)) return e;
    if (topScope.empty() && bottomScope.empty()) {
        *pdPosition = p;
        return 0;
    }
    const SAVED s = Save();
    // A side without a scope keeps the end of the whole order: 0 for the top and 1 for the bottom.
    double tp = 0, bp = 1;
    bool bHave = true;
    std::uint32_t e = 0;
    if (!topScope.empty()) e = PositionAt(true, &tp, &bHave);
    if (!e && bHave && !bottomScope.empty()) e = PositionAt(false, &bp, &bHave);
    const std::uint32_t e2 = Restore(s);
    if (e || e2) return e ? e : e2;
    if (!bHave) return JexSetLastError(5068, "Can't get relative position.");
    // The position in the whole order is stretched to the scope: 0.5 between ends at 0.4 and 0.6
    // gives (0.5 - 0.4) / 0.2 = 0.5. When both ends coincide the division is avoided: the result
    // is 0, or -1 for a record before them, which the next test turns into an error.
    double r = bp == tp ? (tp > p ? -1 : 0) : (p - tp) / (bp - tp);
    if (r < 0 || r > 1) {
        *pdPosition = 0;
        return JexSetLastError(5041, "Record out of current scope.");
    }
    *pdPosition = r;
    return 0;
}

std::uint32_t CINDEX_ORDER::SetRelKeyPosition(double x)
{
    // Without scopes the value already refers to the whole order and goes out unchanged.
    if (topScope.empty() && bottomScope.empty()) return pTable->vqSetRelKeyPosition(stWire, x);
    double tp = 0, bp = 1;
    bool bHave = true;
    if (!topScope.empty()) {
        if (std::uint32_t e = PositionAt(true, &tp, &bHave)) return e;
        if (!bHave) return JexSetLastError(5068, "Can't set relative position.");
    } else if (std::uint32_t e = GotoTop()) {
        return e;
    }
    // Both flags together mean there is nothing to stand on, so there is no position to set and no
    // error.
    if (pTable->bBof && pTable->bEof) return 0;
    if (!bottomScope.empty()) {
        if (std::uint32_t e = PositionAt(false, &bp, &bHave)) return e;
        if (!bHave) return JexSetLastError(5068, "Can't set relative position.");
    }
    // The reverse of GetRelKeyPosition: with ends at 0.4 and 0.6, half of the scope is 0.4 + 0.2 *
    // 0.5 = 0.5 of the whole order.
    return pTable->vqSetRelKeyPosition(stWire, tp + (bp - tp) * x);
}

// ---- request builders -------------------------------------------------------------------

std::uint32_t CINDEX_ORDER::vqKeyNumber(std::uint32_t ulRecord, const std::uint8_t *pucKey, std::uint32_t *pulNumber)
{
    VUK_HEADER h(50, pTable->usServerHandle, 14);
    h.U16(3, stWire.usIndexHandle);
    h.U16(5, stWire.usTag);
    h.U32(7, ulRecord);
    h.U8(11, 0);
    h.U8(12, ucPad);
    std::uint8_t r[8] = {};
    const std::uint32_t e = VukSendHeader(pTable->pConnection, "vqKeyNumber", h, r, 8, pucKey, usKeyLength,
                                          nullptr, 0, nullptr, true);
    // To the caller, status 9022 here means that the key is not in the index, so it is answered as
    // 5041.
    if (e == 9022) return Mapped(5041, "Key not in index.");
    if (e) return e;
    *pulNumber = plat::GetU32(r + 4);
    return 0;
}

std::uint32_t CINDEX_ORDER::vqScopedKeyCount(const std::uint8_t *pucTop, std::uint32_t ulTop,
                                             const std::uint8_t *pucBottom, std::uint32_t ulBottom,
                                             std::uint32_t *pulCount)
{
    VUK_HEADER h(98, pTable->usServerHandle, 16);
    h.U16(3, stWire.usIndexHandle);
    h.U16(5, stWire.usTag);
    h.U32(7, ulTop);
    h.U32(11, ulBottom);
    h.U8(15, ucPad);
    // Two whole keys go out, top before bottom, and the header holds their record numbers. Records
    // with equal keys need the number to tell where the range starts and ends.
    std::vector<std::uint8_t> data(pucTop, pucTop + usKeyLength);
    data.insert(data.end(), pucBottom, pucBottom + usKeyLength);
    std::uint8_t r[8] = {};
    const std::uint32_t e = VukSendHeader(pTable->pConnection, "vqScopedKeyCount", h, r, 8, data.data(),
                                          std::uint32_t(data.size()), nullptr, 0, nullptr, true);
    if (e == 9022) return Mapped(5041, "Key not in index.");
    if (e) return e;
    *pulCount = plat::GetU32(r + 4);
    return 0;
}

std::uint32_t CINDEX_ORDER::vqFilteredKeyCount(const std::uint8_t *pucTop, const std::uint8_t *pucBottom,
                                               std::uint32_t ulUntil, std::uint32_t *pulCount)
{
    VUK_HEADER h(105, pTable->usServerHandle, 12);
    h.U16(3, stWire.usIndexHandle);
    h.U16(5, stWire.usTag);
    h.U8(7, ucPad);
    h.U32(8, ulUntil);
    std::vector<std::uint8_t> data(pucTop, pucTop + usKeyLength);
    data.insert(data.end(), pucBottom, pucBottom + usKeyLength);
    // The answer starts zeroed because the count is read from it before the status is looked at.
    std::uint8_t r[8] = {};
    const std::uint32_t e = VukSendHeader(pTable->pConnection, "vqFilteredKeyCount", h, r, 8, data.data(),
                                          std::uint32_t(data.size()), nullptr, 0, nullptr, true);
    *pulCount = plat::GetU32(r + 4);
    // This request reports a key that is not there as 9125, not as 9022 like the other two counts.
    if (e == 9125) return Mapped(5041, "Key not found.");
    if (e) return e;
    return 0;
}

std::uint32_t CINDEX_ORDER::vqGetRelKeyPosition(std::uint32_t ulRecord, const std::uint8_t *pucKey,
                                                double *pdPosition)
{
    VUK_HEADER h(51, pTable->usServerHandle, 12);
    h.U16(3, stWire.usIndexHandle);
    h.U16(5, stWire.usTag);
    h.U32(7, ulRecord);
    h.U8(11, ucPad);
    std::uint8_t r[12] = {};
    const std::uint32_t e = VukSendHeader(pTable->pConnection, "vqGetRelKeyPosition", h, r, 12, pucKey,
                                          usKeyLength, nullptr, 0, nullptr, true);
    if (e == 9022) return Mapped(5041, "Key not in index.");
    if (e) return e;
    *pdPosition = plat::GetF64(r + 4);
    return 0;
}

std::uint32_t CINDEX_ORDER::vqLookup(const std::uint8_t *pucKey, bool *pbFound)
{
    VUK_HEADER h(24, pTable->usServerHandle, 13);
    h.U16(3, stWire.usIndexHandle);
    h.U16(5, stWire.usTag);
    h.U8(7, ucPad);
    h.U16(8, 0);
    // The key length goes along in the header, so the key must have been padded to it, as
    // LookupKey does.
    h.U16(10, usKeyLength);
    h.U8(12, 0);
    std::uint8_t r[16] = {};
    if (std::uint32_t e = VukSendHeader(pTable->pConnection, "vqLookup", h, r, 16, pucKey, usKeyLength)) return e;
    *pbFound = r[4] != 0;
    return 0;
}

// ---- key columns ------------------------------------------------------------------------

namespace {

// Plain ASCII ranges are used so that the result does not depend on the locale. Other bytes are
// not part of a name.
bool IdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IdentPart(char c) { return IdentStart(c) || (c >= '0' && c <= '9'); }

std::string Upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return s;
}

} // namespace

void CINDEX_ORDER::ScanKeyColumns() { ScanKeyColumns(*pTable, acExpressions, usKeyType, &keyColumns, &ulFlags); }

void CINDEX_ORDER::ScanKeyColumns(CTABLE &t, const char *pszExpression, std::uint16_t usKeyType,
                                  std::vector<KEY_COLUMN> *pColumns, std::uint32_t *pulFlags)
{
    // These names stand for the arguments and hide the members of the same name. That lets
    // CheckRights scan a condition with this code and leave the order's own columns and flags
    // untouched. Flags are added to what is there and not cleared.
    std::vector<KEY_COLUMN> &keyColumns = *pColumns;
    std::uint32_t &ulFlags = *pulFlags;
    CTABLE *pTable = &t;
    keyColumns.clear();
    const std::string text = pszExpression;
    auto column = [&](const std::string &name, std::uint16_t *pusField) {
        // JXB keys name columns in the short form "F" and the column number.
        if (pTable->usTableType == VUK_TABLE_JXB && name.size() > 1 && name[0] == 'F' &&
            name.find_first_not_of("0123456789", 1) == std::string::npos && name.size() < 7) {
            // The short form has at most five digits, so the conversion cannot overflow. "F12"
            // means column 12 and gives index 11; a number past the table's columns is looked up
            // as an ordinary name instead.
            const unsigned long n = std::stoul(name.substr(1));
            if (n >= 1 && n <= pTable->usFieldCount) {
                *pusField = std::uint16_t(n - 1);
                return true;
            }
        }
        CBASE_OBJECT *p = nullptr;
        if (!pTable->columnsByName.Find(name.c_str(), &p, VUK_KIND_NAME) || !p) return false;
        *pusField = std::uint16_t(static_cast<CCOLUMN *>(p)->usFieldNumber - 1);
        return true;
    };
    // A column named twice is kept once, with the place and direction of its first use. The place
    // is an offset in the expression text.
    auto add = [&](std::uint16_t f, std::size_t at, bool bDesc) {
        for (const KEY_COLUMN &k : keyColumns)
            if (k.usField == f) return;
        keyColumns.push_back(KEY_COLUMN{f, std::uint16_t(at), bDesc});
    };
    // These functions leave a key segment tied to its column. Calls to other functions mark the
    // order as composed.
    static const char *const kPlain[] = {"STR", "STRZERO", "DTOS", "VAL", "DESCEND"};
    bool bFallBack = false;
    // The depth of open parentheses tells where a DESCEND ends. In "DESCEND(NAME)+CITY" the column
    // at 8 is descending and the one at 14 is not, because the closing parenthesis has reset the
    // depth.
    int iDepth = 0, iDescendDepth = -1;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"' || c == '\'' || c == '[') {
            const char close = c == '[' ? ']' : c;
            // Text in quotes or square brackets is jumped over, so a word in a literal is not
            // taken for a column. A literal that is not closed ends the scan.
            const std::size_t end = text.find(close, i + 1);
            i = end == std::string::npos ? text.size() : end + 1;
            continue;
        }
        if (c == '(') ++iDepth;
        if (c == ')') {
            if (iDepth == iDescendDepth) iDescendDepth = -1;
            --iDepth;
        }
        // A letter behind a digit, another name character or a dot does not begin a name. This
        // passes over the T in ".T." and the word in ".AND.".
        if (!IdentStart(c) || (i > 0 && (IdentPart(text[i - 1]) || text[i - 1] == '.'))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && IdentPart(text[j])) ++j;
        const std::string word = Upper(text.substr(i, j - i));
        std::size_t k = j;
        while (k < text.size() && text[k] == ' ') ++k;
        if (k < text.size() && text[k] == '(') {
            bool bPlain = false;
            for (const char *f : kPlain) bPlain = bPlain || word == f;
            if (!bPlain) ulFlags |= VUK_ORDER_COMPOSED | VUK_ORDER_COMPOSED2;
            if (word == "DESCEND") {
                if (iDescendDepth >= 0) ulFlags |= VUK_ORDER_COMPOSED2;
                ulFlags |= VUK_ORDER_COMPOSED;
                // The parenthesis has not been counted yet when the name is read, hence the depth
                // plus one. An inner DESCEND leaves the outer one's depth in place.
                if (iDescendDepth < 0) iDescendDepth = iDepth + 1;
            }
        } else if (text.compare(k, 2, "->") == 0) {
            // An alias: the column follows.
        } else {
            std::uint16_t f = 0;
            // A word that is neither a column nor NULL makes the result of this scan doubtful, and
            // the second scan below replaces it.
            if (column(word, &f)) add(f, i, iDescendDepth >= 0);
            else if (word != "NULL") bFallBack = true;
        }
        i = j;
    }
    if (bFallBack) {
        // Something the scan does not know: every column name that stands
        // as a whole word outside quotes is a key column.
        keyColumns.clear();
        ulFlags |= VUK_ORDER_COMPOSED | VUK_ORDER_COMPOSED2;
        const std::string up = Upper(text);
        for (std::uint16_t f = 0; f < pTable->usFieldCount; ++f) {
            const std::string name = Upper(pTable->columns[f]->GetName());
            for (std::size_t at = up.find(name); at != std::string::npos; at = up.find(name, at + 1)) {
                const bool bWhole = (at == 0 || !IdentPart(up[at - 1])) &&
                                    (at + name.size() >= up.size() || !IdentPart(up[at + name.size()]));
                // The name must not be part of a longer one: NAME inside LASTNAME is no match, and
                // the search goes on behind it.
                if (bWhole) {
                    add(f, at, false);
                    break;
                }
            }
        }
        // The columns were found in table order. Segments are counted in the order of the
        // expression, so they are sorted by their place in it.
        std::sort(keyColumns.begin(), keyColumns.end(),
                  [](const KEY_COLUMN &a, const KEY_COLUMN &b) { return a.usPosition < b.usPosition; });
    } else if (keyColumns.size() > 1) {
        const bool bNumeric = usKeyType == 'N' || usKeyType == 'n';
        // With several columns a number key joins their values, as in A+B, so no part of it
        // belongs to one column. A JXB key of another type than B counts as composed too.
        if (bNumeric || (pTable->usTableType == VUK_TABLE_JXB && usKeyType != 'B'))
            ulFlags |= VUK_ORDER_COMPOSED | VUK_ORDER_COMPOSED2;
    }
}

std::uint32_t CINDEX_ORDER::GetSegmentFieldName(std::uint16_t i, char *pucBuffer, std::uint16_t *pusLength) const
{
    // Segments are counted from 0 in the order in which the scan keeps the columns. A bad number
    // leaves the caller's buffer alone.
    if (i >= keyColumns.size()) return JexSetLastError(5030, "No such column in index expression.");
    const CCOLUMN *c = pTable->Column(keyColumns[i].usField);
    if (!c) return JexSetLastError(5030, "Column was not recognized.");
    CTASK *t = VukGetTaskObject();
    if (!t) return JexSetLastError(5001, nullptr);
    return t->CopyOut(pucBuffer, pusLength, c->GetName(), std::uint32_t(std::strlen(c->GetName())));
}

std::uint32_t CINDEX_ORDER::GetSegmentFieldNumbers(std::uint16_t *pus, std::uint16_t *pusCount) const
{
    // The count is stored even when the room is too small, so the caller can come again with
    // enough. The numbers handed out start at 1, while usField starts at 0.
    const std::uint16_t usRoom = *pusCount;
    *pusCount = std::uint16_t(keyColumns.size());
    if (usRoom < keyColumns.size()) return JexSetLastError(5005, nullptr);
    for (std::size_t i = 0; i < keyColumns.size(); ++i) pus[i] = std::uint16_t(keyColumns[i].usField + 1);
    return 0;
}

std::uint32_t CINDEX_ORDER::GetSegmentOffset(std::uint16_t i, std::uint16_t *pusOffset) const
{
    // The offset handed out is the column's place in the expression text, not in the key bytes.
    if (i >= keyColumns.size()) return JexSetLastError(5030, "No such column in index expression.");
    *pusOffset = keyColumns[i].usPosition;
    return 0;
}

std::uint32_t CINDEX_ORDER::IsSegmentDescending(std::uint16_t i, bool *pb) const
{
    if (i >= keyColumns.size()) return JexSetLastError(5030, "No such column in index expression.");
    *pb = keyColumns[i].bDescending;
    return 0;
}

// ---- raw keys -----------------------------------------------------------------------------

std::uint32_t CINDEX_ORDER::InitKeyBuffer()
{
    if (ulFlags & VUK_ORDER_CONTENT) return JexSetLastError(5017, nullptr);
    try {
        // A blank record: blanks for the DBF kinds, zeros behind a blank
        // status byte for JXB.
        keyRecord.assign(pTable->ulRecordLength ? pTable->ulRecordLength : 1,
                         pTable->usTableType == VUK_TABLE_JXB ? 0 : ' ');
        keyRecord[0] = ' ';
        keyFieldMap.assign(pTable->usFieldCount, -1);
    } catch (...) {
        return JexSetInternalError(5001, __FILE__, __LINE__);
    }
    return 0;
}

std::uint32_t CINDEX_ORDER::SetKeyField(std::uint16_t f, const std::uint8_t *pucValue, std::uint16_t usLength)
{
    // The buffer is made with the first field, so a caller need not start it. An empty buffer is
    // also how Seek and BuildRawKey see that no field was set.
    if (keyRecord.empty())
        if (std::uint32_t e = InitKeyBuffer()) return e;
    const CCOLUMN *c = pTable->Column(f);
    if (!c) return JexSetLastError(5030, nullptr);
    if (std::size_t(c->usOffset) + c->usLength > keyRecord.size()) return JexSetInternalError(5081, __FILE__, __LINE__);
    const std::uint16_t n = std::min(usLength, c->usLength);
    std::uint8_t *p = keyRecord.data() + c->usOffset;
    // The whole column is filled before the value is copied, so a shorter value leaves nothing of
    // an earlier one behind it. A longer value is cut to the column.
    std::memset(p, pTable->usTableType == VUK_TABLE_JXB && c->usFieldType != VUK_FT_CHARACTER ? 0 : ' ', c->usLength);
    std::memcpy(p, pucValue, n);
    // The length given is remembered, not just the fact: BuildRawKey works out from it how much of
    // the key the caller has really fixed.
    keyFieldMap[f] = n;
    return 0;
}

// Fills the key columns up to ulLast with low or high values. BuildRawKey builds a key from each
// kind of record, and the bytes in which the two keys differ are those these columns reach. The
// values have to make the bytes differ; they need not be the true limits of a type. Later key
// columns stay empty in both records.
std::uint32_t CINDEX_ORDER::ExtremeRecord(std::size_t ulLast, bool bLargest, std::vector<std::uint8_t> *pRecord) const
{
    std::vector<std::uint8_t> &r = *pRecord;
    r.assign(keyRecord.size(), pTable->usTableType == VUK_TABLE_JXB ? 0 : ' ');
    r[0] = ' ';
    const bool bJxb = pTable->usTableType == VUK_TABLE_JXB;
    for (std::size_t i = 0; i <= ulLast && i < keyColumns.size(); ++i) {
        const CCOLUMN *c = pTable->Column(keyColumns[i].usField);
        if (!c || std::size_t(c->usOffset) + c->usLength > r.size()) return JexSetInternalError(5081, __FILE__, __LINE__);
        std::uint8_t *p = r.data() + c->usOffset;
        const std::int32_t lSet = keyFieldMap[keyColumns[i].usField];
        // A column that was set varies over the bytes the caller gave, one that was not over its
        // full width.
        const std::uint16_t usSet = lSet >= 0 ? std::uint16_t(lSet) : c->usLength;
        auto put = [&](const void *v, std::size_t n) { std::memcpy(p, v, std::min<std::size_t>(n, c->usLength)); };
        switch (c->usFieldType) {
        case VUK_FT_MEMO:
        case VUK_FT_BINARY:
        case VUK_FT_IMAGE: return JexSetLastError(5066, nullptr);
        case VUK_FT_LOGICAL: p[0] = bLargest ? 'T' : 'F'; break;
        case VUK_FT_CHARACTER:
        case VUK_FT_CICHARACTER:
        case VUK_FT_VARCHAR:
        case VUK_FT_RAW:
            // With 3 of 20 bytes set, the first 3 differ between the two records and the other 17
            // stay the same, so the significant part of a text key ends at 3.
            std::memset(p, bLargest ? 0xFF : ' ', std::min(usSet, c->usLength));
            break;
        case VUK_FT_NUMERIC:
            if (bLargest) {
                std::memset(p, IsNtx() ? '1' : '9', c->usLength);
                // The decimal point goes where the column has it: length 6 with 2 decimals puts it
                // at index 6 - 2 - 1 = 3, which gives "999.99".
                if (c->usDecimals && c->usDecimals + 1u < c->usLength) p[c->usLength - c->usDecimals - 1] = '.';
            }
            break;
        case VUK_FT_DATE:
            // The low date is the empty one, which the fill at the start has already written.
            if (!bLargest) break;
            if (bJxb) {
                plat::PutU32(p, 2451545);
            } else {
                char ac[9] = {};
                VukJulianToDateText(ac, 2451545);
                put(ac, 8);
            }
            break;
        case VUK_FT_DOUBLE:
        case VUK_FT_CURDOUBLE: {
            std::uint64_t u = 0;
            if (bLargest) {
                const double d = IsNtx() ? 1410065406.8888888 : 1.7976931348623157e308;
                std::memcpy(&u, &d, 8);
            }
            put(&u, 8);
            break;
        }
        case VUK_FT_INTEGER:
        case VUK_FT_AUTOINC: {
            std::uint8_t b[4] = {};
            // An auto-increment column uses all 32 bits, a plain integer the largest signed value.
            if (bLargest) plat::PutU32(b, c->usFieldType == VUK_FT_AUTOINC ? 0xFFFFFFFFu : 0x7FFFFFFFu);
            put(b, 4);
            break;
        }
        case VUK_FT_SHORTINT: {
            std::uint8_t b[2] = {};
            if (bLargest) plat::PutU16(b, 0x7FFF);
            put(b, 2);
            break;
        }
        case VUK_FT_TIME: {
            static const std::uint8_t kMax[4] = {0x00, 0x66, 0x66, 0x00}, kMin[4] = {};
            put(bLargest ? kMax : kMin, 4);
            break;
        }
        case VUK_FT_TIMESTAMP: {
            static const std::uint8_t kMax[8] = {0x00, 0x66, 0x66, 0x00, 0x66, 0x66, 0x00, 0x66}, kMin[8] = {};
            put(bLargest ? kMax : kMin, 8);
            break;
        }
        case VUK_FT_MONEY:
        case VUK_FT_INT64: {
            const std::uint64_t v = bLargest ? 0x7FFFFFFFFFFFFFFFull : 0;
            std::uint8_t b[8];
            // Written byte by byte with the lowest first, so the layout is the same on each
            // platform: the high value ends in 7F.
            for (int k = 0; k < 8; ++k) b[k] = std::uint8_t(v >> (8 * k));
            put(b, 8);
            break;
        }
        default: break;
        }
    }
    return 0;
}

std::uint32_t CINDEX_ORDER::BuildRawKey(std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    if (ulFlags & VUK_ORDER_CONTENT) return JexSetLastError(5017, nullptr);
    // Without a key record there is nothing to build: length 0 and no error. Seek tests for this
    // case itself and reports 5093.
    if (keyRecord.empty()) {
        *pusLength = 0;
        return 0;
    }
    // Room for the whole key is demanded even though the length returned may be shorter, because
    // all its bytes are written to the buffer.
    if (*pusLength < usKeyLength) {
        *pusLength = usKeyLength;
        return JexSetLastError(5005, "Building key.");
    }
    std::vector<std::uint8_t> actual(usKeyLength), lo(usKeyLength), hi(usKeyLength);
    if (std::uint32_t e = BuildKey(keyRecord.data(), actual.data())) return e;
    std::memcpy(pucBuffer, actual.data(), usKeyLength);
    // The last key column that was set.
    std::size_t ulLast = keyColumns.size();
    // The search runs from the back. Columns in front of the last one set count as part of the key
    // even when they were left out.
    for (std::size_t i = keyColumns.size(); i-- > 0;)
        if (keyFieldMap[keyColumns[i].usField] >= 0) {
            ulLast = i;
            break;
        }
    std::size_t ulSignificant = 0;
    // Gives the number of bytes up to and including the last one that differs, or 0 for equal
    // keys.
    auto lastDifference = [&](const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b) {
        for (std::size_t i = usKeyLength; i-- > 0;)
            if (a[i] != b[i]) return i + 1;
        return std::size_t(0);
    };
    std::vector<std::uint8_t> rec;
    if (ulLast < keyColumns.size()) {
        if (std::uint32_t e = ExtremeRecord(ulLast, false, &rec)) return e;
        if (std::uint32_t e = BuildKey(rec.data(), lo.data())) return e;
        if (std::uint32_t e = ExtremeRecord(ulLast, true, &rec)) return e;
        if (std::uint32_t e = BuildKey(rec.data(), hi.data())) return e;
        ulSignificant = lastDifference(lo, hi);
    } else {
        // No key column set: the key of a blank record is the smallest.
        rec.assign(keyRecord.size(), pTable->usTableType == VUK_TABLE_JXB ? 0 : ' ');
        rec[0] = ' ';
        if (std::uint32_t e = BuildKey(rec.data(), lo.data())) return e;
    }
    // The key actually built may differ from the low one further back than the two extremes do, so
    // the longer of the two lengths is taken and no byte the caller set is lost.
    ulSignificant = std::max(ulSignificant, lastDifference(actual, lo));
    *pusLength = std::uint16_t(ulSignificant);
    return 0;
}
