// Record and file locks end to end over the datagram protocol: two clients
// on one shared DBF table lock, are refused (as an answer), unlock, and lose
// their locks when they close the table or disconnect; another process
// holding the same bytes with plain fcntl locks excludes them and is
// excluded; a small lock table answers 7007.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "e2e/e2e_fixture.h"
#include "runtime/error_table_reader.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

// The NAME C(10) table with ten records.
Bytes TenRecords()
{
    Bytes b = NameTableHeader(10);
    for (int i = 0; i < 10; ++i) {
        b.push_back(' ');
        for (int k = 0; k < 10; ++k)
            b.push_back(std::uint8_t('a' + i));
    }
    b.push_back(0x1A);
    return b;
}

constexpr std::uint8_t kRecord = 5;
constexpr std::uint8_t kFile = 6;

class LockRequests : public ServerProcessTest<> {
protected:
    void Start(std::uint32_t ulLocks = 0)
    {
        srv_.SetDword("CONNECTIONS", 10);
        if (ulLocks)
            srv_.SetDword("LOCKS", ulLocks);
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        path_ = data_ + "/shared.dbf";
        tabletest::WriteBytes(path_, TenRecords());
    }
    void TearDown() override
    {
        a_.reset();
        b_.reset();
        ServerProcessTest::TearDown();
    }
    std::unique_ptr<WireClient> Connect()
    {
        auto c = std::make_unique<WireClient>(srv_.UdpPort());
        ConnectOptions o;
        o.path = data_;
        ConnectReply cr;
        EXPECT_TRUE(c->Connect(o, &cr));
        EXPECT_EQ(cr.status, 0u);
        return c;
    }
    // Opens the table shared with the locking mode; the handle, 0 on failure.
    std::uint16_t Open(WireClient &c, std::uint8_t ucMode)
    {
        Reply r;
        std::uint16_t h = 0;
        if (!OpenShared(c, path_, ucMode, 1, &r, &h))
            ADD_FAILURE() << "open status " << r.status;
        return h;
    }
    // Request 28: status and the record number answered (0 when refused).
    std::pair<std::uint32_t, std::uint32_t> Lock(WireClient &c, std::uint16_t h, std::uint8_t kind, std::uint32_t rec)
    {
        Bytes hd = RequestHeader(28, h);
        hd[4] = kind;
        PutLe32(hd, 5, 1);
        PutLe32(hd, 9, rec);
        Reply r;
        EXPECT_TRUE(c.Request(hd, {}, &r));
        EXPECT_EQ(r.header.size(), 13u);
        if (r.header.size() < 13)
            return {r.status, 0xFFFFFFFF};
        return {r.status, GetLe32(r.header, 9)};
    }
    std::uint32_t Unlock(WireClient &c, std::uint16_t h, std::uint8_t kind, std::uint32_t rec)
    {
        Bytes hd = RequestHeader(29, h);
        hd[3] = kind;
        PutLe32(hd, 4, 1);
        PutLe32(hd, 8, rec);
        Reply r;
        EXPECT_TRUE(c.Request(hd, {}, &r));
        return r.status;
    }
    // Request 40: the lock-report number of the holder, -1 for none.
    int Owner(WireClient &c, std::uint16_t h, std::uint32_t rec)
    {
        Bytes hd = RequestHeader(40, h);
        PutLe32(hd, 3, rec);
        Reply r;
        EXPECT_TRUE(c.Request(hd, {}, &r));
        EXPECT_EQ(r.status, 0u);
        if (r.header.size() < 6)
            return -2;
        return std::int16_t(r.header[4] | (r.header[5] << 8));
    }
    std::uint32_t Close(WireClient &c, std::uint16_t h)
    {
        Reply r;
        EXPECT_TRUE(c.Request(RequestHeader(3, h), {}, &r));
        return r.status;
    }
    // A second process with plain POSIX locks: "ok" when the range is free.
    std::string ProbeTry(std::uint64_t start, std::uint64_t len)
    {
        const std::string script = data_ + "/probe.py";
        std::ofstream(script) << "import fcntl, sys\n"
                                 "f = open(sys.argv[1], 'r+b')\n"
                                 "try:\n"
                                 "    fcntl.lockf(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB, int(sys.argv[3]), int(sys.argv[2]))\n"
                                 "    print('ok')\n"
                                 "except OSError:\n"
                                 "    print('busy')\n";
        std::string out = testlog::RunCommand("timeout 30 /usr/bin/python3 '" + script + "' '" + path_ + "' " +
                                              std::to_string(start) + " " + std::to_string(len));
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    std::string path_;
    std::unique_ptr<WireClient> a_, b_;
};

} // namespace

TEST_F(LockRequests, RecordAndFileLocksBetweenTwoClients)
{
    Start();
    a_ = Connect();
    b_ = Connect();
    const std::uint16_t ha = Open(*a_, 2), hb = Open(*b_, 2);
    ASSERT_NE(ha, 0);
    ASSERT_NE(hb, 0);
    EXPECT_EQ(Lock(*a_, ha, kRecord, 3), std::make_pair(0u, 3u));
    // Refused: status 0 with the record number zeroed.
    EXPECT_EQ(Lock(*b_, hb, kRecord, 3), std::make_pair(0u, 0u));
    EXPECT_EQ(Owner(*b_, hb, 3), 0);
    EXPECT_EQ(Owner(*b_, hb, 4), -1);
    // Another program sees our lock at the Clipper offset.
    EXPECT_EQ(ProbeTry(1000000003, 1), "busy");
    EXPECT_EQ(ProbeTry(1000000004, 1), "ok");
    // File locks: refused while any record lock stands, also the holder's own.
    EXPECT_EQ(Lock(*b_, hb, kFile, 1), std::make_pair(0u, 0u));
    EXPECT_EQ(Lock(*a_, ha, kFile, 1), std::make_pair(0u, 0u));
    EXPECT_EQ(Unlock(*a_, ha, kRecord, 3), 0u);
    EXPECT_EQ(ProbeTry(1000000003, 1), "ok");
    EXPECT_EQ(Lock(*b_, hb, kFile, 1), std::make_pair(0u, 1u));
    EXPECT_EQ(Lock(*a_, ha, kRecord, 7), std::make_pair(0u, 0u));
    EXPECT_EQ(Owner(*a_, ha, 9), 0);
    EXPECT_EQ(ProbeTry(1000000009, 1), "busy");
    EXPECT_EQ(Unlock(*b_, hb, kFile, 0), 0u);
    EXPECT_EQ(Lock(*a_, ha, kRecord, 7), std::make_pair(0u, 7u));
    // Out of range and bad requests are errors.
    EXPECT_EQ(Lock(*a_, ha, kRecord, 12).first, (9000u << 16) | 9041u);
    EXPECT_EQ(Lock(*a_, ha, 4, 1).first, (9000u << 16) | 9069u);
    EXPECT_EQ(Unlock(*b_, hb, kRecord, 7), (9000u << 16) | 9008u);
}

TEST_F(LockRequests, LocksGoWithCloseAndDisconnect)
{
    Start();
    a_ = Connect();
    b_ = Connect();
    const std::uint16_t ha = Open(*a_, 3), hb = Open(*b_, 3);
    ASSERT_NE(ha, 0);
    ASSERT_NE(hb, 0);
    ASSERT_EQ(Lock(*a_, ha, kRecord, 2), std::make_pair(0u, 2u));
    ASSERT_EQ(Close(*a_, ha), 0u);
    EXPECT_EQ(Lock(*b_, hb, kRecord, 2), std::make_pair(0u, 2u));
    EXPECT_EQ(Unlock(*b_, hb, kRecord, 2), 0u);
    const std::uint16_t ha2 = Open(*a_, 3);
    ASSERT_NE(ha2, 0);
    ASSERT_EQ(Lock(*a_, ha2, kFile, 1).second, 1u);
    EXPECT_EQ(Lock(*b_, hb, kRecord, 4), std::make_pair(0u, 0u));
    ASSERT_TRUE(a_->Disconnect());
    // The acknowledgement leaves first; the disconnect request that follows
    // it closes a's tables and frees its locks a moment later.
    std::pair<std::uint32_t, std::uint32_t> got;
    EXPECT_TRUE(WaitFor(
        [&] {
            got = Lock(*b_, hb, kRecord, 4);
            return got != std::make_pair(0u, 0u);
        },
        5000, 2));
    EXPECT_EQ(got, std::make_pair(0u, 4u));
    // The FoxPro byte of record 4 (header 65, records of 11) is b's now.
    EXPECT_EQ(ProbeTry(0x40000000u + 65 + 3 * 11, 1), "busy");
}

TEST_F(LockRequests, SmallLockTableAnswers7007)
{
    Start(2);
    a_ = Connect();
    const std::uint16_t h = Open(*a_, 2);
    ASSERT_NE(h, 0);
    EXPECT_EQ(Lock(*a_, h, kRecord, 1), std::make_pair(0u, 1u));
    EXPECT_EQ(Lock(*a_, h, kRecord, 2), std::make_pair(0u, 2u));
    EXPECT_EQ(Lock(*a_, h, kRecord, 3).first, (7000u << 16) | 7007u);
    EXPECT_EQ(ProbeTry(1000000003, 1), "ok");
    EXPECT_EQ(Unlock(*a_, h, kRecord, 1), 0u);
    EXPECT_EQ(Lock(*a_, h, kRecord, 3), std::make_pair(0u, 3u));
}
