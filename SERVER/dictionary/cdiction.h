// The dictionary object: a table object of the client engine opened on a
// data dictionary (a JXY file with its ".xv" memo and ".xk" compound index of
// seven tags), with the objects of a database in its rows and each object's
// numbered property list in the row's Property and More Property fields.
//
// Rows change in a fixed order so that a crash leaves every object whole or
// absent: a new row is appended (the table engine keeps an appended row
// deleted until it is written), its keys are inserted, its memo values
// written, and only then is the row itself written in one record write; a
// deleted object's row is written deleted first, then its keys and its
// children go. So the index may hold keys of rows that are absent, never
// lack a key of a whole row, and every lookup checks the row it lands on:
// an object is present when its row is written, not deleted, has a kind,
// and its parent (for objects below a table) is present too.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/vuk_table.h"
#include "dictionary/dd_property_list.h"
#include "dictionary/dd_tables.h"

// Fields of the dictionary table (0-based column numbers).
enum : std::uint16_t {
    DD_F_OBJECT_ID = 0, DD_F_PARENT_ID, DD_F_OBJECT_TYPE, DD_F_OBJECT_NAME, DD_F_PROPERTY,
    DD_F_MORE_PROPERTY, DD_F_INFO1, DD_F_INFO2, DD_F_COMMENT, DD_FIELD_COUNT
};
inline constexpr std::uint16_t DD_TYPE_WIDTH = 10;
inline constexpr std::uint16_t DD_NAME_WIDTH = 200;

// The seven orders, in the order the file holds them.
enum : std::uint8_t {
    DD_TAG_OBJECT_ID = 0, DD_TAG_OBJECT_TYPE, DD_TAG_OBJECT_NAME, DD_TAG_INFO1, DD_TAG_INFO2, DD_TAG_UNIQUE,
    DD_TAG_DB_OBJECT_NAMES, DD_TAG_COUNT
};

// Object kinds by number (the API's) and their stored texts.
enum : std::uint16_t {
    DD_TABLE = 1, DD_RELATION = 2, DD_INDEX = 3, DD_FIELD = 4, DD_KEY = 5, DD_VIEW = 6, DD_USER = 8,
    DD_GROUP = 9, DD_PROC = 10, DD_DATABASE = 11, DD_LINK = 12, DD_TRIGGER = 14, DD_PERMISSION = 15
};
// The stored text of a kind (NULL for a number without one).
const char *DdKindText(std::uint16_t usKind);
// The kind of a stored text, matched exactly; 0 when unknown.
std::uint16_t DdKindOfText(const char *pszText);
// The highest slot a kind's property list may use.
std::uint16_t DdHighestSlot(const char *pszTypeText);

// The name rules of a new object: 0 or 5132 with the rule's text.
std::uint32_t DdCheckReservedName(const char *pszTypeText, const char *pszName);
// Every name rule of a new or renamed object of the kind (the characters,
// the reserved names, the width): 0 or 5132 with the rule's text.
std::uint32_t DdCheckObjectName(const char *pszTypeText, const char *pszName);
// A text value the API passes with its length: 0 when a NUL lies within
// the length, which is then cut to the text before it (a NULL value or
// length 0 is the empty text); 5133, not recorded, when there is none.
std::uint32_t DdCheckNulTerminated(const std::uint8_t *pucValue, std::uint16_t *pusLength);
// The text after its leading blanks.
const char *DdSkipSpaces(const char *pszText);
// Splits ":alias::name" (the leading colon may be absent) at the first "::"
// after at least one alias character: 0 with both parts, else 5041 (a plain
// name, no error recorded).
std::uint32_t DdSplitLinkName(const char *pszText, std::string &strAlias, std::string &strRest);

// One open enumeration of find-first/find-next.
struct DD_FIND_HANDLE {
    std::uint16_t usKind = 0;
    std::vector<std::uint32_t> aIds;   // 0 entries are holes (fields by number)
    std::size_t nPosition = 0;
    DD_FIND_HANDLE *pNext = nullptr;
    // A search of tables, views and links walks a link's own tables: the
    // linked dictionary, its search, whether this search opened the link,
    // and a name a short buffer could not take yet.
    class CDICTIONARY *pLinked = nullptr;
    DD_FIND_HANDLE *pInner = nullptr;
    bool bOpenedLink = false;
    std::string strPending;
};

class CDICTIONARY : public CTABLE {
public:
    CDICTIONARY(CCONNECTION *pConnection, const char *pszUser, const char *pszPath, std::uint32_t ulOptions);
    ~CDICTIONARY() override;

    std::uint16_t GetType() const override { return 6; }

    std::uint32_t Open();
    // Creates the file (5128 when one exists), its seven tags and the
    // database row, and closes it again: a new object opens it.
    std::uint32_t Create(bool bEncrypt, const char *pszDescription, const char *pszAdminPassword,
                         const std::uint8_t *pucKey);

    // ---- lookup: 1 with the id when found, 0 when not (no error)
    std::uint32_t FindObject(std::uint32_t ulParent, const char *pszType, const char *pszName, std::uint32_t *pulId);
    // 1 when the object's row is present; it becomes the current row.
    std::uint32_t GotoObjectID(std::uint32_t ulId);
    std::uint32_t SeekObjectID(std::uint32_t ulId);
    std::uint32_t FindTopLevelName(const char *pszName, std::uint32_t *pulId);
    std::uint32_t FindFieldByNumber(std::uint32_t ulTable, std::int32_t lNumber, std::uint32_t *pulId);
    // The next present object of the kind under the parent after the current
    // row, in name order (the first one when the current row is not of that
    // kind and parent): 1 with the id, its row current; 0 when there is none.
    std::uint32_t NextSiblingOfKind(std::uint32_t ulParent, const char *pszType, std::uint32_t *pulId);
    // The ids of the present objects of a kind under a parent, in name order.
    std::uint32_t ListChildren(std::uint32_t ulParent, const char *pszType, std::vector<std::uint32_t> &aIds);
    // The ids of every present object of a kind, in the ObjectType order.
    std::uint32_t ListOfKind(const char *pszType, std::vector<std::uint32_t> &aIds);

    std::uint32_t GetTopLevelKind(const char *pszName, std::uint16_t *pusKind);
    std::uint32_t FindGrantee(const char *pszName, std::uint16_t *pusKind, std::uint32_t *pulId);
    std::uint32_t GetNameOfObjectID(std::uint32_t ulId, char *pucBuffer, std::uint16_t *pusLength);

    // ---- locking: the row of an object, held until UnlockRecord
    std::uint32_t LockObject(std::uint32_t ulId, std::uint32_t *pulRecord);
    std::uint32_t LockNamedObject(std::uint32_t ulParent, const char *pszType, const char *pszName,
                                  std::uint32_t *pulId);

    // ---- enumeration (kinds 1 to 14; fields in field order)
    std::uint32_t FindFirstObject(std::uint16_t usKind, const char *pszParent, char *pucName, std::uint16_t *pusLength,
                                  DD_FIND_HANDLE **ppFind);
    std::uint32_t FindNextObject(DD_FIND_HANDLE *pFind, char *pucName, std::uint16_t *pusLength);
    bool IsFindHandle(const DD_FIND_HANDLE *pFind) const;
    std::uint32_t FindClose(DD_FIND_HANDLE *pFind);
    // A handle unlinked from its list is freed.
    void FreeFindHandle(DD_FIND_HANDLE *pFind);
    bool NextLinkedTable(DD_FIND_HANDLE *p);
    void EndLinkedSearch(DD_FIND_HANDLE *p);

    // ---- the current row
    std::uint32_t CurrentId() const;
    std::uint32_t CurrentParent() const;
    std::int32_t CurrentInfo(int iWhich) const;
    std::uint32_t GetObjectName(char *pucBuffer, std::uint16_t *pusLength);
    std::uint32_t GetObjectTypeText(char *pucBuffer, std::uint16_t *pusLength);
    std::uint32_t GetObjectKind(std::uint16_t *pusKind);
    std::uint32_t GetComment(std::string &strOut);

    // ---- changes
    // The values a new row holds from its first write: its property list
    // and Info1, filled knowing the row's record number and the new id.
    using ROW_FILL = std::function<std::uint32_t(std::uint32_t ulRecord, std::uint32_t ulId, DD_PROPERTY_LIST &stList,
                                                 std::int32_t &lInfo1)>;
    std::uint32_t CreateObject(std::uint32_t ulParent, const char *pszType, const char *pszName,
                               const char *pszComment, std::uint32_t *pulId, const ROW_FILL &fill = nullptr);
    std::uint32_t DeleteObject(std::uint32_t ulId);
    // Info1 and Info2 of an object's row, written at once.
    std::uint32_t SetObjectInfo(std::uint32_t ulId, std::int32_t lInfo1, std::int32_t lInfo2);

    // ---- property lists of the current row
    std::uint32_t ReadProperty(std::uint16_t usSlot, std::uint8_t *pucBuffer, std::uint16_t *pusLength);
    std::uint32_t ReadHiddenProperty(std::uint16_t usSlot, std::uint8_t *pucBuffer, std::uint16_t *pusLength);
    std::uint32_t ReadSealedProperty(std::uint32_t ulId, std::uint16_t usSlot, std::uint8_t *pucBuffer,
                                     std::uint16_t *pusLength);
    // Changes the list in the object's row and writes the row.
    std::uint32_t WriteProperty(std::uint32_t ulId, std::uint16_t usHighest, std::uint16_t usSlot,
                                const std::uint8_t *pucValue, std::uint16_t usLength);
    std::uint32_t WriteHiddenProperty(std::uint32_t ulId, std::uint16_t usHighest, std::uint16_t usSlot,
                                      const std::uint8_t *pucValue, std::uint16_t usLength);
    std::uint32_t WriteSealedProperty(std::uint32_t ulId, std::uint16_t usHighest, std::uint16_t usSlot,
                                      const std::uint8_t *pucValue, std::uint16_t usLength);
    // Loads a dictionary key for sealed values (a login's work; tests and
    // the creation use it directly).
    void SetDictionaryKey(const std::uint8_t *pucKey);

    // ---- rights (dd_rights.cpp): masks in and out are DD_RIGHTS
    std::uint32_t ChangePermission(std::uint16_t usKind, const char *pszObject, const char *pszParent,
                                   const char *pszGrantee, std::uint32_t ulRights, std::uint16_t usGrant);
    std::uint32_t GetPermissions(std::uint16_t usKind, const char *pszObject, const char *pszParent,
                                 const char *pszGrantee, bool bInherited, std::uint32_t *pulRights);
    std::uint32_t GetEffectiveRights(std::uint32_t ulGrantee, std::uint32_t ulObject, bool bGroups, bool bGrantOption,
                                     std::uint32_t ulRequested, std::uint32_t *pulRights);
    // The column form: a field (1-based) of a table of usFields fields.
    std::uint32_t GetEffectiveRights(std::uint32_t ulGrantee, std::uint32_t ulTable, std::uint16_t usField,
                                     std::uint16_t usFields, bool bGroups, bool bGrantOption,
                                     std::uint32_t ulRequested, std::uint32_t *pulRights);
    std::uint32_t CheckRights(std::uint32_t ulObject, std::uint32_t *pulRights);
    std::uint32_t GrantCreatorRights(std::uint32_t ulObject, std::uint16_t usKind);
    std::uint32_t RemovePermissions(std::uint32_t ulObject);
    std::uint32_t UpgradeDictionaryVersion(std::uint32_t ulVersion);
    // Version 1: every rights list's pairs of an object move to a new id (0: they go).
    std::uint32_t ReplaceRightsObject(std::uint32_t ulOld, std::uint32_t ulNew);
    // ---- access checks (dd_rights.cpp)
    std::uint32_t MapAccessRights(bool bStrict, std::uint32_t *pulRights);
    std::uint32_t CheckObjectAccess(std::uint32_t ulObject, bool bStrict, std::uint32_t ulExtra, bool *pbGranted);
    std::uint32_t CheckColumnAccess(std::uint32_t ulTable, std::uint16_t usFields, std::uint16_t usField, bool bStrict,
                                    std::uint32_t ulExtra, bool *pbGranted);
    std::uint32_t RequireRights(std::uint32_t ulObject, std::uint32_t ulRights, const char *pszText);
    // The same without a text, on the object's row that the caller locked:
    // a refusal releases the row, a pass makes it current again.
    std::uint32_t RequireRightsKeepRow(std::uint32_t ulObject, std::uint32_t ulRights);
    std::uint32_t CheckCreatePermission(std::uint16_t usKind);
    std::uint32_t GetViewRights(std::uint32_t ulView, std::uint32_t *pulRights);
    // pusColumns: in the room of pucColumns (NULL: none), out the column bytes returned (0: none needed).
    std::uint32_t GetTableRights(std::uint32_t ulTable, std::uint32_t *pulRights, std::uint8_t *pucColumns,
                                 std::uint16_t *pusColumns);
    std::uint32_t VerifyUserRights(const char *pszName, std::uint32_t *pulRights);
    // ---- users and groups (dd_users.cpp)
    std::uint32_t CreateUser(const char *pszGroup, const char *pszUser, const char *pszPassword,
                             const char *pszComment);
    std::uint32_t CreateUserGroup(const char *pszGroup, const char *pszComment);
    std::uint32_t DeleteUser(const char *pszUser);
    std::uint32_t DeleteUserGroup(const char *pszGroup);
    // A new name for a user or a group: its rows keep their id, so its
    // password block, group lists and rights stay with it.
    std::uint32_t RenameUser(const char *pszUser, const char *pszNewName);
    std::uint32_t RenameUserGroup(const char *pszGroup, const char *pszNewName);
    std::uint32_t ChangeGroupMembership(const char *pszGroup, const char *pszUser, std::uint16_t usMode);
    std::uint32_t SetUserGroupMembership(std::uint32_t ulUser, std::uint32_t ulGroup, std::uint16_t usMode);
    std::uint32_t GetUserGroups(std::uint32_t ulUser, std::vector<std::uint32_t> &aGroups);
    // Whether the current row, a user, lists the group.
    std::uint32_t IsGroupMember(std::uint32_t ulGroup, bool *pbMember);
    std::uint32_t MakePasswordBlock(const char *pszPassword, std::uint8_t *pucBlock, std::uint16_t *pusLength);
    std::uint32_t SetUserPassword(std::uint32_t ulUser, const char *pszPassword);
    std::uint32_t CheckUserPassword(const char *pszPassword);
    // A login to this dictionary as its user, after Open, checked as a
    // client's is: the logins-disabled switches, the anonymous rule and the
    // password, which loads the dictionary key. bLink words the refusals for
    // a dictionary opened through a link.
    std::uint32_t CheckLogin(const char *pszPassword, bool bLink);
    // ---- database properties (dd_database.cpp)
    std::uint32_t GetDatabaseProperty(std::uint16_t usId, std::uint8_t *pucBuffer, std::uint16_t *pusLength);
    std::uint32_t SetDatabaseProperty(std::uint16_t usId, const std::uint8_t *pucValue, std::uint16_t usLength);
    // The change itself, without telling the server's login cache.
    std::uint32_t SetDatabasePropertyValue(std::uint16_t usId, const std::uint8_t *pucValue, std::uint16_t usLength);
    // The server's login cache follows a change of this dictionary.
    std::uint32_t TellLoginCache(std::uint16_t usCode, std::uint16_t usValue, const char *pszText, const char *pszUser);
    std::uint32_t ReadEncryptionSlot(std::vector<std::uint8_t> &v);
    // The administrator's password given at creation (NULL: the empty one)
    // and the dictionary key (NULL: the one the new database row made).
    std::uint32_t SetCreationPassword(const char *pszPassword, const std::uint8_t *pucGivenKey);
    std::uint32_t WriteEncryptionSlot(const std::uint8_t *pucPassword, std::uint32_t ulLength,
                                      const std::uint8_t *pucBlock, std::uint32_t ulBlock);
    // A table of the dictionary that is encrypted: 0 with its id, 5137 (not
    // recorded) when there is none.
    std::uint32_t FindEncryptedTable(std::uint32_t *pulTable);
    // 20 bytes from the system's random source (keys and session values).
    std::uint32_t MakeRandomKey(std::uint8_t *pucBuffer);
    std::uint32_t CheckSession(std::uint8_t *pucBuffer, std::uint16_t *pusLength);
    // At every open: an empty administrator password, and anonymous users
    // with every table over the internet, are logged as warnings.
    void WarnWeakSettings();
    std::uint32_t SetObjectComment(std::uint32_t ulId, const char *pszComment);
    // A new name for an object, unique among its siblings (top-level names among all).
    std::uint32_t SetObjectName(std::uint32_t ulId, const char *pszName);
    // ---- user and group properties (dd_user_properties.cpp); ids may carry DD_PROPERTY_SERVER
    std::uint32_t GetUserProperty(const char *pszUser, std::uint16_t usId, std::uint8_t *pucBuffer,
                                  std::uint16_t *pusLength);
    std::uint32_t SetUserProperty(const char *pszUser, std::uint16_t usId, const std::uint8_t *pucValue,
                                  std::uint16_t usLength);
    std::uint32_t SetUserPropertyValue(const char *pszUser, std::uint16_t usId, const std::uint8_t *pucValue,
                                       std::uint16_t usLength);
    // The change of a user's value on its locked row.
    std::uint32_t SetLockedUserValue(std::uint32_t ulUser, std::uint16_t usId, const std::uint8_t *pucValue,
                                     std::uint16_t usLength);
    std::uint32_t GetUserGroupProperty(const char *pszGroup, std::uint16_t usId, std::uint8_t *pucBuffer,
                                       std::uint16_t *pusLength);
    std::uint32_t SetUserGroupProperty(const char *pszGroup, std::uint16_t usId, const std::uint8_t *pucValue,
                                       std::uint16_t usLength);
    std::uint32_t GetRightsText(std::uint32_t ulGrantee, std::uint16_t usKind, std::uint16_t usId,
                                std::uint8_t *pucBuffer, std::uint16_t *pusLength);
    // ---- tables and fields (dd_tables.cpp, dd_table_properties.cpp)
    std::uint32_t AddTable(CTABLE *pTable, const char *pszName, const char *pszComment, std::uint16_t usMemoBlockSize);
    std::uint32_t GetTableOpenOptions(const char *pszName, std::uint32_t ulTable, struct DD_OPEN_SETTINGS &o);
    // A table object (0x10000 in the options: a cursor) opened through the
    // dictionary; the caller closes and deletes it.
    std::uint32_t OpenTable(std::uint32_t ulTable, std::uint32_t ulOptions, CTABLE **ppTable, bool bIndexes,
                            bool bKeepTransactions);
    // A table opened for the dictionary's own work, rights checks suspended.
    std::uint32_t OpenOwnTable(std::uint32_t ulTable, std::uint32_t ulOptions, bool bIndexes, CTABLE **ppTable);
    std::uint32_t OpenTableByName(const char *pszName, std::uint32_t ulOptions, bool bIndexes, CTABLE **ppTable,
                                  bool bKeepTransactions);
    std::uint32_t TableExists(const char *pszName);
    std::uint32_t RemoveTable(const char *pszName, bool bDeleteFiles);
    std::uint32_t DropTableObject(std::uint32_t ulTable, bool bDeleteFiles);
    std::uint32_t ResolveTablePath(char *pszPath);
    std::uint32_t MakeTempPath(const char *pszName, char *pszOut, std::uint16_t usSize);
    std::uint32_t MakeFullPath(const char *pszPath, char *pszOut, std::uint16_t *pusSize);
    std::uint32_t MakeRelativePath(const char *pszPath, char *pszOut, std::uint16_t *pusSize);
    std::uint32_t GetTablePassword(const char **ppszPassword);
    std::uint32_t SetTableRelativePath(CTABLE *pTable);
    // Table and field properties: the table is a name, or for a negative id
    // (a signed 16-bit number) the table's object id in pszTable's place.
    std::uint32_t GetTableProperty(const char *pszTable, std::uint16_t usId, std::uint8_t *pucBuffer,
                                   std::uint16_t *pusLength);
    std::uint32_t SetTableProperty(const char *pszTable, std::uint16_t usOption, const char *pszFail,
                                   std::uint16_t usId, const std::uint8_t *pucValue, std::uint16_t usLength);
    std::uint32_t GetFieldProperty(const char *pszTable, const char *pszField, std::uint16_t usId,
                                   std::uint8_t *pucBuffer, std::uint16_t *pusLength);
    std::uint32_t SetFieldProperty(const char *pszTable, const char *pszField, std::uint16_t usOption,
                                   const char *pszFail, std::uint16_t usId, const std::uint8_t *pucValue,
                                   std::uint16_t usLength);
    std::uint32_t SetPrimaryKey(std::uint32_t ulTable, const char *pszKey);
    std::uint32_t SetDefaultIndex(std::uint32_t ulTable, const char *pszKey);
    std::uint32_t ValidateConstraint(std::uint32_t ulTable, const char *pszFilter, std::uint16_t usOption,
                                     const char *pszFail);
    // The records (by number) of the source that break a rule, into the fail table.
    std::uint32_t SaveFailedRecords(const char *pszFail, bool bNewTable, CTABLE *pSource,
                                    const std::vector<std::uint32_t> &aRecords);
    // The constraint records of a table (dd_tables.h); *pbFlag is set.
    std::uint32_t GetTableConstraint(const char *pszTable, std::vector<std::uint8_t> &aucOut, std::uint16_t *pusCount,
                                     std::uint8_t *pbFlag);
    // The constraint records of a table by id: 5138 when it has none.
    std::uint32_t CollectConstraints(std::uint32_t ulTable, std::vector<std::uint8_t> &aucOut, std::uint16_t *pusCount);
    // ---- index files and orders (dd_indexes.cpp)
    std::uint32_t AddIndexFile(std::uint32_t ulTable, class CINDEX_FILE *pFile, const char *pszComment = nullptr);
    std::uint32_t AddIndexTags(std::uint32_t ulTable, std::uint32_t ulFile, class CINDEX_ORDER *pOrder);
    std::uint32_t GetIndexFileProperty(const char *pszTable, const char *pszFile, std::uint16_t usId,
                                       std::uint8_t *pucBuffer, std::uint16_t *pusLength);
    std::uint32_t SetIndexFileProperty(const char *pszTable, const char *pszFile, std::uint16_t usId,
                                       const std::uint8_t *pucValue, std::uint16_t usLength);
    // Slot usSlot of the Key object ulKey (the current row) of table
    // ulTable, a key or a condition, in field names.
    std::uint32_t ReadKeyText(std::uint32_t ulTable, std::uint32_t ulKey, std::uint16_t usSlot, std::uint8_t *pucBuffer,
                              std::uint16_t *pusLength);
    std::uint32_t GetIndexProperty(const char *pszTable, const char *pszOrder, std::uint16_t usId,
                                   std::uint8_t *pucBuffer, std::uint16_t *pusLength);
    std::uint32_t DeleteIndex(const char *pszTable, const char *pszOrder);
    std::uint32_t RemoveIndexFile(const char *pszTable, const char *pszFile, bool bDeleteFile);
    std::uint32_t FindIndexOrder(std::uint32_t ulTable, const char *pszTag, std::uint32_t *pulOrder);
    std::uint32_t CheckIndexDelete(std::uint32_t ulTable, std::uint32_t ulOrder, bool bWholeFile);
    // The table's listed index files opened on the table object, then its
    // primary-key order checked.
    std::uint32_t OpenTableIndexes(std::uint32_t ulTable, CTABLE *pTable);
    // The table argument of the property methods: a name, or for a
    // negative id the object id in the pointer's place (the id then made
    // positive, with the server bit for tables when bServerBit).
    std::uint32_t ResolveTableArgument(const char *pszTable, std::uint16_t *pusId, bool bServerBit,
                                       std::uint32_t *pulTable);
    // ---- referential-integrity rules (dd_ri.cpp)
    std::uint32_t CreateRefIntegrity(const char *pszRule, const char *pszFail, const char *pszParent,
                                     const char *pszPrimary, const char *pszChild, const char *pszChildOrder,
                                     std::uint16_t usUpdate, std::uint16_t usDelete, const char *pszNoKeyMessage,
                                     const char *pszFailMessage, bool bSkipVerify);
    std::uint32_t RemoveRefIntegrity(const char *pszRule);
    // Every rule checked against the data (tables opened with the options).
    std::uint32_t VerifyRefIntegrity(std::uint32_t ulOptions);
    // After a restructure: the rules naming the old table name the new one.
    std::uint32_t RecreateTableRI(const char *pszOld, const char *pszNew);
    std::uint32_t IsRIParentTable(std::uint32_t ulTable, bool *pbParent);
    std::uint32_t IsOrderInRIRule(std::uint32_t ulOrder, bool *pbIn);
    std::uint32_t GetTableRIGraphID(std::uint32_t ulTable, std::uint32_t *pulGraph);
    std::uint32_t GetRefIntegrityProperty(const char *pszRule, std::uint16_t usId, std::uint8_t *pucBuffer,
                                          std::uint16_t *pusLength);
    // One rule's data: orphans end it with 5139, or move to the fail table.
    std::uint32_t CheckRIData(CTABLE &parent, class CINDEX_ORDER &pk, CTABLE &child, class CINDEX_ORDER &fk,
                              const char *pszFail);
    // ---- upkeep of changed tables (dd_upkeep.cpp); the change list is the restructure's plan
    std::uint32_t CopyPermissions(std::uint32_t ulOld, std::uint32_t ulNew, const struct VUK_RESTRUCTURE_PLAN &plan);
    std::uint32_t RenameTableObject(const char *pszNewPath, const char *pszOldName, const char *pszNewName);
    std::uint32_t RenameIndexFileObject(const char *pszTable, const char *pszOldPath, const char *pszNewPath);
    std::uint32_t MoveTriggers(std::uint32_t ulOld, std::uint32_t ulNew);
    std::uint32_t RestoreFieldProperties(std::uint32_t ulTable, const struct VUK_RESTRUCTURE_PLAN &plan,
                                         const struct DD_RESTRUCTURE_NOTE &note);
    std::uint32_t GetTableFieldDefinitions(const char *pszTable, std::string &strOut, bool bKeepTypes);
    // ---- views and stored procedures (dd_views.cpp)
    std::uint32_t CheckViewStatement(const char *pszText);
    std::uint32_t AddView(const char *pszName, const char *pszComment, const char *pszText);
    std::uint32_t RemoveView(const char *pszName);
    std::uint32_t SetViewProperty(const char *pszName, std::uint16_t usId, const std::uint8_t *pucValue,
                                  std::uint16_t usLength);
    std::uint32_t GetViewProperty(const char *pszName, std::uint16_t usId, std::uint8_t *pucBuffer,
                                  std::uint16_t *pusLength);
    std::uint32_t AddProcedure(const char *pszName, const char *pszLibrary, const char *pszFunction, std::uint32_t ulKind,
                               const char *pszInput, const char *pszOutput, const char *pszComment);
    std::uint32_t RemoveProcedure(const char *pszName);
    std::uint32_t SetProcedureProperty(const char *pszName, std::uint16_t usId, const std::uint8_t *pucValue,
                                       std::uint16_t usLength);
    std::uint32_t GetProcedureProperty(const char *pszName, std::uint16_t usId, std::uint8_t *pucBuffer,
                                       std::uint16_t *pusLength);
    std::uint32_t CanExecuteProcedure(std::uint32_t ulProc);
    // A library path stored relative to the dictionary's folder; it must lie in the data roots.
    std::uint32_t ProcedureLibraryPath(const char *pszLibrary, std::string &strOut);
    // ---- trigger objects (dd_trigger_objects.cpp)
    std::uint32_t CreateTrigger(const char *pszName, const char *pszTable, std::uint32_t ulEvent, std::uint32_t ulType,
                                std::uint32_t ulContainerType, const char *pszContainer, const char *pszFunction,
                                std::uint32_t ulPriority, const char *pszComment, std::uint32_t ulOptions);
    std::uint32_t RemoveTrigger(const char *pszName);
    std::uint32_t GetTriggerProperty(const char *pszName, std::uint16_t usId, std::uint8_t *pucBuffer,
                                     std::uint16_t *pusLength);
    // ---- links (dd_links.cpp)
    // The open dictionary of a link alias (opened on first use, kept with
    // this one and closed with it); a name that is no link is tried as a
    // dictionary path by the administrator only. Failures are 5174 with
    // the alias and the reason.
    std::uint32_t OpenLink(const char *pszAlias, CDICTIONARY **ppLinked);
    std::uint32_t OpenLinkObject(const char *pszAlias, const char *pszPath, const char *pszUser,
                                 const char *pszPassword, CDICTIONARY **ppLinked);
    std::uint32_t OpenLinkedDictionary(const char *pszAlias, const char *pszPath, const char *pszUser,
                                       const char *pszPassword, CDICTIONARY **ppLinked);
    CDICTIONARY *FindOpenLink(const char *pszAlias);
    std::uint32_t CloseOpenLink(CDICTIONARY *pLinked);
    std::uint32_t SetLink(const char *pszAlias, const char *pszPath, const char *pszUser, const char *pszPassword,
                          std::uint32_t ulOptions);
    std::uint32_t DropLink(const char *pszAlias, std::uint16_t usDrop);
    std::uint32_t GetLinkProperty(const char *pszAlias, std::uint16_t usId, std::uint8_t *pucBuffer,
                                  std::uint16_t *pusLength);
    std::uint32_t OpenLinkedTableOptions(const char *pszAlias, const char *pszTable, struct DD_OPEN_SETTINGS &o);
    // The administrator, or a connection of server code without a user.
    bool IsAdministrator() const { return ulUserId == 1 || !bHasUser; }
    // The database row's format version read again (Refresh: only while it
    // is below the current format, which another connection may upgrade);
    // the row the table was on stays current.
    std::uint32_t ReloadVersion();
    std::uint32_t RefreshVersion();
    // Verify_Access_Rights of the current row, the database row, into bVerifyRights.
    std::uint32_t ReadVerifyFlag();
    // Rights checks are off while this dictionary or the one that opened it
    // through a link (the connection's own) has them suspended.
    bool ChecksSuspended() const;

    std::uint32_t FormatVersion() const { return ulFormatVersion; }
    const std::string &NormalPath() const { return strNormalPath; }
    bool RightsVerified() const { return bVerifyRights; }
    std::uint32_t UserId() const { return ulUserId; }
    bool ReadOnly() const { return bReadOnlyDictionary; }

private:
    struct ROW {
        std::vector<std::uint8_t> image;   // the record without its memo values
        std::string strComment;
        DD_PROPERTY_LIST stList;
        bool bCommentChanged = false;
        bool bMoreChanged = false;
    };

    std::uint32_t OpenSteps();
    std::uint32_t CreateTags();
    std::uint32_t WriteEmptyIndex(std::uint16_t usIndex);
    std::uint32_t FindOrders();
    std::uint32_t ResolveUser();
    // Key of a row image for one of the seven orders.
    std::uint32_t KeyOf(std::uint8_t ucTag, const std::uint8_t *pucImage, std::vector<std::uint8_t> &aucKey);
    // Positions on the first present row whose key on the order starts with
    // the prefix and that pTest accepts; 1 found, 0 not.
    std::uint32_t SeekRow(std::uint8_t ucTag, const std::vector<std::uint8_t> &aucKey, std::uint32_t ulPrefix,
                          bool (*pTest)(const CDICTIONARY &, const void *), const void *pv, std::uint32_t *pulFound);
    std::uint32_t UniquePrefix(std::uint8_t ucTag, std::uint32_t ulFixed);
    bool RowPresent();
    std::uint32_t LoadRow(ROW &r);
    std::uint32_t ReadMemo(std::uint16_t usField, std::vector<std::uint8_t> &aucValue);
    // Writes the row (memo values, then the record) with its key changes
    // against the row as it was (NULL for a new one).
    std::uint32_t WriteRow(std::uint32_t ulRecord, ROW &r, const std::uint8_t *pucOld);
    std::uint32_t FillDatabaseRow(std::uint32_t ulRecord, ROW &r);
    // An enciphered dictionary file: its cipher keyed, a row image and a
    // memo value enciphered as they go out (their own inverse on the way in).
    std::uint32_t EnableFileCipher();
    void RowCipher(std::uint32_t ulRec, std::uint8_t *pucImage) const;
    void MemoValueCipher(std::uint32_t ulRec, std::uint8_t *pucValue, std::uint32_t ulLength) const;
    static constexpr std::uint8_t kRecordEnciphered = 0x02;
    std::uint32_t WriteMemo(std::uint32_t ulRecord, std::uint16_t usField, const std::uint8_t *pucValue,
                            std::uint32_t ulLength, std::vector<std::uint8_t> &aucImage);
    std::uint32_t ChangeKeys(std::uint32_t ulRecord, const std::uint8_t *pucOld, const std::uint8_t *pucNew,
                             bool bInsert);
    std::uint32_t SendKey(std::uint8_t ucCode, std::uint8_t ucTag, std::uint32_t ulRecord,
                          const std::vector<std::uint8_t> &aucKey);
    std::uint32_t DeleteRow(std::uint32_t ulId, int iDepth);
    std::uint32_t LockRow(std::uint32_t ulRecord);
    std::uint32_t CollectForFind(std::uint16_t usKind, const char *pszParent, std::vector<std::uint32_t> &aIds);
    std::uint32_t GotoRowFor(std::uint32_t ulId, ROW &r);
    void BlankImage(std::vector<std::uint8_t> &aucImage) const;
    std::string FieldText(const std::uint8_t *pucImage, std::uint16_t usField) const;
    void PutText(std::uint8_t *pucImage, std::uint16_t usField, const char *pszText, bool bUpper = false) const;
    std::int32_t FieldLong(const std::uint8_t *pucImage, std::uint16_t usField) const;
    void PutLong(std::uint8_t *pucImage, std::uint16_t usField, std::int32_t l) const;

public:
    const VUK_ORDER *apOrder[DD_TAG_COUNT] = {};
    std::uint32_t ulFormatVersion = 0;
    bool bVerifyRights = false;
    std::uint32_t ulUserId = 0;
    std::uint8_t aucKey[DD_DICTIONARY_KEY_SIZE] = {};
    const std::uint8_t *pucKey = nullptr;
    bool bReadOnlyDictionary = false;
    std::string strUser;
    bool bHasUser = false;
    std::string strNormalPath;
    std::uint32_t ulUniquePrefix = 0;    // key bytes of Parent ID and Object Type in UniqueTag
    DD_FIND_HANDLE *pFinds = nullptr;
    // Rights checks of this dictionary suspended (its own opens while it
    // removes a table), and whether it was opened as a link's target.
    bool bChecksSuspended = false;
    bool bLinkTarget = false;
    // The flags byte of a connection's own dictionary (properties 16 and 17
    // of JexSetProperty): bit 0 suspends the rights checks of every
    // dictionary of the connection.
    std::uint8_t ucCheckFlags = 0;
    // A dictionary opened through a link: its alias and the dictionary
    // that opened it; the ones this dictionary opened.
    std::string strLinkAlias;
    CDICTIONARY *pLinkOwner = nullptr;
    DD_LINK_LIST links;
    // The last table-encryption password read (wiped with the object).
    DD_SECRET acTablePassword;
};
