// The engine connection (handles of letters C and D). Inside the server it
// logs in nowhere: it is bound to the connection whose request the calling
// worker serves and works with that connection's user, rights and
// transaction.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/vuk_object.h"
#include "client/vuk_task.h"

// What one request of the connection sent and got back, as the bridge
// delivered it (kept for checks of the request builders). The headers and
// the reply's data length always; the data only for a connection that keeps
// them (bKeepExchangeData) or a history.
struct VUK_EXCHANGE {
    std::uint8_t aucRequestHeader[18];
    std::uint16_t usRequestHeaderLength;
    std::string strRequestData;
    std::uint8_t aucReplyHeader[18];
    std::uint16_t usReplyHeaderLength;
    std::string strReplyData;
    std::uint32_t ulResult;
    std::uint32_t ulReplyDataLength;
};

// An engine connection is always to the server it runs in, whatever its
// name text says: a path names another server only when its UNC or
// "server:" part is a host other than this computer (no server part, a
// drive and this computer's own name are all this server).
bool VukPathOnOtherServer(const char *pszPath);

class CCONNECTION : public CBASE_OBJECT {
public:
    // Builds and connects in-process; an error is left as the thread's last
    // error and in Result().
    CCONNECTION(const char *pszServerName, const char *pszConnectPath, std::uint16_t usServerKinds, std::uint8_t ucMode,
                const char *pszUser, const char *pszPassword, std::uint32_t ulOptions);
    ~CCONNECTION() override;

    std::uint16_t GetType() const override { return VUK_TYPE_CONNECTION; }
    const char *GetName() const override { return szServerName; }
    CCONNECTION *CheckConnection() override { return this; }

    void SetTask(CTASK *p) { pTask = p; }
    bool HasDictionary() const { return pvDictionary != nullptr; }
    bool IsAdminUser() const;
    // Whether both connections reach one server, by the rule of the table
    // check (5024): a connection whose path names no other host is this
    // server's, whatever its name text (on Linux the first folder name);
    // two that name other hosts are one server when the names are.
    bool SameServerAs(const CCONNECTION &o) const;
    std::uint32_t Result() const { return ulResult; }

    std::uint32_t SetDateFormat(const char *pszFormat);
    const char *GetDateFormatText() const;
    std::uint32_t GetDateFormat(char *pucBuffer, std::uint16_t *pusLength);
    // With bApply every table of the connection takes the value as its own
    // exactness setting too.
    void SetExact(std::uint8_t ucValue, bool bApply = false);
    std::uint32_t GetServerName(char *pucBuffer, std::uint16_t *pusLength);
    // Returns the connection to its state after connect: its tables are
    // closed and destroyed, then set command 50 (not in a dictionary mode).
    std::uint32_t Reset();
    void DropConnectPath();

    // The connection's table of that path (without regard to case; the
    // task's path rule first when bResolve): 5041 when there is none, 5094
    // when it is closed and kept for reuse.
    std::uint32_t FindTable(const char *pszName, bool bResolve, class CTABLE **ppTable);

    // Deletes a file: through the server's delete (set command 41) for the
    // administrator or with force, else resolved as a client path and
    // deleted here; 5059 when there is no such file, 5054 when it cannot be
    // deleted (held open, say).
    std::uint32_t DeleteFile(const char *pszPath, bool bForce, bool bFlushCache);
    // Deletes a table with its memo and index files and destroys the object
    // (the caller's handle is gone after it, whatever the result): the first
    // failure of the index files, else that of the table file. A table of a
    // dictionary without force is the dictionary's to remove.
    std::uint32_t DeleteTable(class CTABLE *pTable, bool bForce);
    // An in-memory table goes when its last use is released.
    std::uint32_t DeleteMemTable(class CTABLE *pTable);
    // A new temporary file name in the connection's folder (261 bytes).
    std::uint32_t MakeTempTableName(char *pszOut);

    // ---- dictionary switching (vuk_connection_links.cpp)
    // With a link name the connection works on that linked dictionary (found
    // among the open links of the current one, else opened) and *ppvSaved
    // receives the current one; without one *ppvSaved becomes the
    // connection's dictionary again, which must be its own or one of the
    // dictionaries opened through its links.
    std::uint32_t SwitchDictionary(const char *pszLinkName, void **ppvSaved);
    // The dictionary the connection was made on, whichever it works on now
    // (read by connections that share it, on their own threads: a switch
    // and its undoing never show another value here).
    void *HomeDictionary() const
    {
        void *p = __atomic_load_n(&pvHomeDictionary, __ATOMIC_ACQUIRE);
        return p ? p : __atomic_load_n(&pvDictionary, __ATOMIC_ACQUIRE);
    }
    // Back to the dictionary it was made on.
    void RestoreHomeDictionary();
    // A dictionary goes: when it was the active one (or opened below it),
    // the connection is back on its own.
    void ForgetGoneDictionary(const void *pvGone);
    std::uint32_t GetLinkCount(std::uint16_t *pusCount) const;
    // "alias;user;path" of link n (from 1) of the current dictionary.
    std::uint32_t GetLinkInfo(std::uint16_t usNumber, char *pucBuffer, std::uint16_t *pusLength) const;

    // Forgets a dictionary shared from another connection once that
    // connection is gone or holds another (every handle check runs it).
    void FollowDictionaryOwner();
    // False when FollowDictionaryOwner would change nothing (no owner, no
    // home dictionary kept).
    bool NeedsDictionaryFollow() const { return hDictionaryOwner != 0 || pvHomeDictionary != nullptr; }

    // ---- the cache of closed tables (vuk_table_cache.cpp); kind 1 tables, 8 cursors
    // Opens *ppTable (built, not yet open) or gives back a cached object
    // that matches it in its place (*ppTable destroyed then).
    std::uint32_t OpenOrReuseTable(std::uint8_t ucKind, class CTABLE **ppTable);
    // Every cached object of the kind one older; the oldest (none: null).
    class CTABLE *AgeCachedObjects(std::uint8_t ucKind);
    void ShiftAges(std::uint16_t usAge, std::uint8_t ucKind);
    // Closes for good the cached objects older than the limit (nothing
    // while a transaction is open).
    std::uint32_t CloseCachedObjects(std::uint16_t usLimit, std::uint8_t ucKind);
    std::uint32_t FlushCache();
    // After a transaction ended: no table counts as changed in it any
    // more, and the cache is trimmed to the task's counts.
    void AfterTransaction();
    bool bCacheBusy = false;              // a cache step runs; trims wait for it

    CTASK *pTask = nullptr;
    void *pvDictionary = nullptr;
    // While a linked dictionary is the active one: the connection's own.
    void *pvHomeDictionary = nullptr;
    // A connection made to share a dictionary login works on the dictionary
    // of the connection of this handle, which owns it; 0: its own or none.
    std::uint32_t hDictionaryOwner = 0;
    std::uint32_t ulServerConnection = 0;
    COBJECT_LIST tables;
    std::uint16_t usRemoteHandle = 0;
    std::uint8_t ucInTransaction = 0;
    std::uint16_t usServerKind = 0;
    std::uint16_t usServerType = 0;
    std::uint16_t usReplyValue8 = 0;
    char szServerName[49] = {};
    std::string strConnectPath;
    std::uint16_t usReplyValue4 = 0;
    std::uint8_t ucExact = 0;
    std::uint8_t ucAutoIncEnforcement = 1;
    char szDateFormat[VUK_DATE_FORMAT_SIZE] = {};
    COBJECT_LIST statements;
    std::uint8_t ucMode = 0;
    std::string strUser;
    std::string strPassword;
    std::uint32_t ulOptions = 0;
    std::uint32_t ulReplyValue13 = 0;
    std::string strConnectionPath;
    std::uint32_t ulRequestCounter = 0;
    // Names of the tables of the procedure or trigger that runs on the
    // connection: old, new, error, input and output (none outside one).
    const char *apszProcedureTables[5] = {};
    // The connection's in-memory tables, by name, and the running number
    // of their names.
    COBJECT_LIST memTables;
    std::uint32_t ulMemTableNumber = 0;
    // The procedure containers loaded for the connection (dictionary/
    // dd_procedures.cpp owns it).
    void *pvProcedureContainers = nullptr;
    std::uint32_t ulHandleValue = 0xFFFFFFFFu;
    VUK_EXCHANGE stLastExchange{};
    // The data of every exchange are copied into stLastExchange only when
    // set (the test seam's dumps ask for them): a copy of each request and
    // reply is a real part of a cheap call's cost.
    bool bKeepExchangeData = false;
    // When set, every exchange is also appended here (checks of builders
    // that send several requests).
    std::vector<VUK_EXCHANGE> *pHistory = nullptr;

private:
    // Destroys every table and cursor of the connection, from the last.
    void DestroyTables();

    std::uint32_t ulResult = 0;
};

// Closes every cached table and cursor of the connection (none: nothing).
std::uint32_t VukFlushConnectionCache(CCONNECTION *pConnection);

