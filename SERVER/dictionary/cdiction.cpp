// The dictionary object: open and creation of a data dictionary, its
// objects, and the property lists of their rows.
#include "dictionary/cdiction.h"

#include "dictionary/dd_ri.h"
#include "dictionary/dd_triggers.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cctype>
#include <cstring>
#include <string.h>   // explicit_bzero: secrets are wiped, not optimised away

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_requests.h"
#include "client/vuk_string.h"
#include "client/vuk_utility.h"
#include "expr/exp_keys.h"
#include "index/index_tables.h"
#include "platform/byteorder.h"
#include "platform/crash_point.h"
#include "platform/file.h"
#include "runtime/alloc.h"
#include "runtime/crypt.h"
#include "table/table_tables.h"
#include "table/work_area.h"

namespace {

// The file's fields, in this order; the same as the field-definition text
// "Object ID,AutoInc;Parent ID,Integer;Object Type,Char,10;Object Name,Char,200;
// Property,Raw,275;More Property,binary;Info1,Integer;Info2,Integer;Comment,Memo;".
struct FIELD_DEF {
    // The name is what Create writes into the field list. The rest of this code addresses fields
    // by position.
    const char *pszName;
    std::uint16_t usType;
    // The bytes the field takes in the record, which for a text field is also its width. Create
    // adds these lengths up to get the record length.
    std::uint32_t ulLength;
};
// Positions matter more than names here. The tags below name columns by number, so F1 is Object
// ID, F2 Parent ID, F3 Object Type, F4 Object Name, F7 Info1 and F8 Info2. An entry moved or
// inserted in the middle changes what the tags index, and the DD_F_ constants have to move with
// it.
constexpr FIELD_DEF kFields[DD_FIELD_COUNT] = {
    {"Object ID", 15, 4},   {"Parent ID", 11, 4}, {"Object Type", 4, DD_TYPE_WIDTH},
    {"Object Name", 4, DD_NAME_WIDTH}, {"Property", 16, DD_PROPERTY_SIZE}, {"More Property", 6, 9},
    {"Info1", 11, 4},       {"Info2", 11, 4},     {"Comment", 5, 9},
};
// Bytes between the status byte and the first field. They are zeroed in a blank image, counted in
// the record length and written into the file header by Create.
constexpr std::uint16_t kRecordPrefix = 4;
constexpr std::uint32_t kMemoBlockSize = 8;
// The packed field list starts right behind these bytes. Create builds the header as a zeroed
// block of this size and appends the list to it.
constexpr std::uint32_t kJxbHeader = 400;
// Memo values are read in pieces that fit one reply; a dictionary row's
// value longer than the limit is a damaged file.
constexpr std::uint32_t kMemoPiece = 32768;
// 16u << 20 is 16,777,216 bytes. ReadMemo tests a stored length against it before it allocates, so
// a damaged length field cannot ask for gigabytes.
constexpr std::uint32_t kMemoLimit = 16u << 20;
// With the pause of 5 ms this makes 400 * 5 = 2000 ms of sleeping, so a lock that stays held is
// reported after about two seconds.
constexpr int kLockTries = 400;
// Used for the buffers of the two pages and for the numbers written into them, so a new value
// needs the byte offsets in WriteEmptyIndex looked at as well.
constexpr std::uint32_t kIndexPage = 1024;
constexpr int kLockPauseMs = 5;

// The seven tags, in the order they are created (short column names, the
// form the server's expression engine resolves).
struct TAG_DEF {
    const char *pszName;
    // Parts of a compound key are separated by a semicolon and stand in the key in this order,
    // which is what makes searches by a leading part possible.
    const char *pszKey;
    // Null when the tag holds a key of every present row. A condition given here must also be
    // coded in RowHasKey, because this code sends the keys itself.
    const char *pszCondition;
    bool bUnique;
};
// The position of an entry is its number in apOrder and in the DD_TAG_ constants, so the order is
// fixed. UniqueTag begins with the parent and the type: its leading bytes list the children of one
// object, and the whole key finds one name. DBObjectNames leaves the type out, so one name can
// serve one top-level object whatever its kind.
constexpr TAG_DEF kTags[DD_TAG_COUNT] = {
    {"ObjectID", "F1", nullptr, false},
    {"ObjectType", "F3", nullptr, false},
    {"ObjectName", "UPPER(F4)", nullptr, false},
    {"Info1", "F7;F3;F2", nullptr, false},
    {"Info2", "F8;F3;F2", nullptr, false},
    {"UniqueTag", "F2;F3;UPPER(F4)", nullptr, true},
    {"DBObjectNames", "UPPER(F4)", "F2 = 1", true},
};

// Ties the number callers use for a kind to the text stored in the Object Type column and to the
// last property slot such an object may have.
struct KIND {
    std::uint16_t usNumber;
    const char *pszText;
    std::uint16_t usHighest;
};
// Texts are compared with strcmp by the lookups below, so the spelling and case here must be
// exactly what the rows hold.
constexpr KIND kKinds[] = {
    {DD_TABLE, "Table", 20},   {DD_RELATION, "Relation", 15}, {DD_INDEX, "Index", 15},
    {DD_FIELD, "Field", 20},   {DD_KEY, "Key", 15},           {DD_VIEW, "View", 10},
    {DD_USER, "User", 17},     {DD_GROUP, "Group", 17},       {DD_PROC, "StoredProc", 15},
    {DD_DATABASE, "Database", 23}, {DD_LINK, "LinkedDD", 15}, {DD_TRIGGER, "Trigger", 15},
    {DD_PERMISSION, "Permission", 8},
};

// One bit of the record's first byte. The same byte carries the enciphered mark, so the code tests
// and sets single bits there and does not compare the whole byte.
constexpr std::uint8_t kStatusDeleted = 0x01;

// Ends at the first NUL or at n bytes, whichever comes first, then drops trailing blanks. A
// ten-byte field holding "Table" and five blanks gives "Table", and a field of blanks gives an
// empty text.
std::string Trimmed(const char *p, std::size_t n)
{
    std::size_t k = strnlen(p, n);
    while (k && (p[k - 1] == ' ' || p[k - 1] == 0)) --k;
    return std::string(p, k);
}

// Case does not count, in keeping with the tags, which index names through UPPER.
bool SameText(const std::string &a, const char *b)
{
    return VukStrCmpI(a.c_str(), b) == 0;
}

// The duplicate-name text of a kind.
const char *DuplicateText(const char *pszType)
{
    static const char *const kSame = "An object with the same name already exists in the data dictionary.";
    // Compares with strcmp, so the kind must be spelt as in kKinds.
    for (const char *k : {"Table", "Relation", "User", "Group", "StoredProc", "View", "Trigger"})
        if (std::strcmp(pszType, k) == 0) return kSame;
    if (std::strcmp(pszType, "Index") == 0) return "A index file with the same name already exists for the table.";
    if (std::strcmp(pszType, "Key") == 0) return "A index tag with the same name already exists for the table.";
    if (std::strcmp(pszType, "Field") == 0) return "Duplicated column name for the table.";
    // Kinds without a text of their own, such as LinkedDD or Permission, get null, and
    // CreateObject then reports the object's name instead.
    return nullptr;
}

} // namespace

// Returns a static text the caller must not free, or null for a number that has no row kind of its
// own.
const char *DdKindText(std::uint16_t usKind)
{
    for (const KIND &k : kKinds)
        if (k.usNumber == usKind) return k.pszText;
    return nullptr;
}

// The reverse of DdKindText. 0 stands for an unknown or empty type text, and GetObjectKind turns
// that into error 5136.
std::uint16_t DdKindOfText(const char *pszText)
{
    for (const KIND &k : kKinds)
        if (std::strcmp(k.pszText, pszText) == 0) return k.usNumber;
    return 0;
}

// The result is meant as the usHighest argument of the property writers: "View" gives 10, so slot
// 11 is refused. An unknown type gives 0, and with 0 WriteProperty refuses every slot.
std::uint16_t DdHighestSlot(const char *pszTypeText)
{
    for (const KIND &k : kKinds)
        if (std::strcmp(k.pszText, pszTypeText) == 0) return k.usHighest;
    return 0;
}

// Checks a name before a new row is made. The colon is kept out because linked objects are
// addressed as :alias::name. A leading '#' is accepted for fields alone. A name of exactly
// DD_NAME_WIDTH characters still passes, while a longer one would be cut by PutText and could then
// collide with another name.
std::uint32_t DdCheckObjectName(const char *pszType, const char *pszName)
{
    if (std::strpbrk(pszName, ";:"))
        return JexSetLastError(5132, " ';' and ':' characters are not allowed in the object name.");
    if (pszName[0] == '#' && std::strcmp(pszType, "Field") != 0)
        return JexSetLastError(5132, " '#' cannot be the first character of the object name.");
    if (std::uint32_t e = DdCheckReservedName(pszType, pszName)) return e;
    if (std::strlen(pszName) > DD_NAME_WIDTH || std::strlen(pszType) > DD_TYPE_WIDTH)
        return JexSetLastError(5132, pszName);
    return 0;
}

// Shortens the length to the text before the first NUL: the bytes "ab" and a NUL with length 3
// give 2. A null pointer or a length of 0 counts as an empty text. Without a NUL inside the given
// length the answer is 5133 and the length is left as it was.
std::uint32_t DdCheckNulTerminated(const std::uint8_t *pucValue, std::uint16_t *pusLength)
{
    if (!pucValue || *pusLength == 0) {
        *pusLength = 0;
        return 0;
    }
    const void *pvNul = std::memchr(pucValue, 0, *pusLength);
    if (!pvNul) return 5133;
    *pusLength = std::uint16_t(static_cast<const std::uint8_t *>(pvNul) - pucValue);
    return 0;
}

// Keeps users and groups from taking the two built-in names. It returns 0 for all other kinds.
std::uint32_t DdCheckReservedName(const char *pszType, const char *pszName)
{
    auto reserved = [&](const char *pszWord) {
        const std::size_t n = std::strlen(pszWord);
        // The length test makes sure that pszName + n still lies within the text. Trailing blanks
        // are then ignored, because names are stored padded and read back trimmed: "jexsys  " is
        // reserved, "JEXSYS2" is not.
        if (VukStrNCmpI(pszName, pszWord, n) != 0 || std::strlen(pszName) < n) return false;
        for (const char *p = pszName + n; *p; ++p)
            if (*p != ' ') return false;
        return true;
    };
    if (std::strcmp(pszType, "User") == 0 && reserved("JEXSYS"))
        return JexSetLastError(5132, "The object name cannot be the same as the administrator name.");
    if (std::strcmp(pszType, "Group") == 0 && reserved("PUBLIC"))
        return JexSetLastError(5132, "The user group name cannot be the same as the public user group.");
    return 0;
}

// ---- construction -------------------------------------------------------------------------

CDICTIONARY::CDICTIONARY(CCONNECTION *c, const char *pszUser, const char *pszPath, std::uint32_t ulOpt)
    : CTABLE(c, pszPath, nullptr, VUK_TABLE_JXB, 1, 0, 1, ulOpt)
{
    // Set even when the base class failed, before the result is looked at.
    bDictionaryFile = true;
    if (ulResult) return;
    // A null user leaves bHasUser false. An empty one sets it, but ResolveUser treats both as the
    // anonymous user with id 0.
    if (pszUser) {
        bHasUser = true;
        strUser = pszUser;
    }
    // TblResolvePath rewrites its argument, so it works on a copy and szPath keeps the path as
    // given. strNormalPath stays empty when the path cannot be resolved, and Create looks at that
    // before it uses it.
    char acPath[TBL_MAX_PATH + 1] = {};
    std::strncpy(acPath, szPath, TBL_MAX_PATH);
    if (TblResolvePath(acPath) == 0) strNormalPath = acPath;
}

CDICTIONARY::~CDICTIONARY()
{
    // Links and the trigger database are let go first, while the rest of the object is still
    // whole.
    DdLeaveLinkOwner(this);
    DdReleaseTriggerDatabase(this);
    // The dictionary owns its find handles. A handle that a caller still holds is no longer usable
    // once the dictionary is gone.
    while (pFinds) {
        DD_FIND_HANDLE *p = pFinds->pNext;
        delete pFinds;
        pFinds = p;
    }
    // The key bytes live inside this object and pucKey points at them, so wiping the array and
    // clearing the pointer belong together.
    explicit_bzero(aucKey, sizeof aucKey);
    pucKey = nullptr;
}

// Takes a copy, so the caller may wipe its own buffer right afterwards, as FillDatabaseRow does. A
// pucKey that is not null is how the sealed-property methods know that a key is present.
void CDICTIONARY::SetDictionaryKey(const std::uint8_t *k)
{
    std::memcpy(aucKey, k, DD_DICTIONARY_KEY_SIZE);
    pucKey = aucKey;
}

// ---- record image helpers -------------------------------------------------------------------

std::string CDICTIONARY::FieldText(const std::uint8_t *img, std::uint16_t f) const
{
    const CCOLUMN &c = *columns[f];
    return Trimmed(reinterpret_cast<const char *>(img + c.usOffset), c.usLength);
}

// Fills the field with blanks first, so a shorter text leaves nothing of an old value behind:
// "Key" in ten bytes is followed by seven blanks. A text that is too long is cut without an error,
// so callers check the length before they store or look up a name.
void CDICTIONARY::PutText(std::uint8_t *img, std::uint16_t f, const char *pszText, bool bUpper) const
{
    const CCOLUMN &c = *columns[f];
    std::memset(img + c.usOffset, ' ', c.usLength);
    const std::size_t n = std::min<std::size_t>(std::strlen(pszText), c.usLength);
    std::memcpy(img + c.usOffset, pszText, n);
    if (bUpper)
        for (std::size_t i = 0; i < n; ++i) img[c.usOffset + i] = std::uint8_t(std::toupper(img[c.usOffset + i]));
}

// Reads four bytes and checks nothing. Use it for the integer fields and for an image of the full
// record length.
std::int32_t CDICTIONARY::FieldLong(const std::uint8_t *img, std::uint16_t f) const
{
    return std::int32_t(plat::GetU32(img + columns[f]->usOffset));
}

void CDICTIONARY::PutLong(std::uint8_t *img, std::uint16_t f, std::int32_t l) const
{
    plat::PutU32(img + columns[f]->usOffset, std::uint32_t(l));
}

// Starting point for new rows and for search images, so it must look like a present row with no
// values. Search methods fill in just the fields their tag uses and let KeyOf build the key from
// the image.
void CDICTIONARY::BlankImage(std::vector<std::uint8_t> &img) const
{
    img.assign(ulRecordLength, ' ');
    img[0] = 0;
    std::memset(img.data() + 1, 0, kRecordPrefix);
    // Number fields and memo references need zeros, not blanks: four blanks read as a number are
    // 538976288, and a memo reference of blanks would point at a block that does not exist.
    for (std::uint16_t f : {DD_F_OBJECT_ID, DD_F_PARENT_ID, DD_F_INFO1, DD_F_INFO2, DD_F_MORE_PROPERTY, DD_F_COMMENT})
        std::memset(img.data() + columns[f]->usOffset, 0, columns[f]->usLength);
    // Each slot of the property list begins with a 16-bit length, and 0xFFFF marks a slot that is
    // not set, so a field full of 0xFF bytes is a list with nothing in it.
    std::memset(img.data() + columns[DD_F_PROPERTY]->usOffset, 0xFF, DD_PROPERTY_SIZE);
}

// These three read the record buffer as it is. They mean something after a successful lookup or
// RowPresent, not after a search that ran to its end.
std::uint32_t CDICTIONARY::CurrentId() const { return std::uint32_t(FieldLong(pucRecord, DD_F_OBJECT_ID)); }
std::uint32_t CDICTIONARY::CurrentParent() const { return std::uint32_t(FieldLong(pucRecord, DD_F_PARENT_ID)); }
// 1 selects Info1 and any other argument Info2. What the number means depends on the kind: a
// field's position, a trigger's table, a key's index or a permission's object.
std::int32_t CDICTIONARY::CurrentInfo(int i) const { return FieldLong(pucRecord, i == 1 ? DD_F_INFO1 : DD_F_INFO2); }

// Decides for the whole class whether the current record counts as an object. Besides deleted rows
// it rejects those with an empty type, so records that were appended but not filled in stay
// invisible to lookups.
bool CDICTIONARY::RowPresent()
{
    if (!bRecordValid || bEof || !ulRecord || !pucRecord) return false;
    if (pucRecord[0] & kStatusDeleted) return false;
    return !FieldText(pucRecord, DD_F_OBJECT_TYPE).empty();
}

// ---- keys ---------------------------------------------------------------------------------

std::uint32_t CDICTIONARY::KeyOf(std::uint8_t ucTag, const std::uint8_t *img, std::vector<std::uint8_t> &key)
{
    // Runs the tag's own index expression over an image in memory, which need not be the current
    // record. Comparing and sending keys built this way keeps them the same bytes the index holds.
    const VUK_ORDER *o = apOrder[ucTag];
    std::uint32_t ulWorkArea = 0;
    if (!o || TblGetWorkArea(pConnection->ulServerConnection, usServerHandle, &ulWorkArea) != 0)
        return JexSetInternalError(5155, __FILE__, __LINE__);
    // The order knows the index by its handle. The work area maps that handle to the entry in the
    // global index table, where 0 means no entry.
    const std::uint32_t ulEntry = gpstWorkAreaTable[ulWorkArea].aulIndex[o->usIndexHandle];
    if (!ulEntry || ulEntry >= gulIndexTableEntries) return JexSetInternalError(5155, __FILE__, __LINE__);
    INDEX_ENTRY &x = gpstIndexTable[ulEntry];
    if (o->usTag >= x.astTags.size()) return JexSetInternalError(5155, __FILE__, __LINE__);
    // The buffer is sixteen bytes longer than the key while the expression engine writes into it,
    // and is cut back afterwards so that comparisons and requests use the exact key length.
    key.assign(x.astTags[o->usTag].usKeyLength + 16u, 0);
    if (const INTERNAL_ERROR e = ExpIndexKey(pConnection->ulServerConnection, ulWorkArea, x, std::int16_t(o->usTag),
                                             img, key.data()))
        return JexSetLastError(e, "dictionary key");
    key.resize(x.astTags[o->usTag].usKeyLength);
    return 0;
}

// The key bytes of Parent ID (ulFixed 1) or of Parent ID and Object Type
// (ulFixed 2) at the start of UniqueTag: where two keys that differ only
// behind them first differ.
std::uint32_t CDICTIONARY::UniquePrefix(std::uint8_t ucTag, std::uint32_t ulFixed)
{
    // Measures the length instead of computing it, so nothing here depends on how the index
    // encodes a number or a text. Two images with the same parent are turned into keys and the
    // equal leading bytes are counted. The parent 7 has no meaning; it only has to be the same in
    // both.
    std::vector<std::uint8_t> a, b, ia, ib;
    BlankImage(ia);
    ib = ia;
    PutLong(ia.data(), DD_F_PARENT_ID, 7);
    PutLong(ib.data(), DD_F_PARENT_ID, 7);
    PutText(ia.data(), DD_F_OBJECT_TYPE, "A");
    // With ulFixed 1 the types differ, so the count ends where the type begins. With ulFixed 2 the
    // types agree and only the names "A" and "B" differ, so it ends where the name begins.
    PutText(ib.data(), DD_F_OBJECT_TYPE, ulFixed == 1 ? "B" : "A");
    PutText(ia.data(), DD_F_OBJECT_NAME, "A");
    PutText(ib.data(), DD_F_OBJECT_NAME, "B");
    // 0 reports the failure, and OpenSteps takes it as a missing index.
    if (KeyOf(ucTag, ia.data(), a) || KeyOf(ucTag, ib.data(), b)) return 0;
    std::uint32_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

// The common search behind the lookups. It positions on the first key that starts with ulPrefix
// bytes of the wanted key and walks forward until a present row passes pTest. The return value is
// for errors alone; whether a row was found is in *pulFound. On success the found row is the
// current one.
std::uint32_t CDICTIONARY::SeekRow(std::uint8_t ucTag, const std::vector<std::uint8_t> &key, std::uint32_t ulPrefix,
                                   bool (*pTest)(const CDICTIONARY &, const void *), const void *pv,
                                   std::uint32_t *pulFound)
{
    *pulFound = 0;
    bool bFoundKey = false;
    if (std::uint32_t e = Seek(*apOrder[ucTag], key.data(), std::uint16_t(ulPrefix), 1, &bFoundKey)) return e;
    std::vector<std::uint8_t> cur;
    // Keys of absent rows (a crash between the steps of a change) are passed
    // over; the first present row beyond the prefix ends the search.
    for (std::uint32_t ulGuard = 0; ulGuard < 1000000; ++ulGuard) {
        if (bEof || !bRecordValid) return 0;
        if (RowPresent()) {
            if (std::uint32_t e = KeyOf(ucTag, pucRecord, cur)) return e;
            // The key is built again from the row just read, so the comparison is against the
            // row's present contents. A smaller key is stepped over, a greater one ends the
            // search.
            const int iCmp = std::memcmp(cur.data(), key.data(), std::min<std::size_t>(ulPrefix, cur.size()));
            if (iCmp > 0) return 0;
            // Equal key bytes are not taken as proof. The test looks at the fields themselves, for
            // instance at the parent, the type and the name.
            if (iCmp == 0 && (!pTest || pTest(*this, pv))) {
                *pulFound = 1;
                return 0;
            }
        }
        if (std::uint32_t e = Skip(1, apOrder[ucTag])) return e;
    }
    // Reached after a million steps, which bounds the walk should an index lead in a circle. The
    // row then counts as not found.
    return 0;
}

// ---- open ---------------------------------------------------------------------------------

// An enciphered dictionary file is keyed with the built-in key, as its
// hidden values are: the file format fixes it, so it keeps the rows from a
// casual look only; the secrets in them have their own keys.
std::uint32_t CDICTIONARY::EnableFileCipher()
{
    // Must run before any row is read or written in an enciphered file, since RowCipher and
    // MemoValueCipher depend on the state it sets up.
    std::uint32_t n = 0;
    const void *pv = CryptDefaultScrambleKey(&n);
    // EnableEncryption takes a text, so the key bytes are copied into a zeroed buffer with one
    // byte to spare, which ends them with a NUL. The copy is wiped as soon as the call is over.
    char ac[CRYPT_MAX_KEY_LEN + 1] = {};
    std::memcpy(ac, pv, std::min<std::uint32_t>(n, CRYPT_MAX_KEY_LEN));
    const std::uint32_t e = EnableEncryption(ac);
    explicit_bzero(ac, sizeof ac);
    return e;
}

// Enciphers a record image in place. The status byte and the record prefix stay readable: with a
// prefix of four bytes the cipher starts at offset 5. The record number goes into the cipher, so
// it has to be the number under which the image is stored. In a plain file nothing happens.
void CDICTIONARY::RowCipher(std::uint32_t ulRec, std::uint8_t *pucImage) const
{
    const std::uint32_t ulStart = 1u + usJxbRecordHeader;
    if (!bEncrypted || !bEncryptionEnabled || !pstCipher || ulStart >= ulRecordLength) return;
    pucImage[0] |= kRecordEnciphered;
    CryptEncryptBlock(ulRec, pucImage + ulStart, pucImage + ulStart, pstCipher, ulRecordLength - ulStart);
}

// Works by XOR, so the same call enciphers in WriteMemo and deciphers in ReadMemo. It counts from
// the start of the value, which means a value must be passed whole and with the record number of
// its row.
void CDICTIONARY::MemoValueCipher(std::uint32_t ulRec, std::uint8_t *pucValue, std::uint32_t ulLength) const
{
    if (bEncrypted && bEncryptionEnabled && pstCipher && ulLength)
        CryptXorBlockAt(ulRec, pstCipher, 0, pucValue, pucValue, ulLength);
}

// Opens the file, sets up its cipher and runs the checks of OpenSteps. After a failure at any of
// these points the table is closed again, so the caller gets either a usable dictionary or none.
std::uint32_t CDICTIONARY::Open()
{
    TBL_DICTIONARY_ACCESS stAccess;
    std::uint32_t e = OpenOnServer();
    // The error number is in the low 16 bits. On 7013 the open is tried once more with lesser
    // rights, and the object then remembers that it must not write. The first error is cleared so
    // that a successful second try leaves none behind.
    if ((e & 0xFFFF) == 7013) {
        JexClearLastError();
        ucRights = 1;
        bReadOnlyDictionary = true;
        e = OpenOnServer();
    }
    if (!e && bEncrypted) e = EnableFileCipher();
    if (e) {
        if (ucOpenState) CloseTable();
        return e;
    }
    e = OpenSteps();
    if (e) CloseTable();
    else WarnWeakSettings();
    return e;
}

// The order counts: the tags have to exist before they can be matched, the matched tags are needed
// for the prefix length, and the user can be looked up only when both are there. In between,
// record 1 must prove to be the database row, with id 1 and type Database.
std::uint32_t CDICTIONARY::OpenSteps()
{
    if (ulRecordCount == 0) return JexSetLastError(5155, "No database information in file.");
    if (usFieldCount != DD_FIELD_COUNT) return JexSetLastError(5155, "Missing required data fields.");
    // A dictionary whose index file is absent gets a new one built here instead of being refused.
    if (orders.empty())
        if (std::uint32_t e = CreateTags()) return e;
    if (std::uint32_t e = FindOrders()) return e;
    ulUniquePrefix = UniquePrefix(DD_TAG_UNIQUE, 2);
    if (!ulUniquePrefix) return JexSetLastError(5155, "Missing required indexes.");
    if (std::uint32_t e = GotoRecord(1)) return e;
    if (!RowPresent() || CurrentId() != 1 || FieldText(pucRecord, DD_F_OBJECT_TYPE) != "Database")
        return JexSetLastError(5155, "No database information in file.");
    // Reads a property of the current row, so it has to stay behind the step to record 1.
    if (std::uint32_t e = ReadVerifyFlag()) return e;
    ulFormatVersion = std::uint32_t(CurrentInfo(1));
    std::uint16_t n = 0;
    // From version 4 on, slot 12 of the database row holds the lowest version a reader must
    // understand. A file of version 4 with 3 in that slot opens read-only. With 4 in that slot it
    // is refused with 5170, and the text of slot 18 is added to the message when there is one.
    if (ulFormatVersion > 3) {
        std::uint8_t ac[4] = {};
        n = sizeof ac;
        if (ReadProperty(12, ac, &n) || n != 4) {
            JexClearLastError();
            return JexSetLastError(5155, "Missing required database property: RCV");
        }
        const std::uint32_t ulReader = plat::GetU32(ac);
        if (ulReader <= 3) {
            bReadOnlyDictionary = true;
        } else {
            char acText[25] = {};
            // One byte less than the buffer, which leaves room for the NUL set behind the value.
            std::uint16_t n18 = 24;
            if (ReadProperty(18, reinterpret_cast<std::uint8_t *>(acText), &n18) == 0) {
                JexClearLastError();
                acText[std::min<std::uint16_t>(n18, 24)] = 0;
                return JexSetLastError(5170, (std::string("Minimum required server version is: ") + acText).c_str());
            }
            JexClearLastError();
            return JexSetLastError(5170, nullptr);
        }
    }
    return ResolveUser();
}

// Matches the open orders to the seven tags by name and keeps pointers to them in apOrder. The
// pointers lead into the orders list, so that list must not be rebuilt while they are in use.
std::uint32_t CDICTIONARY::FindOrders()
{
    std::uint32_t ulWorkArea = 0;
    if (TblGetWorkArea(pConnection->ulServerConnection, usServerHandle, &ulWorkArea) != 0)
        return JexSetLastError(5155, "Missing required indexes.");
    for (const VUK_ORDER &o : orders) {
        // Compound indexes of kind 6 alone can be the dictionary's. The handle is used as an array
        // index below, so it is checked first.
        if (o.ucIndexKind != 6 || o.usIndexHandle >= TBL_INDEX_SLOTS) continue;
        const std::uint32_t ulEntry = gpstWorkAreaTable[ulWorkArea].aulIndex[o.usIndexHandle];
        if (!ulEntry || ulEntry >= gulIndexTableEntries) continue;
        const INDEX_ENTRY &x = gpstIndexTable[ulEntry];
        if (o.usTag >= x.astTags.size()) continue;
        // The first order with a matching name wins; a second one of the same name is ignored.
        for (std::uint8_t t = 0; t < DD_TAG_COUNT; ++t)
            if (!apOrder[t] && VukStrCmpI(x.astTags[o.usTag].acName, kTags[t].pszName) == 0) apOrder[t] = &o;
    }
    // All seven are required, because the lookups use apOrder without testing it again.
    for (const VUK_ORDER *p : apOrder)
        if (!p) return JexSetLastError(5155, "Missing required indexes.");
    return 0;
}

// Builds the index file beside the dictionary and the seven tags in it. It serves both a new
// dictionary and an old one whose index is absent.
std::uint32_t CDICTIONARY::CreateTags()
{
    char acBase[TBL_MAX_PATH + 1] = {};
    std::strncpy(acBase, szPath, TBL_MAX_PATH);
    char *pDot = std::strrchr(acBase, '.');
    char *pSep = std::max(std::strrchr(acBase, '/'), std::strrchr(acBase, '\\'));
    // The dot is an extension only when it stands behind the last path separator: "data/my.dd"
    // becomes "data/my.xk", while "data.d/my" keeps its folder name and becomes "data.d/my.xk".
    if (pDot && (!pSep || pDot > pSep)) *pDot = 0;
    const std::string strIndex = std::string(acBase) + ".xk";
    std::uint16_t usIndex = 0;
    if (std::uint32_t e = vqCreateIndex(strIndex.c_str(), 6, &usIndex)) return e;
    // The index must have its header and an empty tag directory before the first tag can be built
    // into it.
    if (std::uint32_t e = WriteEmptyIndex(usIndex)) return e;
    std::vector<std::uint8_t> blank;
    // The key length of each tag is found by evaluating its expression on a blank record.
    BlankImage(blank);
    for (std::uint8_t t = 0; t < DD_TAG_COUNT; ++t) {
        EXP_CODE *pCode = nullptr;
        if (const INTERNAL_ERROR e = ExpCheckIndexExpr(szAlias, kTags[t].pszKey, &pCode, 0, usServerHandle))
            return JexSetLastError(e, kTags[t].pszKey);
        std::uint16_t usLength = 0;
        const INTERNAL_ERROR e = ExpValueToKey(blank.data(), true, pCode, 6, &usLength, usServerHandle);
        // Freed before the error is looked at, so the compiled expression does not leak on either
        // path.
        MemFree(pCode);
        if (e) return JexSetLastError(e, kTags[t].pszKey);
        if (std::uint32_t e2 = vqBuildIndex(6, usIndex, t, kTags[t].bUnique ? 0x01 : 0, kTags[t].pszName, usLength,
                                            kTags[t].pszKey, kTags[t].pszCondition))
            return e2;
    }
    // The new file is the dictionary's: its owner alone reads it.
    std::uint32_t ulWorkArea = 0;
    if (TblGetWorkArea(pConnection->ulServerConnection, usServerHandle, &ulWorkArea) == 0) {
        const std::uint32_t ulEntry = gpstWorkAreaTable[ulWorkArea].aulIndex[usIndex];
        // A failure to restrict the file ends the whole operation with 7040; the index is not used
        // with wider rights.
        if (ulEntry && ulEntry < gulIndexTableEntries && !plat::SetFileOwnerOnly(gpstIndexTable[ulEntry].hFile))
            return JexSetLastError(7040, strIndex.c_str());
    }
    return 0;
}

// An empty compound index of 1024-byte pages: its header at page 0 and the
// empty root leaf of its tag directory at page 1.
std::uint32_t CDICTIONARY::WriteEmptyIndex(std::uint16_t usIndex)
{
    // Both pages start as zeros, so just the fields that differ from zero are set. The offsets are
    // those of the index file's format and must not be shifted.
    std::vector<std::uint8_t> head(kIndexPage, 0), leaf(kIndexPage, 0);
    plat::PutU32(head.data() + 0, 1);
    plat::PutU32(head.data() + 8, 2);
    plat::PutU16(head.data() + 12, 128);
    head[14] = 0x60;
    head[15] = 0x20;
    plat::PutU16(head.data() + 16, 1024);
    plat::PutU16(head.data() + 18, std::uint16_t(kIndexPage));
    plat::PutU16(head.data() + 506, 1);
    plat::PutU16(head.data() + 510, 1);
    plat::PutU16(leaf.data() + 0, 3);
    plat::PutU32(leaf.data() + 4, 0xFFFFFFFFu);
    plat::PutU32(leaf.data() + 8, 0xFFFFFFFFu);
    // 1024 - 24 = 1000 bytes, which is what remains of the page behind the 24 bytes set here at
    // offsets 0 to 23.
    plat::PutU16(leaf.data() + 12, std::uint16_t(kIndexPage - 24));
    plat::PutU32(leaf.data() + 14, 0xFFFFFFFFu);
    leaf[18] = 255;
    leaf[19] = 255;
    leaf[20] = 32;
    leaf[21] = 8;
    leaf[22] = 8;
    leaf[23] = 6;
    std::uint8_t r[4];
    VUK_HEADER h(16, usServerHandle, 6);
    h.U16(3, usIndex);
    if (std::uint32_t e = VukSendHeader(pConnection, "vqWriteIndexHeader", h, r, 4, head.data(), 1024)) return e;
    VUK_HEADER p(18, usServerHandle, 10);
    p.U16(3, usIndex);
    // Page number 1. The header goes out first, and this page follows only when the server has
    // accepted it.
    p.U32(5, 1);
    return VukSendHeader(pConnection, "vqWriteIndexPage", p, r, 4, leaf.data(), kIndexPage);
}

// Turns the login name into an object id. 0 is the anonymous user and 1 the administrator, whose
// name is accepted in any case and needs no row of its own. Any other name must be a top-level
// User object, or the open fails with 5100.
std::uint32_t CDICTIONARY::ResolveUser()
{
    ulUserId = 0;
    if (!bHasUser || strUser.empty()) return 0;
    if (VukStrCmpI(strUser.c_str(), "JEXSYS") == 0) {
        ulUserId = 1;
        return 0;
    }
    std::uint32_t ulId = 0;
    if (FindObject(1, "User", strUser.c_str(), &ulId) == 1) {
        ulUserId = ulId;
        return 0;
    }
    return JexSetLastError(5100, nullptr);
}

// ---- create -------------------------------------------------------------------------------

std::uint32_t CDICTIONARY::Create(bool bEncrypt, const char *pszDescription, const char *pszAdminPassword,
                                  const std::uint8_t *pucGivenKey)
{
    // An existing file is refused before anything is written, so Create does not replace a
    // dictionary.
    if (!strNormalPath.empty() && plat::IsRegularFile(strNormalPath))
        return JexSetLastError(5128, nullptr);
    TBL_DICTIONARY_ACCESS stAccess;

    // The JXB image: header, then the packed field list.
    std::vector<std::uint8_t> img(kJxbHeader, 0);
    std::memcpy(img.data(), "JEX Data Dictionary", 19);
    // One status byte, the prefix of 4 and the fields: 5 + 4 + 4 + 10 + 200 + 275 + 9 + 4 + 4 + 9
    // = 524 bytes.
    std::uint32_t ulRecord = 1 + kRecordPrefix;
    for (const FIELD_DEF &f : kFields) ulRecord += f.ulLength;
    plat::PutU32(img.data() + 20, 1);
    // 400 header bytes and 200 for each of the nine fields make 2200. This is the size in the
    // file, while the packed list sent to the server is much shorter.
    plat::PutU32(img.data() + 32, 400 + 200 * DD_FIELD_COUNT);
    plat::PutU32(img.data() + 36, ulRecord);
    plat::PutU32(img.data() + 80, 1);
    plat::PutU32(img.data() + 88, 0x01 | 0x02);
    plat::PutU16(img.data() + 356, kRecordPrefix);
    plat::PutU16(img.data() + 358, DD_FIELD_COUNT);
    // The first byte of the list gives the size of each entry's fixed part. It must match the
    // array of nine bytes used in the loop.
    img.push_back(9);
    for (const FIELD_DEF &f : kFields) {
        // Two bytes of type and four of length are filled in, the other three stay zero. The name
        // and its NUL follow, so the entry of "Object ID" takes 9 + 10 = 19 bytes.
        std::uint8_t e[9] = {};
        plat::PutU16(e, f.usType);
        plat::PutU32(e + 2, f.ulLength);
        img.insert(img.end(), e, e + 9);
        img.insert(img.end(), f.pszName, f.pszName + std::strlen(f.pszName) + 1);
    }
    // The new file is created for exclusive use, so no other connection can see it half built.
    bShared = false;
    std::uint32_t e = vqCreateTable(img.data(), std::uint16_t(img.size()), kMemoBlockSize);
    if (!e && bEncrypt) e = EnableFileCipher();
    // Encrypted while it is still empty, so the database row below is already written in
    // enciphered form.
    if (!e && bEncrypt) e = EncryptTable();
    if (!e) e = CreateTags();
    if (!e) e = FindOrders();
    if (!e) {
        // CreateObject looks for duplicates and writes keys, so the orders and the prefix length
        // must be ready first.
        ulUniquePrefix = UniquePrefix(DD_TAG_UNIQUE, 2);
        std::uint32_t ulId = 0;
        // Parent 0 marks the database row itself. It is the first record, and OpenSteps later
        // insists on finding it there with id 1.
        e = CreateObject(0, "Database", "Database", pszDescription, &ulId);
    }
    if (!e && (pszAdminPassword || pucGivenKey)) e = SetCreationPassword(pszAdminPassword, pucGivenKey);
    if (ucOpenState) {
        // The table is closed on success as well: Create leaves a finished file, not an open
        // dictionary. An earlier error takes precedence over one from closing.
        const std::uint32_t e2 = CloseTable();
        if (!e) e = e2;
    }
    return e;
}

// ---- lookup -------------------------------------------------------------------------------

namespace {

// What a row must satisfy in a SeekRow search. The pointers are borrowed, so the texts have to
// live as long as the search.
struct MATCH {
    std::uint32_t ulParent;
    const char *pszType;
    const char *pszName;   // NULL: any name
    // Says whether lInfo is to be compared at all, since every number, 0 included, is a possible
    // Info1.
    bool bInfo1;
    std::int32_t lInfo;
};

// Compares the row's own fields, type and name without regard to case. A null name accepts all
// names, which turns the search into one for the first object of the kind.
bool Matches(const CDICTIONARY &d, const void *pv)
{
    const MATCH &m = *static_cast<const MATCH *>(pv);
    const std::uint8_t *img = d.pucRecord;
    if (d.CurrentParent() != m.ulParent) return false;
    const CCOLUMN &t = *d.columns[DD_F_OBJECT_TYPE];
    const CCOLUMN &n = *d.columns[DD_F_OBJECT_NAME];
    if (!SameText(Trimmed(reinterpret_cast<const char *>(img + t.usOffset), t.usLength), m.pszType)) return false;
    if (m.bInfo1 && d.CurrentInfo(1) != m.lInfo) return false;
    return !m.pszName || SameText(Trimmed(reinterpret_cast<const char *>(img + n.usOffset), n.usLength), m.pszName);
}

bool SameId(const CDICTIONARY &d, const void *pv)
{
    return d.CurrentId() == *static_cast<const std::uint32_t *>(pv);
}

// Leaves the kind out on purpose: top-level objects of all kinds share one set of names.
bool TopLevelName(const CDICTIONARY &d, const void *pv)
{
    const CCOLUMN &n = *d.columns[DD_F_OBJECT_NAME];
    return d.CurrentParent() == 1 &&
           SameText(Trimmed(reinterpret_cast<const char *>(d.pucRecord + n.usOffset), n.usLength),
                    static_cast<const char *>(pv));
}

} // namespace

// Finds a row by its id without asking whether its parent still exists, and makes it current. A
// failed search and a missing row both give 0. DeleteRow depends on this form, as it removes
// children whose parent has already gone.
std::uint32_t CDICTIONARY::SeekObjectID(std::uint32_t ulId)
{
    std::vector<std::uint8_t> img, key;
    BlankImage(img);
    PutLong(img.data(), DD_F_OBJECT_ID, std::int32_t(ulId));
    if (KeyOf(DD_TAG_OBJECT_ID, img.data(), key)) return 0;
    std::uint32_t ulFound = 0;
    if (SeekRow(DD_TAG_OBJECT_ID, key, std::uint32_t(key.size()), SameId, &ulId, &ulFound)) return 0;
    return ulFound;
}

// The usual way to an object. It returns 1 with the row current, or 0 when the row or its parent
// is absent.
std::uint32_t CDICTIONARY::GotoObjectID(std::uint32_t ulId)
{
    // A row that is already current is not searched again.
    if (!(RowPresent() && CurrentId() == ulId) && !SeekObjectID(ulId)) return 0;
    // Objects below a table live only while the table does.
    const std::uint32_t ulParent = CurrentParent();
    // Parent 0 is the database row's and parent 1 that of top-level objects, so neither needs a
    // check.
    if (ulParent <= 1) return 1;
    const std::uint32_t ulRecordHere = ulRecord;
    // Checking the parent moves the current row, hence the record number saved above and the step
    // back below. A field whose table was deleted ends here with 0, though its own row may still
    // be in the file.
    if (!SeekObjectID(ulParent)) return 0;
    if (GotoRecord(ulRecordHere)) return 0;
    return RowPresent() ? 1 : 0;
}

// Finds a child by kind and name, or the first child of the kind when the name is null. On success
// the row is current and its id is in *pulId. An error during the search also shows as not found.
std::uint32_t CDICTIONARY::FindObject(std::uint32_t ulParent, const char *pszType, const char *pszName,
                                      std::uint32_t *pulId)
{
    *pulId = 0;
    MATCH m{ulParent, pszType, pszName, false, 0};
    // Repeated questions about the same object are answered from the current row without a search.
    if (pszName && RowPresent() && Matches(*this, &m)) {
        *pulId = CurrentId();
        return 1;
    }
    auto seek = [&](const char *pszWanted) -> std::uint32_t {
        m.pszName = pszWanted;
        std::vector<std::uint8_t> img, key;
        BlankImage(img);
        PutLong(img.data(), DD_F_PARENT_ID, std::int32_t(ulParent));
        PutText(img.data(), DD_F_OBJECT_TYPE, pszType);
        PutText(img.data(), DD_F_OBJECT_NAME, pszWanted ? pszWanted : "");
        if (KeyOf(DD_TAG_UNIQUE, img.data(), key)) return 0;
        std::uint32_t ulFound = 0;
        // A given name needs the whole key to match. Without one, only the bytes of parent and
        // type count, so the search stops at the first child of that kind.
        if (SeekRow(DD_TAG_UNIQUE, key, pszWanted ? std::uint32_t(key.size()) : ulUniquePrefix, Matches, &m,
                    &ulFound))
            return 0;
        return ulFound;
    };
    // PutText would cut a longer name, and the cut name could match some other object, so such a
    // name is not looked up at all.
    std::uint32_t ulFound = pszName && std::strlen(pszName) > DD_NAME_WIDTH ? 0 : seek(pszName);
    if (!ulFound && pszName && std::strcmp(pszType, "Table") == 0) {
        const std::string s(pszName);
        const std::size_t nDot = s.rfind('.');
        // A table may be asked for by its file name: "orders.jxb" has the dot at 6 and 10 - 6 = 4
        // characters from there, so "orders" is tried next. The full name is tried first, so a
        // table really named with the extension is still found.
        if (nDot != std::string::npos && s.size() - nDot == 4 &&
            (VukStrCmpI(s.c_str() + nDot, ".dbf") == 0 || VukStrCmpI(s.c_str() + nDot, ".jxb") == 0))
            ulFound = seek(s.substr(0, nDot).c_str());
    }
    if (ulFound) *pulId = CurrentId();
    return ulFound;
}

// Finds a top-level object of whatever kind through the conditional tag, which holds keys of such
// objects alone.
std::uint32_t CDICTIONARY::FindTopLevelName(const char *pszName, std::uint32_t *pulId)
{
    *pulId = 0;
    if (std::strlen(pszName) > DD_NAME_WIDTH) return 0;
    std::vector<std::uint8_t> img, key;
    BlankImage(img);
    PutLong(img.data(), DD_F_PARENT_ID, 1);
    PutText(img.data(), DD_F_OBJECT_NAME, pszName);
    if (KeyOf(DD_TAG_DB_OBJECT_NAMES, img.data(), key)) return 0;
    std::uint32_t ulFound = 0;
    if (SeekRow(DD_TAG_DB_OBJECT_NAMES, key, std::uint32_t(key.size()), TopLevelName, pszName, &ulFound)) return 0;
    if (ulFound) *pulId = CurrentId();
    return ulFound;
}

// Uses the Info1 tag, whose key is number, type and parent, so field 3 of one table is reached
// directly. The number is a column's position counted from 1.
std::uint32_t CDICTIONARY::FindFieldByNumber(std::uint32_t ulTable, std::int32_t lNumber, std::uint32_t *pulId)
{
    *pulId = 0;
    std::vector<std::uint8_t> img, key;
    BlankImage(img);
    PutLong(img.data(), DD_F_INFO1, lNumber);
    PutText(img.data(), DD_F_OBJECT_TYPE, "Field");
    PutLong(img.data(), DD_F_PARENT_ID, std::int32_t(ulTable));
    if (KeyOf(DD_TAG_INFO1, img.data(), key)) return 0;
    MATCH m{ulTable, "Field", nullptr, true, lNumber};
    std::uint32_t ulFound = 0;
    if (SeekRow(DD_TAG_INFO1, key, std::uint32_t(key.size()), Matches, &m, &ulFound)) return 0;
    if (ulFound) *pulId = CurrentId();
    return ulFound;
}

// Collects the ids first and leaves it to the caller to visit the objects, because each visit
// moves the current row and would upset a walk in progress. The ids come in key order, by type and
// then by name. The current row is not restored.
std::uint32_t CDICTIONARY::ListChildren(std::uint32_t ulParent, const char *pszType, std::vector<std::uint32_t> &aIds)
{
    aIds.clear();
    std::vector<std::uint8_t> img, key;
    BlankImage(img);
    PutLong(img.data(), DD_F_PARENT_ID, std::int32_t(ulParent));
    PutText(img.data(), DD_F_OBJECT_TYPE, pszType ? pszType : "");
    if (std::uint32_t e = KeyOf(DD_TAG_UNIQUE, img.data(), key)) return e;
    // Without a kind: every child, by the key bytes of the parent alone.
    const std::uint32_t ulPrefix = pszType ? ulUniquePrefix : UniquePrefix(DD_TAG_UNIQUE, 1);
    bool bFoundKey = false;
    if (std::uint32_t e = Seek(*apOrder[DD_TAG_UNIQUE], key.data(), std::uint16_t(ulPrefix), 1, &bFoundKey)) return e;
    std::vector<std::uint8_t> cur;
    while (!bEof && bRecordValid) {
        if (RowPresent()) {
            if (std::uint32_t e = KeyOf(DD_TAG_UNIQUE, pucRecord, cur)) return e;
            // The same bytes that positioned the walk also end it: a greater prefix means that the
            // children are past.
            const int iCmp = std::memcmp(cur.data(), key.data(), ulPrefix);
            if (iCmp > 0) break;
            // A key prefix can match where the fields do not, so parent and type are compared as
            // well.
            if (iCmp == 0 && CurrentParent() == ulParent &&
                (!pszType || FieldText(pucRecord, DD_F_OBJECT_TYPE) == pszType))
                aIds.push_back(CurrentId());
        }
        if (std::uint32_t e = Skip(1, apOrder[DD_TAG_UNIQUE])) return e;
    }
    return 0;
}

// Walks the children one call at a time, with the current row as its only memory. With children 5,
// 9 and 12, a call on 9 gives 12, and a call on 12 gives 0 and stays there. If the current row is
// not in the list, the walk starts at the first child. Each call reads the whole list again.
std::uint32_t CDICTIONARY::NextSiblingOfKind(std::uint32_t ulParent, const char *pszType, std::uint32_t *pulId)
{
    *pulId = 0;
    const std::uint32_t ulCurrent = bRecordValid && !bEof ? CurrentId() : 0;
    std::vector<std::uint32_t> aIds;
    if (ListChildren(ulParent, pszType, aIds) != 0) {
        JexClearLastError();
        return 0;
    }
    std::size_t i = 0;
    while (i < aIds.size() && aIds[i] != ulCurrent) ++i;
    i = i < aIds.size() ? i + 1 : 0;
    if (i < aIds.size() && GotoObjectID(aIds[i])) {
        *pulId = aIds[i];
        return 1;
    }
    // None after it: the walk starts from the same row again.
    if (ulCurrent) GotoObjectID(ulCurrent);
    return 0;
}

// Lists all objects of a kind in the file, whatever their parent. Rows whose parent is gone are
// sorted out at the end, not inside the loop, because GotoObjectID moves the row from which Skip
// steps on.
std::uint32_t CDICTIONARY::ListOfKind(const char *pszType, std::vector<std::uint32_t> &aIds)
{
    aIds.clear();
    std::vector<std::uint8_t> img, key, cur;
    BlankImage(img);
    PutText(img.data(), DD_F_OBJECT_TYPE, pszType);
    if (std::uint32_t e = KeyOf(DD_TAG_OBJECT_TYPE, img.data(), key)) return e;
    bool bFoundKey = false;
    if (std::uint32_t e = Seek(*apOrder[DD_TAG_OBJECT_TYPE], key.data(), std::uint16_t(key.size()), 1, &bFoundKey))
        return e;
    while (!bEof && bRecordValid) {
        if (RowPresent()) {
            if (std::uint32_t e = KeyOf(DD_TAG_OBJECT_TYPE, pucRecord, cur)) return e;
            if (std::memcmp(cur.data(), key.data(), key.size()) > 0) break;
            if (FieldText(pucRecord, DD_F_OBJECT_TYPE) == pszType) aIds.push_back(CurrentId());
        }
        if (std::uint32_t e = Skip(1, apOrder[DD_TAG_OBJECT_TYPE])) return e;
    }
    // Objects below a table that is gone are gone too.
    aIds.erase(std::remove_if(aIds.begin(), aIds.end(), [this](std::uint32_t ulId) { return !GotoObjectID(ulId); }),
               aIds.end());
    return 0;
}

// ---- the current row ----------------------------------------------------------------------

namespace {

// The name-buffer rule: trailing blanks removed, NUL-terminated, the length
// set to the name's length plus one; a buffer too small gets that length
// and 5005.
std::uint32_t CopyName(const std::string &s, char *pucBuffer, std::uint16_t *pusLength)
{
    // The NUL is counted: a name of six characters needs a buffer of 7 and reports 7.
    const std::uint16_t usNeed = std::uint16_t(s.size() + 1);
    // A null buffer works as a question for the size. Nothing is copied when the room is short, so
    // the caller can repeat the call with the length it got back.
    if (!pucBuffer || *pusLength < usNeed) {
        *pusLength = usNeed;
        return JexSetLastError(5005, nullptr);
    }
    std::memcpy(pucBuffer, s.c_str(), usNeed);
    *pusLength = usNeed;
    return 0;
}

} // namespace

// Reads the current row without checking it, so the caller must have positioned on an object
// first.
std::uint32_t CDICTIONARY::GetObjectName(char *pucBuffer, std::uint16_t *pusLength)
{
    return CopyName(FieldText(pucRecord, DD_F_OBJECT_NAME), pucBuffer, pusLength);
}

std::uint32_t CDICTIONARY::GetObjectTypeText(char *pucBuffer, std::uint16_t *pusLength)
{
    return CopyName(FieldText(pucRecord, DD_F_OBJECT_TYPE), pucBuffer, pusLength);
}

std::uint32_t CDICTIONARY::GetObjectKind(std::uint16_t *pusKind)
{
    *pusKind = DdKindOfText(FieldText(pucRecord, DD_F_OBJECT_TYPE).c_str());
    // A type text that kKinds does not know gives kind 0 and error 5136.
    return *pusKind ? 0 : JexSetLastError(5136, nullptr);
}

std::uint32_t CDICTIONARY::GetComment(std::string &strOut)
{
    // The comment is a memo value, so it is fetched by loading the row and is not taken from the
    // record buffer.
    ROW r;
    if (std::uint32_t e = LoadRow(r)) return e;
    strOut = r.strComment;
    return 0;
}

// ---- rows ---------------------------------------------------------------------------------

std::uint32_t CDICTIONARY::LoadRow(ROW &r)
{
    // Every change of a row starts from this load. The result is a copy, so moving to other rows
    // later does not disturb it, but it does not follow changes made by others either.
    if (!RowPresent()) return JexSetLastError(5131, "The specified object is no longer in the data dictionary.");
    r.image.assign(pucRecord, pucRecord + ulRecordLength);
    // The property list has two parts: this fixed field in the record and the overflow in the More
    // Property memo. Both are needed before a slot can be read or written.
    std::memcpy(r.stList.aucProperty, pucRecord + columns[DD_F_PROPERTY]->usOffset, DD_PROPERTY_SIZE);
    r.stList.aucMore.clear();
    for (std::uint16_t f : {DD_F_MORE_PROPERTY, DD_F_COMMENT}) {
        std::vector<std::uint8_t> v;
        if (std::uint32_t e = ReadMemo(f, v)) return e;
        if (f == DD_F_MORE_PROPERTY) r.stList.aucMore.swap(v);
        else r.strComment.assign(v.begin(), v.end());
    }
    return 0;
}

// A memo value of the current row, read fresh in pieces (another connection
// may have changed it): its reference gives the block and the length, which
// the memo file must hold whole.
std::uint32_t CDICTIONARY::ReadMemo(std::uint16_t usField, std::vector<std::uint8_t> &v)
{
    v.clear();
    const std::uint8_t *pRef = pucRecord + columns[usField]->usOffset;
    // A reference is the block number and then the length, four bytes each. Zero in either means
    // that there is no value.
    const std::uint32_t ulBlock = plat::GetU32(pRef), ulLength = plat::GetU32(pRef + 4);
    if (ulBlock == 0 || ulLength == 0) return 0;
    if (ulLength > kMemoLimit) return JexSetLastError(5155, "A memo value of the data dictionary is too long.");
    try {
        v.resize(ulLength);
    } catch (const std::bad_alloc &) {
        // Memory can run short at a length that is still within the limit. That is reported as
        // 5001 and does not leave this method as an exception.
        return JexSetInternalError(5001, __FILE__, __LINE__);
    }
    for (std::uint32_t ulAt = 0; ulAt < ulLength;) {
        // A value of 70000 bytes is read as 32768, 32768 and 4464.
        const std::uint32_t n = std::min<std::uint32_t>(kMemoPiece, ulLength - ulAt);
        VUK_HEADER h(56, usServerHandle, 15);
        h.U32(3, ulBlock);
        h.U32(7, ulAt);
        h.U32(11, n);
        std::uint8_t r[4];
        std::uint32_t ulGot = 0;
        if (std::uint32_t e = VukSendHeader(pConnection, "vqReadBlob", h, r, 4, nullptr, 0, v.data() + ulAt, n, &ulGot))
            return e;
        // An empty reply would keep the loop turning without progress, and one longer than asked
        // for would upset the count, so both end the read as a damaged file.
        if (ulGot == 0 || ulGot > n)
            return JexSetLastError(5155, "A memo value of the data dictionary is shorter than its row says.");
        ulAt += ulGot;
    }
    // The row's own status byte decides, not the state of the table. Deciphering waits until all
    // pieces are there because the cipher counts from the start of the value.
    if (pucRecord[0] & kRecordEnciphered) MemoValueCipher(ulRecord, v.data(), ulLength);
    return 0;
}

// Stores the value in the memo file and puts its new reference into img. The row in the file still
// has the old reference until WriteRow sends the image, so this call alone changes nothing a
// reader can see in the row.
std::uint32_t CDICTIONARY::WriteMemo(std::uint32_t ulRec, std::uint16_t usField, const std::uint8_t *pucValue,
                                     std::uint32_t ulLength, std::vector<std::uint8_t> &img)
{
    const CCOLUMN &c = *columns[usField];
    std::uint8_t *pRef = img.data() + c.usOffset;
    if (ulLength == 0) {
        // An empty value is no value: the reference goes.
        std::memset(pRef, 0, 8);
        return 0;
    }
    VUK_HEADER h(47, usServerHandle, 18);
    // The server is told the old block, the new length, the record, which of the two memo fields
    // it is, and the field's offset.
    h.U32(3, plat::GetU32(pRef));
    h.U32(7, ulLength);
    h.U32(11, ulRec);
    h.U8(15, usField == DD_F_COMMENT ? 1 : 2);
    h.U16(16, c.usOffset);
    // Enciphered in a copy, so the caller's value stays readable.
    std::vector<std::uint8_t> data(pucValue, pucValue + ulLength);
    MemoValueCipher(ulRec, data.data(), ulLength);
    std::uint8_t aucOld[4];
    plat::PutU32(aucOld, plat::GetU32(pRef + 4));
    // The old length travels behind the new value; together with the old block in the header it
    // describes the value that is being replaced.
    data.insert(data.end(), aucOld, aucOld + 4);
    std::uint8_t r[8] = {};
    if (std::uint32_t e = VukSendHeader(pConnection, "vqWriteMemo", h, r, 8, data.data(), std::uint32_t(data.size())))
        return e;
    // The second half of the reply is the block the value now has. It may differ from the old one,
    // so the reference has to be taken from here.
    plat::PutU32(pRef, plat::GetU32(r + 4));
    plat::PutU32(pRef + 4, ulLength);
    return 0;
}

// Code 12 inserts a key and 13 deletes one. Both requests are alike except that a deletion carries
// one more zero byte behind the key.
std::uint32_t CDICTIONARY::SendKey(std::uint8_t ucCode, std::uint8_t ucTag, std::uint32_t ulRec,
                                   const std::vector<std::uint8_t> &key)
{
    const VUK_ORDER &o = *apOrder[ucTag];
    VUK_HEADER h(ucCode, usServerHandle, 13);
    h.U16(3, o.usIndexHandle);
    h.U16(5, o.usTag);
    h.U8(7, 0);
    h.U32(8, ulRec);
    std::vector<std::uint8_t> data(key);
    if (ucCode == 13) data.push_back(0);
    std::uint8_t r[4];
    return VukSendHeader(pConnection, ucCode == 12 ? "vqInsertKey" : "vqDeleteKey", h, r, 4, data.data(),
                         std::uint32_t(data.size()));
}

// Keys a row has: the conditional tag holds only top-level objects.
static bool RowHasKey(const CDICTIONARY &d, std::uint8_t ucTag, const std::uint8_t *img)
{
    // A new object has no old image and passes null, and a deleted row has no keys either. With
    // these two cases ChangeKeys can treat creation, change and deletion alike.
    if (!img || (img[0] & kStatusDeleted)) return false;
    // The condition "F2 = 1" of the tag in code form. The two must agree, or keys would be missing
    // from the tag or left behind in it.
    if (ucTag == DD_TAG_DB_OBJECT_NAMES)
        return std::int32_t(plat::GetU32(img + d.columns[DD_F_PARENT_ID]->usOffset)) == 1;
    return true;
}

// The keys the new image has and the old one lacks are inserted before the
// row is written (bInsert); those the old image had and the new one lost are
// deleted after it.
std::uint32_t CDICTIONARY::ChangeKeys(std::uint32_t ulRec, const std::uint8_t *pucOld, const std::uint8_t *pucNew,
                                      bool bInsert)
{
    // Called twice by WriteRow, once for each direction. It builds the old and the new key of each
    // tag and sends only those that differ.
    std::vector<std::uint8_t> kOld, kNew;
    for (std::uint8_t t = 0; t < DD_TAG_COUNT; ++t) {
        const bool bOld = RowHasKey(*this, t, pucOld), bNew = RowHasKey(*this, t, pucNew);
        kOld.clear();
        kNew.clear();
        if (bOld)
            if (std::uint32_t e = KeyOf(t, pucOld, kOld)) return e;
        if (bNew)
            if (std::uint32_t e = KeyOf(t, pucNew, kNew)) return e;
        // Renaming a top-level object changes three keys, those of ObjectName, UniqueTag and
        // DBObjectNames, and skips the other four. If only the case of the name changes, all seven
        // are skipped because the tags use UPPER.
        if (bOld == bNew && kOld == kNew) continue;
        if (bInsert && bNew) {
            if (std::uint32_t e = SendKey(12, t, ulRec, kNew)) return e;
            JEX_CRASH_POINT("dictionary.row.after_key");
        }
        if (!bInsert && bOld) {
            if (std::uint32_t e = SendKey(13, t, ulRec, kOld)) return e;
            JEX_CRASH_POINT("dictionary.row.after_key_removal");
        }
    }
    return 0;
}

// All changes of the dictionary's rows come through here. It takes no lock of its own. pucOld is
// the image before the change, or null for a new row, and it must be a true copy, as the keys to
// delete are computed from it.
std::uint32_t CDICTIONARY::WriteRow(std::uint32_t ulRec, ROW &r, const std::uint8_t *pucOld)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    std::vector<std::uint8_t> &img = r.image;
    // Slots are changed in r.stList, so the fixed part has to go back into the image before it is
    // sent.
    std::memcpy(img.data() + columns[DD_F_PROPERTY]->usOffset, r.stList.aucProperty, DD_PROPERTY_SIZE);
    // Keys first: a crash then leaves keys of a row that is not there (which
    // every lookup passes over), never a row without its keys.
    if (std::uint32_t e = ChangeKeys(ulRec, pucOld, img.data(), true)) return e;
    // The memo values precede the record because WriteMemo puts their new references into the
    // image. In the other order the record would go out with the old ones.
    if (r.bMoreChanged) {
        if (std::uint32_t e = WriteMemo(ulRec, DD_F_MORE_PROPERTY, r.stList.aucMore.data(),
                                        std::uint32_t(r.stList.aucMore.size()), img))
            return e;
        JEX_CRASH_POINT("dictionary.row.after_more_property");
    }
    if (r.bCommentChanged) {
        if (std::uint32_t e = WriteMemo(ulRec, DD_F_COMMENT, reinterpret_cast<const std::uint8_t *>(r.strComment.data()),
                                        std::uint32_t(r.strComment.size()), img))
            return e;
        JEX_CRASH_POINT("dictionary.row.after_comment");
    }
    // The row itself in one record write.
    VUK_HEADER h(20, usServerHandle, 7);
    h.U32(3, ulRec);
    std::uint8_t rep[4];
    // Enciphered in a copy, since the plain image is still needed for the keys and for the record
    // buffer.
    std::vector<std::uint8_t> sent(img);
    RowCipher(ulRec, sent.data());
    if (std::uint32_t e = VukSendHeader(pConnection, "vqWriteRecord", h, rep, 4, sent.data(), ulRecordLength))
        return e;
    JEX_CRASH_POINT("dictionary.row.after_write");
    // The old keys go last, so the row can be found through a key at each moment of the change.
    if (std::uint32_t e = ChangeKeys(ulRec, pucOld, img.data(), false)) return e;
    // The buffer holds the row as written, its status byte as stored: an
    // enciphered row's memo values are deciphered when they are read.
    std::memcpy(pucRecord, img.data(), ulRecordLength);
    // The status byte alone comes from the copy that was sent. It carries the enciphered mark by
    // which ReadMemo decides whether to decipher.
    pucRecord[0] = sent[0];
    ulRecord = ulRec;
    bRecordValid = true;
    bBof = bEof = false;
    // The stamp is dropped, as the buffer was filled from this write and not from a read.
    ullLastStamp = 0;
    return 0;
}

// The common start of a change: find the object, then load it. Afterwards the row is current, so
// ulRecord is the number to pass to WriteRow.
std::uint32_t CDICTIONARY::GotoRowFor(std::uint32_t ulId, ROW &r)
{
    if (!GotoObjectID(ulId)) return JexSetLastError(5131, "The specified object is no longer in the data dictionary.");
    return LoadRow(r);
}

// ---- object creation and deletion ---------------------------------------------------------

// A row lock that another connection holds for one change of the
// dictionary is waited for a while (the record lock itself does not wait);
// 5035 when it stays held.
std::uint32_t CDICTIONARY::LockRow(std::uint32_t ulRec)
{
    for (int iTry = 0; iTry < kLockTries; ++iTry) {
        bool bGranted = false;
        const std::uint32_t e = LockRecord(ulRec, VUK_LOCK_EXPLICIT, &bGranted);
        // Only 5035, a lock held by someone else, is worth waiting for. Other errors are returned
        // at once.
        if (e && (e & 0xFFFF) != 5035) return e;
        if (!e && bGranted) return 0;
        JexClearLastError();
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockPauseMs));
    }
    return JexSetLastError(5035, nullptr);
}

// Appends a record, which stays invisible while it is marked deleted, fills an image in memory and
// makes the object appear with a single WriteRow. On failure *pulId is 0, and the appended record
// is left as a deleted one.
std::uint32_t CDICTIONARY::CreateObject(std::uint32_t ulParent, const char *pszType, const char *pszName,
                                        const char *pszComment, std::uint32_t *pulId, const ROW_FILL &fill)
{
    *pulId = 0;
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    if (std::uint32_t e = DdCheckObjectName(pszType, pszName)) return e;

    // The parent's row is locked so that two creations under one parent do
    // not interleave; the names are then checked against the unique tags'
    // rules before anything is written.
    std::uint32_t ulParentRecord = 0;
    if (ulParent != 0) {
        if (!GotoObjectID(ulParent))
            return JexSetLastError(5131, "The specified object is no longer in the data dictionary.");
        ulParentRecord = ulRecord;
        if (std::uint32_t e = LockRow(ulParentRecord)) return e;
    }
    // After the lock is taken, each way out has to pass through this. Without a parent there is
    // nothing to release.
    auto unlock = [&]() {
        if (ulParentRecord) UnlockRecord(ulParentRecord, false);
    };
    std::uint32_t ulSame = 0;
    // Below the database the name must be free among all kinds, so a view cannot take a table's
    // name. Elsewhere it must be free among the parent's children of the same kind.
    const bool bDuplicate = FindObject(ulParent, pszType, pszName, &ulSame) == 1 ||
                            (ulParent == 1 && FindTopLevelName(pszName, &ulSame) == 1);
    if (bDuplicate) {
        unlock();
        const char *pszText = DuplicateText(pszType);
        return JexSetLastError(5132, pszText ? pszText : pszName);
    }

    std::uint32_t ulAppended = 0;
    std::uint32_t e = vqAppend(nullptr);
    if (!e) {
        ulAppended = ulRecord;
        JEX_CRASH_POINT("dictionary.create.after_append");
        // Forces the new record to be read back from the file, because its Object ID is taken from
        // there.
        bRecordValid = false;
        e = GotoRecord(ulAppended);
    }
    ROW r;
    if (!e) {
        // The appended row stays deleted, and so absent, until its write.
        BlankImage(r.image);
        // The id is the one value that survives from the appended record; all the rest comes from
        // the blank image.
        std::memcpy(r.image.data() + columns[DD_F_OBJECT_ID]->usOffset,
                    pucRecord + columns[DD_F_OBJECT_ID]->usOffset, 4);
        r.image[0] = 0;
        PutLong(r.image.data(), DD_F_PARENT_ID, std::int32_t(ulParent));
        PutText(r.image.data(), DD_F_OBJECT_TYPE, pszType);
        PutText(r.image.data(), DD_F_OBJECT_NAME, pszName);
        DdResetPropertyList(r.stList);
        if (pszComment && *pszComment) {
            r.strComment = pszComment;
            r.bCommentChanged = true;
        }
        *pulId = std::uint32_t(FieldLong(r.image.data(), DD_F_OBJECT_ID));
        if (ulParent == 0) e = FillDatabaseRow(ulAppended, r);
        if (!e && fill) {
            // Values the object has from the start go in with the row, so a
            // crash leaves it whole or absent.
            std::int32_t lInfo1 = FieldLong(r.image.data(), DD_F_INFO1);
            // The callback gets the record number and the new id, as hidden values depend on the
            // one and sealed values on the other. It may set slots and change Info1 through the
            // reference.
            e = fill(ulAppended, *pulId, r.stList, lInfo1);
            PutLong(r.image.data(), DD_F_INFO1, lInfo1);
            // Slots that did not fit the record's own field are in aucMore, and they are written
            // only when this flag is set.
            r.bMoreChanged = !r.stList.aucMore.empty();
        }
    }
    // With null for the old image all keys that apply to the row are inserted and none is deleted.
    if (!e) e = WriteRow(ulAppended, r, nullptr);
    unlock();
    if (e) *pulId = 0;
    return e;
}

// The database row's own values: format version 1, the dictionary key's
// stored forms and the session token, each hidden; rights not verified.
std::uint32_t CDICTIONARY::FillDatabaseRow(std::uint32_t ulRec, ROW &r)
{
    // Works with three random values of key size. Slot 2 gets a zero byte, the first value and the
    // second; slot 5 gets the second again; slot 1 gets the third.
    PutLong(r.image.data(), DD_F_INFO1, 1);
    std::uint8_t aucR[3][DD_DICTIONARY_KEY_SIZE];
    for (auto &auc : aucR)
        if (std::uint32_t e = MakeRandomKey(auc)) return e;
    std::uint8_t auc2[1 + 2 * DD_DICTIONARY_KEY_SIZE] = {};
    std::memcpy(auc2 + 1, aucR[0], DD_DICTIONARY_KEY_SIZE);
    std::memcpy(auc2 + 1 + DD_DICTIONARY_KEY_SIZE, aucR[1], DD_DICTIONARY_KEY_SIZE);
    std::uint8_t auc5[DD_DICTIONARY_KEY_SIZE], auc1[DD_DICTIONARY_KEY_SIZE];
    std::memcpy(auc5, aucR[1], sizeof auc5);
    std::memcpy(auc1, aucR[2], sizeof auc1);
    // The key in use: the stored form unscrambled with the default key.
    std::uint8_t aucKeyNow[DD_DICTIONARY_KEY_SIZE];
    std::memcpy(aucKeyNow, aucR[1], sizeof aucKeyNow);
    // The second random value is the stored form. What the dictionary works with is its
    // unscrambled form, so the two must not be mixed up.
    CryptUnscrambleBuffer(aucKeyNow, sizeof aucKeyNow, nullptr, 0);
    // The record number and the slot number take part in hiding, so a value can be read back only
    // from the same record and slot.
    DdHideValue(ulRec, 2, auc2, sizeof auc2);
    DdHideValue(ulRec, 5, auc5, sizeof auc5);
    DdHideValue(ulRec, 1, auc1, sizeof auc1);
    std::uint32_t e = DdWritePropertySlot(r.stList, 2, auc2, sizeof auc2);
    if (!e) e = DdWritePropertySlot(r.stList, 5, auc5, sizeof auc5);
    if (!e) e = DdWritePropertySlot(r.stList, 1, auc1, sizeof auc1);
    // Sets the slot with length 0, which is different from leaving it unset. ReadVerifyFlag looks
    // only at whether it is set.
    if (!e) e = DdWritePropertySlot(r.stList, 6, reinterpret_cast<const std::uint8_t *>(""), 0);
    // The key is taken into use only when all four slots were stored, so the object does not work
    // with a key its row does not hold.
    if (!e) SetDictionaryKey(aucKeyNow);
    explicit_bzero(aucR, sizeof aucR);
    explicit_bzero(auc2, sizeof auc2);
    explicit_bzero(aucKeyNow, sizeof aucKeyNow);
    explicit_bzero(auc5, sizeof auc5);
    explicit_bzero(auc1, sizeof auc1);
    r.bMoreChanged = !r.stList.aucMore.empty();
    return e ? JexSetLastError(e, nullptr) : 0;
}

// The database row, id 1, cannot be deleted. All other objects go with their dependents.
std::uint32_t CDICTIONARY::DeleteObject(std::uint32_t ulId)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    if (ulId == 1) return JexSetInternalError(5131, __FILE__, __LINE__);
    return DeleteRow(ulId, 0);
}

std::uint32_t CDICTIONARY::DeleteRow(std::uint32_t ulId, int iDepth)
{
    // Deletion calls itself for dependents. The limit ends a chain of rows that refer to each
    // other in a circle.
    if (iDepth > 8) return JexSetInternalError(5131, __FILE__, __LINE__);
    ROW r;
    // A child is deleted after its parent: found by its id alone.
    if (iDepth > 0 ? !SeekObjectID(ulId) : !GotoObjectID(ulId))
        return JexSetLastError(5131, "The specified object is no longer in the data dictionary.");
    if (std::uint32_t e = LoadRow(r)) return e;
    const std::uint32_t ulRec = ulRecord;
    if (std::uint32_t e = LockRow(ulRec)) return e;
    const std::string strType = FieldText(r.image.data(), DD_F_OBJECT_TYPE);
    const std::uint32_t ulParent = std::uint32_t(FieldLong(r.image.data(), DD_F_PARENT_ID));
    // The row goes first, in one write: its keys and its children are then
    // only leftovers of an absent object, whatever happens next.
    std::vector<std::uint8_t> old(r.image);
    // Marking the image deleted is enough to clean the index too: such an image has no keys, so
    // ChangeKeys removes all the old ones once the record is written.
    r.image[0] |= kStatusDeleted;
    std::uint32_t e = WriteRow(ulRec, r, old.data());
    // Released before the dependents are handled, so no more than this one row is held by this
    // call while others are deleted.
    UnlockRecord(ulRec, false);
    if (e) return e;
    JEX_CRASH_POINT("dictionary.delete.after_row");

    // Dependents are found in two ways. Permissions, triggers and the keys of an index refer to
    // the object by its id in Info1; what belongs to a table, user or group has it as parent. The
    // ids are collected before the deleting starts, as each deletion moves the current row.
    std::vector<std::uint32_t> aIds;
    // Permission rows of the object.
    if (!(e = ListOfKind("Permission", aIds)))
        for (std::uint32_t p : aIds)
            if (SeekObjectID(p) && std::uint32_t(CurrentInfo(1)) == ulId && (e = DeleteRow(p, iDepth + 1))) break;
    if (!e && strType == "Table" && !(e = ListOfKind("Trigger", aIds)))
        for (std::uint32_t t : aIds)
            if (SeekObjectID(t) && std::uint32_t(CurrentInfo(1)) == ulId && (e = DeleteRow(t, iDepth + 1))) break;
    if (!e && (strType == "Table" || strType == "User" || strType == "Group") && !(e = ListChildren(ulId, nullptr, aIds)))
        for (std::uint32_t c : aIds)
            if (SeekObjectID(c) && (e = DeleteRow(c, iDepth + 1))) break;
    // Keys are children of the table, not of the index, so they are searched under the index's own
    // parent and picked by Info1.
    if (!e && strType == "Index" && !(e = ListChildren(ulParent, "Key", aIds)))
        for (std::uint32_t k : aIds)
            if (SeekObjectID(k) && std::uint32_t(CurrentInfo(1)) == ulId && (e = DeleteRow(k, iDepth + 1))) break;
    // A child that another connection removed meanwhile is gone already.
    if ((e & 0xFFFF) == 5131 && iDepth == 0) {
        // At the outermost level the object itself is already gone, so a dependent that vanished
        // meanwhile is no failure for the caller.
        JexClearLastError();
        e = 0;
    }
    return e;
}

std::uint32_t CDICTIONARY::ReadVerifyFlag()
{
    // Set (even empty) means not verified; unset means verified.
    std::uint16_t n = 0;
    // Called with no buffer, just to learn the slot's state. 5138 means unset, while 0 and 5005
    // both mean set, the latter with a value that does not fit into zero bytes. The database row
    // must be the current one.
    const std::uint32_t e6 = ReadProperty(6, nullptr, &n);
    if (e6 && e6 != 5138 && e6 != 5005) return e6;
    JexClearLastError();
    bVerifyRights = e6 == 5138;
    return 0;
}

std::uint32_t CDICTIONARY::ReloadVersion()
{
    // The caller's row is remembered and made current again, so the version can be refreshed in
    // the middle of other work.
    const std::uint32_t ulRow = bRecordValid ? ulRecord : 0;
    if (!GotoObjectID(1)) return JexSetInternalError(5131, __FILE__, __LINE__);
    ulFormatVersion = std::uint32_t(CurrentInfo(1));
    if (ulRow && ulRow != ulRecord) GotoRecord(ulRow);
    return 0;
}

std::uint32_t CDICTIONARY::RefreshVersion()
{
    // A version above 2 is kept as it is known. At 2 or less, the row is read again to notice a
    // version raised through another connection.
    return ulFormatVersion <= 2 ? ReloadVersion() : 0;
}

// Sets both numbers together, so a caller who wants to change one has to pass the present value of
// the other. Keys of the Info tags follow through WriteRow.
std::uint32_t CDICTIONARY::SetObjectInfo(std::uint32_t ulId, std::int32_t lInfo1, std::int32_t lInfo2)
{
    ROW r;
    if (std::uint32_t e = GotoRowFor(ulId, r)) return e;
    std::vector<std::uint8_t> old(r.image);
    PutLong(r.image.data(), DD_F_INFO1, lInfo1);
    PutLong(r.image.data(), DD_F_INFO2, lInfo2);
    return WriteRow(ulRecord, r, old.data());
}

std::uint32_t CDICTIONARY::SetObjectName(std::uint32_t ulId, const char *pszName)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    if (!pszName || !*pszName || std::strlen(pszName) > DD_NAME_WIDTH || std::strpbrk(pszName, ";:"))
        return JexSetLastError(5132, pszName ? pszName : "");
    ROW r;
    if (std::uint32_t e = GotoRowFor(ulId, r)) return e;
    // Taken before the duplicate search below, which moves the current row.
    const std::uint32_t ulParent = CurrentParent();
    const std::string strType = FieldText(r.image.data(), DD_F_OBJECT_TYPE);
    std::uint32_t ulOther = 0;
    // Finding the object itself is no conflict, so a name can be changed in its case alone.
    if ((ulParent == 1 ? FindTopLevelName(pszName, &ulOther) : FindObject(ulParent, strType.c_str(), pszName, &ulOther)) &&
        ulOther != ulId)
        return JexSetLastError(5132, "An object with the same name already exists in the data dictionary.");
    // The search has moved away from the row, and ulRecord must be this object's again for the
    // write.
    if (std::uint32_t e = GotoRowFor(ulId, r)) return e;
    std::vector<std::uint8_t> old(r.image);
    PutText(r.image.data(), DD_F_OBJECT_NAME, pszName);
    return WriteRow(ulRecord, r, old.data());
}

std::uint32_t CDICTIONARY::SetObjectComment(std::uint32_t ulId, const char *pszComment)
{
    ROW r;
    if (std::uint32_t e = GotoRowFor(ulId, r)) return e;
    std::vector<std::uint8_t> old(r.image);
    // A null comment is stored as an empty one, and WriteMemo turns that into no value at all.
    r.strComment = pszComment ? pszComment : "";
    r.bCommentChanged = true;
    return WriteRow(ulRecord, r, old.data());
}

// ---- property lists -----------------------------------------------------------------------

std::uint32_t CDICTIONARY::ReadProperty(std::uint16_t usSlot, std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    // Works on the current row, which the caller must have positioned. The length goes in as the
    // room in the buffer and comes back from the slot reader.
    ROW r;
    if (std::uint32_t e = LoadRow(r)) return e;
    const std::uint32_t e = DdReadPropertySlot(r.stList, usSlot, pucBuffer, pusLength);
    return e ? JexSetLastError(e, nullptr) : 0;
}

std::uint32_t CDICTIONARY::ReadHiddenProperty(std::uint16_t usSlot, std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    const std::uint32_t e = ReadProperty(usSlot, pucBuffer, pusLength);
    // Hiding is its own reverse: the call that hides a value in WriteHiddenProperty shows it again
    // here, given the same record and slot.
    if (!e && pucBuffer) DdHideValue(ulRecord, usSlot, pucBuffer, *pusLength);
    return e;
}

// Reads a value that was stored under the dictionary key. The stored form is the value with a
// checksum, so it is fetched into a buffer of its own and checked there before anything reaches
// the caller.
std::uint32_t CDICTIONARY::ReadSealedProperty(std::uint32_t ulId, std::uint16_t usSlot, std::uint8_t *pucBuffer,
                                              std::uint16_t *pusLength)
{
    ROW r;
    if (std::uint32_t e = GotoRowFor(ulId, r)) return e;
    // 65534 bytes, the largest length a slot can hold, since 0xFFFF is the mark of an unset slot.
    std::uint16_t usStored = 0xFFFE;
    std::vector<std::uint8_t> v(usStored);
    if (std::uint32_t e = DdReadPropertySlot(r.stList, usSlot, v.data(), &usStored)) return JexSetLastError(e, nullptr);
    // A sealed value is longer than its checksum, so a stored length in this range cannot come
    // from WriteSealedProperty.
    if (usStored >= 1 && usStored <= DD_SEAL_CRC_SIZE) return JexSetInternalError(5133, __FILE__, __LINE__);
    // An empty value is stored without a seal and needs no key to be read.
    if (usStored == 0) {
        *pusLength = 0;
        return 0;
    }
    if (!pucKey) return JexSetInternalError(5125, __FILE__, __LINE__);
    std::uint32_t ulPlain = 0;
    if (std::uint32_t e = DdUnsealValue(pucKey, ulId, usSlot, v.data(), usStored, &ulPlain))
        return e == DD_ERR_PROPERTY ? JexSetLastError(5127, "Inconsistency detected while reading stored property.")
                                    : JexSetInternalError(e, __FILE__, __LINE__);
    const std::uint16_t usRoom = *pusLength;
    *pusLength = std::uint16_t(ulPlain);
    // The caller learns the full length and gets 5005. As many bytes as fit are copied all the
    // same, which differs from CopyName.
    if (ulPlain > usRoom) {
        if (pucBuffer && usRoom) std::memcpy(pucBuffer, v.data(), usRoom);
        explicit_bzero(v.data(), v.size());
        return JexSetLastError(5005, nullptr);
    }
    if (ulPlain) std::memcpy(pucBuffer, v.data(), ulPlain);
    explicit_bzero(v.data(), v.size());
    return 0;
}

// Changes one slot of the current row. The caller has to stand on the object already, and ulId is
// there to prove it. A null value is passed on to the slot writer, as distinct from a value of
// length 0.
std::uint32_t CDICTIONARY::WriteProperty(std::uint32_t ulId, std::uint16_t usHighest, std::uint16_t usSlot,
                                         const std::uint8_t *pucValue, std::uint16_t usLength)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    if (usSlot == 0 || usSlot > usHighest) return JexSetInternalError(5126, __FILE__, __LINE__);
    // This length is the mark of an unset slot, so a value of that size would read back as absent.
    if (pucValue && usLength == DD_SLOT_UNSET) return JexSetLastError(5127, "The property is too long.");
    if (!RowPresent() || CurrentId() != ulId) return JexSetInternalError(5131, __FILE__, __LINE__);
    ROW r;
    if (std::uint32_t e = LoadRow(r)) return e;
    // A change can stay within the record's own field. Comparing the overflow before and after
    // saves writing the memo when it is the same.
    const std::vector<std::uint8_t> moreBefore = r.stList.aucMore;
    if (std::uint32_t e = DdWritePropertySlot(r.stList, usSlot, pucValue, usLength)) return JexSetLastError(e, nullptr);
    r.bMoreChanged = r.stList.aucMore != moreBefore;
    std::vector<std::uint8_t> old(r.image);
    return WriteRow(ulRecord, r, old.data());
}

std::uint32_t CDICTIONARY::WriteHiddenProperty(std::uint32_t ulId, std::uint16_t usHighest, std::uint16_t usSlot,
                                               const std::uint8_t *pucValue, std::uint16_t usLength)
{
    if (!pucValue) return WriteProperty(ulId, usHighest, usSlot, nullptr, 0);
    // Hidden in a copy, so the caller's buffer is not altered. The copy is wiped after the write.
    std::vector<std::uint8_t> v(pucValue, pucValue + usLength);
    if (!RowPresent() || CurrentId() != ulId) return JexSetInternalError(5131, __FILE__, __LINE__);
    DdHideValue(ulRecord, usSlot, v.data(), usLength);
    const std::uint32_t e = WriteProperty(ulId, usHighest, usSlot, v.data(), usLength);
    explicit_bzero(v.data(), v.size());
    return e;
}

// The object's id and the slot number go into the seal, so the value opens again only for the same
// object and slot. Stored, it is DD_SEAL_CRC_SIZE bytes longer than the value.
std::uint32_t CDICTIONARY::WriteSealedProperty(std::uint32_t ulId, std::uint16_t usHighest, std::uint16_t usSlot,
                                               const std::uint8_t *pucValue, std::uint16_t usLength)
{
    // Nothing to seal: an empty or null value is written as it is, and ReadSealedProperty accepts
    // the length 0.
    if (!pucValue || usLength == 0) return WriteProperty(ulId, usHighest, usSlot, pucValue, usLength);
    if (!pucKey) return JexSetInternalError(5125, __FILE__, __LINE__);
    if (usLength > DD_SEAL_MAX_VALUE) return JexSetLastError(5133, "The property is too long.");
    std::vector<std::uint8_t> v(usLength + DD_SEAL_CRC_SIZE);
    DdSealValue(pucKey, ulId, usSlot, pucValue, usLength, v.data());
    const std::uint32_t e = WriteProperty(ulId, usHighest, usSlot, v.data(), std::uint16_t(v.size()));
    explicit_bzero(v.data(), v.size());
    return e;
}

// ---- names, grantees, locks ---------------------------------------------------------------

const char *DdSkipSpaces(const char *p)
{
    while (p && *p == ' ') ++p;
    // Null goes in and comes out unchanged, so callers may pass an optional text without a test.
    return p;
}

// Splits the name of an object in a linked dictionary: ":sales::orders" and "sales::orders" both
// give "sales" and "orders". A plain "orders" has no double colon and gives 5041.
std::uint32_t DdSplitLinkName(const char *pszText, std::string &strAlias, std::string &strRest)
{
    const char *p = pszText + (pszText[0] == ':' ? 1 : 0);
    // The search starts one character in, so an alias has at least one character and "::orders" is
    // refused.
    const char *q = p[0] ? std::strstr(p + 1, "::") : nullptr;
    if (!q) return 5041;
    strAlias.assign(p, std::size_t(q - p));
    strRest = q + 2;
    return 0;
}

// A name that does not exist is no error here: the answer is 0 with kind 0.
std::uint32_t CDICTIONARY::GetTopLevelKind(const char *pszName, std::uint16_t *pusKind)
{
    *pusKind = 0;
    std::uint32_t ulId = 0;
    if (!FindTopLevelName(pszName, &ulId)) return 0;
    return GetObjectKind(pusKind);
}

std::uint32_t CDICTIONARY::FindGrantee(const char *pszName, std::uint16_t *pusKind, std::uint32_t *pulId)
{
    *pusKind = 0;
    *pulId = 0;
    std::uint16_t usKind = 0;
    // One lookup is enough because users and groups share the top-level names with all other
    // kinds. An object of another kind is reported like a missing one.
    if (FindTopLevelName(pszName, pulId) && GetObjectKind(&usKind) == 0 && (usKind == DD_USER || usKind == DD_GROUP)) {
        *pusKind = usKind;
        return 0;
    }
    // The failed lookup may have left an error of its own, which is replaced by the one below.
    JexClearLastError();
    *pulId = 0;
    return JexSetLastError(5132, "The user or user group is not found in the database.");
}

std::uint32_t CDICTIONARY::GetNameOfObjectID(std::uint32_t ulId, char *pucBuffer, std::uint16_t *pusLength)
{
    if (!GotoObjectID(ulId)) return JexSetLastError(5131, "The specified object is no longer in the data dictionary.");
    return GetObjectName(pucBuffer, pusLength);
}

// Leaves the row locked and current. The caller must unlock the record number it gets in
// *pulRecord; on failure nothing stays locked.
std::uint32_t CDICTIONARY::LockObject(std::uint32_t ulId, std::uint32_t *pulRecord)
{
    *pulRecord = 0;
    if (!GotoObjectID(ulId)) return JexSetLastError(5131, "The specified object is no longer in the data dictionary.");
    const std::uint32_t ulRec = ulRecord;
    if (std::uint32_t e = LockRow(ulRec)) return e;
    // Read again under the lock: the row may have changed before it was taken.
    bRecordValid = false;
    if (std::uint32_t e = GotoRecord(ulRec)) {
        UnlockRecord(ulRec, false);
        return e;
    }
    // The record number was found before the lock, so the row is tested again for being present
    // and for still having this id.
    if (!RowPresent() || CurrentId() != ulId) {
        UnlockRecord(ulRec, false);
        return JexSetLastError(5131, "The specified object is no longer in the data dictionary.");
    }
    *pulRecord = ulRec;
    return 0;
}

// Looks an object up by name and locks it, with an error text to suit the kind when it is missing.
// On success the row stays locked and current.
std::uint32_t CDICTIONARY::LockNamedObject(std::uint32_t ulParent, const char *pszType, const char *pszName,
                                           std::uint32_t *pulId)
{
    *pulId = 0;
    if (!pszName || !*pszName) return JexSetInternalError(5136, __FILE__, __LINE__);
    std::uint32_t ulId = 0;
    if (!FindObject(ulParent, pszType, pszName, &ulId)) {
        static const struct {
            const char *pszType;
            const char *pszText;
        } kMissing[] = {
            {"Field", "There is no such named field in the table."},
            {"Index", "There is no such named index file in the data dictionary."},
            {"Key", "There is no such named index order in the data dictionary."},
            {"LinkedDD", "There is no such named link in the data dictionary."},
            {"Permission", "There is no such named link in the data dictionary."},
            {"StoredProc", "There is no such named stored procedure in the data dictionary."},
            {"Relation", "There is no such named referential integrity in the data dictionary."},
            {"View", "There is no such named view in the data dictionary."},
            {"Group", "There is no such named user group in the data dictionary."},
            {"User", "There is no such named user in the data dictionary."},
            {"Table", "There is no such named table in the data dictionary."},
        };
        for (const auto &m : kMissing)
            if (std::strcmp(m.pszType, pszType) == 0) return JexSetLastError(5132, m.pszText);
        return JexSetLastError(5136, nullptr);
    }
    std::uint32_t ulRec = 0;
    if (std::uint32_t e = LockObject(ulId, &ulRec)) return e;
    // The name is looked up once more under the lock. If the object was renamed or replaced while
    // the lock was awaited, the name leads elsewhere now and the lock is given back.
    std::uint32_t ulAgain = 0;
    if (!FindObject(ulParent, pszType, pszName, &ulAgain) || ulAgain != ulId) {
        UnlockRecord(ulRec, false);
        return JexSetLastError(5131, "The specified object is no longer in the data dictionary.");
    }
    *pulId = ulId;
    return 0;
}

// ---- find first, find next ----------------------------------------------------------------

std::uint32_t CDICTIONARY::CollectForFind(std::uint16_t usKind, const char *pszParent, std::vector<std::uint32_t> &aIds)
{
    // Gathers the ids a search will walk through. Kind 7 stands for tables and views together, 13
    // for these and the links. Rights on single top-level objects are checked later, when each is
    // delivered.
    aIds.clear();
    std::vector<std::uint32_t> part;
    auto topLevel = [&](const char *pszType) -> std::uint32_t {
        if (std::uint32_t e = ListChildren(1, pszType, part)) return e;
        aIds.insert(aIds.end(), part.begin(), part.end());
        return 0;
    };
    // A parent of blanks alone counts as no parent.
    const bool bParent = pszParent && *DdSkipSpaces(pszParent);
    switch (usKind) {
    case DD_TABLE: case DD_RELATION: case DD_VIEW: case DD_GROUP: case DD_PROC: case DD_LINK:
        return topLevel(DdKindText(usKind));
    case 7:
        if (std::uint32_t e = topLevel("Table")) return e;
        return topLevel("View");
    case 13:
        // A link stands for the tables of its dictionary (find-next).
        if (std::uint32_t e = topLevel("Table")) return e;
        if (std::uint32_t e = topLevel("View")) return e;
        return topLevel("LinkedDD");
    case DD_DATABASE: return ListOfKind("Database", aIds);
    case DD_USER:
        if (bParent) {
            std::uint32_t ulGroup = 0;
            if (!FindObject(1, "Group", DdSkipSpaces(pszParent), &ulGroup))
                return JexSetLastError(5132, "There is no such user group in the data dictionary.");
            // Membership lists belong to the user layer: a group's members
            // are not known here, so none are listed.
            return 0;
        }
        return topLevel("User");
    case DD_TRIGGER: {
        if (!bParent) return topLevel("Trigger");
        std::uint32_t ulTable = 0;
        if (!FindObject(1, "Table", DdSkipSpaces(pszParent), &ulTable))
            return JexSetLastError(5132, "There is no such named table in the data dictionary.");
        if (std::uint32_t e = topLevel("Trigger")) return e;
        // Triggers are top-level objects and know their table by the id in Info1, so the list is
        // filtered instead of searched under the table.
        aIds.erase(std::remove_if(aIds.begin(), aIds.end(),
                                  [&](std::uint32_t t) { return !GotoObjectID(t) || std::uint32_t(CurrentInfo(1)) != ulTable; }),
                   aIds.end());
        return 0;
    }
    case DD_INDEX: case DD_FIELD: case DD_KEY: {
        std::uint32_t ulTable = 0;
        if (!bParent || !FindObject(1, "Table", DdSkipSpaces(pszParent), &ulTable))
            return JexSetLastError(5132, "There is no such named table in the data dictionary.");
        // What a table holds is listed only to a user with a right on it.
        bool bSeen = true;
        if (!IsAdministrator())
            if (std::uint32_t e = CheckObjectAccess(ulTable, false, 0, &bSeen)) return e;
        // Without a right on the table the list stays empty. The caller then sees the same as for
        // a table that holds nothing.
        if (!bSeen) return 0;
        if (std::uint32_t e = ListChildren(ulTable, DdKindText(usKind), part)) return e;
        if (usKind != DD_FIELD) {
            aIds = part;
            return 0;
        }
        // Fields by their number: entry number - 1, holes left empty.
        for (std::uint32_t f : part) {
            if (!GotoObjectID(f)) continue;
            const std::int32_t n = CurrentInfo(1);
            if (n < 1 || n > 65535) continue;
            // Fields numbered 1 and 3 give a list of three with a 0 in the middle. The position is
            // the column number, which the rights check below relies on.
            if (aIds.size() < std::size_t(n)) aIds.resize(std::size_t(n), 0);
            aIds[std::size_t(n) - 1] = f;
        }
        // A field the user holds no column right on is left out.
        for (std::size_t i = 0; i < aIds.size() && !IsAdministrator(); ++i) {
            if (aIds[i] == 0) continue;
            bool bColumn = true;
            if (std::uint32_t e = CheckColumnAccess(ulTable, std::uint16_t(aIds.size()), std::uint16_t(i + 1), false, 0,
                                                    &bColumn))
                return e;
            // Set to 0 and not removed, so the columns behind it keep their numbers.
            // FindNextObject passes over zeros.
            if (!bColumn) aIds[i] = 0;
        }
        return 0;
    }
    default: return JexSetInternalError(5136, __FILE__, __LINE__);
    }
}

std::uint32_t CDICTIONARY::FindFirstObject(std::uint16_t usKind, const char *pszParent, char *pucName,
                                           std::uint16_t *pusLength, DD_FIND_HANDLE **ppFind)
{
    *ppFind = nullptr;
    // When rights are verified, the anonymous user gets the same answer as for an empty list.
    if (bVerifyRights && ulUserId == 0) return JexSetLastError(5137, nullptr);
    if (usKind < 1 || usKind > 14) return JexSetInternalError(5136, __FILE__, __LINE__);
    std::vector<std::uint32_t> aIds;
    if (std::uint32_t e = CollectForFind(usKind, pszParent, aIds)) return e;
    // The walk of the table from its top: record order, which is id order.
    if (usKind != DD_FIELD) std::sort(aIds.begin(), aIds.end());
    if (aIds.empty()) return JexSetLastError(5137, nullptr);
    auto *p = new (std::nothrow) DD_FIND_HANDLE;
    if (!p) return JexSetInternalError(5001, __FILE__, __LINE__);
    p->usKind = usKind;
    // The handle keeps its own list of ids, so the walk is not disturbed by lookups in between.
    // Objects deleted meanwhile are noticed when their turn comes.
    p->aIds.swap(aIds);
    // The handle joins the list before the first step, as FindNextObject accepts only handles it
    // finds there.
    p->pNext = pFinds;
    pFinds = p;
    // Any failure of the first step, a short name buffer included, closes the handle. The caller
    // then gets no handle and has to start again.
    if (std::uint32_t e = FindNextObject(p, pucName, pusLength)) {
        FindClose(p);
        return e;
    }
    *ppFind = p;
    return 0;
}

namespace {

// Whether the user may see the current row, an object of a listing of
// usKind: tables, views, procedures and links need any right on
// themselves, a relation ALTER or DROP on both its tables, a trigger ALTER
// or DROP on its table; the anonymous user sees no relation or trigger.
// The row stays current.
std::uint32_t FindMaySee(CDICTIONARY &d, std::uint16_t usKind, std::uint32_t ulId, bool *pbSeen)
{
    *pbSeen = true;
    if (d.IsAdministrator() || d.ChecksSuspended()) return 0;
    std::uint32_t e = 0;
    auto onTable = [&](std::uint32_t ulTable) {
        // A relation that stores no table there passes on it.
        if (e == 0 && *pbSeen && ulTable != 0) e = d.CheckObjectAccess(ulTable, true, 0, pbSeen);
    };
    switch (usKind) {
    case DD_TABLE: case DD_VIEW: case 7: case DD_PROC: case DD_LINK: case 13:
        e = d.CheckObjectAccess(ulId, false, 0, pbSeen);
        break;
    case DD_RELATION:
        if (d.UserId() == 0) {
            *pbSeen = false;
            break;
        }
        {
            // Both ids are read before the first check, since a check may move away from the
            // relation's row.
            const std::uint32_t ulPrimary = DdRiSlot(d, ulId, DD_RI_PARENT_TABLE);
            const std::uint32_t ulForeign = DdRiSlot(d, ulId, DD_RI_CHILD_TABLE);
            onTable(ulPrimary);
            onTable(ulForeign);
        }
        break;
    case DD_TRIGGER:
        if (d.UserId() == 0) {
            *pbSeen = false;
            break;
        }
        onTable(std::uint32_t(d.CurrentInfo(1)));
        break;
    default:
        break;
    }
    // The checks look at other rows, so the object is made current again for the caller, who reads
    // its name next.
    if (!d.GotoObjectID(ulId) && e == 0) *pbSeen = false;   // gone meanwhile
    return e;
}

} // namespace

bool CDICTIONARY::IsFindHandle(const DD_FIND_HANDLE *pFind) const
{
    // Compares pointers without looking into the handle that was passed, so one that has already
    // been closed is simply not found.
    for (const DD_FIND_HANDLE *p = pFinds; p; p = p->pNext)
        if (p == pFind) return true;
    return false;
}

// Delivers the next name and moves on. The position advances only after a name was copied, so a
// call that fails with 5005 can be repeated with a larger buffer. The end of the list is 5137.
std::uint32_t CDICTIONARY::FindNextObject(DD_FIND_HANDLE *p, char *pucName, std::uint16_t *pusLength)
{
    if (!p || !IsFindHandle(p)) return JexSetLastError(5129, nullptr);
    while (p->nPosition < p->aIds.size()) {
        const std::uint32_t ulId = p->aIds[p->nPosition];
        // A linked name that did not fit last time is waiting here. It is handed out before the
        // link is asked for another.
        if (!p->strPending.empty()) {
            if (std::uint32_t e = CopyName(p->strPending, pucName, pusLength)) return e;
            p->strPending.clear();
            return 0;
        }
        // Empty field positions and objects deleted since the search began are passed over.
        if (ulId == 0 || !GotoObjectID(ulId)) {
            ++p->nPosition;
            continue;
        }
        // While a link is being walked its row comes by on each call. The right on it was checked
        // when it was entered, so it is not checked again.
        if (!p->pLinked) {
            bool bSeen = true;
            if (std::uint32_t e = FindMaySee(*this, p->usKind, ulId, &bSeen)) return e;
            if (!bSeen) {
                ++p->nPosition;
                continue;
            }
        }
        // A link yields many names, so the position stays on it until NextLinkedTable has no more.
        if (p->usKind == 13 && FieldText(pucRecord, DD_F_OBJECT_TYPE) == "LinkedDD") {
            if (!NextLinkedTable(p)) {
                ++p->nPosition;
                continue;
            }
            if (std::uint32_t e = CopyName(p->strPending, pucName, pusLength)) return e;
            p->strPending.clear();
            return 0;
        }
        // A short buffer keeps the position: the caller asks again.
        if (std::uint32_t e = GetObjectName(pucName, pusLength)) return e;
        ++p->nPosition;
        return 0;
    }
    return JexSetLastError(5137, nullptr);
}

// The next table of the link at the handle's position as ":alias::table"
// in strPending; false when the link has no more (or cannot be opened,
// which skips it: the list is of what this user can reach).
bool CDICTIONARY::NextLinkedTable(DD_FIND_HANDLE *p)
{
    char acName[1024] = {};
    std::uint16_t n = sizeof acName;
    std::uint32_t e = 0;
    if (!p->pLinked) {
        const std::string strAlias = FieldText(pucRecord, DD_F_OBJECT_NAME);
        // Noted before the link is opened, so that the end of the walk closes a link this search
        // opened and leaves open one that was already in use.
        const bool bOpen = FindOpenLink(strAlias.c_str()) != nullptr;
        CDICTIONARY *pLinked = nullptr;
        if (OpenLink(strAlias.c_str(), &pLinked) || !pLinked) {
            JexClearLastError();
            return false;
        }
        p->pLinked = pLinked;
        p->bOpenedLink = !bOpen;
        // The first call starts a search of its own in the linked dictionary, and later calls
        // continue it through pInner.
        e = pLinked->FindFirstObject(DD_TABLE, nullptr, acName, &n, &p->pInner);
    } else {
        e = p->pLinked->FindNextObject(p->pInner, acName, &n);
    }
    if (e) {
        JexClearLastError();
        // The end of the inner list and a real error are treated alike: the link is finished and
        // the outer walk goes on.
        EndLinkedSearch(p);
        return false;
    }
    // With the alias "sales" and the table "orders" the name is ":sales::orders", the form
    // DdSplitLinkName takes apart.
    p->strPending = ":" + p->pLinked->strLinkAlias + "::" + acName;
    return true;
}

void CDICTIONARY::EndLinkedSearch(DD_FIND_HANDLE *p)
{
    // The link may have gone meanwhile (dropped through another request).
    if (p->pLinked && std::find(links.v.begin(), links.v.end(), p->pLinked) != links.v.end()) {
        // The inner handle belongs to the linked dictionary, so it is closed there first, before
        // that dictionary itself may be closed.
        if (p->pInner) p->pLinked->FindClose(p->pInner);
        if (p->bOpenedLink) CloseOpenLink(p->pLinked);
        JexClearLastError();
    }
    // Cleared in either case, so the handle is ready for the next link and a second call does
    // nothing.
    p->pLinked = nullptr;
    p->pInner = nullptr;
    p->bOpenedLink = false;
}

std::uint32_t CDICTIONARY::FindClose(DD_FIND_HANDLE *pFind)
{
    // Walks over the pointers that lead to each handle, so the first one is unlinked in the same
    // way as the others. A handle that is not in the list gives 5129 and is not touched.
    for (DD_FIND_HANDLE **pp = &pFinds; *pp; pp = &(*pp)->pNext) {
        if (*pp != pFind) continue;
        *pp = pFind->pNext;
        FreeFindHandle(pFind);
        return 0;
    }
    return JexSetLastError(5129, nullptr);
}

void CDICTIONARY::FreeFindHandle(DD_FIND_HANDLE *pFind)
{
    // Must come before the delete, because the handle alone knows the inner search and whether the
    // link has to be closed. The handle must already be out of the pFinds list.
    EndLinkedSearch(pFind);
    delete pFind;
}
