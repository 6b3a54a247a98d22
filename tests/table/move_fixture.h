// A small server state for the positioning, write-back, copy and pack
// tests: server tables, two connections with data buffers, and tables
// opened straight into work areas (no request path needed).
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "runtime/server_tables.h"
#include "table/connection_settings.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table/record.h"
#include "table/work_area.h"
#include "table_test_util.h"

namespace movetest {

inline constexpr std::uint32_t kBufferSize = 65536;

// Runs each test on the process-wide server tables: SetUp allocates them and points gpstUserTable
// at users_, and TearDown undoes both. Tests create a table file, Open it into a work area, and
// pass the returned work area number to Add, Delete and TableOf. A derived class that overrides
// SetUp or TearDown has to call the ones here, as everything else relies on the globals they set.
class MoveFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(TblAllocateServerTables(8, 6, 32, false), 0u);
        savedUsers_ = gpstUserTable;
        savedCount_ = gulUserTableEntries;
        // The vector keeps this size for the whole test, because gpstUserTable is given its data()
        // pointer below and a reallocation would leave that pointer dangling.
        users_.assign(3, USER_ENTRY{});
        for (std::uint32_t c = 0; c < users_.size(); ++c) {
            USER_ENTRY &u = users_[c];
            u.pulHandleArray = static_cast<std::uint32_t *>(std::calloc(USER_HANDLE_CAPACITY_START, 4));
            u.usHandleCapacity = USER_HANDLE_CAPACITY_START;
            u.usHandleCount = USER_HANDLE_COUNT_START;
            u.ucHandleFlag = 1;
            u.ucReadAhead = 1;
            u.pucDefaultBuffer = static_cast<std::uint8_t *>(std::calloc(kBufferSize, 1));
            // Both pointers name one allocation; TearDown frees it through pucDefaultBuffer only.
            // Request data and reply data share this buffer, so a reply overwrites what the
            // request put there.
            u.pucDataBuffer = u.pucDefaultBuffer;
            u.ulDataBufferSize = kBufferSize;
            u.stTpsLog.lLogFile = -1;
            ConnSettingsReset(c);
        }
        // The entries go live only once each has its handle array and buffers.
        gpstUserTable = users_.data();
        gulUserTableEntries = std::uint32_t(users_.size());
    }
    void TearDown() override
    {
        // Order matters from here on: record caches and work areas are released while the server
        // tables and the connections' entries still exist, then the server tables go, then the
        // buffers of the connections. Entry 0 is skipped in both loops, matching the use of 0 as
        // "none" for handles and work areas.
        for (std::uint32_t t = 1; t < gulFileTableSize; ++t)
            if (gpstFileTable[t].pstRecordCache) TblFreeRecordCache(t, 0);
        for (std::uint32_t wa = 1; wa < gulWorkAreaTableSize; ++wa)
            if (gpstWorkAreaTable[wa].ucInUse) TblCloseWorkArea(wa);
        TblFreeServerTables();
        for (USER_ENTRY &u : users_) {
            std::free(u.pulHandleArray);
            std::free(u.pucDefaultBuffer);
        }
        // users_ dies with the fixture, so the globals must stop pointing into it before the next
        // test starts.
        gpstUserTable = savedUsers_;
        gulUserTableEntries = savedCount_;
    }

    // A DBF with one character column NAME C(8) and a numeric N(4).
    std::string MakeDbf(const std::string &name, std::vector<DBF_FIELD_SPEC> fields = {{"NAME", 'C', 8, 0}, {"QTY", 'N', 4, 0}})
    {
        const std::uint8_t date[3] = {124, 5, 6};
        std::vector<std::uint8_t> img;
        // EXPECT rather than ASSERT, here and in the other helpers that return a value: a fatal
        // assertion expands to a plain return and compiles only in void functions.
        EXPECT_EQ(DbfBuildHeaderImage(DBF_VERSION_PLAIN, fields, date, img), 0u);
        // The header followed directly by the end mark is a complete table with no records.
        img.push_back(DBF_EOF_MARK);
        const std::string path = dir_.File(name);
        tabletest::WriteBytes(path, img);
        return path;
    }

    // A JXB with name C(8), qty integer and an autoinc column; prefix 4.
    std::string MakeJxb(const std::string &name, bool bAutoInc = true)
    {
        std::vector<tabletest::JxbField> fields = {{JXB_CHARACTER, 8, 0, "name"}, {JXB_INTEGER, 4, 0, "qty"}};
        // The autoinc column goes last because Image fills columns 0 and 1 by position as name and
        // qty. The table flag below is set only when the column is present.
        if (bAutoInc) fields.push_back({JXB_AUTOINC, 4, 0, "id"});
        const std::vector<std::uint8_t> img = tabletest::JxbImage(fields, bAutoInc ? JXB_FLAG_AUTOINC : 0);
        const std::string path = dir_.File(name);
        EXPECT_EQ(DbfCreateFile(path.c_str(), img.data(), std::uint32_t(img.size()), true), 0u);
        return path;
    }

    // Opens a table into a new work area of the connection under handle h.
    std::uint32_t Open(const std::string &path, std::uint32_t ulConnection, std::uint16_t usHandle, bool bJxb,
                       bool bShared = false)
    {
        TBL_OPEN_REQUEST req;
        req.ucKind = bJxb ? 2 : 1;
        req.bShared = bShared;
        req.ucLockingMode = 2;
        std::uint32_t t = 0, wa = 0;
        bool found = false;
        // Opening a path that is already open shared yields the same table number, which is how a
        // test gets two work areas on one table.
        EXPECT_EQ(TblFindOpenTable(path.c_str(), req, &t, &found), 0u);
        EXPECT_EQ(TblAllocWorkArea(&wa), 0u);
        WORK_AREA &w = gpstWorkAreaTable[wa];
        // The link is made by hand in both directions: the work area records its table, owner and
        // handle, and the connection's handle array leads back to the work area. The handle
        // indexes that array directly, so it must be below USER_HANDLE_CAPACITY_START, the size
        // SetUp allocates.
        w.ulOpenTable = t;
        w.ucInUse = 1;
        w.ulOwner = ulConnection;
        w.usHandle = usHandle;
        w.ucAnsi = bJxb ? 1 : 0;
        users_[ulConnection].pulHandleArray[usHandle] = wa;
        return wa;
    }

    static std::uint32_t TableOf(std::uint32_t wa) { return gpstWorkAreaTable[wa].ulOpenTable; }

    // Appends a record through the record layer and writes its image:
    // name, qty, and the status byte given (DBF ' '/'*', JXB 0/1).
    std::uint32_t Add(std::uint32_t wa, std::uint32_t ulConnection, std::uint16_t usHandle, const std::string &name,
                      std::uint32_t qty, bool bDeleted = false)
    {
        const std::uint32_t t = TableOf(wa);
        OPEN_TABLE &ot = gpstFileTable[t];
        TBL_APPEND_RESULT r;
        EXPECT_EQ(TblAppendRecord(ulConnection, t, wa, 0, usHandle, false, &r), 0u);
        // The append has already drawn the autoinc value; it is passed on so that writing the full
        // image keeps it instead of putting 0 over it.
        std::vector<std::uint8_t> img = Image(t, name, qty, bDeleted, r.ulAutoInc);
        EXPECT_EQ(DbfWriteRecord(t, r.ulRecord, img.data()), 0u);
        // The record was written with DbfWriteRecord and not through the work area, so the work
        // area's own copy is marked as not valid.
        gpstWorkAreaTable[wa].ucRecordBufferValid = 0;
        // In a DBF the status byte alone marks a deletion. A JXB record must also be recycled,
        // which puts it on the table's free list.
        if (ot.ucTableType == TBL_TYPE_JXB && bDeleted) {
            EXPECT_EQ(TblRecycleRecord(ulConnection, t, usHandle, r.ulRecord), 0u);
        }
        return r.ulRecord;
    }

    // Marks record n deleted as a client delete would (JXB: recycled).
    void Delete(std::uint32_t wa, std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t n)
    {
        const std::uint32_t t = TableOf(wa);
        OPEN_TABLE &ot = gpstFileTable[t];
        // The whole record is read and written back with only byte 0 changed, so the field values
        // survive the deletion.
        std::vector<std::uint8_t> img(ot.ulRecordLength);
        ASSERT_EQ(DbfReadRecordRaw(t, n, img.data(), nullptr), 0u);
        img[0] = ot.ucTableType == TBL_TYPE_JXB ? JXB_STATUS_DELETED : '*';
        ASSERT_EQ(DbfWriteRecord(t, n, img.data()), 0u);
        if (ot.ucTableType == TBL_TYPE_JXB) {
            ASSERT_EQ(TblRecycleRecord(ulConnection, t, usHandle, n), 0u);
        }
    }

    static std::vector<std::uint8_t> Image(std::uint32_t t, const std::string &name, std::uint32_t qty, bool bDeleted,
                                           std::uint32_t autoinc = 0)
    {
        OPEN_TABLE &ot = gpstFileTable[t];
        std::vector<std::uint8_t> img(ot.ulRecordLength, ' ');
        DbfBlankRecord(ot, img.data(), ot.ulRecordLength);
        const COLUMN_ENTRY &c0 = ot.pstColumns[0];
        // A name longer than the column is cut to the column's length; a shorter one keeps the
        // blank fill behind it.
        std::memcpy(img.data() + c0.usOffset, name.data(), std::min<std::size_t>(name.size(), c0.usLength));
        const COLUMN_ENTRY &c1 = ot.pstColumns[1];
        if (ot.ucTableType == TBL_TYPE_JXB) {
            img[0] = bDeleted ? JXB_STATUS_DELETED : 0;
            plat::PutU32(img.data() + c1.usOffset, qty);
            // Offset 0 means the table has no autoinc column. It can't be a real column position
            // because byte 0 of a record is the status byte.
            if (ot.ulAutoIncOffset) plat::PutU32(img.data() + ot.ulAutoIncOffset, autoinc);
        } else {
            img[0] = bDeleted ? '*' : ' ';
            char num[8];
            // The remainder keeps the number within the four characters of the column: 42 becomes
            // "  42" and 12345 becomes "2345". The terminating zero stays in num, as only four
            // bytes are copied.
            std::snprintf(num, sizeof num, "%4u", qty % 10000);
            std::memcpy(img.data() + c1.usOffset, num, 4);
        }
        return img;
    }

    std::string NameOf(std::uint32_t t, const std::uint8_t *rec)
    {
        const COLUMN_ENTRY &c0 = gpstFileTable[t].pstColumns[0];
        // The column has a fixed width and no terminator, so the length is given explicitly and
        // the trailing blanks or zeros are stripped afterwards.
        std::string s(reinterpret_cast<const char *>(rec + c0.usOffset), c0.usLength);
        while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
        return s;
    }

    REQUEST_HEADER Header(std::uint8_t code)
    {
        // Bytes a test doesn't set are 0. A field that should be -1, such as an absent order slot,
        // therefore has to be written as 0xFFFF.
        REQUEST_HEADER h{};
        h.aucBytes[0] = code;
        return h;
    }

    tabletest::TempDir dir_;
    std::vector<USER_ENTRY> users_;
    USER_ENTRY *savedUsers_ = nullptr;
    std::uint32_t savedCount_ = 0;
};

} // namespace movetest
