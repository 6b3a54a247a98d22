// Transactions end to end over two connections, on a JXB table, a DBF table
// with the "vqs_tps" column and a DBF table without it: what the other
// connection sees while a transaction is open (the committed image of a
// changed record, 7035 for an appended one, which positioning skips), the
// files after commit and rollback compared byte for byte with the same
// changes made without a transaction, the sequence errors, kept logs
// (requests 63 and 64), recovery on request (49) from a client, and the
// rollback of a transaction whose connection disconnects or is dropped by the
// watch dog.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/txn_support.h"
#include "runtime/errors.h"

using namespace jextest;
using namespace jextest::txn;
namespace fs = std::filesystem;

namespace {

class TxnServer : public TxnServerTest<> {
protected:
    // A connection with the form's table open and a transaction that has
    // changed record 2; the table's bytes before it in *before.
    std::uint16_t BeginWithChange(WireClient &a, Form f, Bytes *before)
    {
        const std::string path = data_ + "/" + FileName(f);
        *before = TableImage(f);
        tabletest::WriteBytes(path, *before);
        EXPECT_TRUE(ConnectTo(a, data_));
        const std::uint16_t h = OpenForm(a, path, f);
        EXPECT_EQ(Txn(a, 1), 0u);
        EXPECT_EQ(Write(a, h, 2, Image(f, "CHANGED")), 0u);
        return h;
    }
};

// The changes every scenario makes: record 2 gets a new name (request 20), a
// record is appended and named, record 4 is deleted (update 92).
void Changes(Form f, WireClient &c, std::uint16_t h, std::uint32_t *appended)
{
    ASSERT_EQ(Write(c, h, 2, Image(f, "CHANGED")), 0u);
    *appended = Append(c, h);
    ASSERT_EQ(*appended, kRecords + 1);
    ASSERT_EQ(Write(c, h, *appended, Image(f, "NEW")), 0u);
    ASSERT_EQ(Update(c, h, 4, Image(f, NameOf(4), true)), 0u);
}

class Visibility : public TxnServerTest<::testing::TestWithParam<Form>> {
protected:
    // The form's table, open on two connections.
    void OpenTwo(WireClient &a, WireClient &b, std::uint16_t *ha, std::uint16_t *hb)
    {
        const Form f = GetParam();
        const std::string path = data_ + "/" + FileName(f);
        tabletest::WriteBytes(path, TableImage(f));
        ASSERT_TRUE(ConnectTo(a, data_));
        ASSERT_TRUE(ConnectTo(b, data_));
        *ha = OpenForm(a, path, f);
        *hb = OpenForm(b, path, f);
        ASSERT_NE(*ha, 0u);
        ASSERT_NE(*hb, 0u);
    }
    // After the transaction: no log, both closed, the table as expected (and
    // as python3-dbfread reads it).
    void ExpectEnded(WireClient &a, WireClient &b, std::uint16_t ha, std::uint16_t hb, const Bytes &expected,
                     const char *names)
    {
        const Form f = GetParam();
        EXPECT_TRUE(LogsIn(logs_).empty());
        EXPECT_EQ(Status(a, RequestHeader(3, ha)), 0u);
        EXPECT_EQ(Status(b, RequestHeader(3, hb)), 0u);
        EXPECT_EQ(Diff(tabletest::ReadBytes(data_ + "/" + FileName(f)), expected), "");
        if (!IsJxb(f)) {
            EXPECT_EQ(DbfreadNames(data_, f), names);
        }
    }
    // The file after the changes are made without a transaction.
    Bytes Reference(bool commit)
    {
        const Form f = GetParam();
        const std::string path = data_ + "/ref_" + FileName(f);
        tabletest::WriteBytes(path, TableImage(f));
        WireClient c(srv_.UdpPort());
        EXPECT_TRUE(ConnectTo(c, data_));
        const std::uint16_t h = OpenForm(c, path, f);
        EXPECT_NE(h, 0u);
        if (commit) {
            std::uint32_t a = 0;
            Changes(f, c, h, &a);
        } else {
            // A rolled-back append stays as a deleted blank record.
            EXPECT_EQ(Append(c, h), kRecords + 1);
            Bytes blank = Image(f, "", true);
            EXPECT_EQ(Update(c, h, kRecords + 1, blank), 0u);
        }
        EXPECT_EQ(Status(c, RequestHeader(3, h)), 0u);
        const Bytes b = tabletest::ReadBytes(path);
        fs::remove(path);
        return b;
    }
};

TEST_P(Visibility, OtherConnectionSeesCommittedStateUntilCommit)
{
    const Form f = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start());
    const Bytes expected = Reference(true);
    const std::string path = data_ + "/" + FileName(f);
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    std::uint16_t ha = 0, hb = 0;
    ASSERT_NO_FATAL_FAILURE(OpenTwo(a, b, &ha, &hb));

    ASSERT_EQ(Txn(a, 1), 0u);
    std::uint32_t appended = 0;
    ASSERT_NO_FATAL_FAILURE(Changes(f, a, ha, &appended));
    EXPECT_EQ(LogsIn(logs_).size(), 1u);

    std::uint32_t st = 0;
    // The owner sees its own changes.
    EXPECT_EQ(NameIn(f, GoTo(a, ha, 2, &st)), "CHANGED");
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(NameIn(f, GoTo(a, ha, appended, &st)), "NEW");
    EXPECT_EQ(st, 0u);
    // The other connection sees the committed image, byte for byte.
    EXPECT_EQ(GoTo(b, hb, 2, &st), Image(f, NameOf(2)));
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(GoTo(b, hb, 4, &st), Image(f, NameOf(4)));
    // ... and not the appended record at all.
    GoTo(b, hb, appended, &st);
    EXPECT_EQ(st, ErrServer(7035));
    // Positioning passes over it: the last record B reaches is the last committed one.
    Reply r;
    Bytes bottom = RequestHeader(22, hb);
    PutLe16(bottom, 3, 0xFFFF);   // natural order
    bottom[5] = 1;
    PutLe16(bottom, 6, 0xFFFF);
    ASSERT_TRUE(b.Request(bottom, {}, &r));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(GetLe32(r.header, 4), kRecords);
    EXPECT_EQ(NameIn(f, r.data), NameOf(kRecords));
    // The table holds the committed images and marks only.
    const Bytes during = tabletest::ReadBytes(path);
    const std::vector<std::uint32_t> marked = MarkedRecords(f, during);
    EXPECT_EQ(marked, (std::vector<std::uint32_t>{2, 4, appended}));

    ASSERT_EQ(Txn(a, 2), 0u);
    EXPECT_EQ(NameIn(f, GoTo(b, hb, 2, &st)), "CHANGED");
    EXPECT_EQ(NameIn(f, GoTo(b, hb, appended, &st)), "NEW");
    EXPECT_EQ(st, 0u);
    ExpectEnded(a, b, ha, hb, expected, "R1\nCHANGED\nR3\nR5\nNEW\n");
}

TEST_P(Visibility, RollbackRestoresTheCommittedFiles)
{
    const Form f = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start());
    const Bytes expected = Reference(false);
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    std::uint16_t ha = 0, hb = 0;
    ASSERT_NO_FATAL_FAILURE(OpenTwo(a, b, &ha, &hb));
    ASSERT_EQ(Txn(a, 1), 0u);
    std::uint32_t appended = 0;
    ASSERT_NO_FATAL_FAILURE(Changes(f, a, ha, &appended));
    ASSERT_EQ(Txn(a, 3), 0u);
    std::uint32_t st = 0;
    EXPECT_EQ(GoTo(a, ha, 2, &st), Image(f, NameOf(2)));
    EXPECT_EQ(GoTo(b, hb, 4, &st), Image(f, NameOf(4)));
    GoTo(b, hb, appended, &st);
    EXPECT_EQ(st, 0u) << "after the rollback the appended record is an ordinary deleted one";
    ExpectEnded(a, b, ha, hb, expected, "R1\nR2\nR3\nR4\nR5\n");
}

// Disconnect (30) and the watch dog's drop both roll an open transaction back.
TEST_P(Visibility, DisconnectRollsBack)
{
    const Form f = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string path = data_ + "/" + FileName(f);
    const Bytes before = TableImage(f);
    tabletest::WriteBytes(path, before);
    {
        WireClient a(srv_.UdpPort());
        ASSERT_TRUE(ConnectTo(a, data_));
        const std::uint16_t ha = OpenForm(a, path, f);
        ASSERT_EQ(Txn(a, 1), 0u);
        ASSERT_EQ(Write(a, ha, 2, Image(f, "CHANGED")), 0u);
        ASSERT_EQ(Write(a, ha, 3, Image(f, "ALSO")), 0u);
        // Request 30 ends the connection without a reply.
        (void)Status(a, RequestHeader(30), {}, 1500);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!LogsIn(logs_).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(LogsIn(logs_).empty());
    EXPECT_EQ(Diff(tabletest::ReadBytes(path), before), "");
}

INSTANTIATE_TEST_SUITE_P(Forms, Visibility, ::testing::Values(Form::kJxb, Form::kDbfTps, Form::kDbf),
                         [](const auto &i) { return std::string(FormName(i.param)); });

TEST_F(TxnServer, WatchDogDropRollsBack)
{
    srv_.SetDword("CLIENT_TIMEOUT", 10);
    // One-second ticks, each counting as ten seconds of idleness: the drop
    // comes within two seconds, not after up to twenty.
    srv_.SetDword("FLUSH_FREQUENCY", 1000);
    srv_.SetText("LAN_IP_ADDRESS", "127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(Start());
    const Form f = Form::kDbfTps;
    const std::string path = data_ + "/" + FileName(f);
    WireClient a(srv_.UdpPort());
    Bytes before;
    (void)BeginWithChange(a, f, &before);
    ASSERT_NE(MarkedRecords(f, tabletest::ReadBytes(path)).size(), 0u);
    // The client goes silent; the watch dog drops it and rolls back.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!LogsIn(logs_).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(LogsIn(logs_).empty());
    EXPECT_EQ(Diff(tabletest::ReadBytes(path), before), "");
}

// The server's stop rolls back a transaction that is still open.
TEST_F(TxnServer, StopRollsBack)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const Form f = Form::kJxb;
    const std::string path = data_ + "/" + FileName(f);
    WireClient a(srv_.UdpPort());
    Bytes before;
    const std::uint16_t ha = BeginWithChange(a, f, &before);
    ASSERT_EQ(Append(a, ha), kRecords + 1);
    EXPECT_TRUE(srv_.Stop()) << srv_.Stderr();
    EXPECT_TRUE(LogsIn(logs_).empty());
    const Bytes now = tabletest::ReadBytes(path);
    EXPECT_TRUE(MarkedRecords(f, now).empty());
    ASSERT_GE(now.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin() + HeaderLength(f), before.end(), now.begin() + HeaderLength(f)))
        << "the committed records are untouched";
}

TEST_F(TxnServer, SequenceErrorsAndKeptLogs)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    WireClient a(srv_.UdpPort());
    ASSERT_TRUE(ConnectTo(a, data_));
    EXPECT_EQ(Txn(a, 2), ErrInternal(9058)) << "commit outside a transaction";
    EXPECT_EQ(Txn(a, 3), ErrInternal(9058)) << "rollback outside a transaction";
    EXPECT_EQ(Txn(a, 4), ErrInternal(9063));
    ASSERT_EQ(Txn(a, 1), 0u);
    EXPECT_EQ(Txn(a, 1), ErrInternal(9058)) << "begin inside a transaction";
    ASSERT_EQ(LogsIn(logs_).size(), 1u);
    const std::string log = LogsIn(logs_)[0];
    // A fresh log: the banner and its pre-extension, open state, private to the server's user.
    const Bytes b = tabletest::ReadBytes(log);
    EXPECT_EQ(b.size(), 69030u);
    EXPECT_EQ(b[0], 0x20);
    EXPECT_EQ(std::string(b.begin() + 5, b.begin() + 29), "JEX TPS Log File 7.0    ");
    EXPECT_EQ(fs::status(log).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    EXPECT_EQ(Txn(a, 4), ErrInternal(9063)) << "the transaction stays open";
    ASSERT_EQ(Txn(a, 2), 0u);
    EXPECT_TRUE(LogsIn(logs_).empty()) << "an empty commit deletes its log";

    // Kept logs: a tag before a commit keeps the log, in state 5.
    Bytes h63 = RequestHeader(63);
    PutLe32(h63, 3, 7);
    EXPECT_EQ(Status(a, h63), 0u);
    ASSERT_EQ(Txn(a, 1), 0u);
    ASSERT_EQ(Txn(a, 2), 0u);
    ASSERT_EQ(LogsIn(logs_).size(), 1u);
    const std::string kept = LogsIn(logs_)[0];
    EXPECT_EQ(tabletest::ReadBytes(kept)[0], 5);
    Reply r;
    ASSERT_TRUE(a.Request(RequestHeader(64), {}, &r));
    EXPECT_EQ(r.status, 0u);
    ASSERT_GE(r.header.size(), 9u);
    EXPECT_EQ(GetLe32(r.header, 4), 7u);
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), kept);
    ASSERT_TRUE(a.Request(RequestHeader(64), {}, &r));
    EXPECT_EQ(GetLe32(r.header, 4), 0u);
    EXPECT_TRUE(r.data.empty());
    EXPECT_TRUE(fs::exists(kept)) << "taking it from the queue leaves the file";
    // The tag is used up; a tag before a rollback keeps nothing.
    EXPECT_EQ(Status(a, h63), 0u);
    ASSERT_EQ(Txn(a, 1), 0u);
    ASSERT_EQ(Txn(a, 3), 0u);
    EXPECT_EQ(LogsIn(logs_).size(), 1u);
    // Recovery leaves a kept (committed) log alone.
    EXPECT_EQ(Status(a, RequestHeader(49)), 0u);
    EXPECT_TRUE(fs::exists(kept));
}

// Request 49 from a client is answered, the connection keeps answering, and
// the log of another connection's open transaction is not touched.
TEST_F(TxnServer, RecoveryRequestSkipsALiveTransaction)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const Form f = Form::kJxb;
    const std::string path = data_ + "/" + FileName(f);
    tabletest::WriteBytes(path, TableImage(f));
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    ASSERT_TRUE(ConnectTo(a, data_));
    ASSERT_TRUE(ConnectTo(b, data_));
    const std::uint16_t ha = OpenForm(a, path, f);
    ASSERT_EQ(Txn(a, 1), 0u);
    ASSERT_EQ(Write(a, ha, 2, Image(f, "CHANGED")), 0u);
    EXPECT_EQ(Status(b, RequestHeader(49), {}, 5000), ErrServer(7036)) << "A's log is in use and stays";
    EXPECT_EQ(Status(b, RequestHeader(45), {}, 5000), ErrServer(7036));
    EXPECT_EQ(Txn(b, 1), 0u) << "B's connection still answers";
    EXPECT_EQ(Txn(b, 2), 0u);
    ASSERT_EQ(Txn(a, 2), 0u);
    std::uint32_t st = 0;
    EXPECT_EQ(NameIn(f, GoTo(b, OpenForm(b, path, f), 2, &st)), "CHANGED");
    EXPECT_EQ(Status(b, RequestHeader(49), {}, 5000), 0u) << "nothing left to recover";
}

} // namespace
