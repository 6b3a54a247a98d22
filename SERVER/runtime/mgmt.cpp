// Request 66: management requests.
#include "SERVER/runtime/mgmt.h"
#include "SERVER/client/error_codes.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SERVER/index/index_tables.h"
#include "SERVER/runtime/comm_send.h"
#include "SERVER/runtime/comm_udp.h"
#include "SERVER/runtime/config.h"
#include "SERVER/runtime/dispatch.h"
#include "SERVER/runtime/error_log.h"
#include "SERVER/runtime/login.h"
#include "SERVER/runtime/mgmt_address.h"
#include "SERVER/runtime/request_queue.h"
#include "SERVER/runtime/server_tables.h"
#include "SERVER/runtime/service.h"
#include "SERVER/runtime/status_record.h"
#include "SERVER/table/table_tables.h"
#include "SERVER/table/work_area.h"
#include "installer/collation_blocks.h"
#include "platform/byteorder.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

// Built by MgmtInitInstallInfo and copied out by MgmtGetInstallInfo; gbInstallInfoReady turns true
// once the block is complete.
std::uint8_t gaucInstallInfo[MGMT_INSTALL_INFO_SIZE];
bool gbInstallInfoReady = false;

// Request and reply header fields.
constexpr std::size_t F4 = 4, F6 = 6, F8 = 8, F10 = 10, F12 = 12, F14 = 14, F16 = 16;
// A name takes at most 49 characters plus its NUL; the same width spaces the name fields of the
// entries, so the client's layout depends on it.
constexpr std::size_t MGMT_NAME_SIZE = 50;   // user names in the request data and the entries
constexpr std::size_t MGMT_PATH_SIZE = 260;
constexpr std::uint8_t LOCK_MODE_RECORD = 5;
constexpr std::uint8_t LOCK_MODE_FILE = 6;

// The smaller of the configured size and the entry count bounds every walk and every slot check
// here, so a slot number accepted against it is below both.
std::uint32_t UserTableSize() { return std::min(gstConfigParams.ulUserTableSize, gulUserTableEntries); }
// This helper and the three after it give 0 when their table does not exist. Loops bounded by them
// then do not run and CheckPos refuses every position, which is why the walks index the tables
// without a null test of their own.
std::uint32_t WorkAreaSize() { return gpstWorkAreaTable ? gulWorkAreaTableSize : 0; }
std::uint32_t FileTableSize() { return gpstFileTable ? gulFileTableSize : 0; }
std::uint32_t IndexTableSize() { return gpstIndexTable ? gulIndexTableEntries : 0; }
std::uint32_t LockTableSize() { return gpstLockTable ? gulLockTableSize : 0; }

// Whether a slot is held, and its user name, lock-report number and client
// address, change under these two; a list reads them under both, so it never
// shows an entry half changed.
class UserFieldsGuard {
public:
    // Members are built in the order they are declared, so gcsUserCounts is taken first and the
    // request queue lock second, and they are released in reverse. EndOneUser and MgmtKillUser
    // take them in the same order; keep it so to avoid a deadlock.
    UserFieldsGuard() : counts_(gcsUserCounts) {}

private:
    plat::CsGuard counts_;
    ReqQueueGuard queue_;
};

// Work areas, open tables and index files are claimed, released, named and
// bound to their tables and slots under gcsOpenFiles; a list walks them
// under it.
using FilesGuard = plat::CsGuard;

// A slot that a client holds now (the caller holds UserFieldsGuard).
bool Connected(std::uint32_t c)
{
    // Slot 0 is refused, so the server's own connection does not appear in user lists and cannot
    // be picked by WHO. The null test on gpstCommTable must stay ahead of its use, and callers
    // such as ConnectedEntry rely on it too.
    return c != 0 && c < UserTableSize() && gpstCommTable != nullptr && gpstCommTable[c].ucInUse &&
           gpstUserTable[c].ucInRequest != USER_SLOT_FREE;
}

// One request: the header as it came, the reply written over it.
struct MGMT_CALL {
    std::uint32_t ulConnection;
    USER_ENTRY *pstUser;
    std::uint8_t *pucHeader;
    // A copy is needed because the handlers clear and refill the same header bytes for the reply;
    // Field() stays valid after that. Field(F10), for example, reads aus[5]. Indexes 0 and 1 are
    // not filled from the request.
    std::uint16_t aus[9]; // request u16 fields by offset / 2 (index 2 = offset 4 ... 8 = offset 16)
    std::uint16_t Field(std::size_t off) const { return aus[off / 2]; }
    std::uint8_t *Data() const { return pstUser->pucDataBuffer; }
    // Gives 0 without a buffer, so size checks fail before Data() is used.
    std::uint32_t BufferSize() const { return pstUser->pucDataBuffer ? pstUser->ulDataBufferSize : 0; }
    // The length stated by the request is cut to the buffer, so parsing the data cannot run past
    // its end.
    std::uint32_t RequestLength() const { return std::min(pstUser->ulDataLength, BufferSize()); }
};

// Writes the status into the first four header bytes and leaves the others alone, so a handler
// clears the header and sets its own fields as well as calling this. An error status forces the
// data length to 0, whatever the caller passed.
void Reply(MGMT_CALL &c, INTERNAL_ERROR ulStatus, std::uint16_t usHeaderLength, std::uint32_t ulDataLength)
{
    plat::PutU32(c.pucHeader, ulStatus);
    c.pstUser->usReplyHeaderLength = usHeaderLength;
    c.pstUser->ulDataLength = ulStatus == 0 ? ulDataLength : 0;
}

// Logs the error and hands it back, so a caller can log and return or assign in one expression.
// Callers pass the result on without logging it again.
INTERNAL_ERROR Fail(MGMT_CALL &c, INTERNAL_ERROR e, const char *pszText = nullptr)
{
    LOG_ERROR(e, c.ulConnection, pszText);
    return e;
}

// A NUL-terminated text of the request data starting at ulOffset, at most
// ulMax - 1 characters; false when it is longer or missing its end.
bool DataText(const MGMT_CALL &c, std::uint32_t ulOffset, std::size_t ulMax, std::string *pstr)
{
    // An offset at or past the end fails here, which also keeps the subtraction n - ulOffset below
    // from wrapping.
    std::uint32_t n = c.RequestLength();
    if (ulOffset >= n)
        return false;
    const char *p = reinterpret_cast<const char *>(c.Data() + ulOffset);
    std::size_t len = strnlen(p, n - ulOffset);
    // A length equal to the remaining bytes means that no NUL was found. With 5 bytes "ANNA" and
    // NUL, len is 4 and the text is taken; with the 4 letters alone, len is 4 of 4 and it is
    // refused. An empty text with its NUL is accepted.
    if (len == n - ulOffset || len >= ulMax)
        return false;
    pstr->assign(p, len);
    return true;
}

// The file path of the request data, resolved as a client path; 0, 9017 or 7051.
INTERNAL_ERROR DataPath(MGMT_CALL &c, std::uint32_t ulOffset, std::string *pstrLocal, std::uint32_t *pulNext)
{
    std::string s;
    if (!DataText(c, ulOffset, MGMT_PATH_SIZE, &s) || s.empty())
        return Fail(c, ERR_BAD_FILE_NAME);
    // Points past the NUL of the path, where a second text may follow. A path of 8 characters at
    // offset 0 puts the next text at 9. It is counted on the text as sent, not on the resolved
    // path.
    if (pulNext)
        *pulNext = ulOffset + std::uint32_t(s.size()) + 1;
    // Drive paths are mapped too: stored table names are local paths.
    char acPath[TBL_MAX_PATH + 1] = {};
    // The length copied leaves out the NUL; the zeroed array supplies it. TblResolvePath then
    // rewrites acPath in place, and that result is what gets compared with the stored names.
    std::memcpy(acPath, s.data(), s.size());
    if (TblResolvePath(acPath) != 0)
        return Fail(c, ERR_FILE_NOT_OPEN_HERE, s.c_str());
    *pstrLocal = acPath;
    return 0;
}

INTERNAL_ERROR DataUser(MGMT_CALL &c, std::uint32_t ulOffset, std::string *pstrUser)
{
    // Unlike DataPath this lets an empty name through; it then matches connections whose user name
    // is empty.
    if (!DataText(c, ulOffset, MGMT_NAME_SIZE, pstrUser))
        return Fail(c, ERR_BAD_USER_NAME);
    return 0;
}

// The caller holds UserFieldsGuard.
bool SameUser(std::uint32_t ulSlot, const std::string &strUser)
{
    // The stored name is read with a length limit, since it may fill its field without a NUL. Case
    // is ignored, but the lengths must agree, so "ANN" does not match "ANNA".
    const char *pszName = gpstUserTable[ulSlot].szUserName;
    return strncasecmp(pszName, strUser.c_str(), USER_NAME_SIZE) == 0 && strUser.size() < USER_NAME_SIZE &&
           strnlen(pszName, USER_NAME_SIZE) == strUser.size();
}

// ---- fixed blocks -------------------------------------------------------------------

void PutCounterTriple(std::uint8_t *p, MGMT_COUNTER_GROUP g)
{
    // Each triple takes 12 bytes, which gives the steps of 12 between the offsets in
    // BuildActivityBlock. The three values are loaded one after another and are not a single
    // snapshot.
    plat::PutU32(p, gastStatusCounters[g].ulInUse.load());
    plat::PutU32(p + 4, gastStatusCounters[g].ulHighest.load());
    plat::PutU32(p + 8, gastStatusCounters[g].ulRejected.load());
}

void BuildActivityBlock(std::uint8_t *b)
{
    // Clearing first gives every field that is not filled below a defined value of zero.
    std::memset(b, 0, MGMT_ACTIVITY_INFO_SIZE);
    plat::PutU32(b + 0, gulOperationsServed.load());
    plat::PutU32(b + 4, gulStatusErrors.load());
    std::uint16_t aus[4];
    // The four u16 values, days, hours, minutes and seconds, fill bytes 8 to 15, just before the
    // first counter triple at 16.
    MgmtGetUpTime(gulUpTimeSeconds.load(), aus);
    for (int i = 0; i < 4; ++i)
        plat::PutU16(b + 8 + 2 * i, aus[i]);
    // Every connection counts as a user.
    PutCounterTriple(b + 16, MGMT_GROUP_CONNECTIONS);
    PutCounterTriple(b + 28, MGMT_GROUP_CONNECTIONS);
    PutCounterTriple(b + 40, MGMT_GROUP_WORKAREAS);
    PutCounterTriple(b + 52, MGMT_GROUP_TABLES);
    PutCounterTriple(b + 64, MGMT_GROUP_INDEXES);
    PutCounterTriple(b + 76, MGMT_GROUP_LOCKS);
    // 88, 100, 112: the transaction pools keep no usage counters yet (zeros).
    std::uint32_t ulBusy = gulWorkersBusy.load();
    // One is taken off the number of busy workers, and the test keeps a count of 0 from wrapping
    // round to 4294967295. The highest count after it is sent unchanged.
    plat::PutU32(b + 124, ulBusy > 0 ? ulBusy - 1 : 0);
    plat::PutU32(b + 128, gulWorkersBusyMax.load());
}

// Sends a block cut to the smallest of the size wanted, the data buffer and the block. The header
// reports the full block size, so a client that asked for 100 bytes of a longer block gets 100 and
// can see that there is more.
void GetFixedBlock(MGMT_CALL &c, const std::uint8_t *pucBlock, std::size_t cbBlock)
{
    std::uint32_t ulWanted = c.Field(F4);
    std::memset(c.pucHeader, 0, MGMT_REPLY_FIXED);
    if (ulWanted == 0)
        return Reply(c, Fail(c, ERR_BAD_STRUCTURE_SIZE), MGMT_REPLY_FIXED, 0);
    std::uint32_t n = std::min<std::uint32_t>({ulWanted, c.BufferSize(), std::uint32_t(cbBlock)});
    std::memcpy(c.Data(), pucBlock, n);
    plat::PutU16(c.pucHeader + 4, std::uint16_t(cbBlock));
    Reply(c, 0, MGMT_REPLY_FIXED, n);
}

void MgmtGetCommStats(MGMT_CALL &c)
{
    std::uint8_t b[MGMT_COMM_STATS_SIZE] = {};
    std::uint32_t ulReceived = gaulCommCounters[CNT_RECEIVED].load();
    // The share of bad checksums among received packets, as a percentage: 5 of 200 gives 2.5. The
    // zero case avoids a division by zero. The counters are loaded again for the fields below, so
    // those may be slightly newer than the percentage.
    double dPercent = ulReceived == 0 ? 0.0 : 100.0 * gaulCommCounters[CNT_BAD_CHECKSUM].load() / ulReceived;
    std::uint64_t ullBits;
    // Copies the bit pattern of the double into an integer, so that PutU64 can store it like any
    // other eight-byte field.
    std::memcpy(&ullBits, &dPercent, sizeof ullBits);
    plat::PutU64(b, ullBits);
    for (std::uint32_t i = 0; i < COMM_COUNTER_COUNT; ++i)
        plat::PutU32(b + 8 + 4 * i, gaulCommCounters[i].load());
    std::uint32_t ulWanted = c.Field(F4);
    // A cut double would be a meaningless number, so the whole block is blanked for sizes 1 to 7.
    // Size 0 is left for GetFixedBlock to refuse.
    if (ulWanted != 0 && ulWanted < 8) // no room for the percentage: zeros
        std::memset(b, 0, sizeof b);
    GetFixedBlock(c, b, sizeof b);
}

void MgmtGetConfigInfo(MGMT_CALL &c)
{
    std::uint32_t ulConfigWanted = c.Field(F4);
    std::uint32_t ulMemoryWanted = c.Field(F6);
    std::memset(c.pucHeader, 0, MGMT_REPLY_FIXED);
    std::uint32_t ulBuffer = c.BufferSize();
    // The configuration part keeps the full size the client asked for, and memory information gets
    // what is left. With a buffer of 1100, 1000 wanted for configuration and 200 for memory, at
    // most 100 bytes of memory information are sent.
    std::uint32_t ulSpace = ulBuffer > ulConfigWanted ? ulBuffer - ulConfigWanted : 0;
    std::uint32_t ulMemory = std::min<std::uint32_t>({ulMemoryWanted, ulSpace, std::uint32_t(MGMT_MEMORY_INFO_SIZE)});
    // A memory size of 0 means that none was asked for or that no room was left; both are refused.
    // Past this test the buffer is known to be larger than ulConfigWanted, which the clearing and
    // copying below depend on.
    if (ulConfigWanted == 0 || ulMemory == 0)
        return Reply(c, Fail(c, ERR_BAD_STRUCTURE_SIZE), MGMT_REPLY_FIXED, 0);
    // The ports in use may have changed since start-up.
    plat::PutU16(gaucMgmtConfigInfo + 826, gstConfigParams.usSendPort);
    std::uint16_t usLan = CommLanPort();
    // CommLanPort gives 0 when it has no port to report; the configured receive port is sent then.
    plat::PutU16(gaucMgmtConfigInfo + 828, usLan != 0 ? usLan : gstConfigParams.usReceivePort);
    plat::PutU16(gaucMgmtConfigInfo + 848, gstConfigParams.usInternetPort);
    std::uint32_t ulConfig = std::min<std::uint32_t>({ulConfigWanted, ulBuffer, std::uint32_t(MGMT_CONFIG_INFO_SIZE)});
    std::memcpy(c.Data(), gaucMgmtConfigInfo, ulConfig);
    if (ulConfigWanted > ulConfig)
        std::memset(c.Data() + ulConfig, 0, ulConfigWanted - ulConfig); // no stale request bytes
    // The memory part starts at the size the client asked for, not at the size copied, so the
    // client finds it at the offset it expects even when its configuration structure is larger
    // than the server's.
    std::memcpy(c.Data() + ulConfigWanted, gaucMgmtMemoryInfo, ulMemory);
    plat::PutU16(c.pucHeader + 4, std::uint16_t(ulConfig));
    plat::PutU16(c.pucHeader + 6, std::uint16_t(ulMemory));
    Reply(c, 0, MGMT_REPLY_FIXED, ulConfigWanted + ulMemory);
}

void MgmtGetInstallInfo(MGMT_CALL &c)
{
    // Covers a request that comes before MgmtInitInstallInfo has been called.
    if (!gbInstallInfoReady)
        MgmtInitInstallInfo();
    GetFixedBlock(c, gaucInstallInfo, sizeof gaucInstallInfo);
}

void MgmtGetActivityInfo(MGMT_CALL &c)
{
    std::uint8_t b[MGMT_ACTIVITY_INFO_SIZE];
    BuildActivityBlock(b);
    GetFixedBlock(c, b, sizeof b);
}

void NoData(MGMT_CALL &c, INTERNAL_ERROR e)
{
    std::memset(c.pucHeader, 0, MGMT_REPLY_FIXED);
    Reply(c, e, MGMT_REPLY_FIXED, 0);
}

void MgmtResetCommStats(MGMT_CALL &c)
{
    // Each counter is cleared by itself, so packets counted during the loop may leave some of them
    // above 0 afterwards.
    for (auto &a : gaulCommCounters)
        a.store(0);
    NoData(c, 0);
}

void MgmtDumpInternalTables(MGMT_CALL &c) { NoData(c, LogWriteSnapshot(0)); }

void MgmtGetServerType(MGMT_CALL &c)
{
    // NoData clears the header, so the type value has to be stored after it.
    NoData(c, 0);
    plat::PutU16(c.pucHeader + 4, MGMT_SERVER_TYPE_VALUE);
}

// ---- lists ------------------------------------------------------------------------------

// Collects entries of one list page.
struct LIST_PAGE {
    MGMT_CALL *pc;
    std::uint32_t ulMax;       // most entries wanted
    std::uint32_t ulSize;      // entry size the client wants
    std::uint32_t ulFull;      // the entry's full size
    std::uint32_t ulCount = 0;
    std::uint16_t usKind = 0;  // to continue with (user lists)
    std::uint32_t aulPos[3] = {0, 0, 0};
    // The walks ask this just before adding, and after they have found a further match. That is
    // how a page that is exactly filled by the last entry ends without pointing to a next page.
    bool Full() const { return ulCount >= ulMax; }
    // Writes one entry's first min(size, full) bytes at its place; the rest
    // of a place larger than the entry is zeros, never what the buffer held
    // before (the request's data, an earlier reply).
    void Add(const std::uint8_t *pucEntry)
    {
        // There is no bounds check here: StartList has proved that ulMax places fit in the buffer,
        // and callers test Full() first. The entries overwrite the request data, so names and
        // paths must have been copied out before the first Add.
        std::uint8_t *p = pc->Data() + ulCount * ulSize;
        std::memcpy(p, pucEntry, std::min(ulSize, ulFull));
        if (ulSize > ulFull)
            std::memset(p + ulFull, 0, ulSize - ulFull);
        ++ulCount;
    }
    // The list stops here; it continues at these positions.
    void More(std::uint16_t usNextKind, std::uint32_t a, std::uint32_t b = 0, std::uint32_t d = 0)
    {
        // The positions name the first entry that was left out, not the last one written, so the
        // next page starts right at them and repeats nothing.
        usKind = usNextKind;
        aulPos[0] = a;
        aulPos[1] = b;
        aulPos[2] = d;
    }
};

// Checks the common list fields; 0 or the error (logged).
INTERNAL_ERROR StartList(MGMT_CALL &c, LIST_PAGE &p, std::uint32_t ulFull)
{
    p.pc = &c;
    // Both limits come from the client: the number of entries and the bytes per entry. ulFull is
    // the server's own entry size and is reported back by EndList.
    p.ulMax = c.Field(F6);
    p.ulSize = c.Field(F8);
    p.ulFull = ulFull;
    if (p.ulMax == 0)
        return Fail(c, ERR_BAD_COMMAND_VALUE);
    if (p.ulSize == 0)
        return Fail(c, ERR_BAD_STRUCTURE_SIZE);
    // The product is formed in 64 bits and uses the client's entry size, since that is the spacing
    // Add works with. Ten entries of 20 bytes need a buffer of 200, however long the full entry
    // is.
    if (std::uint64_t(p.ulMax) * p.ulSize > c.BufferSize())
        return Fail(c, ERR_BAD_DATA_SIZE);
    return 0;
}

void EndList(MGMT_CALL &c, LIST_PAGE &p, INTERNAL_ERROR e)
{
    // Turns the collected page into the reply. The header is cleared first, so that without a
    // continuation its kind and position fields are 0, and no request fields are left in it.
    std::memset(c.pucHeader, 0, MGMT_REPLY_LIST);
    if (e != 0)
        return Reply(c, e, MGMT_REPLY_LIST, 0);
    // Positions travel as u16 fields, so they are sent when all three fit; otherwise the fields
    // stay 0, as they do after the last page.
    bool fFits = p.aulPos[0] <= 0xFFFF && p.aulPos[1] <= 0xFFFF && p.aulPos[2] <= 0xFFFF;
    if (fFits && (p.aulPos[0] | p.aulPos[1] | p.aulPos[2]) != 0) {
        plat::PutU16(c.pucHeader + 4, p.usKind);
        // The positions leave at offsets 10, 12 and 14, but a next-page request brings them at 12,
        // 14 and 16, because offset 10 of a request holds the lock-report number.
        plat::PutU16(c.pucHeader + 10, std::uint16_t(p.aulPos[0]));
        plat::PutU16(c.pucHeader + 12, std::uint16_t(p.aulPos[1]));
        plat::PutU16(c.pucHeader + 14, std::uint16_t(p.aulPos[2]));
    }
    plat::PutU16(c.pucHeader + 6, std::uint16_t(p.ulCount));
    plat::PutU16(c.pucHeader + 8, std::uint16_t(p.ulFull));
    Reply(c, 0, MGMT_REPLY_LIST, p.ulCount * p.ulSize);
}

void BuildUserEntry(std::uint32_t ulSlot, std::uint8_t *b)
{
    // ConnectedEntry calls this with the same guard already held, so both locks must allow the
    // same thread to take them again.
    UserFieldsGuard g;
    std::memset(b, 0, MGMT_USER_ENTRY_SIZE);
    const USER_ENTRY &u = gpstUserTable[ulSlot];
    // Names are cut to 49 bytes, which leaves at least one zero from the memset as the terminator.
    // The entry holds the user name at 0, the lock-report number at 50, the dictionary user at 52
    // and the address at 102.
    std::memcpy(b, u.szUserName, strnlen(u.szUserName, MGMT_NAME_SIZE - 1));
    plat::PutU16(b + 50, u.usLockReportNumber);
    std::memcpy(b + 52, u.szDictUser, strnlen(u.szDictUser, MGMT_NAME_SIZE - 1));
    char szAddress[30];
    MgmtFormatAddress(szAddress, sizeof szAddress, gpstCommTable[ulSlot].aucClientAddress);
    std::memcpy(b + 102, szAddress, strnlen(szAddress, sizeof szAddress));
}

// Position checks of next-page requests.
INTERNAL_ERROR CheckPos(MGMT_CALL &c, std::uint32_t ulPos, std::uint32_t ulSize, INTERNAL_ERROR eOutside)
{
    // Position 0 is refused because the tables are walked from slot 1 and 0 stands for "none". The
    // upper test must come before a position sent by a client is used as an index.
    if (ulPos == 0 || ulPos >= ulSize)
        return Fail(c, eOutside);
    return 0;
}

// The caller holds gcsOpenFiles (FindOpenIndex too).
std::uint32_t FindOpenTable(const std::string &strLocal)
{
    // The slot found stays valid only while the caller keeps gcsOpenFiles; after that the table
    // could be closed and the slot reused. 0 means not open.
    for (std::uint32_t t = 1; t < FileTableSize(); ++t)
        if (gpstFileTable[t].usUseCount != 0 && strcasecmp(gpstFileTable[t].acTableName, strLocal.c_str()) == 0)
            return t;
    return 0;
}

std::uint32_t FindOpenIndex(const std::string &strLocal)
{
    for (std::uint32_t i = 1; i < IndexTableSize(); ++i)
        if (gpstIndexTable[i].ucInUse && strcasecmp(gpstIndexTable[i].szFileName, strLocal.c_str()) == 0)
            return i;
    return 0;
}

// Connection c's user entry into b when c is connected, read in one piece.
bool ConnectedEntry(std::uint32_t c, std::uint8_t *b)
{
    // The guard is held over both the test and the copy. Without that the client could leave in
    // between, and the entry would describe whoever got the slot next.
    UserFieldsGuard g;
    if (!Connected(c))
        return false;
    BuildUserEntry(c, b);
    return true;
}

bool WorkAreaOf(std::uint32_t w, std::uint32_t ulConnection)
{
    const WORK_AREA &a = gpstWorkAreaTable[w];
    return a.ucInUse && a.ulOwner == ulConnection;
}

// Users of an open table from connection c0 / work area w0 on (both 0: from the start).
// The caller holds gcsOpenFiles (WalkIndexUsers too).
void WalkTableUsers(LIST_PAGE &p, std::uint32_t t, std::uint32_t c0, std::uint32_t w0)
{
    std::uint8_t b[MGMT_USER_ENTRY_SIZE];
    // Goes by connection first and work area second, and adds one entry for each work area that
    // has the table open, so a user with it open in two work areas is listed twice. With c0 of 0
    // the walk starts at connection 1, and every connection starts at work area 1.
    for (std::uint32_t c = std::max<std::uint32_t>(c0, 1); c < UserTableSize(); ++c) {
        if (!ConnectedEntry(c, b))
            continue;
        for (std::uint32_t w = (c == c0 ? w0 : 1); w < WorkAreaSize(); ++w) {
            if (!WorkAreaOf(w, c) || gpstWorkAreaTable[w].ulOpenTable != t)
                continue;
            // The connection is not part of the position: the next page takes it from the owner of
            // work area w. Kind 4 tells MgmtGetUserNames to read the fields as table and work
            // area.
            if (p.Full())
                return p.More(4, t, w);
            p.Add(b);
        }
    }
}

// Users of an open index file from connection c0 / work area w0 / order o0 on.
void WalkIndexUsers(LIST_PAGE &p, std::uint32_t x, std::uint32_t c0, std::uint32_t w0, std::uint32_t o0)
{
    std::uint8_t b[MGMT_USER_ENTRY_SIZE];
    for (std::uint32_t c = std::max<std::uint32_t>(c0, 1); c < UserTableSize(); ++c) {
        if (!ConnectedEntry(c, b))
            continue;
        for (std::uint32_t w = (c == c0 ? w0 : 1); w < WorkAreaSize(); ++w) {
            if (!WorkAreaOf(w, c))
                continue;
            // The starting order applies to the one work area where the last page stopped; all
            // later ones begin at 0. A file found in several order slots gives an entry for each.
            for (std::uint32_t o = (c == c0 && w == w0 ? o0 : 0); o < TBL_INDEX_SLOTS; ++o) {
                if (gpstWorkAreaTable[w].aulIndex[o] != x)
                    continue;
                if (p.Full())
                    return p.More(5, x, w, o);
                p.Add(b);
            }
        }
    }
}

void MgmtGetConnectedUsers(LIST_PAGE &p, std::uint32_t c0)
{
    std::uint8_t b[MGMT_USER_ENTRY_SIZE];
    for (std::uint32_t c = std::max<std::uint32_t>(c0, 1); c < UserTableSize(); ++c) {
        if (!ConnectedEntry(c, b))
            continue;
        if (p.Full())
            return p.More(3, c);
        p.Add(b);
    }
}

// Kinds 1 (users of a file) and 2 (all users) start a list. Kinds 3, 4 and 5 continue one and are
// the values that More stored in the previous reply, so the client sends back the kind it was
// given.
void MgmtGetUserNames(MGMT_CALL &c, bool fNext)
{
    LIST_PAGE p;
    INTERNAL_ERROR e = StartList(c, p, MGMT_USER_ENTRY_SIZE);
    std::uint16_t usKind = c.Field(F4);
    if (e == 0 && !fNext) {
        if (usKind == 2) {
            MgmtGetConnectedUsers(p, 1);
        } else if (usKind == 1) {
            std::string strLocal;
            e = DataPath(c, 0, &strLocal, nullptr);
            FilesGuard files(gcsOpenFiles);
            if (e == 0) {
                // The path may name a table or an index file; tables are searched first.
                // gcsOpenFiles is held from this search to the end of the walk, so the slot keeps
                // meaning the same file.
                if (std::uint32_t t = FindOpenTable(strLocal)) {
                    WalkTableUsers(p, t, 0, 0);
                } else if (std::uint32_t x = FindOpenIndex(strLocal)) {
                    WalkIndexUsers(p, x, 0, 0, 0);
                } else {
                    e = Fail(c, ERR_FILE_NOT_OPEN_HERE, strLocal.c_str());
                }
            }
        } else {
            e = Fail(c, ERR_BAD_COMMAND_VALUE);
        }
    } else if (e == 0) {
        std::uint32_t a = c.Field(F12), b = c.Field(F14), d = c.Field(F16);
        if (usKind == 3) {
            if ((e = CheckPos(c, a, UserTableSize(), ERR_USER_TABLE)) == 0)
                MgmtGetConnectedUsers(p, a);
        } else if (usKind == 4) {
            FilesGuard files(gcsOpenFiles);
            // The order matters: the owner of work area b is read only after both positions have
            // passed their checks. The walk then goes on at that owner's connection and at b
            // itself.
            if ((e = CheckPos(c, a, FileTableSize(), ERR_OPEN_TABLE_TABLE)) == 0 &&
                (e = CheckPos(c, b, WorkAreaSize(), ERR_WORK_AREA_TABLE)) == 0)
                WalkTableUsers(p, a, gpstWorkAreaTable[b].ulOwner, b);
        } else if (usKind == 5) {
            FilesGuard files(gcsOpenFiles);
            if ((e = CheckPos(c, a, IndexTableSize(), ERR_INDEX_TABLE)) == 0 &&
                (e = CheckPos(c, b, WorkAreaSize(), ERR_WORK_AREA_TABLE)) == 0) {
                // 0 is a valid order slot, so CheckPos cannot be used here and only the upper
                // bound is tested.
                if (d >= TBL_INDEX_SLOTS)
                    e = Fail(c, ERR_BAD_INDEX_NUMBER);
                else
                    WalkIndexUsers(p, a, gpstWorkAreaTable[b].ulOwner, b, d);
            }
        } else {
            e = Fail(c, ERR_BAD_COMMAND_VALUE);
        }
    }
    EndList(c, p, e);
}

// Connections a list of tables, index files or locks is about: a user name,
// a lock-report number, or everybody.
struct WHO {
    // Points to a string that the calling handler owns, which must live as long as this WHO is
    // used. When it is set, it decides before the number; with neither set, every connected slot
    // matches.
    const std::string *pstrUser = nullptr;
    bool fByNumber = false;
    std::uint16_t usNumber = 0;
    bool Matches(std::uint32_t c) const
    {
        // Takes the user locks itself for each call. Handlers call it while holding gcsOpenFiles
        // or gcsLockTable, so the user locks come after those two in the lock order.
        UserFieldsGuard g;
        if (!Connected(c))
            return false;
        if (pstrUser)
            return SameUser(c, *pstrUser);
        if (fByNumber)
            return gpstUserTable[c].usLockReportNumber == usNumber;
        return true;
    }
};

bool AnyConnection(const WHO &who)
{
    // Tells "this user is not connected", an error, from "connected but with nothing open", which
    // is an empty list. The handlers ask on first pages, so a user who leaves between two pages
    // just ends the list.
    for (std::uint32_t c = 1; c < UserTableSize(); ++c)
        if (who.Matches(c))
            return true;
    return false;
}

// Tables open in the work areas of the matching connections, from work area
// w0 on. The caller holds gcsOpenFiles (MgmtGetAllTables, the index lists
// too).
void MgmtGetUserTables(LIST_PAGE &p, const WHO &who, std::uint32_t c0, std::uint32_t w0)
{
    std::uint8_t b[MGMT_TABLE_ENTRY_SIZE];
    for (std::uint32_t c = std::max<std::uint32_t>(c0, 1); c < UserTableSize(); ++c) {
        if (!who.Matches(c))
            continue;
        for (std::uint32_t w = (c == c0 ? std::max<std::uint32_t>(w0, 1) : 1); w < WorkAreaSize(); ++w) {
            std::uint32_t t = gpstWorkAreaTable[w].ulOpenTable;
            // The table slot is checked for 0 and for its range before it indexes the file table:
            // a work area may be claimed and have no table open.
            if (!WorkAreaOf(w, c) || t == 0 || t >= FileTableSize())
                continue;
            if (p.Full())
                return p.More(0, c, w);
            std::memset(b, 0, sizeof b);
            std::memcpy(b, gpstFileTable[t].acTableName, strnlen(gpstFileTable[t].acTableName, MGMT_PATH_SIZE - 1));
            // c is passed for the error log; it does not influence the lock type.
            plat::PutU16(b + 260, MgmtGetTableLockType(gpstFileTable[t].ucLockingMode, c));
            p.Add(b);
        }
    }
}

void MgmtGetAllTables(LIST_PAGE &p, std::uint32_t t0)
{
    std::uint8_t b[MGMT_TABLE_ENTRY_SIZE];
    // Each open table appears once here, however many work areas use it, unlike in
    // MgmtGetUserTables.
    for (std::uint32_t t = std::max<std::uint32_t>(t0, 1); t < FileTableSize(); ++t) {
        const OPEN_TABLE &o = gpstFileTable[t];
        if (o.usUseCount == 0)
            continue;
        if (p.Full())
            return p.More(0, t);
        std::memset(b, 0, sizeof b);
        std::memcpy(b, o.acTableName, strnlen(o.acTableName, MGMT_PATH_SIZE - 1));
        plat::PutU16(b + 260, MgmtGetTableLockType(o.ucLockingMode, p.pc->ulConnection));
        p.Add(b);
    }
}

void MgmtGetOpenTables(MGMT_CALL &c, bool fNext)
{
    LIST_PAGE p;
    INTERNAL_ERROR e = StartList(c, p, MGMT_TABLE_ENTRY_SIZE);
    std::uint16_t usKind = c.Field(F4);
    // Position fields count on next-page requests only; a first page starts at 0 whatever the
    // client sent in them.
    std::uint32_t a = fNext ? c.Field(F12) : 0, b = fNext ? c.Field(F14) : 0;
    std::string strUser;
    WHO who;
    if (e == 0 && usKind == 1) {
        if ((e = DataUser(c, 0, &strUser)) == 0) {
            who.pstrUser = &strUser;
            if (!fNext && !AnyConnection(who))
                e = Fail(c, ERR_NOT_CONNECTED, strUser.c_str());
        }
    } else if (e == 0 && usKind == 2) {
        // Number 0 means everybody. For kind 2 that switches from the work areas of matching
        // connections to the file table itself, so a table open in three work areas is listed once
        // with number 0.
        who.fByNumber = c.Field(F10) != 0;
        who.usNumber = c.Field(F10);
    } else if (e == 0) {
        e = Fail(c, ERR_BAD_COMMAND_VALUE);
    }
    if (e == 0 && fNext) {
        // The meaning of the position depends on the walk: a table slot for all tables, else a
        // connection and a work area. The condition must stay the same as the one that picks the
        // walk below.
        if (usKind == 2 && !who.fByNumber)
            e = CheckPos(c, a, FileTableSize(), ERR_OPEN_TABLE_TABLE);
        else if ((e = CheckPos(c, a, UserTableSize(), ERR_USER_TABLE)) == 0)
            e = CheckPos(c, b, WorkAreaSize(), ERR_WORK_AREA_TABLE);
    }
    if (e == 0) {
        FilesGuard files(gcsOpenFiles);
        if (usKind == 2 && !who.fByNumber)
            MgmtGetAllTables(p, a);
        else
            MgmtGetUserTables(p, who, a, b);
        // No continuation kind is returned: the client repeats its own kind, with the same user or
        // number, and adds the positions.
        p.usKind = 0;
    }
    EndList(c, p, e);
}

void AddIndexEntry(LIST_PAGE &p, std::uint32_t x)
{
    std::uint8_t b[MGMT_INDEX_ENTRY_SIZE] = {};
    std::memcpy(b, gpstIndexTable[x].szFileName, strnlen(gpstIndexTable[x].szFileName, MGMT_PATH_SIZE - 1));
    p.Add(b);
}

// Index files open in the work areas of the matching connections (only
// those of open table t when t is not 0), from c0 / w0 / o0 on.
void MgmtGetUserIndexes(LIST_PAGE &p, const WHO &who, std::uint32_t t, std::uint32_t c0, std::uint32_t w0,
                        std::uint32_t o0)
{
    for (std::uint32_t c = std::max<std::uint32_t>(c0, 1); c < UserTableSize(); ++c) {
        if (!who.Matches(c))
            continue;
        for (std::uint32_t w = (c == c0 ? std::max<std::uint32_t>(w0, 1) : 1); w < WorkAreaSize(); ++w) {
            if (!WorkAreaOf(w, c) || (t != 0 && gpstWorkAreaTable[w].ulOpenTable != t))
                continue;
            // As in WalkIndexUsers, o0 counts for the first work area of the page alone. Slots
            // holding 0, a number out of range or an index no longer in use are passed over.
            for (std::uint32_t o = (c == c0 && w == w0 ? o0 : 0); o < TBL_INDEX_SLOTS; ++o) {
                std::uint32_t x = gpstWorkAreaTable[w].aulIndex[o];
                if (x == 0 || x >= IndexTableSize() || !gpstIndexTable[x].ucInUse)
                    continue;
                if (p.Full())
                    return p.More(0, c, w, o);
                AddIndexEntry(p, x);
            }
        }
    }
}

void MgmtGetAllIndexes(LIST_PAGE &p, std::uint32_t t, std::uint32_t x0)
{
    for (std::uint32_t x = std::max<std::uint32_t>(x0, 1); x < IndexTableSize(); ++x) {
        // With t of 0 every index file in use is listed; otherwise only those whose ulTable names
        // that open table.
        if (!gpstIndexTable[x].ucInUse || (t != 0 && gpstIndexTable[x].ulTable != t))
            continue;
        if (p.Full())
            return p.More(0, x);
        AddIndexEntry(p, x);
    }
}

void MgmtGetOpenIndexes(MGMT_CALL &c, bool fNext)
{
    LIST_PAGE p;
    INTERNAL_ERROR e = StartList(c, p, MGMT_INDEX_ENTRY_SIZE);
    std::uint16_t usKind = c.Field(F4);
    std::uint32_t a = fNext ? c.Field(F12) : 0, b = fNext ? c.Field(F14) : 0, d = fNext ? c.Field(F16) : 0;
    std::string strUser, strTable;
    std::uint32_t t = 0;
    WHO who;
    bool fAll = false; // walk the index table itself
    if (e == 0) {
        // Kind 1 wants a table and a user, 2 a user, 3 a table and 4 neither; 3 and 4 may be
        // narrowed by a lock-report number. The index table itself is walked when no user and no
        // number limits the list.
        switch (usKind) {
        case 1: {
            std::uint32_t ulNext = 0;
            // The user name follows directly after the NUL that ends the path, so the path has to
            // be read first to know where the name begins.
            if ((e = DataPath(c, 0, &strTable, &ulNext)) == 0 && (e = DataUser(c, ulNext, &strUser)) == 0)
                who.pstrUser = &strUser;
            break;
        }
        case 2:
            if ((e = DataUser(c, 0, &strUser)) == 0)
                who.pstrUser = &strUser;
            break;
        case 3:
            e = DataPath(c, 0, &strTable, nullptr);
            who.fByNumber = c.Field(F10) != 0;
            who.usNumber = c.Field(F10);
            fAll = !who.fByNumber;
            break;
        case 4:
            who.fByNumber = c.Field(F10) != 0;
            who.usNumber = c.Field(F10);
            fAll = !who.fByNumber;
            break;
        default:
            e = Fail(c, ERR_BAD_COMMAND_VALUE);
        }
    }
    // Taken after the request has been parsed and held until the reply is built, so that t, the
    // work areas and the index slots belong together during the whole walk.
    FilesGuard files(gcsOpenFiles);
    // An empty strTable means that the kind has no table filter, since DataPath refuses an empty
    // path; t then stays 0.
    if (e == 0 && !strTable.empty() && (t = FindOpenTable(strTable)) == 0)
        e = Fail(c, ERR_FILE_NOT_OPEN_HERE, strTable.c_str());
    if (e == 0 && who.pstrUser && !fNext && !AnyConnection(who))
        e = Fail(c, ERR_NOT_CONNECTED, strUser.c_str());
    if (e == 0 && fNext) {
        if (fAll) {
            e = CheckPos(c, a, IndexTableSize(), ERR_INDEX_TABLE);
        } else if ((e = CheckPos(c, a, UserTableSize(), ERR_USER_TABLE)) == 0 &&
                   (e = CheckPos(c, b, WorkAreaSize(), ERR_WORK_AREA_TABLE)) == 0 && d >= TBL_INDEX_SLOTS) {
            e = Fail(c, ERR_BAD_INDEX_NUMBER);
        }
    }
    if (e == 0) {
        if (fAll)
            MgmtGetAllIndexes(p, t, a);
        else
            MgmtGetUserIndexes(p, who, t, a, b, d);
        p.usKind = 0;
    }
    EndList(c, p, e);
}

void MgmtGetLocks(MGMT_CALL &c, bool fNext)
{
    LIST_PAGE p;
    INTERNAL_ERROR e = StartList(c, p, MGMT_LOCK_ENTRY_SIZE);
    std::uint16_t usKind = c.Field(F4);
    std::uint32_t a = fNext ? c.Field(F12) : 0;
    std::string strTable, strUser;
    std::uint32_t ulNext = 0, t = 0;
    WHO who;
    if (e == 0)
        e = DataPath(c, 0, &strTable, &ulNext);
    if (e == 0) {
        if (usKind == 1) {
            if ((e = DataUser(c, ulNext, &strUser)) == 0)
                who.pstrUser = &strUser;
        } else if (usKind == 2) {
            who.fByNumber = c.Field(F10) != 0;
            who.usNumber = c.Field(F10);
        } else {
            e = Fail(c, ERR_BAD_COMMAND_VALUE);
        }
    }
    // The table stays open, and its lock queue its own, while the queue is walked.
    FilesGuard files(gcsOpenFiles);
    if (e == 0 && (t = FindOpenTable(strTable)) == 0)
        e = Fail(c, ERR_FILE_NOT_OPEN_HERE, strTable.c_str());
    if (e == 0 && who.pstrUser && !fNext && !AnyConnection(who))
        e = Fail(c, ERR_NOT_CONNECTED, strUser.c_str());
    if (e == 0 && fNext)
        e = CheckPos(c, a, LockTableSize(), ERR_LOCK_TABLE);
    if (e == 0) {
        // The lock order here is gcsOpenFiles, then gcsLockTable, then the user locks inside
        // who.Matches.
        plat::CsGuard g(gcsLockTable);
        // From the head, or from the lock entry the last page stopped at.
        std::uint32_t l = gpstFileTable[t].ulLockQueueHead;
        // Lock entries are chained in queue order, not slot order, so the resume point is found by
        // following the chain. If entry a has left the queue meanwhile, l ends at 0 and the page
        // comes back empty, which ends the list.
        if (fNext) {
            while (l != 0 && l != a && l < LockTableSize())
                l = gpstLockTable[l].ulNext;
        }
        std::uint32_t ulGuard = 0;
        // ulGuard stops the walk after as many steps as the lock table has entries, so a chain
        // that loops back on itself cannot hold the two locks forever.
        for (; l != 0 && l < LockTableSize() && ulGuard < LockTableSize(); l = gpstLockTable[l].ulNext, ++ulGuard) {
            const LOCK_ENTRY &k = gpstLockTable[l];
            if (k.ucMode != LOCK_MODE_RECORD && k.ucMode != LOCK_MODE_FILE)
                continue;
            // Matches needs a connected holder, so a lock held by slot 0 or by a connection that
            // has gone is left out.
            if (k.ulHolder >= UserTableSize() || !who.Matches(k.ulHolder))
                continue;
            if (p.Full()) {
                p.More(0, l);
                break;
            }
            std::uint8_t b[MGMT_LOCK_ENTRY_SIZE];
            // A file lock has no record of its own and is reported as record 0.
            plat::PutU32(b, k.ucMode == LOCK_MODE_FILE ? 0 : k.ulTarget);
            p.Add(b);
        }
        p.usKind = 0;
    }
    EndList(c, p, e);
}

void MgmtGetWorkerThreadActivity(MGMT_CALL &c)
{
    LIST_PAGE p;
    INTERNAL_ERROR e = StartList(c, p, MGMT_WORKER_ENTRY_SIZE);
    if (e == 0 && gpstThreadTable != nullptr) {
        // Worker slots start at 2, so the end is the thread count plus 2, cut to the table. With 4
        // threads, slots 2 to 5 are read. This list has no continuation: entries beyond the wanted
        // number are left out.
        std::uint32_t ulLast = std::min<std::uint32_t>(gulThreadTableEntries, gstConfigParams.usThreads + 2u);
        for (std::uint32_t i = 2; i < ulLast && !p.Full(); ++i) {
            const THREAD_ENTRY &t = gpstThreadTable[i];
            // Request code 0 marks a thread with no request to report.
            if (t.usRequestCode == 0)
                continue;
            std::uint8_t b[MGMT_WORKER_ENTRY_SIZE] = {};
            plat::PutU32(b, t.ulThreadId);
            plat::PutU16(b + 4, t.usRequestCode);
            // A connection number outside the user table leaves the name and number as zeros; the
            // thread is still listed.
            if (t.ulConnection < UserTableSize()) {
                UserFieldsGuard g;
                const USER_ENTRY &u = gpstUserTable[t.ulConnection];
                std::memcpy(b + 6, u.szUserName, strnlen(u.szUserName, MGMT_NAME_SIZE - 1));
                plat::PutU16(b + 56, u.usLockReportNumber);
            }
            p.Add(b);
        }
    }
    EndList(c, p, e);
}

// Ends one connection the way the watch dog does, but for every transport:
// 0 when it is gone, 1 while its request or reply is in flight (its abort
// flag set), 2 when it was already being dropped or is no longer one that
// `who` names (its client left and the slot went to another).
int EndOneUser(std::uint32_t ulSlot, const WHO &who, THREAD_ENTRY *pstThread)
{
    USER_ENTRY &u = gpstUserTable[ulSlot];
    {
        // The slot lock first: a datagram of the slot being handled moves
        // its state too.
        plat::CsGuard slot(CommSlotLock(ulSlot));
        plat::CsGuard g(gcsUserCounts);
        ReqQueueGuard q;
        // Tested again under the locks, because the slots were collected earlier and a pass may
        // have slept since then. The client may have left and another user may hold the slot now.
        if (!who.Matches(ulSlot))
            return 2;
        plat::CsGuard s(gcsSendQueue);
        // Whoever sets the dropping states owns the teardown; anyone who finds them set backs off,
        // so that a slot is not closed and released twice.
        if (u.ucRequestState == REQ_STATE_DROPPING || u.ucReplyPending == REPLY_DROPPING)
            return 2;
        // A connection with work in flight is not torn down here: the abort flag is set and 1 asks
        // the caller to come back. Closing now would pull the slot away from under a running
        // worker, a queued request or a reply being sent.
        if (u.ucInRequest == USER_IN_REQUEST || u.ucRequestState == REQ_STATE_QUEUED ||
            u.ucReplyPending == REPLY_SENDING || ReqIsQueuedLocked(ulSlot)) {
            UserSetAbortFlag(u, USER_ABORT_REQUESTED);
            return 1;
        }
        // These marks are set while all the locks are still held. They claim the slot, so the
        // rollback and closing below can run without those locks.
        u.ucRequestState = REQ_STATE_DROPPING;
        u.ucReplyPending = REPLY_DROPPING;
        gpstCommTable[ulSlot].ucState = COMM_STATE_CLOSED;
    }
    // gpfnTpsRollback may be unset. A failed rollback is logged and the teardown goes on, so the
    // connection does not stay half closed.
    if (u.ucInTransaction && gpfnTpsRollback) {
        if (INTERNAL_ERROR r = gpfnTpsRollback(ulSlot, 0))
            LOG_ERROR(r, ulSlot, nullptr);
    }
    // While ReqCloseConnection runs, the thread entry names the slot being closed; the caller's
    // own connection is put back afterwards. Without a thread entry both steps are skipped.
    std::uint32_t ulSaved = pstThread ? pstThread->ulConnection : 0;
    if (pstThread)
        pstThread->ulConnection = ulSlot;
    ReqCloseConnection(ulSlot);
    if (pstThread)
        pstThread->ulConnection = ulSaved;
    // Comes last, since the steps above still work with this slot number and it must not go to a
    // new client before they are done.
    LoginReleaseUser(ulSlot);
    return 0;
}

void MgmtKillUser(MGMT_CALL &c)
{
    std::memset(c.pucHeader, 0, MGMT_REPLY_LIST);
    std::uint16_t usKind = c.Field(F4);
    std::uint16_t usNumber = c.Field(F10);
    std::string strUser;
    INTERNAL_ERROR e = 0;
    // Number 0 is refused for kind 2: in the list requests it stands for everybody, and here that
    // would end every other connection.
    if (usKind == 1)
        e = DataUser(c, 0, &strUser);
    else if (usKind != 2 || usNumber == 0)
        e = Fail(c, ERR_BAD_COMMAND_VALUE);
    if (e != 0)
        return Reply(c, e, MGMT_REPLY_LIST, 0);
    WHO who;
    if (usKind == 1) {
        who.pstrUser = &strUser;
    } else {
        who.fByNumber = true;
        who.usNumber = usNumber;
    }
    // Works in two steps: the matching slots are collected first, then ended in passes. No user
    // lock is held between them, and EndOneUser takes its slot lock before the user locks.
    std::vector<std::uint32_t> vPending;
    for (std::uint32_t s = 1; s < UserTableSize(); ++s) {
        // The connection that asks is left out even when its name or number matches, as it still
        // has to receive the reply.
        if (s == c.ulConnection)
            continue;
        // Names, numbers and the in-request byte are changed under these.
        plat::CsGuard g(gcsUserCounts);
        ReqQueueGuard q;
        if (who.Matches(s))
            vPending.push_back(s);
    }
    if (vPending.empty())
        return Reply(c, Fail(c, ERR_NOT_CONNECTED, usKind == 1 ? strUser.c_str() : nullptr), MGMT_REPLY_LIST, 0);
    THREAD_ENTRY *pstThread = nullptr;
    if (ReqGetThreadContext(&pstThread) != 0)
        pstThread = nullptr;
    // Slots that return 1 are tried again after a pause; 0 and 2 both count as done. With three
    // slots and one busy, the first pass ends two, and later passes retry the third until it is
    // free or MGMT_KILL_PASSES is reached.
    for (std::uint32_t ulPass = 0; ulPass < MGMT_KILL_PASSES && !vPending.empty(); ++ulPass) {
        if (ulPass != 0)
            plat::Sleep(1);
        std::vector<std::uint32_t> vLeft;
        for (std::uint32_t s : vPending)
            if (EndOneUser(s, who, pstThread) == 1)
                vLeft.push_back(s);
        vPending.swap(vLeft);
    }
    // An error here means that at least one connection was still busy. Those ended in earlier
    // passes stay ended, and the remaining ones keep their abort flag.
    if (!vPending.empty())
        return Reply(c, Fail(c, ERR_CANNOT_DISCONNECT, usKind == 1 ? strUser.c_str() : nullptr), MGMT_REPLY_LIST, 0);
    Reply(c, 0, MGMT_REPLY_LIST, 0);
}

void MgmtGetLockOwner(MGMT_CALL &c)
{
    std::memset(c.pucHeader, 0, MGMT_REPLY_FIXED);
    std::uint32_t ulWanted = std::min<std::uint32_t>(c.Field(F4), MGMT_USER_ENTRY_SIZE);
    if (ulWanted == 0)
        return Reply(c, Fail(c, ERR_BAD_STRUCTURE_SIZE), MGMT_REPLY_FIXED, 0);
    // The data is a four-byte record number followed by the path, so fewer than 5 bytes cannot
    // hold any path text or its NUL.
    if (c.RequestLength() < 5)
        return Reply(c, Fail(c, ERR_BAD_FILE_NAME), MGMT_REPLY_FIXED, 0);
    std::uint32_t ulRecord = plat::GetU32(c.Data());
    std::string strTable;
    INTERNAL_ERROR e = DataPath(c, 4, &strTable, nullptr);
    std::uint32_t t = 0;
    FilesGuard files(gcsOpenFiles);
    if (e == 0 && (t = FindOpenTable(strTable)) == 0)
        e = Fail(c, ERR_FILE_NOT_OPEN_HERE, strTable.c_str());
    if (e != 0)
        return Reply(c, e, MGMT_REPLY_FIXED, 0);
    // The reply kind: 1 for no lock found, 2 for a lock on this record, 3 for a lock on the whole
    // file.
    std::uint16_t usKind = 1;
    std::uint32_t ulOwner = 0;
    {
        plat::CsGuard g(gcsLockTable);
        std::uint32_t ulGuard = 0;
        for (std::uint32_t l = gpstFileTable[t].ulLockQueueHead; l != 0 && l < LockTableSize() && ulGuard < LockTableSize();
             l = gpstLockTable[l].ulNext, ++ulGuard) {
            const LOCK_ENTRY &k = gpstLockTable[l];
            // A file lock covers every record, so it ends the search and replaces a record lock
            // already found. If the queue holds record 12 by connection 3 and then a file lock by
            // connection 5, asking for 12 gives kind 3 and connection 5.
            if (k.ucMode == LOCK_MODE_FILE) {
                usKind = 3;
                ulOwner = k.ulHolder;
                break;
            }
            // The first matching record lock is kept, and the search goes on in case a file lock
            // follows.
            if (k.ucMode == LOCK_MODE_RECORD && k.ulTarget == ulRecord && usKind == 1) {
                usKind = 2;
                ulOwner = k.ulHolder;
            }
        }
    }
    plat::PutU16(c.pucHeader + 4, MGMT_USER_ENTRY_SIZE);
    plat::PutU16(c.pucHeader + 6, usKind);
    std::uint32_t ulData = 0;
    // Without a lock, or with a holder outside the user table, the reply is still a success but
    // carries no entry; the client has to look at the kind and the data length.
    if (usKind != 1 && ulOwner < UserTableSize()) {
        std::uint8_t b[MGMT_USER_ENTRY_SIZE];
        BuildUserEntry(ulOwner, b);
        ulData = std::min(ulWanted, c.BufferSize());
        std::memcpy(c.Data(), b, ulData);
    }
    Reply(c, 0, MGMT_REPLY_FIXED, ulData);
}

// Subcommands listed here must pass MgmtMayChangeState before they are dispatched. A new
// subcommand that alters server state has to be added, or any connection could call it.
bool ChangesState(std::uint8_t ucSub)
{
    return ucSub == MGMT_RESET_COMM_STATS || ucSub == MGMT_DUMP_TABLES || ucSub == MGMT_KILL_USER;
}

} // namespace

// Splits seconds into days, hours, minutes and seconds: 93784 gives 1, 2, 3 and 4. The days are
// cut to 16 bits, which is enough for any 32-bit number of seconds.
void MgmtGetUpTime(std::uint32_t ulSeconds, std::uint16_t ausOut[4])
{
    ausOut[0] = std::uint16_t(ulSeconds / 86400);
    std::uint32_t r = ulSeconds % 86400;
    ausOut[1] = std::uint16_t(r / 3600);
    r %= 3600;
    ausOut[2] = std::uint16_t(r / 60);
    ausOut[3] = std::uint16_t(r % 60);
}

std::uint16_t MgmtGetTableLockType(std::uint8_t ucLockingMode, std::uint32_t ulConnection)
{
    // The client's numbering differs from the internal one in that 2 and 3 change places; 1, 4 and
    // 5 stay the same. Any other mode is logged and reported as 0.
    switch (ucLockingMode) {
    case 1: return 1;
    case 2: return 3;
    case 3: return 2;
    case 4: return 4;
    case 5: return 5;
    default:
        LOG_ERROR(ERR_BAD_LOCKING_MODE, ulConnection, nullptr);
        return 0;
    }
}

void MgmtInitInstallInfo()
{
    // The bytes between the fields stay 0 from the memset. The user count leaves out slot 0, so a
    // table of 101 slots reports 100, and a size of 0 is not allowed to wrap.
    std::uint8_t *b = gaucInstallInfo;
    std::memset(b, 0, MGMT_INSTALL_INFO_SIZE);
    // Every connection may be a user.
    plat::PutU32(b + 0, gstConfigParams.ulUserTableSize > 0 ? gstConfigParams.ulUserTableSize - 1 : 0);
    std::memset(b + 4, ' ', 35);
    char acVersion[13];
    // Pads or cuts the version to exactly 12 characters: "1.2" becomes those three and nine
    // spaces. The 13th byte takes the NUL, which is not copied into the block.
    std::snprintf(acVersion, sizeof acVersion, "%-12.12s", JEX_SERVER_VERSION);
    std::memcpy(b + 40, acVersion, 12);
    // At most 8 characters of the name are copied, and at most 10 of the next one; shorter names
    // are followed by zeros.
    std::memcpy(b + 72, gstOemCollation.acName, std::min<std::size_t>(strnlen(gstOemCollation.acName, 9), 8));
    std::memcpy(b + 88, gstAnsiCollation.acName, std::min<std::size_t>(strnlen(gstAnsiCollation.acName, 11), 10));
    gbInstallInfoReady = true;
}

bool MgmtMayChangeState(std::uint32_t ulConnection)
{
    if (gpstUserTable == nullptr || ulConnection >= UserTableSize())
        return false;
    const USER_ENTRY &u = gpstUserTable[ulConnection];
    // Any one of these three signs marks a connection that uses a dictionary, and then the
    // dictionary user name alone decides. A dictionary connection with an empty user name is
    // therefore refused.
    if (u.pvDictionaryRecord != nullptr || u.ulDictConnection != 0 || u.szDictUser[0] != '\0')
        return strcasecmp(u.szDictUser, "JEXSYS") == 0;
    // Tested after the dictionary rule, so an Internet connection can still qualify through its
    // dictionary user but not merely by being logged in.
    if (u.ucInternet)
        return false;
    if (ulConnection == 0)
        return true; // the server's own connection (in-process work)
    // Without a dictionary, an ordinary connection needs a slot in use and a login time base that
    // is not 0.
    return gpstCommTable != nullptr && gpstCommTable[ulConnection].ucInUse &&
           gpstCommTable[ulConnection].lLoginTimeBase != 0;
}

void MgmtCommand(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    // Returns without any reply, since there is no user entry or header to write one to.
    if (gpstUserTable == nullptr || ulConnection >= gulUserTableEntries || pstHeader == nullptr)
        return;
    MGMT_CALL c{};
    c.ulConnection = ulConnection;
    c.pstUser = &gpstUserTable[ulConnection];
    c.pucHeader = pstHeader->aucBytes;
    // Fields the transport did not receive read as 0.
    std::uint32_t ulHeaderLength = std::min<std::uint32_t>(c.pstUser->ulRequestHeaderLength, REQUEST_HEADER_SIZE);
    // A length of 0 is taken as a full header, not as an empty one.
    if (ulHeaderLength == 0)
        ulHeaderLength = REQUEST_HEADER_SIZE;
    // A field counts only if both of its bytes arrived. With a header of 12 bytes the field at 10
    // is read and those at 12, 14 and 16 become 0. This must happen before any handler runs,
    // because they overwrite the header.
    for (std::size_t off = F4; off <= F16; off += 2)
        c.aus[off / 2] = off + 2 <= ulHeaderLength ? plat::GetU16(c.pucHeader + off) : 0;
    const std::uint8_t ucSub = ulHeaderLength > MGMT_RQ_SUBCODE ? c.pucHeader[MGMT_RQ_SUBCODE] : 0;
    // Checked once for all subcommands, so the handlers can copy to Data() without a null test,
    // even those whose reply has no data.
    if (c.pstUser->pucDataBuffer == nullptr)
        return NoData(c, Fail(c, ERR_BAD_DATA_SIZE));
    // Refused before the switch, so nothing has been changed yet. The refusal uses the header
    // length of the subcommand's normal reply: the list length for MGMT_KILL_USER, the fixed one
    // for the other two.
    if (ChangesState(ucSub) && !MgmtMayChangeState(ulConnection)) {
        INTERNAL_ERROR e = Fail(c, ERR_BAD_USER_ID, "management request refused");
        std::memset(c.pucHeader, 0, ucSub == MGMT_KILL_USER ? MGMT_REPLY_LIST : MGMT_REPLY_FIXED);
        return Reply(c, e, ucSub == MGMT_KILL_USER ? MGMT_REPLY_LIST : MGMT_REPLY_FIXED, 0);
    }
    // First and next-page subcommands share a handler; the flag tells it whether to use the
    // position fields.
    switch (ucSub) {
    case MGMT_COMM_STATS: return MgmtGetCommStats(c);
    case MGMT_RESET_COMM_STATS: return MgmtResetCommStats(c);
    case MGMT_CONFIG_INFO: return MgmtGetConfigInfo(c);
    case MGMT_INSTALL_INFO: return MgmtGetInstallInfo(c);
    case MGMT_ACTIVITY_INFO: return MgmtGetActivityInfo(c);
    case MGMT_DUMP_TABLES: return MgmtDumpInternalTables(c);
    case MGMT_USERS_FIRST: return MgmtGetUserNames(c, false);
    case MGMT_USERS_NEXT: return MgmtGetUserNames(c, true);
    case MGMT_TABLES_FIRST: return MgmtGetOpenTables(c, false);
    case MGMT_TABLES_NEXT: return MgmtGetOpenTables(c, true);
    case MGMT_INDEXES_FIRST: return MgmtGetOpenIndexes(c, false);
    case MGMT_INDEXES_NEXT: return MgmtGetOpenIndexes(c, true);
    case MGMT_LOCKS_FIRST: return MgmtGetLocks(c, false);
    case MGMT_LOCKS_NEXT: return MgmtGetLocks(c, true);
    case MGMT_KILL_USER: return MgmtKillUser(c);
    case MGMT_SERVER_TYPE: return MgmtGetServerType(c);
    case MGMT_WORKER_ACTIVITY: return MgmtGetWorkerThreadActivity(c);
    case MGMT_LOCK_OWNER: return MgmtGetLockOwner(c);
    default: return NoData(c, Fail(c, ERR_BAD_COMMAND_VALUE));
    }
}
