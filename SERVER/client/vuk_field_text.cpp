/*
 * Turns field-definition texts into checked binary descriptors and builds from them the header
 * image of a new table. VukParseFieldDefinitions splits the text, resolves the type word, makes
 * the name unique and hands each field to DbfDescriptor or JxbEntry, gathering bytes, flags and
 * record length in one VUK_FIELD_DEFINITIONS. VukBuildCreateImage then needs that struct together
 * with the same table type, because the descriptors already have that type's layout. Parsing stops
 * at the first field that yields a nonzero error, and the struct then still holds the fields
 * before it.
 */
#include "client/vuk_field_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "client/client_errors.h"
#include "client/vuk_column.h"
#include "client/vuk_string.h"
#include "client/vuk_utility.h"
#include "platform/byteorder.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"

namespace {

constexpr std::uint32_t kDefinitionError = 5012;

// Type words in the order an abbreviation is matched against them.
struct TYPE_WORD {
    const char *pszWord;
    std::uint16_t usType;
};
// The order settles ambiguous abbreviations: "D" is DATE and "DO" DOUBLE, "M" is MEMO and "MO"
// MONEY, "SHORT" is SHORTDATE. Moving an entry changes what existing texts mean.
constexpr TYPE_WORD kTypeWords[] = {
    {"CHARACTER", VUK_FT_CHARACTER}, {"NUMERIC", VUK_FT_NUMERIC},   {"DATE", VUK_FT_DATE},
    {"DOUBLE", VUK_FT_DOUBLE},       {"CURDOUBLE", VUK_FT_CURDOUBLE}, {"LOGICAL", VUK_FT_LOGICAL},
    {"MEMO", VUK_FT_MEMO},           {"INTEGER", VUK_FT_INTEGER},   {"IMAGE", VUK_FT_IMAGE},
    {"BINARY", VUK_FT_BINARY},       {"GENERAL", VUK_FT_GENERAL},   {"PICTURE", VUK_FT_PICTURE},
    {"VARCHAR", VUK_FT_VARCHAR},     {"SHORTDATE", VUK_FT_SHORTDATE}, {"SHORTINT", VUK_FT_SHORTINT},
    {"TIME", VUK_FT_TIME},           {"TIMESTAMP", VUK_FT_TIMESTAMP}, {"AUTOINC", VUK_FT_AUTOINC},
    {"RAW", VUK_FT_RAW},             {"MONEY", VUK_FT_MONEY},       {"CICHARACTER", VUK_FT_CICHARACTER},
};

std::uint16_t TypeOfWord(const std::string &w)
{
    // The word must be a prefix of the table's word, so "TIMES" passes over TIME and finds
    // TIMESTAMP. An empty word matches the first entry, CHARACTER. The comparison respects case;
    // the caller upper-cases first.
    for (const TYPE_WORD &t : kTypeWords)
        if (std::strncmp(w.c_str(), t.pszWord, w.size()) == 0) return t.usType;
    return 0;
}

// A number value as the length and decimals checks see it: a negative or
// huge value counts as too large, never as a small one.
std::uint32_t Number(const std::string &s)
{
    // strtoll stops at the first character that is no digit, so "12x" gives 12 and a text without
    // digits 0. Digits beyond its range saturate and end up as 0xFFFFFFFF too.
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    return v < 0 || v > 0xFFFFFFFFll ? 0xFFFFFFFFu : std::uint32_t(v);
}

std::uint32_t Fail(const char *pszText)
{
    return JexSetLastError(kDefinitionError, pszText);
}

// Messages that quote the definition as split from the text.
std::uint32_t FailQuoting(const char *pszLead, const std::string &strDefinition)
{
    const std::string s = std::string(pszLead) + "  The problem field definition is: \"" + strDefinition + "\".";
    return Fail(s.c_str());
}

// Differs from FailQuoting only in the single blank between the lead and the quotation.
std::uint32_t FailQuotingOneBlank(const char *pszLead, const std::string &strDefinition)
{
    const std::string s = std::string(pszLead) + " The problem field definition is: \"" + strDefinition + "\".";
    return Fail(s.c_str());
}

struct FIELD {
    std::string strName;
    std::uint16_t usType = 0;
    std::uint32_t ulLength = 0;
    std::uint32_t ulDecimals = 0;
    // Number of values written in the text, taken before values is padded to four; it tells a
    // missing value from an empty one.
    std::size_t nValues = 0;
    std::vector<std::string> values;
};

// Decimals of a double: the 3rd value when there are three, else the 4th.
std::uint32_t DoubleDecimals(const FIELD &f)
{
    // "X,DOUBLE,2" and "X,DOUBLE,8,2" both give 2 decimals; the 8 is ignored. At least three
    // values are needed, which the parser checks before it gets here.
    return f.nValues == 3 ? Number(f.values[2]) : Number(f.values[3]);
}

// Expects d zero-filled, since only the bytes that matter for the type are written. ulOffset is
// the field's place in the record; *pulLength is set only on success.
std::uint32_t DbfDescriptor(const FIELD &f, bool bVfp, std::uint32_t ulOffset, std::uint8_t *d, std::uint32_t *pulLength,
                            bool *pbMemo)
{
    std::memcpy(d + DBF_DESC_NAME, f.strName.data(), std::min<std::size_t>(f.strName.size(), 10));
    plat::PutU32(d + 12, ulOffset);
    const std::uint8_t ucMemoLength = bVfp ? 4 : 10;
    char cLetter = 0;
    std::uint32_t ulLength = 0, ulDecimals = 0;
    switch (f.usType) {
    case VUK_FT_LOGICAL: cLetter = 'L'; ulLength = 1; break;
    case VUK_FT_NUMERIC:
        cLetter = 'N';
        ulLength = f.ulLength;
        ulDecimals = f.nValues >= 4 ? Number(f.values[3]) : 0;
        if (ulLength == 0) return Fail("Numeric length cannot be zero.");
        if (ulLength > 32) return Fail("Numeric length is too long.");
        if (ulDecimals && ulLength < ulDecimals + 2)
            return Fail("Numeric length must be at least 2 greater than number of decimals.");
        break;
    case VUK_FT_DATE: cLetter = 'D'; ulLength = 8; break;
    case VUK_FT_CHARACTER: cLetter = 'C'; ulLength = f.ulLength; break;
    case VUK_FT_MEMO:
    case VUK_FT_BINARY:
    case VUK_FT_IMAGE:
        cLetter = 'M';
        ulLength = ucMemoLength;
        // Memo, binary and image share the letter 'M'; this flag byte alone tells them apart.
        d[DBF_DESC_MEMO_FLAGS] = f.usType == VUK_FT_BINARY ? 'B' : f.usType == VUK_FT_IMAGE ? 'I' : 0;
        *pbMemo = true;
        break;
    case VUK_FT_VARCHAR:
        cLetter = 'V';
        ulLength = f.ulLength;
        if (ulLength < 6 || ulLength > 64000) return Fail("VarChar length must be at least 6.");
        *pbMemo = true;
        break;
    // Shares the letter 'V' with VARCHAR. The length 3 keeps the two distinct, because a VARCHAR
    // has at least 6.
    case VUK_FT_SHORTDATE: cLetter = 'V'; ulLength = 3; break;
    case VUK_FT_DOUBLE:
        cLetter = 'B';
        ulLength = 8;
        ulDecimals = DoubleDecimals(f);
        if (ulDecimals > 30) return Fail("Decimals value is too long.");
        break;
    case VUK_FT_INTEGER: cLetter = 'I'; ulLength = 4; break;
    case VUK_FT_SHORTINT: return Fail("Short integer fields not supported with DBF files.");
    case VUK_FT_TIME: return Fail("Time fields not supported with DBF files.");
    case VUK_FT_TIMESTAMP: return Fail("Timestamp fields not supported with DBF files.");
    case VUK_FT_AUTOINC: return Fail("Auto-increment fields not supported with DBF files.");
    case VUK_FT_RAW: return Fail("Raw fields not supported with DBF files.");
    case VUK_FT_CURDOUBLE: return Fail("Currency fields not supported with DBF files.");
    case VUK_FT_MONEY: return Fail("Money fields not supported with DBF files.");
    case VUK_FT_CICHARACTER: return Fail("Case-insensitive character fields not supported with DBF files.");
    case VUK_FT_GENERAL:
    case VUK_FT_PICTURE:
        cLetter = f.usType == VUK_FT_GENERAL ? 'G' : 'P';
        ulLength = ucMemoLength;
        *pbMemo = true;
        break;
    // Each type of kTypeWords has a case here and in JxbEntry, so a type added to that table needs
    // one in both or ends in this error.
    default: return JexSetInternalError(kDefinitionError, __FILE__, __LINE__);
    }
    d[DBF_DESC_TYPE] = std::uint8_t(cLetter);
    // Character lengths take 16 bits and spill into the byte that holds the decimals for other
    // types: 300 is 1 * 256 + 44 and needs both bytes. That is why the decimals are left unwritten
    // for 'C' and 'V' below.
    if (cLetter == 'C' || cLetter == 'V') plat::PutU16(d + DBF_DESC_LENGTH, std::uint16_t(ulLength));
    else d[DBF_DESC_LENGTH] = std::uint8_t(ulLength);
    if (cLetter != 'C' && cLetter != 'V') d[DBF_DESC_DECIMALS] = std::uint8_t(ulDecimals);
    *pulLength = ulLength;
    return 0;
}

// Chooses the stored type, which may differ from the one in the text, and its length in the
// record. Memo and auto-increment flags go straight into pOut; the three result values are set
// only on success.
std::uint32_t JxbEntry(const FIELD &f, VUK_FIELD_DEFINITIONS *pOut, std::uint16_t *pusType, std::uint32_t *pulLength,
                       std::uint32_t *pulDecimals)
{
    std::uint16_t usType = f.usType;
    std::uint32_t ulLength = 0, ulDecimals = 0;
    switch (f.usType) {
    case VUK_FT_LOGICAL: ulLength = 1; break;
    case VUK_FT_NUMERIC:
        ulDecimals = f.nValues >= 4 ? Number(f.values[3]) : 0;
        // Picks the smallest type that holds the digits: up to 4 (9999) fit 16 bits, up to 9
        // (999999999) fit 32 bits, and longer numbers or any decimals become an 8-byte double.
        // "X,NUMERIC,6" is stored as INTEGER, "X,NUMERIC,6,2" as DOUBLE.
        if (ulDecimals) usType = VUK_FT_DOUBLE, ulLength = 8;
        else if (f.ulLength < 5) usType = VUK_FT_SHORTINT, ulLength = 2;
        else if (f.ulLength < 10) usType = VUK_FT_INTEGER, ulLength = 4;
        else usType = VUK_FT_DOUBLE, ulLength = 8;
        break;
    case VUK_FT_DATE:
    case VUK_FT_SHORTDATE: usType = VUK_FT_DATE; ulLength = 4; break;
    case VUK_FT_CHARACTER:
    case VUK_FT_RAW:
    case VUK_FT_CICHARACTER: ulLength = f.ulLength; break;
    case VUK_FT_MEMO:
    case VUK_FT_BINARY:
    case VUK_FT_IMAGE: ulLength = 9; pOut->bHasMemo = true; break;
    case VUK_FT_VARCHAR:
        ulLength = f.ulLength;
        if (ulLength < 6 || ulLength > 64000) return Fail("VarChar length must be at least 6.");
        pOut->bHasMemo = true;
        break;
    case VUK_FT_DOUBLE:
    case VUK_FT_CURDOUBLE:
        ulLength = 8;
        ulDecimals = DoubleDecimals(f);
        if (ulDecimals > 30) return Fail("Decimals value is too long.");
        break;
    case VUK_FT_INTEGER:
    case VUK_FT_TIME: ulLength = 4; break;
    case VUK_FT_SHORTINT: ulLength = 2; break;
    case VUK_FT_TIMESTAMP: ulLength = 8; break;
    case VUK_FT_AUTOINC:
        // The flag lives in pOut and so spans all fields of the text; a second AUTOINC field ends
        // the parsing.
        if (pOut->bHasAutoinc) return Fail("Only one auto-increment field allowed per table.");
        pOut->bHasAutoinc = true;
        // The third value is the start number here, not a length: "ID,AUTOINC,100" begins at 100,
        // "ID,AUTOINC" at 1.
        pOut->ulAutoincStart = f.nValues >= 3 ? Number(f.values[2]) : 1;
        ulLength = 4;
        break;
    case VUK_FT_MONEY: ulLength = 8; ulDecimals = 4; break;
    case VUK_FT_GENERAL: return Fail("FOX General fields not supported with JXB file.");
    case VUK_FT_PICTURE: return Fail("FOX Picture fields not supported with JXB file.");
    default: return JexSetInternalError(kDefinitionError, __FILE__, __LINE__);
    }
    *pusType = usType;
    *pulLength = ulLength;
    *pulDecimals = ulDecimals;
    return 0;
}

} // namespace

std::string VukTrimBlanks(const std::string &s)
{
    // Only the blank counts; tabs stay. A text of blanks alone gives an empty string, because e
    // stops at b.
    std::size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ') ++b;
    while (e > b && s[e - 1] == ' ') --e;
    return s.substr(b, e - b);
}

std::vector<std::string> VukSplitAt(const std::string &s, char c)
{
    std::vector<std::string> v;
    std::size_t b = 0;
    // Running one step past the end pushes the last piece as well, so "a;b;" gives "a", "b" and
    // "", and the result has at least one piece.
    for (std::size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == c) {
            v.push_back(s.substr(b, i - b));
            b = i + 1;
        }
    return v;
}

std::uint16_t VukCountFieldDefinitions(const char *pszText)
{
    if (!pszText) return 0;
    std::vector<std::string> v = VukSplitAt(pszText, ';');
    // Drops a single empty piece: "a;b;" counts 2, "a;;" also counts 2, and an empty text counts
    // 0.
    if (!v.empty() && v.back().empty()) v.pop_back();
    return std::uint16_t(std::min<std::size_t>(v.size(), 0xFFFF));
}

bool VukIsFieldNameValid(const char *pszName, std::uint16_t usTableType)
{
    const std::size_t n = pszName ? std::strlen(pszName) : 0;
    // A null name has length 0 and fails the first test, so strpbrk is not reached with it. The
    // two refused characters are the separators of a definition text.
    if (usTableType == VUK_TABLE_JXB)
        return n >= 1 && n <= VUK_FIELD_NAME_MAX && !std::strpbrk(pszName, ";,");
    if (n < 1 || n > 10) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(pszName[i]);
        if (!(std::isalnum(c) || c == '_')) return false;
    }
    return true;
}

// The list must stay sorted and upper-cased, since both the search and the insertion depend on it.
// Names are compared without case, but the caller's spelling is kept: with "ID" in the list, "id"
// becomes "id_1" and the key "ID_1" is added.
std::uint32_t VukMakeFieldNameUnique(std::vector<std::string> &names, std::string *pstrName)
{
    if (pstrName->size() > VUK_FIELD_NAME_MAX) return Fail("Field name too long.");
    auto upper = [](std::string s) {
        for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    auto taken = [&](const std::string &s) { return std::binary_search(names.begin(), names.end(), upper(s)); };
    std::string candidate = *pstrName;
    for (std::uint32_t n = 1; taken(candidate); ++n) {
        // The suffix goes on the original name each time, giving "_1" and then "_2", not "_1_2".
        candidate = *pstrName + "_" + std::to_string(n);
        if (candidate.size() > VUK_FIELD_NAME_MAX) return Fail("Field name too long to generate a unique name.");
    }
    const std::string key = upper(candidate);
    names.insert(std::upper_bound(names.begin(), names.end(), key), key);
    *pstrName = candidate;
    return 0;
}

std::uint32_t VukJxbListRoom(std::size_t nPath, std::uint16_t usFields)
{
    // Below the cap the path and header cancel out, leaving 200 * fields - 1 bytes: 599 for three
    // fields, 0 for none. An entry needs at most 9 + 128 + 1 = 138 bytes, so the room can run
    // short only once the request is capped at 65535.
    const std::size_t nRequest = std::min<std::size_t>(nPath + JXB_HEADER_SIZE + 200u * usFields, 0xFFFF);
    const std::size_t nFixed = nPath + JXB_HEADER_SIZE + 1;   // the list's size byte
    return nRequest > nFixed ? std::uint32_t(nRequest - nFixed) : 0;
}

std::uint32_t VukParseFieldDefinitions(const char *pszText, std::uint16_t usTableType, bool bVfp,
                                       std::uint32_t ulJxbRoom, VUK_FIELD_DEFINITIONS *pOut)
{
    *pOut = VUK_FIELD_DEFINITIONS{};
    const bool bJxb = usTableType == VUK_TABLE_JXB;
    std::string text = pszText ? pszText : "";
    // DBF texts are upper-cased as a whole, names included, through a writable NUL-terminated
    // copy. JXB names keep their case, and only the type word is raised further down.
    if (!bJxb) {
        std::vector<char> ac(text.begin(), text.end());
        ac.push_back(0);
        VukStrUpr(ac.data());
        text = ac.data();
    }
    std::vector<std::string> definitions = VukSplitAt(text, ';');
    if (!definitions.empty() && definitions.back().empty()) definitions.pop_back();
    // usCount has 16 bits and must be able to hold the number of fields.
    if (definitions.size() > 0xFFFF) return Fail("Field definition contains too many fields.");
    std::vector<std::string> names;
    // Bytes in front of the first field: the status byte, and for JXB the 4-byte record header
    // too. The first DBF field therefore gets offset 1.
    pOut->ulRecordLength = bJxb ? 5 : 1;
    for (const std::string &strDefinition : definitions) {
        FIELD f;
        f.values = VukSplitAt(strDefinition, ',');
        for (std::string &v : f.values) v = VukTrimBlanks(v);
        f.nValues = f.values.size();
        if (f.nValues < 2) return FailQuoting("Need to specify field type.", strDefinition);
        if (f.nValues > 4)
            return FailQuotingOneBlank("Field definition contains too many values. Missing semicolon?", strDefinition);
        // From here values[2] and values[3] can be read for each field; nValues tells whether they
        // were given.
        f.values.resize(4);
        std::string strWord = f.values[1];
        for (char &c : strWord) c = char(std::toupper(static_cast<unsigned char>(c)));
        f.usType = TypeOfWord(strWord);
        if (!f.usType) return FailQuoting("Field type was not recognized.", strDefinition);
        f.strName = f.values[0];
        if (std::uint32_t e = VukMakeFieldNameUnique(names, &f.strName)) return e;
        // For types such as DOUBLE or AUTOINC the third value has another meaning, and their
        // branches read it again from values.
        f.ulLength = f.nValues >= 3 ? Number(f.values[2]) : 0;

        switch (f.usType) {
        case VUK_FT_NUMERIC:
            if (f.nValues < 3) return FailQuoting("Need to specify decimals.", strDefinition);
            break;
        case VUK_FT_CHARACTER:
        case VUK_FT_VARCHAR:
        case VUK_FT_RAW:
        case VUK_FT_CICHARACTER:
            if (f.ulLength > 65535) return FailQuoting("Field too long.", strDefinition);
            if (f.ulLength == 0) return FailQuoting("Field must be at least one character long.", strDefinition);
            break;
        case VUK_FT_DOUBLE:
        case VUK_FT_CURDOUBLE:
            if (f.nValues < 3)
                return FailQuoting("Invalid field information for DOUBLE or CURDOUBLE field.", strDefinition);
            break;
        default: break;
        }
        // Runs after the name was made unique, so the suffix counts too: a repeated 10-character
        // DBF name grows to 12 and is refused here.
        if (!VukIsFieldNameValid(f.strName.c_str(), usTableType))
            return FailQuoting("Field name invalid.", strDefinition);

        std::uint32_t ulLength = 0;
        if (!bJxb) {
            std::uint8_t d[DBF_DESCRIPTOR_SIZE] = {};
            // The record length so far is this field's offset. CHARACTER 10 followed by DATE gives
            // offsets 1 and 11 and a record length of 19.
            if (std::uint32_t e = DbfDescriptor(f, bVfp, pOut->ulRecordLength, d, &ulLength, &pOut->bHasMemo))
                return e;
            pOut->descriptors.insert(pOut->descriptors.end(), d, d + sizeof d);
        } else {
            std::uint16_t usType = 0;
            std::uint32_t ulDecimals = 0;
            if (std::uint32_t e = JxbEntry(f, pOut, &usType, &ulLength, &ulDecimals)) return e;
            // Fixed part, name and NUL: "ID" takes 9 + 2 + 1 = 12 bytes. The room is checked
            // before anything is appended, so the list does not grow past ulJxbRoom.
            const std::size_t nEntry = VUK_PACKED_FIXED_SIZE + f.strName.size() + 1;
            if (pOut->descriptors.size() + nEntry > ulJxbRoom)
                return Fail("The field definition is too large.  Reduce the length of the field names.");
            std::uint8_t e[VUK_PACKED_FIXED_SIZE] = {};
            // Type at 0, length at 2, decimals at 6; bytes 7 and 8 stay zero.
            plat::PutU16(e, usType);
            plat::PutU32(e + 2, ulLength);
            e[6] = std::uint8_t(ulDecimals);
            pOut->descriptors.insert(pOut->descriptors.end(), e, e + sizeof e);
            pOut->descriptors.insert(pOut->descriptors.end(), f.strName.begin(), f.strName.end());
            pOut->descriptors.push_back(0);
        }
        // Record lengths past 16 bits are refused by the create; the sum is
        // kept in 32 bits so that it cannot wrap into a small length first.
        pOut->ulRecordLength = std::min<std::uint64_t>(std::uint64_t(pOut->ulRecordLength) + ulLength, 0xFFFFFFFFu);
        ++pOut->usCount;
    }
    return 0;
}

void VukBuildCreateImage(const VUK_FIELD_DEFINITIONS &d, std::uint16_t usTableType, std::uint8_t ucCharType,
                         bool bDictionary, std::vector<std::uint8_t> *pOut)
{
    if (usTableType == VUK_TABLE_JXB) {
        pOut->assign(JXB_HEADER_SIZE, 0);
        // h points into the vector, so all header writes must come before the push_back and insert
        // below, which may move the buffer. The DBF branch follows the same order.
        std::uint8_t *h = pOut->data();
        const char *pszSignature = bDictionary ? "JEX Data Dictionary" : "Kestralon Table";
        std::memcpy(h, pszSignature, std::strlen(pszSignature));
        plat::PutU32(h + JXB_OFS_LEVEL, 1);
        // Counts 200 bytes a field, the size of an unpacked descriptor, although the shorter
        // packed entries follow in this image.
        plat::PutU32(h + JXB_OFS_HEADER_LENGTH, JXB_HEADER_SIZE + 200u * d.usCount);
        plat::PutU32(h + JXB_OFS_RECORD_LENGTH, d.ulRecordLength);
        plat::PutU32(h + JXB_OFS_ENCRYPT_VERSION, 0);
        plat::PutU32(h + JXB_OFS_NEXT_AUTOINC, d.ulAutoincStart);
        plat::PutU32(h + JXB_OFS_FLAGS, (d.bHasMemo ? JXB_FLAG_MEMO : 0) | (d.bHasAutoinc ? JXB_FLAG_AUTOINC : 0));
        plat::PutU16(h + JXB_OFS_RECORD_PREFIX, 4);
        plat::PutU16(h + JXB_OFS_FIELD_COUNT, d.usCount);
        // The list's leading size byte, which the unpacking functions read to find where each name
        // begins.
        pOut->push_back(VUK_PACKED_FIXED_SIZE);
        pOut->insert(pOut->end(), d.descriptors.begin(), d.descriptors.end());
        return;
    }
    pOut->assign(DBF_HEADER_SIZE, 0);
    std::uint8_t *h = pOut->data();
    // The memo flag, which VARCHAR fields set too, decides between the plain and a memo version;
    // the table type then picks the memo file kind.
    h[DBF_OFS_VERSION] = !d.bHasMemo ? DBF_VERSION_PLAIN
                         : usTableType == VUK_TABLE_CDX ? DBF_VERSION_FPT
                                                        : DBF_VERSION_DBT;
    VukStampDbfDate(h);
    // 34 is the 32-byte file header plus the first two end bytes, so two fields give 98. The final
    // 0x1A lies behind the header as the end-of-file mark.
    plat::PutU16(h + DBF_OFS_HEADER_LENGTH, std::uint16_t(DBF_DESCRIPTOR_SIZE * d.usCount + 34));
    plat::PutU16(h + DBF_OFS_RECORD_LENGTH, std::uint16_t(d.ulRecordLength));
    // Written for ANSI only; with other character types the byte stays zero.
    if (ucCharType == 1) h[29] = 3;
    pOut->insert(pOut->end(), d.descriptors.begin(), d.descriptors.end());
    const std::uint8_t aucEnd[3] = {0x0D, 0x00, 0x1A};
    pOut->insert(pOut->end(), aucEnd, aucEnd + 3);
}

void VukStampDbfDate(std::uint8_t *h)
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm_year already counts from 1900, so 2024 is stored as 124; tm_mon starts at 0 and needs the
    // + 1.
    h[DBF_OFS_DATE] = std::uint8_t(tm.tm_year);
    h[DBF_OFS_DATE + 1] = std::uint8_t(tm.tm_mon + 1);
    h[DBF_OFS_DATE + 2] = std::uint8_t(tm.tm_mday);
}

const char *VukGetFieldTypeName(std::uint16_t usType)
{
    switch (usType) {
    case VUK_FT_LOGICAL: return "logical";
    case VUK_FT_NUMERIC: return "numeric";
    case VUK_FT_DATE: return "date";
    case VUK_FT_CHARACTER: return "character";
    case VUK_FT_MEMO: return "memo";
    case VUK_FT_BINARY: return "binary";
    case VUK_FT_IMAGE: return "image";
    case VUK_FT_VARCHAR: return "varchar";
    case VUK_FT_SHORTDATE: return "shortdate";
    case VUK_FT_DOUBLE: return "double";
    case VUK_FT_INTEGER: return "integer";
    case VUK_FT_SHORTINT: return "shortint";
    case VUK_FT_TIME: return "time";
    case VUK_FT_TIMESTAMP: return "timestamp";
    case VUK_FT_AUTOINC: return "autoinc";
    case VUK_FT_RAW: return "raw";
    case VUK_FT_CURDOUBLE: return "curdouble";
    case VUK_FT_MONEY: return "money";
    case VUK_FT_CICHARACTER: return "cicharacter";
    // General and picture fields end here as well, although the parser knows their words, so
    // callers must expect null.
    default: return nullptr;
    }
}
