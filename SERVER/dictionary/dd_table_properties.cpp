// Properties of dictionary tables and fields, primary keys and default
// indexes, the validation of existing records when a rule is set, and the
// constraint block the table object loads.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "client/api_frame.h"
#include "client/client_errors.h"
#include "client/vuk_column.h"
#include "client/vuk_connection.h"
#include "client/vuk_constraint.h"
#include "client/vuk_table.h"
#include "dictionary/cdiction.h"
#include "expr/exp_code.h"
#include "expr/exp_keys.h"
#include "dictionary/dd_database.h"
#include "dictionary/dd_indexes.h"
#include "dictionary/dd_rights.h"
#include "dictionary/dd_tables.h"
#include "platform/byteorder.h"
#include "runtime/util.h"

namespace {

// Every WriteProperty call below passes this as its second argument, so the table and field
// setters, the default index and the write helpers share one value.
constexpr std::uint16_t kHighest = 20;

// Checks the caller's buffer length for a fixed-size value. With bSetLength the needed width is
// written back before the error, so a caller that passed 4 for a 2-byte property gets 5133 and
// finds 2 in its length.
std::uint32_t Width(std::uint16_t *pusLength, std::uint16_t usWidth, const char *pszText, bool bSetLength = true)
{
    // The test is for equality, so a buffer that is too large is refused just like one that is too
    // small.
    if (*pusLength == usWidth) return 0;
    if (bSetLength) *pusLength = usWidth;
    return JexSetLastError(5133, pszText);
}

// True when a terminator lies within the first n bytes. The setters ask this before they treat a
// caller's value as a C string; a null pointer gives false.
bool HoldsNul(const std::uint8_t *p, std::uint16_t n) { return p && std::memchr(p, 0, n) != nullptr; }

// A boolean of any length: trailing zero bytes dropped, any byte left (or
// NULL) is true.
bool BooleanValue(const std::uint8_t *p, std::uint16_t n)
{
    // A null pointer means true, which for the two rules that use this (auto create, can be null)
    // is also the state of an unset slot. The bytes 01 00 leave n at 1 and give true; 00 00 leaves
    // n at 0 and gives false, as does a non-null value of length 0.
    if (!p) return true;
    while (n > 0 && p[n - 1] == 0) --n;
    return n > 0;
}

// Returns 0 so that a case can store its value and report success in one statement. The buffer
// must already be known to hold 2 bytes.
std::uint32_t Put16(std::uint8_t *pucBuffer, std::uint16_t v)
{
    plat::PutU16(pucBuffer, v);
    return 0;
}

// Reads a number from a slot of the dictionary's current record, so the caller must have gone to
// the object first. Slots of 2 and of 4 bytes are both accepted; another length or a failed read
// gives the default, and the error of a failed read is cleared.
std::uint32_t SlotU32(CDICTIONARY &d, std::uint16_t usSlot, std::uint32_t ulDefault)
{
    std::uint8_t auc[4] = {};
    std::uint16_t n = sizeof auc;
    if (d.ReadProperty(usSlot, auc, &n)) {
        JexClearLastError();
        return ulDefault;
    }
    return n == 4 ? plat::GetU32(auc) : n == 2 ? plat::GetU16(auc) : ulDefault;
}

// Tells whether the slot exists on the current record, whatever it holds. The probe offers no
// buffer: a stored empty value answers 0 and a longer one 5005 (buffer too small), and both mean
// that it is set.
bool SlotSet(CDICTIONARY &d, std::uint16_t usSlot)
{
    std::uint16_t n = 0;
    const std::uint32_t e = d.ReadProperty(usSlot, nullptr, &n);
    // The 5005 of a successful probe is cleared too, so asking leaves no error behind for the
    // client.
    if (e) JexClearLastError();
    return e == 0 || e == 5005;
}

// Text of a slot of the current record, cut at its first NUL. An unset slot and an empty one both
// return "", so a caller that must tell them apart passes pbSet.
std::string SlotString(CDICTIONARY &d, std::uint16_t usSlot, bool *pbSet = nullptr)
{
    // The length is a 16-bit count, so 0xFFFF bytes is the largest buffer ReadProperty can be
    // offered here.
    std::vector<std::uint8_t> v(0xFFFF);
    std::uint16_t n = std::uint16_t(v.size());
    const std::uint32_t e = d.ReadProperty(usSlot, v.data(), &n);
    if (pbSet) *pbSet = e == 0;
    if (e) {
        JexClearLastError();
        return std::string();
    }
    return std::string(reinterpret_cast<const char *>(v.data()), strnlen(reinterpret_cast<const char *>(v.data()), n));
}

// The rule scans of the dictionary's referential-integrity code, as flags;
// a failed scan counts as no rule.
bool IsRIParent(CDICTIONARY &d, std::uint32_t ulTable)
{
    bool b = false;
    if (d.IsRIParentTable(ulTable, &b)) {
        JexClearLastError();
        return false;
    }
    return b;
}

bool KeyInRIRule(CDICTIONARY &d, std::uint32_t ulKey)
{
    bool b = false;
    if (d.IsOrderInRIRule(ulKey, &b)) {
        JexClearLastError();
        return false;
    }
    return b;
}

// Reads the comment memo into a caller's buffer.
std::uint32_t ReadComment(CDICTIONARY &d, std::uint8_t *pucBuffer, std::uint16_t *pusLength, bool bEmptyUnset)
{
    std::string s;
    if (std::uint32_t e = d.GetComment(s)) return e;
    // With bEmptyUnset an empty comment is reported as 5138, the code GetTableProperty also gives
    // for a table without a primary key, instead of as an empty text.
    if (s.empty() && bEmptyUnset) return JexSetLastError(5138, nullptr);
    return VukCopyString(reinterpret_cast<char *>(pucBuffer), pusLength, s.c_str(), std::uint32_t(s.size()));
}

// A JXB table's expressions name fields by their short names (F1, F2, ...):
// every whole word outside quotes that is a field name of the table becomes
// its short name.
std::string ToShortFieldNames(CDICTIONARY &d, std::uint32_t ulTable, const std::string &text)
{
    // A negative first info value marks a DBF table, whose text is returned unchanged, as it is
    // when the table object cannot be found. From here on the dictionary's current record moves to
    // the table and then through its fields, so a caller that reads slots afterwards must go back
    // to its object.
    if (!d.GotoObjectID(ulTable) || d.CurrentInfo(1) < 0) return text;
    const std::uint16_t usFields = std::uint16_t(SlotU32(d, DD_TABLE_FIELD_COUNT, 0));
    // Field numbers start at 1, so entry 0 stays empty. A field whose name cannot be read also
    // keeps an empty entry, and the match below skips it.
    std::vector<std::string> names(usFields + 1u);
    for (std::uint16_t i = 1; i <= usFields; ++i) {
        std::uint32_t ulField = 0;
        char ac[DD_NAME_WIDTH + 1] = {};
        std::uint16_t n = sizeof ac;
        if (d.FindFieldByNumber(ulTable, i, &ulField) && d.GotoObjectID(ulField) && !d.GetObjectName(ac, &n)) names[i] = ac;
        else JexClearLastError();
    }
    // The cast matters: isalnum is undefined for negative values, which a plain char above 127 can
    // have.
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::string out;
    // Holds the character that ends the current quoted part, or 0 outside one. A part opened with
    // [ ends at ], while the two quote characters end at themselves.
    char cQuote = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (cQuote) {
            out += c;
            if (c == cQuote) cQuote = 0;
            ++i;
            continue;
        }
        if (c == '"' || c == '\'' || c == '[') {
            cQuote = c == '[' ? ']' : c;
            out += c;
            ++i;
            continue;
        }
        // Copies separators, and also a word that follows a dot, character by character: after the
        // dot the first letter is copied, and the later ones have a word character before them. So
        // .AND. and the name behind an alias dot stay as they are, even if a field has that name.
        if (!word(c) || (i > 0 && (word(text[i - 1]) || text[i - 1] == '.'))) {
            out += c;
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && word(text[j])) ++j;
        const std::string w = text.substr(i, j - i);
        std::string repl = w;
        // A word directly before ( is a function call and keeps its name. With AGE as field 2, Age
        // > 5 .AND. Abs(Age) < 90 becomes F2 > 5 .AND. Abs(F2) < 90; names are compared without
        // regard to case.
        if (j >= text.size() || text[j] != '(')
            for (std::uint16_t k = 1; k <= usFields; ++k)
                if (!names[k].empty() && strcasecmp(names[k].c_str(), w.c_str()) == 0) repl = "F" + std::to_string(k);
        out += repl;
        i = j;
    }
    return out;
}

} // namespace

// ---- table properties ---------------------------------------------------------------------

std::uint32_t CDICTIONARY::GetTableProperty(const char *pszTable, std::uint16_t usId, std::uint8_t *pucBuffer,
                                            std::uint16_t *pusLength)
{
    // The request goes through four steps: a linked table is handed to its own dictionary, the
    // table is resolved to an object id, the access checks for the property run, and then the
    // value is read from the table's record.
    std::uint32_t ulTable = 0;
    // Only a readable name on a connection with a dictionary is tried as a link name. If it splits
    // into alias and rest, the linked dictionary answers for the rest with the same id and buffer;
    // otherwise the name is resolved here.
    if (usId < 0xFF00 && pszTable && VukCanReadString(pszTable) && pConnection && pConnection->HasDictionary()) {
        std::string strAlias, strRest;
        if (DdSplitLinkName(pszTable, strAlias, strRest) == 0) {
            CDICTIONARY *pLinked = nullptr;
            if (std::uint32_t e = OpenLink(strAlias.c_str(), &pLinked)) return e;
            return pLinked->GetTableProperty(strRest.c_str(), usId, pucBuffer, pusLength);
        }
    }
    // The id is passed by address, so the tests below work on the value the resolver leaves in it.
    if (std::uint32_t e = ResolveTableArgument(pszTable, &usId, true, &ulTable)) return e;
    // A request with the server bit skips the access switch. The bit is then removed, so that one
    // read switch serves both kinds of request; the setter refuses the bit.
    const bool bServer = (usId & DD_PROPERTY_SERVER) != 0;
    usId &= std::uint16_t(~DD_PROPERTY_SERVER);
    if (!bServer && usId != DD_P_TABLE_INFO2) {
        // The properties fall into three groups by what they ask of CheckObjectAccess: the first
        // passes no rights, the rule and its message pass the update and insert rights, and the
        // last passes true with no rights. A new property needs a case here as well as in the read
        // switch, or it is refused with 5126 before it is read.
        switch (usId) {
        case DD_P_COMMENT: case DD_P_USER_VALUE: case DD_P_TABLE_PRIMARY_KEY: case DD_P_TABLE_TYPE:
        case DD_P_TABLE_FIELD_COUNT: case DD_P_TABLE_RI_PARENT: case DD_P_TABLE_CHAR_TYPE:
        case DD_P_TABLE_DEFAULT_INDEX: case DD_P_TABLE_ENCRYPTION:
            if (std::uint32_t e = CheckObjectAccess(ulTable, false, 0, nullptr)) return e;
            break;
        case DD_P_TABLE_VALIDATION: case DD_P_TABLE_VALIDATION_MSG:
            if (std::uint32_t e = CheckObjectAccess(ulTable, true, DD_RIGHT_UPDATE | DD_RIGHT_INSERT, nullptr)) return e;
            break;
        case DD_P_TABLE_AUTO_CREATE: case DD_P_TABLE_FULL_PATH: case DD_P_TABLE_RI_GRAPH: case DD_P_TABLE_ID:
        case DD_P_TABLE_STORED: case DD_P_TABLE_RELATIVE_PATH: case DD_P_TABLE_MEMO_BLOCK:
        case DD_P_TABLE_PERMISSION_LEVEL: case DD_P_TABLE_TRIGGER_KINDS: case DD_P_TABLE_TRIGGER_OPTIONS:
            if (std::uint32_t e = CheckObjectAccess(ulTable, true, 0, nullptr)) return e;
            break;
        default: return JexSetLastError(5126, "The specified property cannot be read for a table object.");
        }
    }
    // CurrentInfo and ReadProperty work on the current record, so the table is made current again
    // after the resolving and checking above.
    if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    // The first info value has two uses. Negative, it is the DBF table type; zero is a JXB table
    // without a primary key; positive, it is the object id of a JXB table's primary key. The
    // second holds flag bits: OEM, encrypted and the permission level.
    const std::int32_t lInfo1 = CurrentInfo(1), lInfo2 = CurrentInfo(2);
    switch (usId) {
    case DD_P_COMMENT: return ReadComment(*this, pucBuffer, pusLength, true);
    case DD_P_USER_VALUE: return ReadProperty(DD_OBJECT_USER_VALUE, pucBuffer, pusLength);
    case DD_P_TABLE_VALIDATION: return ReadProperty(DD_TABLE_VALIDATION, pucBuffer, pusLength);
    case DD_P_TABLE_VALIDATION_MSG: return ReadProperty(DD_TABLE_VALIDATION_MSG, pucBuffer, pusLength);
    case DD_P_TABLE_PRIMARY_KEY: {
        // Covers both a JXB table without a primary key and a DBF table, whose value is negative.
        if (lInfo1 <= 0) return JexSetLastError(5138, nullptr);
        char ac[DD_NAME_WIDTH + 1] = {};
        std::uint16_t n = sizeof ac;
        // The table names a key object that has no readable name. The lookup's own error is
        // dropped so that the inconsistency is what the client sees.
        if (GetNameOfObjectID(std::uint32_t(lInfo1), ac, &n)) {
            JexClearLastError();
            return JexSetLastError(5130, "Inconsistency detected in the Data dictionary.");
        }
        return VukCopyString(reinterpret_cast<char *>(pucBuffer), pusLength, ac, std::uint32_t(std::strlen(ac)));
    }
    case DD_P_TABLE_AUTO_CREATE:
        if (std::uint32_t e = Width(pusLength, 2, "Expected buffer length is 2.")) return e;
        // The slot is stored the other way round: its presence means no automatic creation, so a
        // table on which nothing was set reports 1.
        return Put16(pucBuffer, SlotSet(*this, DD_TABLE_AUTO_CREATE) ? 0 : 1);
    case DD_P_TABLE_TYPE:
        if (std::uint32_t e = Width(pusLength, 2, "Expected buffer length is 2.")) return e;
        if (lInfo1 < 0 && lInfo1 != DD_TABLE_TYPE_CDX && lInfo1 != DD_TABLE_TYPE_NTX)
            return JexSetLastError(5130, "Inconsistency detected in the Data dictionary.");
        // JXB tables report 3, CDX tables 2 and NTX tables 1. Zero counts as JXB here because it
        // only means that no primary key is set.
        return Put16(pucBuffer, lInfo1 >= 0 ? 3 : lInfo1 == DD_TABLE_TYPE_CDX ? 2 : 1);
    case DD_P_TABLE_FULL_PATH: {
        const std::string s = SlotString(*this, DD_TABLE_PATH);
        return MakeFullPath(s.c_str(), reinterpret_cast<char *>(pucBuffer), pusLength);
    }
    case DD_P_TABLE_FIELD_COUNT:
        if (std::uint32_t e = Width(pusLength, 2, "Expected buffer length is 2.")) return e;
        return Put16(pucBuffer, std::uint16_t(SlotU32(*this, DD_TABLE_FIELD_COUNT, 0)));
    case DD_P_TABLE_RI_GRAPH:
        if (std::uint32_t e = Width(pusLength, 4, "Expected buffer length is 4.")) return e;
        plat::PutU32(pucBuffer, SlotU32(*this, DD_TABLE_RI_GRAPH, 0));
        return 0;
    case DD_P_TABLE_ID:
        if (std::uint32_t e = Width(pusLength, 4, "Expected buffer length is 4.")) return e;
        plat::PutU32(pucBuffer, ulTable);
        return 0;
    case DD_P_TABLE_STORED: return ReadProperty(DD_TABLE_STORED, pucBuffer, pusLength);
    case DD_P_TABLE_RI_PARENT:
        if (std::uint32_t e = Width(pusLength, 2, nullptr)) return e;
        return Put16(pucBuffer, IsRIParent(*this, ulTable) ? 1 : 0);
    case DD_P_TABLE_RELATIVE_PATH: return ReadProperty(DD_TABLE_PATH, pucBuffer, pusLength);
    case DD_P_TABLE_CHAR_TYPE:
        if (std::uint32_t e = Width(pusLength, 2, "Table type is a 2 byte value.")) return e;
        return Put16(pucBuffer, (lInfo2 & DD_TABLE_OEM) ? 2 : 1);
    case DD_P_TABLE_DEFAULT_INDEX: return ReadProperty(DD_TABLE_DEFAULT_INDEX, pucBuffer, pusLength);
    case DD_P_TABLE_ENCRYPTION:
        // The last argument leaves the caller's length as it was on a mismatch, unlike the other
        // widths in this switch.
        if (std::uint32_t e = Width(pusLength, 2, "The table encryption flag is a 2 byte Boolean value.", false)) return e;
        return Put16(pucBuffer, (lInfo2 & DD_TABLE_ENCRYPTED) ? 1 : 0);
    case DD_P_TABLE_MEMO_BLOCK:
        if (std::uint32_t e = Width(pusLength, 2, "The memo block size property is a 2 byte value.")) return e;
        return ReadProperty(DD_TABLE_MEMO_BLOCK, pucBuffer, pusLength);
    case DD_P_TABLE_PERMISSION_LEVEL:
        if (std::uint32_t e = Width(pusLength, 2, "Expected buffer length is 2.")) return e;
        // Level 2 has no flag of its own: it is what a table reports when neither bit is set. If
        // both were set, level 1 would win.
        return Put16(pucBuffer, (lInfo2 & DD_TABLE_LEVEL_1) ? 1 : (lInfo2 & DD_TABLE_LEVEL_3) ? 3 : 2);
    case DD_P_TABLE_TRIGGER_KINDS:
    case DD_P_TABLE_TRIGGER_OPTIONS:
        if (std::uint32_t e = Width(pusLength, 4, "Expected buffer length is 4.")) return e;
        plat::PutU32(pucBuffer, SlotU32(*this, usId == DD_P_TABLE_TRIGGER_KINDS ? DD_TABLE_TRIGGER_KINDS
                                                                               : DD_TABLE_TRIGGER_OPTIONS, 0));
        return 0;
    case DD_P_TABLE_INFO2:
        // A wrong length is an internal error here and the needed width is not written back, so
        // the caller must pass 4 from the start.
        if (*pusLength != 4) return JexSetInternalError(5133, __FILE__, __LINE__);
        plat::PutU32(pucBuffer, std::uint32_t(lInfo2));
        return 0;
    default: return JexSetLastError(5126, "The specified property cannot be read for a table object.");
    }
}

// Order matters here: the object is resolved, its row locked and the alter right required before
// the info values are read, so the values that are later written back with one part changed were
// read under the lock.
std::uint32_t CDICTIONARY::SetTableProperty(const char *pszTable, std::uint16_t usOption, const char *pszFail,
                                            std::uint16_t usId, const std::uint8_t *pucValue, std::uint16_t usLength)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    std::uint32_t ulTable = 0;
    if (std::uint32_t e = ResolveTableArgument(pszTable, &usId, false, &ulTable)) return e;
    if (usId & DD_PROPERTY_SERVER) return JexSetLastError(5126, "The specified property cannot be set for a table object.");
    // Declared at function scope, so the lock object lives through the validation and the writes
    // below and through each early return.
    DD_ROW_LOCK stLock{*this};
    if (std::uint32_t e = LockObject(ulTable, &stLock.ulRecord)) return e;
    if (std::uint32_t e = RequireRights(ulTable, DD_RIGHT_ALTER, nullptr)) return e;
    if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    const std::int32_t lInfo1 = CurrentInfo(1), lInfo2 = CurrentInfo(2);
    const bool bDbf = lInfo1 < 0;
    // A validation rule, its message and a primary key exist for JXB tables only. In a DBF table
    // the first info value holds the type, so there would be no room for a key id in it.
    if (bDbf && (usId == DD_P_TABLE_VALIDATION || usId == DD_P_TABLE_VALIDATION_MSG || usId == DD_P_TABLE_PRIMARY_KEY))
        return JexSetLastError(5042, nullptr);
    // Goes back to the table before each write, because validation and key lookups move the
    // current record. A null pointer removes the slot, while a non-null pointer with length 0
    // stores an empty value that counts as set.
    auto write = [&](std::uint16_t usSlot, const std::uint8_t *p, std::uint16_t n) -> std::uint32_t {
        if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
        return WriteProperty(ulTable, kHighest, usSlot, p, n);
    };
    switch (usId) {
    case DD_P_COMMENT: {
        // The comment may come without a terminator, so usLength bounds the text. A null value
        // gives an empty comment.
        const std::string s = pucValue ? std::string(reinterpret_cast<const char *>(pucValue), strnlen(reinterpret_cast<const char *>(pucValue), usLength)) : std::string();
        return SetObjectComment(ulTable, s.c_str());
    }
    case DD_P_USER_VALUE: return write(DD_OBJECT_USER_VALUE, pucValue, usLength);
    case DD_P_TABLE_VALIDATION: {
        if (pucValue && usLength && !HoldsNul(pucValue, usLength))
            return JexSetLastError(5133, "The length must include the NULL terminator of the record validation expression.");
        if (usOption > DD_VALIDATE_REFUSE) return JexSetLastError(5019, "The validation option is not valid.");
        const std::string s = pucValue ? reinterpret_cast<const char *>(pucValue) : "";
        // ValidateConstraint wants the test that selects the breaking records, so the rule is
        // negated. AGE > 17 becomes NOT ( AGE > 17 ), which is true for a record with 16. The rule
        // itself is stored as given, and only after the existing records have passed or been dealt
        // with.
        if (!s.empty())
            if (std::uint32_t e = ValidateConstraint(ulTable, ("NOT ( " + s + " )").c_str(), usOption, pszFail)) return e;
        if (s.empty()) return write(DD_TABLE_VALIDATION, nullptr, 0);
        return write(DD_TABLE_VALIDATION, reinterpret_cast<const std::uint8_t *>(s.c_str()), std::uint16_t(s.size() + 1));
    }
    case DD_P_TABLE_VALIDATION_MSG: return write(DD_TABLE_VALIDATION_MSG, usLength ? pucValue : nullptr, usLength);
    case DD_P_TABLE_PRIMARY_KEY:
    case DD_P_TABLE_DEFAULT_INDEX: {
        if (pucValue && usLength && !HoldsNul(pucValue, usLength))
            return JexSetLastError(5133, "The length must include the NULL terminator of the key name.");
        const char *pszKey = pucValue && usLength ? reinterpret_cast<const char *>(pucValue) : "";
        return usId == DD_P_TABLE_PRIMARY_KEY ? SetPrimaryKey(ulTable, pszKey) : SetDefaultIndex(ulTable, pszKey);
    }
    case DD_P_TABLE_AUTO_CREATE:
        // True removes the slot and false stores an empty value in it. The pointer to "" is what
        // separates the second call from the first, as both pass length 0.
        return BooleanValue(pucValue, usLength) ? write(DD_TABLE_AUTO_CREATE, nullptr, 0)
                                                : write(DD_TABLE_AUTO_CREATE, reinterpret_cast<const std::uint8_t *>(""), 0);
    case DD_P_TABLE_STORED: return write(DD_TABLE_STORED, pucValue, usLength);
    case DD_P_TABLE_TRIGGER_KINDS: return write(DD_TABLE_TRIGGER_KINDS, pucValue, usLength);
    case DD_P_TABLE_TRIGGER_OPTIONS: return write(DD_TABLE_TRIGGER_OPTIONS, pucValue, usLength);
    case DD_P_TABLE_ENCRYPTION: {
        if (!pucValue || usLength != 2)
            return JexSetLastError(5133, "The table encryption flag should be a 2 byte Boolean value.");
        const bool bOn = plat::GetU16(pucValue) != 0, bIs = (lInfo2 & DD_TABLE_ENCRYPTED) != 0;
        // Asking for the state the table already has is an error, 5098 for encrypted and 5163 for
        // not encrypted. The flag flip at the end relies on this, since past this point the two
        // states differ.
        if (bOn && bIs) return JexSetLastError(5098, nullptr);
        if (!bOn && !bIs) return JexSetLastError(5163, nullptr);
        CTABLE *t = nullptr;
        // Opened exclusively, because the whole table is converted and no one else may have it
        // open meanwhile.
        if (std::uint32_t e = OpenTable(ulTable, VUK_OPEN_EXCLUSIVE, &t, true, true)) return e;
        std::uint32_t e = 0;
        if (bOn) {
            const char *pszPassword = nullptr;
            e = GetTablePassword(&pszPassword);
            // A failed lookup, a missing password and an empty one all end as 5162. The lookup's
            // error is cleared first so that it does not stay behind as the reported one.
            if (e || !pszPassword || !*pszPassword) {
                if (e) JexClearLastError();
                e = JexSetLastError(5162, nullptr);
            }
            if (!e) e = t->EnableEncryption(pszPassword);
            if (!e) e = t->EncryptTable();
        } else {
            e = t->DecryptTable();
        }
        // The table is closed and deleted whether or not the conversion worked, and the result is
        // looked at afterwards. The dictionary flag changes only on success, so that it keeps
        // matching the state of the table.
        t->CloseTable();
        VukDeleteObject(t);
        if (e) return e;
        if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
        // The info values are read afresh, since opening the table may have moved the current
        // record. The exclusive or turns the one bit over and leaves the other flags alone.
        return SetObjectInfo(ulTable, CurrentInfo(1), CurrentInfo(2) ^ DD_TABLE_ENCRYPTED);
    }
    case DD_P_TABLE_MEMO_BLOCK: {
        if (!pucValue || usLength == 0) return write(DD_TABLE_MEMO_BLOCK, nullptr, 0);
        if (usLength != 2) return JexSetLastError(5133, "Expected buffer length is 2.");
        const std::uint16_t v = plat::GetU16(pucValue);
        // The smallest block is 1 for a DBF table and 8 for a JXB table, and the largest is 1024
        // for both. A value of 4 is therefore stored for a DBF table and refused with 5058 for a
        // JXB one.
        if (v < (bDbf ? 1 : 8) || v > 1024) return JexSetLastError(5058, nullptr);
        return write(DD_TABLE_MEMO_BLOCK, pucValue, 2);
    }
    case DD_P_TABLE_PERMISSION_LEVEL: {
        if (!pucValue || usLength != 2)
            return JexSetLastError(5133, "The table permission verification level must be a 2 byte integer value.");
        const std::uint16_t v = plat::GetU16(pucValue);
        if (v < 1 || v > 3) return JexSetLastError(5127, "The property valaue is not valid table permission level.");
        // Both level bits are cleared first, so going from 1 to 3 does not leave the old bit set,
        // and level 2 needs no bit at all. The other flags pass through unchanged.
        std::int32_t l = lInfo2 & ~(DD_TABLE_LEVEL_1 | DD_TABLE_LEVEL_3);
        if (v == 1) l |= DD_TABLE_LEVEL_1;
        if (v == 3) l |= DD_TABLE_LEVEL_3;
        return SetObjectInfo(ulTable, lInfo1, l);
    }
    case DD_P_TABLE_INFO2:
        if (!pucValue || usLength != 4) return JexSetLastError(5019, nullptr);
        // Replaces the whole flags value and not single bits, so the caller must pass the complete
        // value, with the encryption and level bits the table is to keep.
        return SetObjectInfo(ulTable, lInfo1, std::int32_t(plat::GetU32(pucValue)));
    default: return JexSetLastError(5126, "The specified property cannot be set for a table object.");
    }
}

// The primary key is the key's object id in the table's first info value. Each change must write
// the flags back with it, as SetObjectInfo takes both values.
std::uint32_t CDICTIONARY::SetPrimaryKey(std::uint32_t ulTable, const char *pszKey)
{
    if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    const std::int32_t lInfo1 = CurrentInfo(1), lInfo2 = CurrentInfo(2);
    if (lInfo1 < 0) return JexSetLastError(5025, "Setting primary key is allowed only with JXB table type.");
    // This guards the key that is being replaced, not the new one. It also stops an empty name
    // from removing a key that a relation depends on.
    if (lInfo1 > 0 && KeyInRIRule(*this, std::uint32_t(lInfo1)))
        return JexSetLastError(5146, "The specified tag is included in an RI relation. You must remove the relation "
                                     "before changing the primary key.");
    if (!pszKey || !*pszKey) return SetObjectInfo(ulTable, 0, lInfo2);
    std::uint32_t ulKey = 0;
    if (!FindObject(ulTable, "Key", pszKey, &ulKey))
        return JexSetLastError(5132, "The table does not have a key with the given name.");
    // The options and condition belong to the key object, so it becomes the current record here.
    // The table's flags were read before the move.
    if (!GotoObjectID(ulKey)) return JexSetInternalError(5131, __FILE__, __LINE__);
    if (!(SlotU32(*this, DD_KEY_OPTIONS, 0) & DD_KEY_UNIQUE)) return JexSetLastError(5134, "Primary key must be unique key.");
    bool bCondition = false;
    // A condition slot that is set but empty counts as no condition; what refuses the key is a
    // text in it.
    if (!SlotString(*this, DD_KEY_CONDITION, &bCondition).empty())
        return JexSetLastError(5134, "Primary key cannot be a conditional index key.");
    return SetObjectInfo(ulTable, std::int32_t(ulKey), lInfo2);
}

// Stores the index by name with its terminator, where the primary key is stored by object id. An
// empty name removes the slot.
std::uint32_t CDICTIONARY::SetDefaultIndex(std::uint32_t ulTable, const char *pszKey)
{
    if (!pszKey || !*pszKey) {
        if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
        return WriteProperty(ulTable, kHighest, DD_TABLE_DEFAULT_INDEX, nullptr, 0);
    }
    std::uint32_t ulKey = 0;
    if (!FindObject(ulTable, "Key", pszKey, &ulKey))
        return JexSetLastError(5132, "The table does not have a key with the given name.");
    if (!GotoObjectID(ulKey)) return JexSetInternalError(5131, __FILE__, __LINE__);
    if (SlotU32(*this, DD_KEY_OPTIONS, 0) & DD_KEY_FTS)
        return JexSetLastError(5017, "Default index cannot be a full text search (FTS) index.");
    // The key is still the current record after its options were read, so the table must be made
    // current before the write.
    if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    return WriteProperty(ulTable, kHighest, DD_TABLE_DEFAULT_INDEX, reinterpret_cast<const std::uint8_t *>(pszKey),
                         std::uint16_t(std::strlen(pszKey) + 1));
}

// ---- validation of existing records -------------------------------------------------------

std::uint32_t CDICTIONARY::ValidateConstraint(std::uint32_t ulTable, const char *pszFilter, std::uint16_t usOption,
                                              const char *pszFail)
{
    CTABLE *t = nullptr;
    // Option 0 checks the syntax only: the table may be open elsewhere.
    const std::uint32_t ulOpen = usOption == DD_VALIDATE_SYNTAX ? VUK_OPEN_READ_ONLY : VUK_OPEN_EXCLUSIVE;
    // The exclusive open fails while the table is open elsewhere. A caller that has the table open
    // itself must therefore close it before calling with an option other than syntax.
    std::uint32_t e = OpenOwnTable(ulTable, ulOpen, true, &t);
    if (e) return e;
    DD_TABLE_HOLD stHold{t};
    // The test that selects the breaking records is evaluated here, record
    // by record, by the evaluator the table's own rules use.
    EXP_CODE *pCode = nullptr;
    // Error codes whose low 16 bits lie from 3000 to 3999 are replaced by 5160, so a client sees a
    // bad constraint; other errors are returned as they are.
    if ((e = t->CompileExpression(ToShortFieldNames(*this, ulTable, pszFilter).c_str(), &pCode, EXP_ROLE_PLAIN))) {
        if ((e & 0xFFFF) >= 3000 && (e & 0xFFFF) <= 3999) {
            JexClearLastError();
            return JexSetLastError(5160, "The constraint is of the wrong data type or invalid syntax.");
        }
        return e;
    }
    // Declared after stHold and so destroyed before it: the expression is freed through the table
    // while that is still open. Swapping the two declarations would call FreeExpression on a table
    // already gone.
    struct FREE {
        CTABLE *t;
        EXP_CODE *p;
        ~FREE() { t->FreeExpression(p); }
    } stFree{t, pCode};
    if (usOption == DD_VALIDATE_SYNTAX) return 0;
    // The scan only notes record numbers. Saving and deleting move the table's position, so they
    // wait until the scan is over, and a refusal can still leave the table untouched.
    std::vector<std::uint32_t> aBreaking;
    for (e = t->GotoTop(); !e && !t->bEof; e = t->Skip(1)) {
        std::uint8_t out[16] = {};
        std::uint16_t n = 0;
        std::int16_t sDec = 0;
        if (const INTERNAL_ERROR x = ExpEvalKey(pCode, t->pucRecord, t->ulRecord, ' ', false, true, EXP_KEY_NTX, out,
                                                sizeof out, EXP_ROLE_PLAIN, &n, &sDec, t->usServerHandle)) {
            (void)x;
            JexClearLastError();
            return JexSetLastError(5160, "The constraint is of the wrong data type or invalid syntax.");
        }
        // The result is a type tag in byte 0 followed by a 16-bit logical at offset 1. That offset
        // is not aligned for a 16-bit read, so the value is copied out.
        std::int16_t v = 0;
        std::memcpy(&v, out + 1, 2);
        if (out[0] != EXP_TYPED_LOGICAL) return JexSetLastError(5160, "The constraint is of the wrong data type or invalid syntax.");
        // True means that the record breaks the rule, since the filter is the negated rule or a
        // test for the bad state.
        if (v) aBreaking.push_back(t->ulRecord);
    }
    if (e) return e;
    if (aBreaking.empty()) return 0;
    if (usOption == DD_VALIDATE_REFUSE) return JexSetLastError(5135, nullptr);
    // The copies are written first, and an error there returns before a record is deleted. Past
    // this point the breaking records are deleted under every remaining option, saved or not.
    if (usOption == DD_VALIDATE_NEW_FAIL || usOption == DD_VALIDATE_APPEND_FAIL)
        if ((e = SaveFailedRecords(pszFail, usOption == DD_VALIDATE_NEW_FAIL, t, aBreaking))) return e;
    // Each deletion is flushed on its own, so an error part way leaves the earlier records deleted
    // and the new rule unstored.
    for (std::uint32_t r : aBreaking)
        if ((e = t->GotoRecord(r)) || (e = t->DeleteRecord()) || (e = t->FlushRecord(true))) return e;
    return 0;
}

// Copies the breaking records into a fail table, either a new one or, for the append option, an
// existing one. It moves the source table's position, so the caller goes to each record again
// before deleting it.
std::uint32_t CDICTIONARY::SaveFailedRecords(const char *pszFail, bool bNewTable, CTABLE *pSource,
                                             const std::vector<std::uint32_t> &aRecords)
{
    std::string strName = pszFail && *pszFail ? pszFail : "savefail.jxb";
    // The extension is added when the name holds no dot: bad becomes bad.jxb, and bad.dat stays as
    // it is.
    if (strName.find('.') == std::string::npos) strName += ".jxb";
    char acPath[UTIL_PATH_BUFFER] = {};
    if (std::uint32_t e = MakeTempPath(strName.c_str(), acPath, sizeof acPath)) return e;
    DD_TABLE_HOLD stFail;
    if (!bNewTable) {
        stFail.t = VukNewObject<CTABLE>(pConnection, acPath, nullptr, VUK_TABLE_JXB, 1, 0, 1, VUK_OPEN_EXCLUSIVE);
        if (!stFail.t) return JexSetLastError(5001, nullptr);
        if (stFail.t->ulResult || stFail.t->OpenOnServer()) {
            // A fail table that cannot be opened is a missing one.
            JexClearLastError();
            // Setting the pointer to null sends control into the creation branch below, so the
            // append option creates the table when there is none to append to.
            VukDeleteObject(stFail.t);
            stFail.t = nullptr;
        } else {
            // Appending needs every source column to be found by name in the fail table. Further
            // columns there do no harm, and types are not compared at this point.
            for (const CCOLUMN *c : pSource->columns) {
                std::uint16_t n = 0;
                if (stFail.t->GetFieldNumber(c->GetName(), &n)) {
                    JexClearLastError();
                    return JexSetLastError(5135, "Records that failed constraint cannot be saved because the target "
                                                 "table has a different structure.");
                }
            }
        }
    }
    // Reached for a new table as well as for an append table that could not be opened. The field
    // list is taken from the source, so the two structures match.
    if (!stFail.t) {
        std::string strFields;
        if (std::uint32_t e = pSource->GetFieldDefinitionsText(&strFields, false, 0)) return e;
        stFail.t = VukNewObject<CTABLE>(pConnection, acPath, nullptr, VUK_TABLE_JXB, 1, 0, 1, VUK_OPEN_EXCLUSIVE);
        if (!stFail.t) return JexSetLastError(5001, nullptr);
        // The constructor cannot return a code, so its outcome is read from ulResult before the
        // table is used.
        std::uint32_t e = stFail.t->ulResult;
        if (!e) e = stFail.t->CreateFromFieldText(strFields.c_str(), 64);
        if (e) return e;
    }
    for (std::uint32_t r : aRecords) {
        if (std::uint32_t e = pSource->GotoRecord(r)) return e;
        if (std::uint32_t e = stFail.t->AppendRecord()) return e;
        if (std::uint32_t e = pSource->CopyRecordTo(stFail.t)) return e;
        if (std::uint32_t e = stFail.t->FlushRecord(true)) return e;
    }
    return 0;
}

// ---- field properties ---------------------------------------------------------------------

namespace {

// Result of ResolveField. The name is kept apart from the id because SetFieldProperty quotes the
// column in its messages only when the client gave a name.
struct FIELD_REF {
    std::uint32_t ulField = 0;
    std::string strName;   // "" when given by number
};

// Finds a field by number or by name. A small number can arrive in the pointer itself, so the
// value is compared with the field count before it is used as an address.
std::uint32_t ResolveField(CDICTIONARY &d, std::uint32_t ulTable, const char *pszField, FIELD_REF &r)
{
    if (!d.GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    const std::uint32_t ulCount = SlotU32(d, DD_TABLE_FIELD_COUNT, 0);
    const std::uintptr_t v = reinterpret_cast<std::uintptr_t>(pszField);
    // In a table of 5 fields the pointer value 3 means field 3 and no memory is read. A larger
    // value that is not readable is also tried as a number, and an unknown one ends with 5021.
    if (v <= ulCount || !VukCanRead(pszField, 1)) {
        if (!d.FindFieldByNumber(ulTable, std::int32_t(v), &r.ulField)) return JexSetLastError(5021, "Field Name.");
        return 0;
    }
    if (!VukCanReadString(pszField)) return JexSetLastError(5021, "Field name");
    if (!d.FindObject(ulTable, "Field", pszField, &r.ulField))
        return JexSetLastError(5132, "The specified field is not part of the table.");
    r.strName = pszField;
    return 0;
}

} // namespace

std::uint32_t CDICTIONARY::GetFieldProperty(const char *pszTable, const char *pszField, std::uint16_t usId,
                                            std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    std::uint32_t ulTable = 0;
    if (std::uint32_t e = ResolveTableArgument(pszTable, &usId, false, &ulTable)) return e;
    FIELD_REF f;
    if (std::uint32_t e = ResolveField(*this, ulTable, pszField, f)) return e;
    const bool bServer = (usId & DD_PROPERTY_SERVER) != 0;
    usId &= std::uint16_t(~DD_PROPERTY_SERVER);
    if (!GotoObjectID(f.ulField)) return JexSetInternalError(5131, __FILE__, __LINE__);
    // For a field object the first info value is its number in the table, which the column access
    // check needs together with the field count.
    const std::int32_t lNumber = CurrentInfo(1);
    if (!bServer) {
        std::uint32_t e = 0;
        // The field count is on the table's record, so reading it moves away from the field. That
        // is why the field is made current again after the check.
        const std::uint16_t usFields = [&] {
            if (!GotoObjectID(ulTable)) return std::uint16_t(0);
            return std::uint16_t(SlotU32(*this, DD_TABLE_FIELD_COUNT, 0));
        }();
        // The access groups are ranges of property ids and so depend on the numeric order of the
        // constants. A new field property must get an id inside the range whose check it needs, or
        // be named here.
        if (usId == DD_P_COMMENT || usId == DD_P_USER_VALUE || (usId >= DD_P_FIELD_DESCRIPTOR && usId <= DD_P_FIELD_NUMBER))
            e = CheckColumnAccess(ulTable, usFields, std::uint16_t(lNumber), false, 0, nullptr);
        else if (usId >= DD_P_FIELD_DEFAULT && usId <= DD_P_FIELD_MSG)
            e = CheckColumnAccess(ulTable, usFields, std::uint16_t(lNumber), true, DD_RIGHT_UPDATE | DD_RIGHT_INSERT, nullptr);
        else
            return JexSetLastError(5126, "The specified property is not valid for field object.");
        if (e) return e;
        if (!GotoObjectID(f.ulField)) return JexSetInternalError(5131, __FILE__, __LINE__);
    }
    // Unlike Width, this tells the two mismatches apart: a buffer that is too long gives 5133 and
    // one that is too short 5005. The needed length of 2 is reported in both cases.
    auto two = [&](std::uint16_t v) -> std::uint32_t {
        if (*pusLength > 2) {
            *pusLength = 2;
            return JexSetLastError(5133, "Expected buffer length is 2.");
        }
        if (*pusLength < 2) {
            *pusLength = 2;
            return JexSetLastError(5005, nullptr);
        }
        return Put16(pucBuffer, v);
    };
    std::uint8_t aucDesc[6] = {};
    // The descriptor is three 16-bit values in a row: type at byte 0, length at byte 2, decimals
    // at byte 4. desc(1) thus reads bytes 2 and 3. If the slot cannot be read, the zeroed array
    // gives 0.
    auto desc = [&](int i) -> std::uint16_t {
        std::uint16_t n = sizeof aucDesc;
        if (ReadProperty(DD_FIELD_DESCRIPTOR, aucDesc, &n)) JexClearLastError();
        return plat::GetU16(aucDesc + 2 * i);
    };
    switch (usId) {
    case DD_P_COMMENT: return ReadComment(*this, pucBuffer, pusLength, true);
    case DD_P_USER_VALUE: return ReadProperty(DD_OBJECT_USER_VALUE, pucBuffer, pusLength);
    case DD_P_FIELD_DEFAULT: return ReadProperty(DD_FIELD_DEFAULT, pucBuffer, pusLength);
    case DD_P_FIELD_MIN: return ReadProperty(DD_FIELD_MIN, pucBuffer, pusLength);
    case DD_P_FIELD_MAX: return ReadProperty(DD_FIELD_MAX, pucBuffer, pusLength);
    case DD_P_FIELD_MSG: return ReadProperty(DD_FIELD_MSG, pucBuffer, pusLength);
    // The slot marks a field that may not be null, so its presence is reported as 0.
    case DD_P_FIELD_CAN_BE_NULL: return two(SlotSet(*this, DD_FIELD_NULL) ? 0 : 1);
    case DD_P_FIELD_DESCRIPTOR: return ReadProperty(DD_FIELD_DESCRIPTOR, pucBuffer, pusLength);
    case DD_P_FIELD_TYPE: return two(desc(0));
    case DD_P_FIELD_LENGTH: return two(desc(1));
    case DD_P_FIELD_DECIMALS: return two(desc(2));
    case DD_P_FIELD_NUMBER:
        if (*pusLength != 4) {
            *pusLength = 4;
            return JexSetLastError(5133, "Expected buffer length is 4");
        }
        plat::PutU32(pucBuffer, std::uint32_t(lNumber));
        return 0;
    default: return JexSetLastError(5126, "The specified property is not valid for field object.");
    }
}

std::uint32_t CDICTIONARY::SetFieldProperty(const char *pszTable, const char *pszField, std::uint16_t usOption,
                                            const char *pszFail, std::uint16_t usId, const std::uint8_t *pucValue,
                                            std::uint16_t usLength)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    std::uint32_t ulTable = 0;
    if (std::uint32_t e = ResolveTableArgument(pszTable, &usId, false, &ulTable)) return e;
    {
        // This block confines the table's lock object to the rights check. The lock taken further
        // down, on the field's own row, is the one whose scope covers the writes.
        DD_ROW_LOCK stTable{*this};
        if (std::uint32_t e = LockObject(ulTable, &stTable.ulRecord)) return e;
        if (std::uint32_t e = RequireRights(ulTable, DD_RIGHT_ALTER, nullptr)) return e;
    }
    if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    // For a DBF table only the comment and the name of a field can be set.
    if (CurrentInfo(1) < 0 && usId != DD_P_COMMENT && usId != DD_P_FIELD_RENAME)
        return JexSetLastError(5042, "Cannot set DBF table field properties.");
    FIELD_REF f;
    if (std::uint32_t e = ResolveField(*this, ulTable, pszField, f)) return e;
    DD_ROW_LOCK stField{*this};
    if (std::uint32_t e = LockObject(f.ulField, &stField.ulRecord)) return e;
    std::uint8_t aucDesc[6] = {};
    std::uint16_t nd = sizeof aucDesc;
    if (ReadProperty(DD_FIELD_DESCRIPTOR, aucDesc, &nd)) JexClearLastError();
    const std::uint16_t usType = plat::GetU16(aucDesc);
    char acName[DD_NAME_WIDTH + 1] = {};
    std::uint16_t nn = sizeof acName;
    if (GetObjectName(acName, &nn)) JexClearLastError();
    // Messages quote the column name when the client gave one. A field given by number leaves the
    // quotes empty.
    const char *pszQuoted = f.strName.empty() ? "" : acName;
    auto text = [&](const char *pszFormat) {
        char ac[400];
        std::snprintf(ac, sizeof ac, pszFormat, pszQuoted);
        return std::string(ac);
    };
    // Goes back to the field first, since opening the table or validating its records moves the
    // dictionary's current record.
    auto write = [&](std::uint16_t usSlot, const std::uint8_t *p, std::uint16_t n) -> std::uint32_t {
        if (!GotoObjectID(f.ulField)) return JexSetInternalError(5131, __FILE__, __LINE__);
        return WriteProperty(f.ulField, kHighest, usSlot, p, n);
    };
    switch (usId) {
    case DD_P_COMMENT: {
        const std::string s = pucValue ? std::string(reinterpret_cast<const char *>(pucValue), strnlen(reinterpret_cast<const char *>(pucValue), usLength)) : std::string();
        return SetObjectComment(f.ulField, s.c_str());
    }
    case DD_P_USER_VALUE: return write(DD_OBJECT_USER_VALUE, pucValue, usLength);
    case DD_P_FIELD_MSG: return write(DD_FIELD_MSG, usLength ? pucValue : nullptr, usLength);
    case DD_P_FIELD_DEFAULT: {
        // The tests here and under minimum and maximum go by the type number in the descriptor.
        // The limits refuse these five types and also 1 and 16, so some fields can have a default
        // but no limits.
        if (usType == 5 || usType == 6 || usType == 7 || usType == 8 || usType == 15)
            return JexSetLastError(5066, text("Setting default field values for field data type in column \"%s\" is not supported.").c_str());
        if (!pucValue || !usLength) return write(DD_FIELD_DEFAULT, nullptr, 0);
        if (!HoldsNul(pucValue, usLength))
            return JexSetLastError(5133, text("The property length for the default field value for the field \"%s\" must include a NULL terminator.").c_str());
        CTABLE *t = nullptr;
        if (std::uint32_t e = OpenOwnTable(ulTable, VUK_OPEN_READ_ONLY, false, &t)) return e;
        DD_TABLE_HOLD stHold{t};
        // A zeroed buffer of one record's length for trying out the value, so no real record is
        // touched. It has at least one byte, so data() points to real storage.
        std::vector<std::uint8_t> scratch(t->ulRecordLength ? t->ulRecordLength : 1, 0);
        if (std::uint32_t e = t->CheckDefaultValue(reinterpret_cast<const char *>(pucValue), acName, nullptr, scratch.data()))
            return e;
        // The stored length is counted up to the first NUL, so bytes after it are dropped: abc, a
        // NUL and two more bytes arrive as 6 and are stored as 4.
        return write(DD_FIELD_DEFAULT, pucValue, std::uint16_t(std::strlen(reinterpret_cast<const char *>(pucValue)) + 1));
    }
    case DD_P_FIELD_CAN_BE_NULL: {
        // True takes the slot away; false stores an empty value, which is what SlotSet later
        // finds.
        if (BooleanValue(pucValue, usLength)) return write(DD_FIELD_NULL, nullptr, 0);
        if (usOption > DD_VALIDATE_REFUSE)
            return JexSetLastError(5019, text("The validation option is not valid for column \"%s\".").c_str());
        // The filter selects the breaking records directly, the ones where the field is empty, so
        // it needs no NOT. It is built here from the field's own name, and the syntax option skips
        // it altogether.
        if (usOption != DD_VALIDATE_SYNTAX)
            if (std::uint32_t e = ValidateConstraint(ulTable, (std::string("EMPTY( ") + acName + " )").c_str(), usOption, pszFail))
                return e;
        return write(DD_FIELD_NULL, reinterpret_cast<const std::uint8_t *>(""), 0);
    }
    case DD_P_FIELD_MIN:
    case DD_P_FIELD_MAX: {
        if (usType == 1 || usType == 5 || usType == 6 || usType == 7 || usType == 8 || usType == 15 || usType == 16)
            return JexSetLastError(5066, text("Setting mininum or maximum values for field data type in column \"%s\" is not supported.").c_str());
        const std::uint16_t usSlot = usId == DD_P_FIELD_MIN ? DD_FIELD_MIN : DD_FIELD_MAX;
        // A missing value and an empty text both remove the limit, before the option is looked at
        // or a record is read.
        if (!pucValue || !usLength || !pucValue[0]) return write(usSlot, nullptr, 0);
        if (!HoldsNul(pucValue, usLength))
            return JexSetLastError(5133, text("The property length for the mininum or maximum for the field \"%s\" must include a NULL terminator.").c_str());
        if (usOption > DD_VALIDATE_REFUSE) return JexSetLastError(5019, "The validation option is not valid.");
        char acTest[1200] = {};
        {
            // The scratch table is closed before the validation opens it alone.
            CTABLE *t = nullptr;
            if (std::uint32_t e = OpenOwnTable(ulTable, VUK_OPEN_READ_ONLY, false, &t)) return e;
            DD_TABLE_HOLD stHold{t};
            std::vector<std::uint8_t> scratch(t->ulRecordLength ? t->ulRecordLength : 1, 0);
            // The two calls share the scratch record and must run in this order: the first checks
            // the limit as a value of this field, and the second builds the test for breaking
            // records from that buffer. usId decides between minimum and maximum.
            std::uint32_t e = t->CheckDefaultValue(reinterpret_cast<const char *>(pucValue), acName, nullptr, scratch.data());
            if (!e) e = t->BuildFieldLimitExpression(usId, acName, scratch.data(), acTest, sizeof acTest);
            if (e) return e;
        }
        // acTest was filled before the scratch table closed, so nothing from that table is needed
        // any more. The limit is stored only if this returns 0.
        if (std::uint32_t e = ValidateConstraint(ulTable, acTest, usOption, pszFail)) return e;
        return write(usSlot, pucValue, std::uint16_t(std::strlen(reinterpret_cast<const char *>(pucValue)) + 1));
    }
    case DD_P_FIELD_RENAME: {
        // An empty name is refused up front. The new name needs no terminator, as usLength bounds
        // it.
        if (!pucValue || !usLength || !pucValue[0]) return JexSetLastError(5127, "Cannot set field name to empty string.");
        return SetObjectName(f.ulField, std::string(reinterpret_cast<const char *>(pucValue),
                                                    strnlen(reinterpret_cast<const char *>(pucValue), usLength)).c_str());
    }
    default: return JexSetLastError(5126, "The specified property cannot be set on a field object.");
    }
}

// ---- constraints --------------------------------------------------------------------------

std::uint32_t CDICTIONARY::GetTableConstraint(const char *pszTable, std::vector<std::uint8_t> &v, std::uint16_t *pusCount,
                                              std::uint8_t *pbFlag)
{
    std::string strAlias, strRest;
    // A name that splits as a link is answered by the linked dictionary, which fills the same
    // block, count and flag.
    if (pszTable && DdSplitLinkName(pszTable, strAlias, strRest) == 0) {
        CDICTIONARY *pLinked = nullptr;
        if (std::uint32_t e = OpenLink(strAlias.c_str(), &pLinked)) return e;
        return pLinked->GetTableConstraint(strRest.c_str(), v, pusCount, pbFlag);
    }
    *pbFlag = 1;
    *pusCount = 0;
    v.clear();
    std::uint32_t ulTable = 0;
    // Tables are looked up as children of object 1. This function accepts a table name only, not a
    // number.
    if (!pszTable || !FindObject(1, "Table", pszTable, &ulTable))
        return JexSetLastError(5132, "There is no such named table in the data dictionary.");
    return CollectConstraints(ulTable, v, pusCount);
}

// Builds the block in a fixed order: the table's rule and message first, then for each field in
// number order the null rule, minimum, maximum, message and default. The count goes up with each
// entry, and the block holds whole entries only.
std::uint32_t CDICTIONARY::CollectConstraints(std::uint32_t ulTable, std::vector<std::uint8_t> &v, std::uint16_t *pusCount)
{
    v.clear();
    *pusCount = 0;
    if (!GotoObjectID(ulTable)) return JexSetLastError(5132, "There is no such named table in the data dictionary.");
    // Reads from the current record, so the table or field must be current when this is called. A
    // slot that is set but empty still makes an entry, of one terminator byte; an unset one makes
    // none.
    auto add = [&](std::uint16_t usField, std::uint16_t usId, std::uint16_t usSlot) {
        bool bSet = false;
        const std::string s = SlotString(*this, usSlot, &bSet);
        if (!bSet) return;
        DdAppendConstraint(v, usField, usId, reinterpret_cast<const std::uint8_t *>(s.c_str()), std::uint16_t(s.size() + 1));
        ++*pusCount;
    };
    {
        // The rule is added apart from the others because its field names must first be shortened,
        // which leaves a field as the current record. The step back to the table after it is what
        // lets the message and field count be read.
        bool bSet = false;
        const std::string s = SlotString(*this, DD_TABLE_VALIDATION, &bSet);
        if (bSet) {
            const std::string shortForm = ToShortFieldNames(*this, ulTable, s);
            DdAppendConstraint(v, 0, DD_P_TABLE_VALIDATION, reinterpret_cast<const std::uint8_t *>(shortForm.c_str()),
                               std::uint16_t(shortForm.size() + 1));
            ++*pusCount;
        }
        if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    }
    add(0, DD_P_TABLE_VALIDATION_MSG, DD_TABLE_VALIDATION_MSG);
    const std::uint16_t usFields = std::uint16_t(SlotU32(*this, DD_TABLE_FIELD_COUNT, 0));
    for (std::uint16_t i = 1; i <= usFields; ++i) {
        std::uint32_t ulField = 0;
        // A number without a field object is passed over and does not end the collection, so one
        // gap does not cost the table its other rules.
        if (!FindFieldByNumber(ulTable, i, &ulField) || !GotoObjectID(ulField)) continue;
        if (SlotSet(*this, DD_FIELD_NULL)) {
            // The null rule has no text, so its entry carries a single zero byte and its presence
            // is the information.
            const std::uint8_t z = 0;
            DdAppendConstraint(v, i, DD_P_FIELD_CAN_BE_NULL, &z, 1);
            ++*pusCount;
        }
        add(i, DD_P_FIELD_MIN, DD_FIELD_MIN);
        add(i, DD_P_FIELD_MAX, DD_FIELD_MAX);
        add(i, DD_P_FIELD_MSG, DD_FIELD_MSG);
        add(i, DD_P_FIELD_DEFAULT, DD_FIELD_DEFAULT);
    }
    // The bare 5138 sets no last error: a table without rules is an ordinary result that the
    // caller can tell by the code.
    return v.empty() ? 5138 : 0;
}

// Fills the block for a table that is already open, using the dictionary id the table carries.
// Without a dictionary the answer is 5138 and an empty block, the same as for a table without
// rules.
std::uint32_t DdQueryTableConstraints(CTABLE &t, std::vector<std::uint8_t> *pBlock)
{
    pBlock->clear();
    CDICTIONARY *d = DdDictionaryOfTable(t);
    if (!d) return 5138;
    // The rules are the table's, whoever opened it: the checks are off
    // while they are read (bit 0 of the own dictionary's flags byte), and
    // the byte is as it was after.
    auto *pOwn = static_cast<CDICTIONARY *>(t.pConnection->pvDictionary);
    // The whole byte is saved and put back, not just bit 0 cleared, so checks that were already
    // off stay off. An early return must not be added between here and the restore, or the checks
    // would stay off for the connection's later calls.
    const std::uint8_t ucWas = pOwn->ucCheckFlags;
    pOwn->ucCheckFlags = std::uint8_t(ucWas | 0x01);
    std::uint16_t n = 0;
    // The dictionary that is read comes from DdDictionaryOfTable, while the flag was set on the
    // connection's own one. The code is kept in e so that the flags can be restored before it is
    // returned.
    const std::uint32_t e = d->CollectConstraints(t.ulDictionaryId, *pBlock, &n);
    pOwn->ucCheckFlags = ucWas;
    return e;
}
