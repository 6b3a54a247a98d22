// Record, file, append, memo and index locks: the queues between two
// connections, the request handlers, the byte ranges against what other
// xBase programs lock on Linux, and a second process holding those bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "index/index_tables.h"
#include "platform/byteorder.h"
#include "platform/file.h"
#include "runtime/error_table_reader.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"
#include "runtime/status_record.h"
#include "table/locks.h"
#include "table/table_tables.h"
#include "index_lock_file.h"
#include "table_test_util.h"

using tabletest::TempDir;

namespace {

constexpr INTERNAL_ERROR E(std::uint32_t code) { return ErrInternal(code); }

// A DBF table with one C(10) field: header 65 bytes, records 11 bytes.
constexpr std::uint32_t kHeader = 65;
constexpr std::uint32_t kRecLen = 11;

std::vector<std::uint8_t> DbfImage(std::uint32_t ulRecords, std::uint8_t ucFlags)
{
    std::vector<std::uint8_t> b(kHeader, 0);
    b[0] = 0x03;
    b[1] = 124;
    b[2] = 1;
    b[3] = 1;
    plat::PutU32(b.data() + 4, ulRecords);
    plat::PutU16(b.data() + 8, kHeader);
    plat::PutU16(b.data() + 10, kRecLen);
    b[28] = ucFlags;
    std::memcpy(b.data() + 32, "NAME", 4);
    b[32 + 11] = 'C';
    b[32 + 16] = 10;
    b[64] = 0x0D;
    for (std::uint32_t i = 0; i < ulRecords; ++i) {
        b.push_back(' ');
        for (int k = 0; k < 10; ++k)
            b.push_back(std::uint8_t('A' + (i % 26)));
    }
    b.push_back(0x1A);
    return b;
}

// A second process that takes plain POSIX fcntl locks (lockf) as other
// xBase programs do. "hold" keeps the lock until the release file appears
// (bounded), "try" reports whether the range is free now.
const char *kProbe = R"PY(
import fcntl, os, sys, time
mode, path, start, length = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
f = open(path, 'r+b')
try:
    fcntl.lockf(f.fileno(), fcntl.LOCK_EX | (0 if mode == 'wait' else fcntl.LOCK_NB), length, start)
except OSError:
    print('busy', flush=True)
    sys.exit(0)
if mode == 'try':
    print('ok', flush=True)
    sys.exit(0)
print('locked', flush=True)
release = sys.argv[5]
hold_ms = int(sys.argv[6]) if len(sys.argv) > 6 else 0
t0 = time.time()
while not os.path.exists(release) and time.time() - t0 < 20:
    if hold_ms and (time.time() - t0) * 1000 >= hold_ms:
        break
    time.sleep(0.01)
)PY";

class Probe {
public:
    Probe(const TempDir &dir) : dir_(dir)
    {
        script_ = dir.File("probe.py");
        std::ofstream(script_) << kProbe;
    }
    // "ok" or "busy".
    std::string Try(const std::string &path, std::uint64_t start, std::uint64_t len)
    {
        return Line(Command("try", path, start, len, ""));
    }
    // Holds the range until Release (or hold_ms); true once it is held.
    bool Hold(const std::string &path, std::uint64_t start, std::uint64_t len, std::uint32_t holdMs = 0)
    {
        return Start("hold", path, start, len, holdMs) && Held();
    }
    // Starts a program that waits in the kernel (a blocking fcntl lock) for
    // the range and then holds it as Hold does; Held() tells when it has it.
    bool StartWaiting(const std::string &path, std::uint64_t start, std::uint64_t len, std::uint32_t holdMs = 0)
    {
        return Start("wait", path, start, len, holdMs);
    }
    bool Held()
    {
        if (!held_)
            return false;
        char buf[64] = {};
        if (!std::fgets(buf, sizeof buf, held_))
            return false;
        return std::string(buf) == "locked\n";
    }
    void Release()
    {
        if (!held_)
            return;
        std::ofstream(release_) << "x";
        pclose(held_);
        held_ = nullptr;
    }
    ~Probe() { Release(); }

private:
    bool Start(const char *mode, const std::string &path, std::uint64_t start, std::uint64_t len,
               std::uint32_t holdMs)
    {
        static int serial = 0;   // a release file of an earlier probe must not end this one
        release_ = dir_.File("release" + std::to_string(++serial));
        std::remove(release_.c_str());
        held_ = popen((Command(mode, path, start, len, release_) + " " + std::to_string(holdMs)).c_str(), "r");
        return held_ != nullptr;
    }
    std::string Command(const char *mode, const std::string &path, std::uint64_t start, std::uint64_t len,
                        const std::string &release)
    {
        std::ostringstream s;
        s << "timeout 30 /usr/bin/python3 '" << script_ << "' " << mode << " '" << path << "' " << start << " "
          << len;
        if (!release.empty())
            s << " '" << release << "'";
        return s.str();
    }
    static std::string Line(const std::string &cmd)
    {
        std::string out = testlog::RunCommand(cmd);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    const TempDir &dir_;
    std::string script_;
    std::string release_;
    FILE *held_ = nullptr;
};

// Two (or three) connections with work areas on tables opened straight on
// files in a temp folder, as the open requests leave them.
class Locks : public ::testing::Test {
protected:
    static constexpr std::uint32_t kConnections = 4;
    static constexpr std::uint32_t kLocks = 32;

    void SetUp() override { Allocate(kLocks); }
    void Allocate(std::uint32_t ulLocks)
    {
        TblFreeServerTables();
        ASSERT_EQ(TblAllocateServerTables(8, 4, ulLocks, false), 0u);
        gstLockCounters = {};
        if (!saved_) {
            savedUsers_ = gpstUserTable;
            savedCount_ = gulUserTableEntries;
            saved_ = true;
        }
        FreeUsers();
        users_.assign(kConnections, USER_ENTRY{});
        buffers_.assign(kConnections, std::vector<std::uint8_t>(4096));
        for (std::uint32_t c = 0; c < kConnections; ++c) {
            USER_ENTRY &u = users_[c];
            u.pulHandleArray = static_cast<std::uint32_t *>(std::calloc(USER_HANDLE_CAPACITY_START, 4));
            u.usHandleCapacity = USER_HANDLE_CAPACITY_START;
            u.usHandleCount = USER_HANDLE_COUNT_START;
            u.pucDataBuffer = buffers_[c].data();
            u.ulDataBufferSize = 4096;
            u.usLockReportNumber = std::uint16_t(100 + c);
        }
        gpstUserTable = users_.data();
        gulUserTableEntries = kConnections;
    }
    void FreeUsers()
    {
        for (USER_ENTRY &u : users_)
            std::free(u.pulHandleArray);
        users_.clear();
    }
    void TearDown() override
    {
        TblFreeServerTables();
        FreeUsers();
        if (saved_) {
            gpstUserTable = savedUsers_;
            gulUserTableEntries = savedCount_;
            saved_ = false;
        }
        gstLockCounters = {};
        gstLockWaitSettings = {0, 2};
        gusServerState = SERVER_STATE_RUNNING;
    }

    std::string MakeFile(const std::string &name, std::uint32_t ulRecords, std::uint8_t ucFlags = 0)
    {
        const std::string p = dir_.File(name);
        tabletest::WriteBytes(p, DbfImage(ulRecords, ucFlags));
        return p;
    }

    // Open table ulTable on a new file of ulRecords records.
    std::string OpenTable(std::uint32_t ulTable, std::uint8_t ucMode, std::uint32_t ulRecords = 10,
                          std::uint8_t ucFlags = 0, bool bShared = true, const std::string &name = "")
    {
        const std::string p = MakeFile(name.empty() ? "t" + std::to_string(ulTable) + ".dbf" : name, ulRecords, ucFlags);
        OPEN_TABLE &t = gpstFileTable[ulTable];
        EXPECT_TRUE(plat::CreateFile(p, plat::kGenericRead | plat::kGenericWrite,
                                     bShared ? plat::kFileShareRead | plat::kFileShareWrite : 0, plat::kOpenExisting,
                                     plat::kFileAttributeNormal, t.hTableFile));
        t.usShared = bShared ? 1 : 0;
        t.usUseCount = 1;
        t.ucLockingMode = ucMode;
        t.ulHeaderLength = kHeader;
        t.ulRecordLength = kRecLen;
        t.ulRecordCount = ulRecords;
        t.ucTableFlags = ucFlags;
        t.ucNoTransaction = 0;
        std::snprintf(t.acTableName, sizeof t.acTableName, "%s", p.c_str());
        return p;
    }
    std::string OpenMemo(std::uint32_t ulTable)
    {
        const std::string p = dir_.File("m" + std::to_string(ulTable) + ".dbt");
        tabletest::WriteBytes(p, std::vector<std::uint8_t>(512, 0));
        EXPECT_TRUE(plat::CreateFile(p, plat::kGenericRead | plat::kGenericWrite,
                                     plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                                     plat::kFileAttributeNormal, gpstFileTable[ulTable].hMemoFile));
        return p;
    }

    // Work area ulWa of connection c, reached through handle h.
    void OpenWorkArea(std::uint32_t c, std::uint16_t h, std::uint32_t ulWa, std::uint32_t ulTable,
                      std::uint8_t ucSharing = 0)
    {
        WORK_AREA &w = gpstWorkAreaTable[ulWa];
        w.ulOpenTable = ulTable;
        w.ulOwner = c;
        w.usHandle = h;
        w.ucInUse = 1;
        w.ucLockSharing = ucSharing;
        users_[c].pulHandleArray[h] = ulWa;
    }

    struct Reply {
        INTERNAL_ERROR ulStatus;
        std::uint32_t ulRecord;   // 28: offset 9; 40: the i16 at 4
        std::uint16_t usHeaderLength;
        std::uint8_t ucKindEcho;
    };
    Reply Lock(std::uint32_t c, std::uint16_t h, std::uint8_t ucKind, std::uint32_t ulRecord, std::int32_t lCount = 1)
    {
        std::uint8_t *b = users_[c].stRequestHeader.aucBytes;
        std::memset(b, 0, REQUEST_HEADER_SIZE);
        b[0] = 28;
        plat::PutU16(b + 1, h);
        b[4] = ucKind;
        plat::PutU32(b + 5, std::uint32_t(lCount));
        plat::PutU32(b + 9, ulRecord);
        RddLock(c, &users_[c].stRequestHeader);
        return {plat::GetU32(b), plat::GetU32(b + 9), users_[c].usReplyHeaderLength, b[4]};
    }
    INTERNAL_ERROR Unlock(std::uint32_t c, std::uint16_t h, std::uint8_t ucKind, std::uint32_t ulRecord,
                          std::int32_t lCount = 1)
    {
        std::uint8_t *b = users_[c].stRequestHeader.aucBytes;
        std::memset(b, 0, REQUEST_HEADER_SIZE);
        b[0] = 29;
        plat::PutU16(b + 1, h);
        b[3] = ucKind;
        plat::PutU32(b + 4, std::uint32_t(lCount));
        plat::PutU32(b + 8, ulRecord);
        RddUnlock(c, &users_[c].stRequestHeader);
        EXPECT_EQ(users_[c].usReplyHeaderLength, 4);
        return plat::GetU32(b);
    }
    Reply Owner(std::uint32_t c, std::uint16_t h, std::uint32_t ulRecord)
    {
        std::uint8_t *b = users_[c].stRequestHeader.aucBytes;
        std::memset(b, 0, REQUEST_HEADER_SIZE);
        b[0] = 40;
        plat::PutU16(b + 1, h);
        plat::PutU32(b + 3, ulRecord);
        RddGetLockOwner(c, &users_[c].stRequestHeader);
        return {plat::GetU32(b), std::uint32_t(std::int32_t(std::int16_t(plat::GetU16(b + 4)))),
                users_[c].usReplyHeaderLength, 0};
    }

    std::uint32_t QueueLength(std::uint32_t ulTable)
    {
        std::uint32_t n = 0;
        for (std::uint32_t c = gpstFileTable[ulTable].ulLockQueueHead; c != 0; c = gpstLockTable[c].ulNext)
            ++n;
        return n;
    }
    std::uint32_t FreeEntries()
    {
        std::uint32_t n = 0;
        for (std::uint32_t c = gulFreeLockHead; c != 0; c = gpstLockTable[c].ulNext)
            ++n;
        return n;
    }
    bool Logged(std::uint32_t code)
    {
        for (const auto &r : testlog::ReadRecords(log_.TablePath()))
            if (r.ErrorCode() == long(code))
                return true;
        return false;
    }

    testlog::TempLogFolder log_;
    TempDir dir_;
    std::vector<USER_ENTRY> users_;
    std::vector<std::vector<std::uint8_t>> buffers_;
    USER_ENTRY *savedUsers_ = nullptr;
    std::uint32_t savedCount_ = 0;
    bool saved_ = false;
};

// Connection 1 handle 10 -> work area 1, connection 2 handle 20 -> work area
// 2, both on table 1.
class TwoConnections : public Locks {
protected:
    void Open(std::uint8_t ucMode, std::uint32_t ulRecords = 10, std::uint8_t ucFlags = 0)
    {
        path_ = OpenTable(1, ucMode, ulRecords, ucFlags);
        OpenWorkArea(1, 10, 1, 1);
        OpenWorkArea(2, 20, 2, 1);
    }
    std::string path_;
};

LOCK_RANGE Range(bool (*fn)(std::uint8_t, const LOCK_TABLE_SHAPE &, LOCK_RANGE *), std::uint8_t m,
                 const LOCK_TABLE_SHAPE &s)
{
    LOCK_RANGE r{0, 0};
    EXPECT_TRUE(fn(m, s, &r)) << int(m);
    return r;
}

} // namespace

static bool operator==(const LOCK_RANGE &a, const LOCK_RANGE &b)
{
    return a.ulOffset == b.ulOffset && a.ulLength == b.ulLength;
}
static std::ostream &operator<<(std::ostream &o, const LOCK_RANGE &r)
{
    return o << "{" << r.ulOffset << "," << r.ulLength << "}";
}

// ---- byte ranges ----------------------------------------------------------------------

TEST(LockRanges, TableOffsetsOfEveryLockingMode)
{
    const LOCK_TABLE_SHAPE plain{194, 50, 0};
    const LOCK_TABLE_SHAPE desc{194, 50, LOCK_FOX_DESCENDING_FLAG};
    struct Row {
        std::uint8_t mode;
        LOCK_TABLE_SHAPE shape;
        std::uint32_t record;
        LOCK_RANGE rec, file, append;
    };
    const std::uint32_t t = 0x7FFFFFFEu / 51;
    const Row rows[] = {
        {LOCKING_CLIPPER, plain, 5, {1000000005, 1}, {1000000001, 1000000000}, {1000000000, 1}},
        {LOCKING_CLIPPER_SHARED_READ, plain, 7, {1000000007, 1}, {1000000001, 1000000000}, {1000000000, 1}},
        {LOCKING_FOXPRO, desc, 5, {0x7FFFFFFEu - 5, 1}, {0x7FFFFFFEu - t, t}, {0x7FFFFFFEu, 1}},
        {LOCKING_FOXPRO, plain, 3, {0x40000000u + 194 + 2 * 50, 1}, {0x40000000u, 0x3FFFFFFFu}, {0x40000000u, 1}},
        {LOCKING_OWN, plain, 9, {0xA6900009u, 1}, {0xA6900001u, 0x20000000u}, {0xA6900000u, 1}},
    };
    for (const Row &r : rows) {
        LOCK_RANGE got{};
        ASSERT_TRUE(LockRecordRange(r.mode, r.shape, r.record, &got)) << int(r.mode);
        EXPECT_EQ(got, r.rec) << int(r.mode);
        EXPECT_EQ(Range(LockFileRange, r.mode, r.shape), r.file) << int(r.mode);
        EXPECT_EQ(Range(LockAppendRange, r.mode, r.shape), r.append) << int(r.mode);
    }
    // The server alone takes no byte range at all.
    LOCK_RANGE got{};
    EXPECT_FALSE(LockRecordRange(LOCKING_SERVER_ONLY, plain, 1, &got));
    EXPECT_FALSE(LockFileRange(LOCKING_SERVER_ONLY, plain, &got));
    EXPECT_FALSE(LockAppendRange(LOCKING_SERVER_ONLY, plain, &got));
    EXPECT_FALSE(LockMemoRange(LOCKING_SERVER_ONLY, &got));
    // A record whose byte would leave the 32-bit offsets is refused, not wrapped.
    EXPECT_FALSE(LockRecordRange(LOCKING_FOXPRO, {194, 0xFFFF, 0}, 0x10000, &got));
    EXPECT_FALSE(LockRecordRange(LOCKING_CLIPPER, plain, 0, &got));
}

TEST(LockRanges, MemoAndIndexOffsetsAndManagementCodes)
{
    struct MemoRow {
        std::uint8_t mode;
        std::uint32_t offset;
    } memo[] = {{2, 1000000000}, {3, 0x40000000}, {4, 0xA6900000}, {5, 1000000000}};
    for (const MemoRow &m : memo) {
        LOCK_RANGE r{};
        ASSERT_TRUE(LockMemoRange(m.mode, &r));
        EXPECT_EQ(r, (LOCK_RANGE{m.offset, 1})) << int(m.mode);
    }
    struct IndexRow {
        std::uint8_t mode, type;
        std::int16_t order;
        bool write;
        std::uint32_t reader;
        LOCK_RANGE want;
    } idx[] = {
        {2, INDEX_TYPE_NTX, -1, false, 0, {1000000000, 1}},
        {2, INDEX_TYPE_NTX, -1, true, 0, {1000000000, 1}},
        {3, INDEX_TYPE_IDX, -1, false, 0, {0x40000001, 1}},
        {3, INDEX_TYPE_IDX, -1, true, 0, {0x40000000, 1}},
        {3, INDEX_TYPE_CDX, -1, false, 0, {0x7FFFFFFE, 1}},
        {3, INDEX_TYPE_CIDX, -1, true, 0, {0x7FFFFFFE, 1}},
        {4, INDEX_TYPE_JXK, 7, false, 0, {0xA6900008, 1}},
        {4, INDEX_TYPE_JXK, 7, true, 0, {0xA6900008, 1}},
        {4, INDEX_TYPE_JXK, -1, false, 0, {0xA6900000, 1}},
        {4, INDEX_TYPE_CDX, -1, true, 0, {0xA6900000, 1}},
        {5, INDEX_TYPE_NTX, -1, false, 65534, {0xFFFFFFFE, 1}},
        {5, INDEX_TYPE_NTX, -1, true, 0, {0xFFFEFFFF, 0x10001}},
    };
    for (const IndexRow &x : idx) {
        LOCK_RANGE r{};
        ASSERT_TRUE(LockIndexRange(x.mode, x.type, x.order, x.write, x.reader, &r)) << int(x.mode) << int(x.type);
        EXPECT_EQ(r, x.want) << int(x.mode) << " type " << int(x.type) << " write " << x.write;
    }
    LOCK_RANGE r{};
    EXPECT_FALSE(LockIndexRange(5, INDEX_TYPE_NTX, -1, false, 65535, &r)); // readers' bytes end at 65534
    const std::uint8_t codes[6] = {0, 1, 3, 2, 4, 5};
    for (std::uint8_t m = 0; m <= 5; ++m)
        EXPECT_EQ(LockManagementCode(m), codes[m]) << int(m);
}

// The traces record what another xBase program locks on Linux around a
// record lock of record 5, a file lock and an append to a 1000-record table
// (header 194, records 50). Our ranges must be the same bytes, or, for the
// file lock, a range that excludes every record lock of both programs.
TEST(LockRanges, OffsetsMatchTheLocksOtherProgramsTake)
{
    struct Case {
        const char *file;
        std::uint8_t mode;
        std::uint8_t indexType;
        std::uint8_t tableFlags;
    } cases[] = {
        {"ntx.trace", LOCKING_CLIPPER, INDEX_TYPE_NTX, 0},
        {"cdx.trace", LOCKING_FOXPRO, INDEX_TYPE_CDX, LOCK_FOX_DESCENDING_FLAG},
        {"cdx3.trace", LOCKING_FOXPRO, INDEX_TYPE_CDX, LOCK_FOX_DESCENDING_FLAG},
        {"cdx2.trace", LOCKING_CLIPPER_SHARED_READ, INDEX_TYPE_CDX, LOCK_FOX_DESCENDING_FLAG},
    };
    const std::string dir = std::string(JEX_FIXTURES_DIR) + "/";
    // The CDX table really carries the flag that selects the descending offsets.
    const std::vector<std::uint8_t> tcdx = tabletest::ReadBytes(dir + "tcdx.dbf");
    ASSERT_GT(tcdx.size(), 32u);
    EXPECT_EQ(tcdx[28] & LOCK_FOX_DESCENDING_FLAG, LOCK_FOX_DESCENDING_FLAG);

    const std::regex lockRe(R"(fcntl\((\d+), F_SETLKW?, \{l_type=(F_WRLCK|F_RDLCK), l_whence=SEEK_SET, l_start=(\d+), l_len=(\d+)\}\))");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::ifstream in(dir + c.file);
        ASSERT_TRUE(in) << c.file;
        const LOCK_TABLE_SHAPE shape{194, 50, c.tableFlags};
        std::string mark, line;
        int appendStep = 0;
        bool sawRecord = false, sawFile = false, sawAppend = false, sawNewRecord = false, sawIndexWrite = false;
        int indexReads = 0;
        while (std::getline(in, line)) {
            if (line.find("MARK rlock") != std::string::npos) mark = "rlock";
            else if (line.find("MARK flock") != std::string::npos) mark = "flock";
            else if (line.find("MARK append") != std::string::npos) mark = "append";
            else if (line.find("MARK") != std::string::npos) mark = "other";
            std::smatch m;
            if (!std::regex_search(line, m, lockRe))
                continue;
            const int fd = std::stoi(m[1]);
            const bool write = m[2] == "F_WRLCK";
            const LOCK_RANGE got{std::uint32_t(std::stoull(m[3])), std::uint32_t(std::stoull(m[4]))};
            if (fd == 5) {   // the index file
                LOCK_RANGE want{};
                if (!write) {
                    ++indexReads;
                    if (c.mode == LOCKING_CLIPPER_SHARED_READ) {
                        // A reader byte drawn at random among the readers' bytes.
                        EXPECT_GE(got.ulOffset, LOCK_READERS_OFFSET);
                        EXPECT_LT(got.ulOffset - LOCK_READERS_OFFSET, LOCK_READER_BYTES);
                        EXPECT_EQ(got.ulLength, 1u);
                        continue;
                    }
                }
                ASSERT_TRUE(LockIndexRange(c.mode, c.indexType, -1, write, 0, &want));
                EXPECT_EQ(got, want) << line;
                sawIndexWrite |= write;
                continue;
            }
            if (fd != 3 || !write)
                continue;   // the memo file's header read lock at open is not a lock of ours
            LOCK_RANGE want{};
            if (mark == "rlock") {
                ASSERT_TRUE(LockRecordRange(c.mode, shape, 5, &want));
                EXPECT_EQ(got, want) << line;
                sawRecord = true;
            } else if (mark == "flock") {
                ASSERT_TRUE(LockFileRange(c.mode, shape, &want));
                if (c.mode == LOCKING_FOXPRO) {
                    // Both file locks cover the bytes of every record lock 1..1001.
                    for (std::uint32_t r : {1u, 5u, 1000u, 1001u}) {
                        LOCK_RANGE rec{};
                        ASSERT_TRUE(LockRecordRange(c.mode, shape, r, &rec));
                        EXPECT_TRUE(rec.ulOffset >= want.ulOffset && rec.ulOffset < std::uint64_t(want.ulOffset) + want.ulLength) << r;
                        EXPECT_TRUE(rec.ulOffset >= got.ulOffset && rec.ulOffset < std::uint64_t(got.ulOffset) + got.ulLength) << r;
                    }
                } else {
                    EXPECT_EQ(got, want) << line;
                }
                sawFile = true;
            } else if (mark == "append") {
                if (appendStep++ == 0) {
                    ASSERT_TRUE(LockAppendRange(c.mode, shape, &want));
                    sawAppend = true;
                } else {
                    ASSERT_TRUE(LockRecordRange(c.mode, shape, 1001, &want));   // the new record
                    sawNewRecord = true;
                }
                EXPECT_EQ(got, want) << line;
            }
        }
        EXPECT_TRUE(sawRecord && sawFile && sawAppend && sawNewRecord && sawIndexWrite);
        EXPECT_GT(indexReads, 0);
    }
}

// The FoxPro scheme on a table without the flag: the append byte at
// 0x40000000, records ascending from it by the record length, and a file lock
// inside ours.
TEST(LockRanges, AscendingFoxOffsetsMatchTheTrace)
{
    std::ifstream in(std::string(JEX_FIXTURES_DIR) + "/plain.trace");
    ASSERT_TRUE(in) << "plain.trace";
    const std::regex lockRe(R"(fcntl\(3, F_SETLKW?, \{l_type=F_WRLCK, l_whence=SEEK_SET, l_start=(\d+), l_len=(\d+)\}\))");
    std::vector<LOCK_RANGE> ranges;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, lockRe))
            ranges.push_back({std::uint32_t(std::stoull(m[1])), std::uint32_t(std::stoull(m[2]))});
    }
    ASSERT_GE(ranges.size(), 4u);
    LOCK_RANGE append{};
    ASSERT_TRUE(LockAppendRange(LOCKING_FOXPRO, {0, 0, 0}, &append));
    EXPECT_EQ(ranges[0], append);
    // Records 1, 2, 3: the first fixes the header length, the step the record length.
    std::vector<std::uint32_t> recs;
    for (const LOCK_RANGE &r : ranges)
        if (r.ulLength == 1 && r.ulOffset != append.ulOffset &&
            (recs.empty() || recs.back() != r.ulOffset))
            recs.push_back(r.ulOffset);
    ASSERT_GE(recs.size(), 3u);
    const std::uint32_t H = recs[0] - 0x40000000u, R = recs[1] - recs[0];
    const LOCK_TABLE_SHAPE shape{H, R, 0};
    for (std::uint32_t i = 0; i < 3; ++i) {
        LOCK_RANGE want{};
        ASSERT_TRUE(LockRecordRange(LOCKING_FOXPRO, shape, i + 1, &want));
        EXPECT_EQ(recs[i], want.ulOffset) << i;
    }
    const LOCK_RANGE peerFile = ranges.back();
    LOCK_RANGE file{};
    ASSERT_TRUE(LockFileRange(LOCKING_FOXPRO, shape, &file));
    EXPECT_LE(file.ulOffset, peerFile.ulOffset);
    EXPECT_GE(std::uint64_t(file.ulOffset) + file.ulLength, std::uint64_t(peerFile.ulOffset) + peerFile.ulLength);
}

// ---- record and file locks between two connections ----------------------------------

// One fixture per locking mode: the record and file lock rules hold in each.
class TwoConnectionsModes : public TwoConnections, public ::testing::WithParamInterface<std::uint8_t> {};

std::string ModeName(const ::testing::TestParamInfo<std::uint8_t> &i)
{
    switch (i.param) {
    case LOCKING_SERVER_ONLY: return "ServerOnly";
    case LOCKING_CLIPPER: return "Clipper";
    case LOCKING_FOXPRO: return "FoxPro";
    case LOCKING_OWN: return "Own";
    default: return "Mode" + std::to_string(i.param);
    }
}

TEST_P(TwoConnectionsModes, RecordLockGrantedRefusedAndReleasedByUnlock)
{
    const std::uint8_t mode = GetParam();
    Open(mode);
    Reply r = Lock(1, 10, LOCK_MODE_RECORD, 3);
    EXPECT_EQ(r.ulStatus, 0u);
    EXPECT_EQ(r.ulRecord, 3u);
    EXPECT_EQ(r.usHeaderLength, 13);
    EXPECT_EQ(r.ucKindEcho, LOCK_MODE_RECORD);
    EXPECT_EQ(gpstWorkAreaTable[1].ulLockCount, 1u);
    // Refused: an answer, not an error.
    r = Lock(2, 20, LOCK_MODE_RECORD, 3);
    EXPECT_EQ(r.ulStatus, 0u);
    EXPECT_EQ(r.ulRecord, 0u);
    EXPECT_EQ(gpstWorkAreaTable[2].ulLockCount, 0u);
    // Another record is free.
    EXPECT_EQ(Lock(2, 20, LOCK_MODE_RECORD, 4).ulRecord, 4u);
    EXPECT_EQ(Owner(2, 20, 3).ulRecord, 101u);
    EXPECT_EQ(Owner(1, 10, 4).ulRecord, 102u);
    EXPECT_EQ(Owner(1, 10, 5).ulRecord, std::uint32_t(-1));
    EXPECT_EQ(Unlock(1, 10, LOCK_MODE_RECORD, 3), 0u);
    EXPECT_EQ(gpstWorkAreaTable[1].ulLockCount, 0u);
    EXPECT_EQ(Lock(2, 20, LOCK_MODE_RECORD, 3).ulRecord, 3u);
    EXPECT_EQ(QueueLength(1), 2u);
    EXPECT_EQ(gstLockCounters.ulInUse, 2u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TwoConnectionsModes,
                         ::testing::Values(LOCKING_SERVER_ONLY, LOCKING_CLIPPER, LOCKING_FOXPRO, LOCKING_OWN), ModeName);

// The file lock rules of the modes that have a file lock of their own.
class TwoConnectionsFileModes : public TwoConnectionsModes {};

TEST_P(TwoConnectionsFileModes, FileLockAgainstRecordLocksBothWays)
{
    const std::uint8_t mode = GetParam();
    Open(mode);
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 2).ulRecord, 2u);
    // A file lock is refused while any record lock stands, also the caller's own.
    EXPECT_EQ(Lock(2, 20, LOCK_MODE_FILE, 1).ulRecord, 0u);
    Reply own = Lock(1, 10, LOCK_MODE_FILE, 1);
    EXPECT_EQ(own.ulStatus, 0u);
    EXPECT_EQ(own.ulRecord, 0u);
    EXPECT_EQ(Unlock(1, 10, LOCK_MODE_RECORD, 2), 0u);
    Reply f = Lock(2, 20, LOCK_MODE_FILE, 1);
    EXPECT_EQ(f.ulStatus, 0u);
    EXPECT_EQ(f.ulRecord, 1u);
    EXPECT_EQ(gpstWorkAreaTable[2].ulLockCount, 1u);
    // Record locks of others are refused under a file lock; the owner of
    // the file lock answers for every record.
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 7).ulRecord, 0u);
    EXPECT_EQ(Owner(1, 10, 9).ulRecord, 102u);
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_FILE, 1).ulRecord, 0u);
    EXPECT_EQ(Unlock(2, 20, LOCK_MODE_FILE, 0), 0u);
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 7).ulRecord, 7u);
    EXPECT_EQ(QueueLength(1), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TwoConnectionsFileModes,
                         ::testing::Values(LOCKING_SERVER_ONLY, LOCKING_CLIPPER, LOCKING_FOXPRO), ModeName);

TEST_F(TwoConnections, OwnFileLockRefusalIsLoggedAs9044InServerOnlyMode)
{
    Open(LOCKING_SERVER_ONLY);
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 2).ulRecord, 2u);
    EXPECT_FALSE(Logged(9044));
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_FILE, 1).ulRecord, 0u);
    EXPECT_TRUE(Logged(9044));
}

TEST_F(TwoConnections, ReleasedWhenTheWorkAreaCloses)
{
    Open(LOCKING_CLIPPER);
    OpenMemo(1);
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 2).ulRecord, 2u);
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 5).ulRecord, 5u);
    ASSERT_EQ(Lock(2, 20, LOCK_MODE_RECORD, 6).ulRecord, 6u);
    std::uint32_t ulMemo = 0;
    ASSERT_EQ(LockAcquireMemo(1, 1, 10, LOCK_MODE_MEMO, &ulMemo), 0u);
    ASSERT_NE(ulMemo, 0u);
    LockReleaseWorkArea(1, 10, 1);
    EXPECT_EQ(QueueLength(1), 1u);
    EXPECT_EQ(gpstFileTable[1].ulMemoLockQueueHead, 0u);
    EXPECT_EQ(gstLockCounters.ulInUse, 1u);
    EXPECT_EQ(FreeEntries(), kLocks - 1);
    EXPECT_EQ(Lock(2, 20, LOCK_MODE_RECORD, 2).ulRecord, 2u);
    EXPECT_EQ(Lock(2, 20, LOCK_MODE_RECORD, 5).ulRecord, 5u);
    // Record locks only: the file lock stays.
    LockReleaseWorkArea(2, 20, 1);
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 1).ulRecord, 1u);
    LockReleaseRecordLocks(1, 10, 1);
    EXPECT_EQ(QueueLength(1), 0u);
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_FILE, 1).ulRecord, 1u);
    LockReleaseRecordLocks(1, 10, 1);
    EXPECT_EQ(QueueLength(1), 1u);
    EXPECT_EQ(Lock(2, 20, LOCK_MODE_RECORD, 3).ulRecord, 0u);
}

TEST_F(TwoConnections, RecordNumbersUpToCountPlusOneAfterARefresh)
{
    Open(LOCKING_CLIPPER, 10);
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 11).ulRecord, 11u);
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 12).ulStatus, E(9041));
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 0).ulStatus, E(9041));
    // Another program appended two records: the count follows the file.
    tabletest::WriteBytes(path_, DbfImage(12, 0));
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 13).ulRecord, 13u);
    EXPECT_EQ(gpstFileTable[1].ulRecordCount, 12u);
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 14).ulStatus, E(9041));
    EXPECT_EQ(QueueLength(1), 2u);
}

// Sharing 1 lets two work areas of one connection hold the same record; 2 does not.
class LockSharing : public Locks, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(LockSharing, TwoWorkAreasOfOneConnection)
{
    const std::uint8_t sharing = GetParam();
    OpenTable(1, LOCKING_CLIPPER);
    OpenWorkArea(1, 10, 1, 1, sharing);
    OpenWorkArea(1, 11, 2, 1, sharing);
    OpenWorkArea(2, 20, 3, 1, 1);
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 4).ulRecord, 4u);
    EXPECT_EQ(Lock(1, 11, LOCK_MODE_RECORD, 4).ulRecord, sharing == 1 ? 4u : 0u);
    // Never across connections.
    EXPECT_EQ(Lock(2, 20, LOCK_MODE_RECORD, 4).ulRecord, 0u);
    // With two entries on one record the byte stays locked until the last goes.
    Probe probe(dir_);
    EXPECT_EQ(Unlock(1, 10, LOCK_MODE_RECORD, 4), 0u);
    LOCK_RANGE r{};
    ASSERT_TRUE(LockRecordRange(LOCKING_CLIPPER, {kHeader, kRecLen, 0}, 4, &r));
    EXPECT_EQ(probe.Try(gpstFileTable[1].acTableName, r.ulOffset, 1), sharing == 1 ? "busy" : "ok");
    if (sharing == 1) {
        EXPECT_EQ(Unlock(1, 11, LOCK_MODE_RECORD, 4), 0u);
        EXPECT_EQ(probe.Try(gpstFileTable[1].acTableName, r.ulOffset, 1), "ok");
    }
}

INSTANTIATE_TEST_SUITE_P(Sharing, LockSharing, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<std::uint8_t> &i) {
                             return i.param == 1 ? std::string("Shared") : std::string("NotShared");
                         });

TEST_F(Locks, UnlockRulesOfTheRequest)
{
    OpenTable(1, LOCKING_CLIPPER);
    OpenWorkArea(1, 10, 1, 1);
    OpenWorkArea(2, 20, 2, 1);
    // Nothing locked at all: 9008, but success once the work area wrote in
    // the open transaction.
    EXPECT_EQ(Unlock(1, 10, LOCK_MODE_RECORD, 3), E(9008));
    gpstWorkAreaTable[1].ucWritten = 1;
    EXPECT_EQ(Unlock(1, 10, LOCK_MODE_RECORD, 3), 0u);
    gpstWorkAreaTable[1].ucWritten = 0;
    // A count of 0 releases nothing and succeeds.
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 3).ulRecord, 3u);
    EXPECT_EQ(Unlock(1, 10, LOCK_MODE_RECORD, 3, 0), 0u);
    EXPECT_EQ(QueueLength(1), 1u);
    // Not the holder: another connection's lock is not released.
    EXPECT_EQ(Unlock(2, 20, LOCK_MODE_RECORD, 3), E(9008));
    EXPECT_EQ(Unlock(2, 20, LOCK_MODE_FILE, 1), E(9008));
    EXPECT_EQ(QueueLength(1), 1u);
    // Kinds other than 5 and 6, bad handles, transactions.
    EXPECT_EQ(Unlock(1, 10, 4, 3), E(9069));
    EXPECT_EQ(Lock(1, 10, 4, 3).ulStatus, E(9069));
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 3, 0).ulStatus, E(9063));
    EXPECT_EQ(Lock(1, 0, LOCK_MODE_RECORD, 3).ulStatus, E(9012));
    EXPECT_EQ(Lock(1, USER_HANDLE_CAPACITY_START, LOCK_MODE_RECORD, 3).ulStatus, E(9012));
    EXPECT_EQ(Unlock(1, 0, LOCK_MODE_RECORD, 3), E(9012));
    EXPECT_EQ(Owner(1, 0, 3).ulStatus, E(9012));
    users_[1].ucInTransaction = 1;
    EXPECT_EQ(Unlock(1, 10, LOCK_MODE_RECORD, 3), E(9066));
    gpstFileTable[1].ucNoTransaction = 1;
    EXPECT_EQ(Unlock(1, 10, LOCK_MODE_RECORD, 3), 0u);
    EXPECT_EQ(QueueLength(1), 0u);
}

TEST_F(Locks, SeveralRecordsInOneRequestAnswerTheRefusedOnesAsZero)
{
    OpenTable(1, LOCKING_CLIPPER);
    OpenWorkArea(1, 10, 1, 1);
    OpenWorkArea(2, 20, 2, 1);
    ASSERT_EQ(Lock(2, 20, LOCK_MODE_RECORD, 5).ulRecord, 5u);
    std::uint8_t *d = users_[1].pucDataBuffer;
    const std::uint32_t want[4] = {2, 5, 7, 11};
    for (int i = 0; i < 4; ++i)
        plat::PutU32(d + 4 * i, want[i]);
    users_[1].ulDataLength = 16;
    Reply r = Lock(1, 10, LOCK_MODE_RECORD, 2, 4);
    EXPECT_EQ(r.ulStatus, 0u);
    EXPECT_EQ(users_[1].ulDataLength, 16u);
    EXPECT_EQ(plat::GetU32(d + 0), 2u);
    EXPECT_EQ(plat::GetU32(d + 4), 0u);
    EXPECT_EQ(plat::GetU32(d + 8), 7u);
    EXPECT_EQ(plat::GetU32(d + 12), 11u);
    EXPECT_EQ(gpstWorkAreaTable[1].ulLockCount, 3u);
    // A count larger than the data holds is refused, not read past the data.
    users_[1].ulDataLength = 8;
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 2, 4).ulStatus, E(9063));
    // The unlock takes the list with the zero of the refused lock.
    for (int i = 0; i < 4; ++i)
        plat::PutU32(d + 4 * i, i == 1 ? 0 : want[i]);
    users_[1].ulDataLength = 16;
    EXPECT_EQ(Unlock(1, 10, LOCK_MODE_RECORD, 2, 4), 0u);
    EXPECT_EQ(QueueLength(1), 1u);
    EXPECT_EQ(gpstWorkAreaTable[1].ulLockCount, 0u);
    // Queue order: record locks by record number.
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 9).ulRecord, 9u);
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 1).ulRecord, 1u);
    std::vector<std::uint32_t> order;
    for (std::uint32_t c = gpstFileTable[1].ulLockQueueHead; c != 0; c = gpstLockTable[c].ulNext)
        order.push_back(gpstLockTable[c].ulTarget);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 5, 9}));
    EXPECT_EQ(gpstLockTable[gpstFileTable[1].ulLockQueueTail].ulTarget, 9u);
}

TEST_F(Locks, ExclusiveTablesIgnoreOrRefuseLockRequests)
{
    OpenTable(1, LOCKING_CLIPPER, 10, 0, false);
    OpenWorkArea(1, 10, 1, 1);
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 3).ulStatus, E(9068));
    EXPECT_EQ(Unlock(1, 10, LOCK_MODE_RECORD, 3), E(9068));
    gpstWorkAreaTable[1].ucLocksIgnored = 1;
    Reply r = Lock(1, 10, LOCK_MODE_RECORD, 3);
    EXPECT_EQ(r.ulStatus, 0u);
    EXPECT_EQ(r.ulRecord, 3u);
    EXPECT_EQ(Unlock(1, 10, LOCK_MODE_RECORD, 3), 0u);
    EXPECT_EQ(QueueLength(1), 0u);
    bool granted = true;
    EXPECT_EQ(LockRecordImplicit(1, 10, 1, 3, false, &granted), 0u);
    EXPECT_FALSE(granted);
}

TEST_F(Locks, FullLockTableAnswers7007AndLeavesTheQueuesWhole)
{
    Allocate(2);
    const std::uint32_t ulRejectedBefore = gastStatusCounters[MGMT_GROUP_LOCKS].ulRejected.load();
    OpenTable(1, LOCKING_CLIPPER);
    OpenWorkArea(1, 10, 1, 1);
    OpenWorkArea(2, 20, 2, 1);
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 1).ulRecord, 1u);
    ASSERT_EQ(Lock(2, 20, LOCK_MODE_RECORD, 2).ulRecord, 2u);
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 3).ulStatus, ErrServer(7007));
    EXPECT_EQ(Lock(2, 20, LOCK_MODE_FILE, 1).ulStatus, ErrServer(7007));
    bool granted = false;
    EXPECT_EQ(LockRecordImplicit(1, 10, 1, 4, false, &granted), ErrServer(7007));
    EXPECT_EQ(gstLockCounters.ulRefused, 3u);
    EXPECT_EQ(gastStatusCounters[MGMT_GROUP_LOCKS].ulRejected.load() - ulRejectedBefore, 3u);
    EXPECT_EQ(gstLockCounters.ulMaxUsed, 2u);
    EXPECT_TRUE(Logged(7007));
    EXPECT_EQ(QueueLength(1), 2u);
    // The byte of the refused record was not left locked.
    Probe probe(dir_);
    LOCK_RANGE r{};
    ASSERT_TRUE(LockRecordRange(LOCKING_CLIPPER, {kHeader, kRecLen, 0}, 3, &r));
    EXPECT_EQ(probe.Try(gpstFileTable[1].acTableName, r.ulOffset, 1), "ok");
    EXPECT_EQ(Unlock(1, 10, LOCK_MODE_RECORD, 1), 0u);
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 3).ulRecord, 3u);
    EXPECT_EQ(gstLockCounters.ulInUse, 2u);
}

TEST_F(TwoConnections, ImplicitRecordLockOfAnAppend)
{
    Open(LOCKING_CLIPPER);
    bool granted = false;
    EXPECT_EQ(LockRecordImplicit(1, 10, 1, 0, false, &granted), E(9041));
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 3).ulRecord, 3u);
    EXPECT_EQ(LockRecordImplicit(1, 10, 1, 11, true, &granted), 0u);
    EXPECT_TRUE(granted);
    // Outside a transaction the release flag dropped the work area's other record.
    EXPECT_EQ(Lock(2, 20, LOCK_MODE_RECORD, 3).ulRecord, 3u);
    EXPECT_EQ(LockRecordImplicit(2, 20, 1, 11, false, &granted), LOCK_NOT_AVAILABLE);
    EXPECT_FALSE(granted);
    // The holder of a record may write it again.
    EXPECT_EQ(LockRecordImplicit(1, 10, 1, 11, false, &granted), 0u);
    EXPECT_FALSE(granted);
    // Under a file lock: the holder succeeds without a new lock, others get 1024.
    LockReleaseWorkArea(1, 10, 1);
    LockReleaseWorkArea(2, 20, 1);
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_FILE, 1).ulRecord, 1u);
    EXPECT_EQ(LockRecordImplicit(1, 10, 1, 11, false, &granted), 0u);
    EXPECT_FALSE(granted);
    EXPECT_EQ(LockRecordImplicit(2, 20, 1, 11, false, &granted), LOCK_NOT_AVAILABLE);
    // Inside a transaction the release flag keeps the other record locks.
    LockReleaseWorkArea(1, 10, 1);
    ASSERT_EQ(Lock(2, 20, LOCK_MODE_RECORD, 4).ulRecord, 4u);
    users_[2].ucInTransaction = 1;
    EXPECT_EQ(LockRecordImplicit(2, 20, 1, 11, true, &granted), 0u);
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 4).ulRecord, 0u);
}

// ---- another process at the same bytes ----------------------------------------------

// The byte ranges of each mode that another program locks too, with and
// without the descending flag of the FoxPro layout.
struct PEER_LOCK_CASE {
    const char *pszName;
    std::uint8_t mode, flags;
};

class PeerLocks : public TwoConnections, public ::testing::WithParamInterface<PEER_LOCK_CASE> {};

TEST_P(PeerLocks, OtherProgramsRecordLocksExcludeOursBothWays)
{
    const PEER_LOCK_CASE &c = GetParam();
    Open(c.mode, 10, c.flags);
    const LOCK_TABLE_SHAPE shape{kHeader, kRecLen, c.flags};
    LOCK_RANGE r4{}, file{};
    ASSERT_TRUE(LockRecordRange(c.mode, shape, 4, &r4));
    ASSERT_TRUE(LockFileRange(c.mode, shape, &file));
    Probe probe(dir_);
    // The other program holds record 4: our lock of it fails, others pass,
    // and so does our file lock.
    ASSERT_TRUE(probe.Hold(path_, r4.ulOffset, 1));
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 4).ulRecord, 0u);
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_FILE, 1).ulRecord, 0u);
    EXPECT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 5).ulRecord, 5u);
    EXPECT_EQ(QueueLength(1), 1u);
    probe.Release();
    // Our lock makes the program's attempt fail, until we unlock.
    ASSERT_EQ(Lock(2, 20, LOCK_MODE_RECORD, 4).ulRecord, 4u);
    EXPECT_EQ(probe.Try(path_, r4.ulOffset, 1), "busy");
    EXPECT_EQ(Unlock(2, 20, LOCK_MODE_RECORD, 4), 0u);
    EXPECT_EQ(probe.Try(path_, r4.ulOffset, 1), "ok");
    // Our file lock refuses the program's record and file locks.
    EXPECT_EQ(Unlock(1, 10, LOCK_MODE_RECORD, 5), 0u);
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_FILE, 1).ulRecord, 1u);
    EXPECT_EQ(probe.Try(path_, r4.ulOffset, 1), "busy");
    EXPECT_EQ(probe.Try(path_, file.ulOffset, file.ulLength), "busy");
}

INSTANTIATE_TEST_SUITE_P(Modes, PeerLocks,
                         ::testing::Values(PEER_LOCK_CASE{"Clipper", LOCKING_CLIPPER, 0},
                                           PEER_LOCK_CASE{"FoxProDescending", LOCKING_FOXPRO, LOCK_FOX_DESCENDING_FLAG},
                                           PEER_LOCK_CASE{"FoxPro", LOCKING_FOXPRO, 0}),
                         [](const ::testing::TestParamInfo<PEER_LOCK_CASE> &i) { return std::string(i.param.pszName); });

TEST_F(TwoConnections, ClosingASecondDescriptorKeepsTheLocks)
{
    Open(LOCKING_CLIPPER);
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 4).ulRecord, 4u);
    {
        plat::File other;
        ASSERT_TRUE(plat::CreateFile(path_, plat::kGenericRead, plat::kFileShareRead | plat::kFileShareWrite,
                                     plat::kOpenExisting, plat::kFileAttributeNormal, other));
    }
    Probe probe(dir_);
    EXPECT_EQ(probe.Try(path_, 1000000004, 1), "busy");
}

// ---- append locks ---------------------------------------------------------------------

TEST_F(TwoConnections, FoxAppendLockGivesUpWhileAnotherProgramHoldsTheByte)
{
    Open(LOCKING_FOXPRO);
    gstLockWaitSettings.ulAppendGiveUpSeconds = 0;   // gives up once the clock's second changes
    Probe probe(dir_);
    ASSERT_TRUE(probe.Hold(path_, 0x40000000, 1));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(LockAcquireTable(1, 10, 1, LOCK_MODE_APPEND, 1, nullptr), LOCK_NOT_AVAILABLE);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(QueueLength(1), 0u);
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
    probe.Release();
    EXPECT_EQ(LockAcquireTable(1, 10, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    EXPECT_EQ(probe.Try(path_, 0x40000000, 1), "busy");
    EXPECT_EQ(LockReleaseLocks(1, 10, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    EXPECT_EQ(probe.Try(path_, 0x40000000, 1), "ok");
}

TEST_F(TwoConnections, ClipperAppendLockWaitsForTheOtherProgram)
{
    Open(LOCKING_CLIPPER);
    Probe probe(dir_);
    ASSERT_TRUE(probe.Hold(path_, 1000000000, 1, 300));   // lets go after 0.3 s
    EXPECT_EQ(LockAcquireTable(1, 10, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    ASSERT_EQ(QueueLength(1), 1u);
    EXPECT_EQ(gpstLockTable[gpstFileTable[1].ulLockQueueHead].ucMode, LOCK_MODE_APPEND);
    // Only the holder releases it.
    EXPECT_EQ(LockReleaseLocks(2, 20, 1, LOCK_MODE_APPEND, 1, nullptr), E(9008));
    EXPECT_EQ(LockReleaseLocks(1, 10, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    probe.Release();
}

TEST_F(TwoConnections, AppendLocksOfTheServerQueueFirstInFirstOut)
{
    Open(LOCKING_SERVER_ONLY);
    ASSERT_EQ(LockAcquireTable(1, 10, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_RECORD, 2).ulRecord, 2u);
    std::atomic<int> done{0};
    std::thread second([&] {
        EXPECT_EQ(LockAcquireTable(2, 20, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
        done = 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done.load(), 0);
    {
        plat::CsGuard g(gcsLockTable);
        // Queued behind the first append lock, ahead of the record lock.
        const std::uint32_t h = gpstFileTable[1].ulLockQueueHead;
        ASSERT_NE(gpstLockTable[h].ulNext, 0u);
        EXPECT_EQ(gpstLockTable[gpstLockTable[h].ulNext].ucMode, LOCK_MODE_APPEND);
        EXPECT_EQ(gpstLockTable[gpstLockTable[h].ulNext].ucGranted, 0);
    }
    EXPECT_EQ(LockReleaseLocks(1, 10, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    second.join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(LockReleaseLocks(2, 20, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
}

namespace {

// Waits (bounded) until table 1's queue (or its memo queue) holds n entries.
bool WaitForQueueLength(std::uint32_t n, bool bMemo = false)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            plat::CsGuard g(gcsLockTable);
            std::uint32_t k = 0;
            const std::uint32_t ulHead = bMemo ? gpstFileTable[1].ulMemoLockQueueHead : gpstFileTable[1].ulLockQueueHead;
            for (std::uint32_t c = ulHead; c != 0; c = gpstLockTable[c].ulNext)
                ++k;
            if (k == n)
                return true;
        }
        if (std::chrono::steady_clock::now() > tEnd)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The queue of table 1 as (holder, granted) pairs from the head.
std::vector<std::pair<std::uint32_t, int>> TableQueueState()
{
    plat::CsGuard g(gcsLockTable);
    std::vector<std::pair<std::uint32_t, int>> v;
    for (std::uint32_t c = gpstFileTable[1].ulLockQueueHead; c != 0; c = gpstLockTable[c].ulNext)
        v.emplace_back(gpstLockTable[c].ulHolder, gpstLockTable[c].ucGranted);
    return v;
}

using QueueState = std::vector<std::pair<std::uint32_t, int>>;

} // namespace

class AppendHandOver : public TwoConnections, public ::testing::WithParamInterface<std::uint8_t> {};

// The release of an append lock grants the next append of the queue at once
// (its waiter is only woken): in queue order, and in modes 2 to 5 without
// letting the byte go, so another program never finds it free in between.
TEST_P(AppendHandOver, ReleaseGrantsTheNextAppendInQueueOrder)
{
    const std::uint8_t m = GetParam();
    Open(m);
    OpenWorkArea(3, 30, 3, 1);
    LOCK_RANGE r{};
    const bool bRange = LockAppendRange(m, {kHeader, kRecLen, 0}, &r);
    ASSERT_EQ(bRange, m != LOCKING_SERVER_ONLY);
    Probe probe(dir_);
    ASSERT_EQ(LockAcquireTable(1, 10, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    std::thread second([&] { EXPECT_EQ(LockAcquireTable(2, 20, 1, LOCK_MODE_APPEND, 1, nullptr), 0u); });
    ASSERT_TRUE(WaitForQueueLength(2));
    std::thread third([&] { EXPECT_EQ(LockAcquireTable(3, 30, 1, LOCK_MODE_APPEND, 1, nullptr), 0u); });
    ASSERT_TRUE(WaitForQueueLength(3));
    EXPECT_EQ(TableQueueState(), (QueueState{{1, 1}, {2, 0}, {3, 0}}));
    // Request 40 sees the waiting entries too.
    EXPECT_EQ(Owner(1, 10, 0).ulRecord, 101u);

    ASSERT_EQ(LockReleaseLocks(1, 10, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    EXPECT_EQ(TableQueueState(), (QueueState{{2, 1}, {3, 0}}));
    if (bRange) {
        EXPECT_EQ(probe.Try(path_, r.ulOffset, r.ulLength), "busy");
    }
    second.join();
    // Only the holder releases it.
    EXPECT_EQ(LockReleaseLocks(3, 30, 1, LOCK_MODE_APPEND, 1, nullptr), E(9008));
    ASSERT_EQ(LockReleaseLocks(2, 20, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    EXPECT_EQ(TableQueueState(), (QueueState{{3, 1}}));
    third.join();
    ASSERT_EQ(LockReleaseLocks(3, 30, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    EXPECT_EQ(QueueLength(1), 0u);
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
    if (bRange) {
        EXPECT_EQ(probe.Try(path_, r.ulOffset, r.ulLength), "ok");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, AppendHandOver,
                         ::testing::Values(LOCKING_SERVER_ONLY, LOCKING_CLIPPER, LOCKING_FOXPRO, LOCKING_OWN,
                                           LOCKING_CLIPPER_SHARED_READ),
                         [](const auto &i) { return "Mode" + std::to_string(int(i.param)); });

// Three connections appending without pause, each now and then holding the
// lock long enough for the others to stop spinning and sleep: the lock is
// held by one at a time, every wait ends granted, and the queue, the entries
// and (modes 2 to 5) the append byte are free at the end.
TEST_P(AppendHandOver, AStreamOfAppendsHoldsTheLockOneAtATime)
{
    const std::uint8_t m = GetParam();
    Open(m);
    OpenWorkArea(3, 30, 3, 1);
    // A lock that is never handed on ends the test as a failed wait.
    gstLockWaitSettings.ulWaitLimitMs = 10000;
    constexpr int kAppends = 300;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> failures{0};
    auto stream = [&](std::uint32_t c, std::uint16_t h) {
        for (int k = 0; k < kAppends; ++k) {
            bool bTaken = false;
            if (LockAcquireAppend(c, h, 1, &bTaken) != 0 || !bTaken) {
                ++failures;
                return;
            }
            if (inside.fetch_add(1) != 0)
                ++overlaps;
            if (k % 16 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            else
                std::this_thread::yield();
            inside.fetch_sub(1);
            if (LockReleaseLocks(c, h, 1, LOCK_MODE_APPEND, 1, nullptr) != 0) {
                ++failures;
                return;
            }
        }
    };
    std::thread a(stream, 1, 10);
    std::thread b(stream, 2, 20);
    std::thread c(stream, 3, 30);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(QueueLength(1), 0u);
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
    LOCK_RANGE r{};
    if (LockAppendRange(m, {kHeader, kRecLen, 0}, &r)) {
        Probe probe(dir_);
        EXPECT_EQ(probe.Try(path_, r.ulOffset, r.ulLength), "ok");
    }
}

// The work area's own file lock covers its appends: no append entry is
// queued and nothing is waited for; without it the append lock is taken.
// A table opened without sharing needs neither.
TEST_F(TwoConnections, AnAppendUnderItsOwnFileLockTakesNoAppendLock)
{
    Open(LOCKING_CLIPPER);
    Probe probe(dir_);
    ASSERT_EQ(Lock(1, 10, LOCK_MODE_FILE, 1).ulRecord, 1u);
    bool bTaken = true;
    EXPECT_EQ(LockAcquireAppend(1, 10, 1, &bTaken), 0u);
    EXPECT_FALSE(bTaken);
    EXPECT_EQ(TableQueueState(), (QueueState{{1, 1}}));
    EXPECT_EQ(probe.Try(path_, 1000000000, 1), "ok");
    ASSERT_EQ(LockReleaseLocks(1, 10, 1, LOCK_MODE_FILE, 1, nullptr), 0u);

    EXPECT_EQ(LockAcquireAppend(1, 10, 1, &bTaken), 0u);
    EXPECT_TRUE(bTaken);
    EXPECT_EQ(TableQueueState(), (QueueState{{1, 1}}));
    EXPECT_EQ(probe.Try(path_, 1000000000, 1), "busy");
    ASSERT_EQ(LockReleaseLocks(1, 10, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    EXPECT_EQ(QueueLength(1), 0u);
    EXPECT_EQ(probe.Try(path_, 1000000000, 1), "ok");

    OpenTable(2, LOCKING_CLIPPER, 10, 0, false);
    OpenWorkArea(1, 11, 4, 2);
    EXPECT_EQ(LockAcquireAppend(1, 11, 2, &bTaken), 0u);
    EXPECT_FALSE(bTaken);
    EXPECT_EQ(QueueLength(2), 0u);
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
}

// A work-area close that takes a waiting append entry away ends that wait;
// the holder keeps its lock and its byte.
TEST_F(TwoConnections, WaitingAppendTakenAwayByAWorkAreaCloseEndsItsWait)
{
    Open(LOCKING_CLIPPER);
    Probe probe(dir_);
    ASSERT_EQ(LockAcquireTable(1, 10, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    std::thread second([&] { EXPECT_EQ(LockAcquireTable(2, 20, 1, LOCK_MODE_APPEND, 1, nullptr), LOCK_NOT_AVAILABLE); });
    ASSERT_TRUE(WaitForQueueLength(2));
    LockReleaseWorkArea(2, 20, 1);
    second.join();
    EXPECT_EQ(TableQueueState(), (QueueState{{1, 1}}));
    EXPECT_EQ(gstLockCounters.ulInUse, 1u);
    EXPECT_EQ(probe.Try(path_, 1000000000, 1), "busy");
    ASSERT_EQ(LockReleaseLocks(1, 10, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    EXPECT_EQ(probe.Try(path_, 1000000000, 1), "ok");
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
}

// A waiting append that gives up (the FoxPro limit) while the lock is
// handed on around it leaves the queue whole: the appends behind it still
// get the lock in order.
TEST_F(TwoConnections, AbortedWaiterInTheMiddleOfTheQueueIsSkipped)
{
    Open(LOCKING_CLIPPER);
    OpenWorkArea(3, 30, 3, 1);
    ASSERT_EQ(LockAcquireTable(1, 10, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    std::thread second([&] { EXPECT_EQ(LockAcquireTable(2, 20, 1, LOCK_MODE_APPEND, 1, nullptr), LOCK_NOT_AVAILABLE); });
    ASSERT_TRUE(WaitForQueueLength(2));
    std::thread third([&] { EXPECT_EQ(LockAcquireTable(3, 30, 1, LOCK_MODE_APPEND, 1, nullptr), 0u); });
    ASSERT_TRUE(WaitForQueueLength(3));
    std::atomic_ref<std::uint16_t>(users_[2].usAbortFlag).store(USER_ABORT_REQUESTED);
    second.join();
    EXPECT_EQ(TableQueueState(), (QueueState{{1, 1}, {3, 0}}));
    ASSERT_EQ(LockReleaseLocks(1, 10, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    third.join();
    EXPECT_EQ(TableQueueState(), (QueueState{{3, 1}}));
    ASSERT_EQ(LockReleaseLocks(3, 30, 1, LOCK_MODE_APPEND, 1, nullptr), 0u);
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
    users_[2].usAbortFlag = 0;
}

// Three connections appending without pause keep the queue full, so the
// lock is handed on and on; another program waiting for the append byte still
// gets it (a run of hand-overs ends in a real release), and while it holds
// the byte no append of ours is granted.
TEST_F(TwoConnections, AnotherProgramGetsTheAppendByteAgainstAStreamOfAppends)
{
    Open(LOCKING_CLIPPER);
    OpenWorkArea(3, 30, 3, 1);
    Probe probe(dir_);
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> appends{0};
    auto stream = [&](std::uint32_t c, std::uint16_t h) {
        while (!stop.load()) {
            if (LockAcquireTable(c, h, 1, LOCK_MODE_APPEND, 1, nullptr) != 0)
                return;
            ++appends;
            if (LockReleaseLocks(c, h, 1, LOCK_MODE_APPEND, 1, nullptr) != 0)
                return;
        }
    };
    std::thread a(stream, 1, 10);
    std::thread b(stream, 2, 20);
    std::thread c(stream, 3, 30);
    auto waitAppends = [&](std::uint32_t n) {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (appends.load() < n && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return appends.load() >= n;
    };
    EXPECT_TRUE(waitAppends(100));
    ASSERT_TRUE(probe.StartWaiting(path_, 1000000000, 1));
    const bool bHeld = probe.Held();
    EXPECT_TRUE(bHeld) << "the other program never got the append byte";
    if (bHeld) {
        for (const auto &[holder, granted] : TableQueueState())
            EXPECT_EQ(granted, 0) << "connection " << holder << " holds the append lock with the other program";
    }
    const std::uint32_t n = appends.load();
    probe.Release();
    EXPECT_TRUE(waitAppends(n + 100));
    stop = true;
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(QueueLength(1), 0u);
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
}

// Every wait ends when the connection asks to abort (or the server stops).
TEST_F(TwoConnections, WaitsEndOnTheAbortFlagAndTheServerState)
{
    Open(LOCKING_CLIPPER);
    OpenMemo(1);
    Probe probe(dir_);
    ASSERT_TRUE(probe.Hold(path_, 1000000000, 1));
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::atomic_ref<std::uint16_t>(users_[1].usAbortFlag).store(USER_ABORT_REQUESTED);
    });
    EXPECT_EQ(LockAcquireTable(1, 10, 1, LOCK_MODE_APPEND, 1, nullptr), LOCK_NOT_AVAILABLE);
    aborter.join();
    users_[1].usAbortFlag = 0;
    probe.Release();

    // A memo lock held by the other program: the wait ends with the server's stop.
    const std::string memo = dir_.File("m1.dbt");
    ASSERT_TRUE(probe.Hold(memo, 1000000000, 1));
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gusServerState = SERVER_STATE_STOPPING;
    });
    std::uint32_t ulEntry = 77;
    EXPECT_EQ(LockAcquireMemo(1, 1, 10, LOCK_MODE_MEMO, &ulEntry), LOCK_NOT_AVAILABLE);
    stopper.join();
    gusServerState = SERVER_STATE_RUNNING;
    EXPECT_EQ(ulEntry, 0u);
    EXPECT_EQ(gpstFileTable[1].ulMemoLockQueueHead, 0u);
    // And with the configured limit.
    gstLockWaitSettings.ulWaitLimitMs = 100;
    EXPECT_EQ(LockAcquireMemo(1, 1, 10, LOCK_MODE_MEMO, &ulEntry), LOCK_NOT_AVAILABLE);
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
    EXPECT_EQ(QueueLength(1), 0u);
    probe.Release();
}

// ---- memo locks -------------------------------------------------------------------------

TEST_F(TwoConnections, MemoLockExcludesTheOtherProgramAndQueues)
{
    Open(LOCKING_FOXPRO);
    const std::string memo = OpenMemo(1);
    Probe probe(dir_);
    std::uint32_t a = 0;
    ASSERT_EQ(LockAcquireMemo(1, 1, 10, LOCK_MODE_MEMO, &a), 0u);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(probe.Try(memo, 0x40000000, 1), "busy");
    std::atomic<std::uint32_t> b{0};
    std::thread second([&] {
        std::uint32_t x = 0;
        EXPECT_EQ(LockAcquireMemo(1, 2, 20, LOCK_MODE_MEMO, &x), 0u);
        b = x;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(b.load(), 0u);
    EXPECT_EQ(LockReleaseMemo(1, a), 0u);
    second.join();
    ASSERT_NE(b.load(), 0u);
    EXPECT_EQ(LockReleaseMemo(1, b.load()), 0u);
    EXPECT_EQ(probe.Try(memo, 0x40000000, 1), "ok");
    EXPECT_EQ(LockReleaseMemo(1, 0), 0u);
    // The other program's memo lock holds our writer until it lets go.
    ASSERT_TRUE(probe.Hold(memo, 0x40000000, 1, 200));
    EXPECT_EQ(LockAcquireMemo(1, 1, 10, LOCK_MODE_MEMO, &a), 0u);
    EXPECT_EQ(LockReleaseMemo(1, a), 0u);
    probe.Release();
    // No memo file: 9009, and nothing left queued.
    gpstFileTable[1].hMemoFile.Close();
    EXPECT_EQ(LockAcquireMemo(1, 1, 10, LOCK_MODE_MEMO, &a), E(9009));
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
}

// A work-area close that takes a waiting memo entry away ends that wait with
// 1024; the entry is not freed under the waiting thread (which would then
// take a free or reused entry for its own), and the holder keeps its lock.
TEST_F(TwoConnections, WaitingMemoLockTakenAwayByAWorkAreaCloseEndsItsWait)
{
    Open(LOCKING_FOXPRO);
    const std::string memo = OpenMemo(1);
    Probe probe(dir_);
    std::uint32_t a = 0;
    ASSERT_EQ(LockAcquireMemo(1, 1, 10, LOCK_MODE_MEMO, &a), 0u);
    std::thread second([&] {
        std::uint32_t x = 0;
        EXPECT_EQ(LockAcquireMemo(1, 2, 20, LOCK_MODE_MEMO, &x), LOCK_NOT_AVAILABLE);
        EXPECT_EQ(x, 0u);
    });
    ASSERT_TRUE(WaitForQueueLength(2, true));
    LockReleaseWorkArea(2, 20, 1);
    second.join();
    EXPECT_EQ(gpstFileTable[1].ulMemoLockQueueHead, a);
    EXPECT_EQ(gstLockCounters.ulInUse, 1u);
    EXPECT_EQ(probe.Try(memo, 0x40000000, 1), "busy");
    EXPECT_EQ(LockReleaseMemo(1, a), 0u);
    EXPECT_EQ(probe.Try(memo, 0x40000000, 1), "ok");
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
    // The freed entries are whole: two more locks queue and pass in turn.
    ASSERT_EQ(LockAcquireMemo(1, 1, 10, LOCK_MODE_MEMO, &a), 0u);
    EXPECT_EQ(LockReleaseMemo(1, a), 0u);
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
}

// ---- index locks ------------------------------------------------------------------------

class IndexLocks : public Locks {
protected:
    void OpenIndex(std::uint8_t ucScheme, std::uint8_t ucType) { f_.Open(dir_, ucScheme, ucType); }
    std::uint32_t Acquire(std::uint32_t c, std::uint8_t mode, std::int16_t order = -1)
    {
        std::uint32_t n = 0;
        EXPECT_EQ(LockAcquireIndex(idx_, order, c, 10, mode, &n), 0u);
        return n;
    }
    // Runs an acquire on a thread and tells whether it was granted within ms.
    struct Pending {
        std::thread th;
        std::atomic<std::uint32_t> entry{0};
        std::atomic<bool> done{false};
    };
    void Start(Pending &p, std::uint32_t c, std::uint8_t mode, std::int16_t order = -1)
    {
        p.th = std::thread([this, &p, c, mode, order] {
            std::uint32_t n = 0;
            EXPECT_EQ(LockAcquireIndex(idx_, order, c, 10, mode, &n), 0u);
            p.entry = n;
            p.done = true;
        });
    }
    static bool Waits(Pending &p)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return !p.done.load();
    }

    tabletest::INDEX_LOCK_FILE f_;
    std::string &path_ = f_.path;
    plat::File &file_ = f_.file;
    LOCK_INDEX_QUEUE &queue_ = f_.queue;
    LOCK_INDEX_FILE &idx_ = f_.idx;
};

TEST_F(IndexLocks, ServerOnlyReadersShareAndWritersWait)
{
    OpenIndex(LOCKING_SERVER_ONLY, INDEX_TYPE_NTX);
    const std::uint32_t r1 = Acquire(1, LOCK_MODE_INDEX_READ);
    const std::uint32_t r2 = Acquire(2, LOCK_MODE_INDEX_READ);
    ASSERT_NE(r1, 0u);
    ASSERT_NE(r2, 0u);
    Pending w;
    Start(w, 3, LOCK_MODE_INDEX_WRITE);
    EXPECT_TRUE(Waits(w));
    // A reader arriving behind the waiting writer waits too.
    Pending r3;
    Start(r3, 1, LOCK_MODE_INDEX_READ);
    EXPECT_TRUE(Waits(r3));
    EXPECT_EQ(LockReleaseIndex(idx_, r1), 0u);
    EXPECT_TRUE(Waits(w));
    EXPECT_EQ(LockReleaseIndex(idx_, r2), 0u);
    w.th.join();
    EXPECT_TRUE(Waits(r3));
    EXPECT_EQ(LockReleaseIndex(idx_, w.entry), 0u);
    r3.th.join();
    EXPECT_EQ(LockReleaseIndex(idx_, r3.entry), 0u);
    EXPECT_EQ(queue_.ulHead, 0u);
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
    // Nothing is locked for a file that is not shared.
    idx_.bShared = false;
    EXPECT_EQ(Acquire(1, LOCK_MODE_INDEX_WRITE), 0u);
    EXPECT_EQ(LockReleaseIndex(idx_, 0), 0u);
}

TEST_F(IndexLocks, JxkOrdersLockApartAndAHolderIsNotLockedTwice)
{
    OpenIndex(LOCKING_OWN, INDEX_TYPE_JXK);
    Probe probe(dir_);
    const std::uint32_t w3 = Acquire(1, LOCK_MODE_INDEX_WRITE, 3);
    ASSERT_NE(w3, 0u);
    EXPECT_EQ(probe.Try(path_, 0xA6900004u, 1), "busy");
    EXPECT_EQ(probe.Try(path_, 0xA6900005u, 1), "ok");
    // Another order of the file is granted at once, behind the first.
    const std::uint32_t w4 = Acquire(2, LOCK_MODE_INDEX_WRITE, 4);
    ASSERT_NE(w4, 0u);
    // The same connection on the same order needs no second lock.
    EXPECT_EQ(Acquire(1, LOCK_MODE_INDEX_READ, 3), 0u);
    Pending same;
    Start(same, 2, LOCK_MODE_INDEX_READ, 3);
    EXPECT_TRUE(Waits(same));
    EXPECT_EQ(LockReleaseIndex(idx_, w3), 0u);
    same.th.join();
    EXPECT_EQ(LockReleaseIndex(idx_, same.entry), 0u);
    EXPECT_EQ(LockReleaseIndex(idx_, w4), 0u);
    EXPECT_EQ(probe.Try(path_, 0xA6900004u, 2), "ok");
    // A closed index file: 9009.
    file_.Close();
    std::uint32_t n = 5;
    EXPECT_EQ(LockAcquireIndex(idx_, 3, 1, 10, LOCK_MODE_INDEX_READ, &n), E(9009));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
}

TEST_F(IndexLocks, SharedReadersOfModeFiveAndTheWritersGate)
{
    OpenIndex(LOCKING_CLIPPER_SHARED_READ, INDEX_TYPE_NTX);
    Probe probe(dir_);
    // Readers hold distinct reader bytes at the same time.
    const std::uint32_t r1 = Acquire(1, LOCK_MODE_INDEX_READ);
    const std::uint32_t r2 = Acquire(2, LOCK_MODE_INDEX_READ);
    ASSERT_NE(r1, 0u);
    ASSERT_NE(r2, 0u);
    EXPECT_NE(gpstLockTable[r1].ulTarget, gpstLockTable[r2].ulTarget);
    EXPECT_LT(gpstLockTable[r1].ulTarget, LOCK_READER_BYTES);
    EXPECT_EQ(probe.Try(path_, LOCK_READERS_OFFSET + gpstLockTable[r1].ulTarget, 1), "busy");
    // The other program's writer (gate and every reader byte) is kept out.
    EXPECT_EQ(probe.Try(path_, LOCK_GATE_OFFSET, 0x10001), "busy");
    EXPECT_EQ(LockReleaseIndex(idx_, r1), 0u);
    EXPECT_EQ(LockReleaseIndex(idx_, r2), 0u);
    EXPECT_EQ(probe.Try(path_, LOCK_GATE_OFFSET, 0x10001), "ok");

    // A reader of the other program holds a byte: our writer takes the gate
    // and waits for the readers, then gets everything.
    ASSERT_TRUE(probe.Hold(path_, LOCK_READERS_OFFSET + 1234, 1, 300));
    const std::uint32_t w = Acquire(1, LOCK_MODE_INDEX_WRITE);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(gpstLockTable[w].ucMode, LOCK_MODE_WRITER_DRAIN);
    probe.Release();
    EXPECT_EQ(probe.Try(path_, LOCK_GATE_OFFSET, 1), "busy");
    EXPECT_EQ(probe.Try(path_, LOCK_READERS_OFFSET + 77, 1), "busy");
    EXPECT_EQ(LockReleaseIndex(idx_, w), 0u);
    EXPECT_EQ(probe.Try(path_, LOCK_GATE_OFFSET, 0x10001), "ok");

    // Every 21st reader passes the gate: with a writer of the other program
    // holding the gate, it waits where the 20 before it did not.
    queue_.ulReaderTurns = 0;
    for (std::uint32_t i = 0; i < LOCK_READER_TURNS; ++i)
        EXPECT_EQ(LockReleaseIndex(idx_, Acquire(1, LOCK_MODE_INDEX_READ)), 0u);
    ASSERT_TRUE(probe.Hold(path_, LOCK_GATE_OFFSET, 1));
    Pending gated;
    Start(gated, 2, LOCK_MODE_INDEX_READ);
    EXPECT_TRUE(Waits(gated));
    probe.Release();
    gated.th.join();
    EXPECT_EQ(gpstLockTable[gated.entry].ucMode, LOCK_MODE_INDEX_READ);
    EXPECT_EQ(LockReleaseIndex(idx_, gated.entry), 0u);
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
}

// ---- concurrency ------------------------------------------------------------------------

// Workers of four connections lock and unlock a few records of one table at
// once: a record is never held by two of them, and nothing is left behind.
TEST_F(Locks, ConcurrentRecordLocksAreExclusive)
{
    OpenTable(1, LOCKING_CLIPPER, 5);
    for (std::uint32_t c = 0; c < kConnections; ++c)
        OpenWorkArea(c, 10, c + 1, 1);
    std::atomic<int> holders[6] = {};
    std::atomic<bool> clash{false};
    std::atomic<int> grants{0};
    std::vector<std::thread> threads;
    for (std::uint32_t c = 0; c < kConnections; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < 200; ++i) {
                std::uint32_t rec[1] = {std::uint32_t(1 + (i + c) % 5)};
                const std::uint32_t r = rec[0];
                if (LockAcquireTable(c, 10, 1, LOCK_MODE_RECORD, 1, rec) != 0) {
                    clash = true;
                    return;
                }
                if (rec[0] == 0)
                    continue;
                ++grants;
                if (holders[r].fetch_add(1) != 0)
                    clash = true;
                holders[r].fetch_sub(1);
                if (LockReleaseLocks(c, 10, 1, LOCK_MODE_RECORD, 1, rec) != 0)
                    clash = true;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_FALSE(clash.load());
    EXPECT_GT(grants.load(), 0);
    EXPECT_EQ(QueueLength(1), 0u);
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
    EXPECT_EQ(FreeEntries(), kLocks);
    Probe probe(dir_);
    EXPECT_EQ(probe.Try(gpstFileTable[1].acTableName, 1000000001, 5), "ok");
}
