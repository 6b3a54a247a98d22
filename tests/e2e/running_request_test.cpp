// What a datagram connection sees while one of its requests runs for a
// while: a pack of a large DBF. The request's fragment sent again is answered
// with progress (171) until the reply is there; a disconnect (120) is
// acknowledged at once while the pack still ends properly and only then gives
// the slot back; other clients keep being served; an abort (188) is
// acknowledged (205) and leaves a whole table, old or packed. The pack is
// held by the file-fault layer at its first block of records (the second
// write of the new file) until the test lets it go on, so each test acts
// while it surely runs, however fast the machine is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "e2e/e2e_fixture.h"
#include "e2e/held_pack.h"
#include "support/time_scale.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

// Several blocks of records, so that the held pack has written part of the
// new file.
constexpr std::uint32_t kRecords = 40000;
constexpr std::uint32_t kKept = kRecords - kRecords / 3;
constexpr std::uint32_t kHeader = kNameTableHeader;
constexpr std::uint32_t kRecord = kNameTableRecord;
// Upper bound for a pack with its reply; only reached when something hangs.
constexpr int kPackDeadlineMs = 60000;

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// NAME C(10) holding the record number; every third record deleted.
const Bytes &BigDbf()
{
    static const Bytes b = [] {
        Bytes t = NameTableHeader(kRecords);
        t.reserve(kHeader + std::size_t(kRecords) * kRecord + 1);
        char rec[16];
        for (std::uint32_t r = 1; r <= kRecords; ++r) {
            std::snprintf(rec, sizeof rec, "%c%-10u", r % 3 == 0 ? '*' : ' ', r);
            t.insert(t.end(), rec, rec + kRecord);
        }
        t.push_back(0x1A);
        return t;
    }();
    return b;
}

// The one datagram of a header-only request: sent first, and sent again as
// the probe of a running request.
Bytes RequestFragment(const WireClient &c, std::uint16_t sequence, const Bytes &header)
{
    WirePacket p;
    p.flags = wire::kFlagLast;
    p.type = wire::kDataShort;
    p.sequence = sequence;
    p.user = c.User();
    p.total = 0;
    p.fragment = 0;
    p.inlineBytes = header;
    return WireBuild(p);
}

// Everything a connection received while its request ran.
struct Observed {
    int progress = 0;          // 171 for the running request
    int strayProgress = 0;     // 171 with another sequence or connection number
    bool abortAck = false;     // 205
    bool disconnectAck = false; // 137
    int replyFragments = 0;    // data packets of the request's sequence
    bool replied = false;
    std::uint32_t status = 0xFFFFFFFF;
    Bytes header;
    Bytes data;
};

// Reads what arrives for the request with `sequence` until done() holds or
// the time is up. When the line is quiet for probeMs, the request fragment is
// sent again (when given): while the request runs that asks for progress, once
// it is answered it asks for the reply again. A pack reply is one fragment
// (status header plus the 32-byte table header).
bool Pump(WireClient &c, std::uint16_t sequence, const Bytes &probe, int timeoutMs, Observed *o,
          const std::function<bool(const Observed &)> &done, int probeMs = 100)
{
    const long long deadline = NowMs() + ScaledMs(timeoutMs);
    while (!done(*o)) {
        if (NowMs() > deadline) return false;
        WirePacket p;
        if (!c.Receive(&p, probeMs)) {
            if (!probe.empty()) c.SendRaw(probe);
            continue;
        }
        if (!p.checksumOk) continue;
        switch (p.type) {
        case wire::kProgress:
            if (p.sequence == sequence && p.user == c.User())
                ++o->progress;
            else
                ++o->strayProgress;
            break;
        case wire::kAbortAck:
            o->abortAck = true;
            break;
        case wire::kDisconnectAck:
            o->disconnectAck = true;
            break;
        default:
            if (wire::IsData(p.type) && p.sequence == sequence) {
                ++o->replyFragments;
                if (p.fragment == 0 && (p.flags & wire::kFlagLast)) {
                    o->replied = true;
                    o->header = p.inlineBytes;
                    o->data = p.data;
                    if (o->header.size() >= 4) o->status = GetLe32(o->header, 0);
                }
            }
            break;
        }
    }
    return true;
}

// The packed table: the header counts the kept records, which follow in
// their old order, and the file ends right after them.
void ExpectPackedFile(const std::string &path)
{
    const Bytes file = tabletest::ReadBytes(path);
    ASSERT_GE(file.size(), kHeader);
    ASSERT_EQ(GetLe32(file, 4), kKept);
    ASSERT_EQ(file.size(), kHeader + std::size_t(kKept) * kRecord + 1);
    EXPECT_EQ(file.back(), 0x1A);
    std::uint32_t n = 0;
    for (std::uint32_t src = 1; src <= kRecords; ++src) {
        if (src % 3 == 0) continue;
        const std::size_t at = kHeader + std::size_t(n++) * kRecord;
        ASSERT_EQ(file[at], ' ') << "record " << n;
        ASSERT_EQ(std::stoul(std::string(reinterpret_cast<const char *>(&file[at + 1]), 10)), src) << "record " << n;
    }
}

// Either the untouched old table or the packed one, nothing in between.
void ExpectOldOrPackedFile(const std::string &path, bool *packed)
{
    const Bytes file = tabletest::ReadBytes(path);
    ASSERT_GE(file.size(), kHeader);
    const std::uint32_t count = GetLe32(file, 4);
    ASSERT_TRUE(count == kRecords || count == kKept) << count;
    *packed = count == kKept;
    if (*packed) {
        ASSERT_NO_FATAL_FAILURE(ExpectPackedFile(path));
    } else {
        ASSERT_TRUE(file == BigDbf()) << "the old table was changed";
    }
}

// An outside reader sees exactly the records that are not deleted.
void ExpectOutsideReaderCount(const std::string &folder, const std::string &file)
{
    const std::string out = tabletest::RunPython(folder,
                                                 "import dbfread\n"
                                                 "t = dbfread.DBF('" + file + "')\n"
                                                 "print(sum(1 for _ in t))\n");
    EXPECT_EQ(out, std::to_string(kKept) + "\n");
}

class RunningRequest : public ServerProcessTest<> {
protected:
    // The pack's second write of its new file waits for the release file.
    void StartServer(std::uint32_t connections)
    {
        srv_.SetDword("CONNECTIONS", connections);
        held_.Arm(srv_);
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        path_ = data_ + "/big.dbf";
        tabletest::WriteBytes(path_, BigDbf());
    }
    void WaitHeld() { held_.WaitHeld(srv_); }
    void Release() { held_.Release(); }
    ConnectOptions Options() const
    {
        ConnectOptions o;
        o.path = data_;
        return o;
    }
    void Connect(WireClient &c)
    {
        ConnectReply r;
        ASSERT_TRUE(c.Connect(Options(), &r));
        ASSERT_EQ(r.status, 0u);
        ASSERT_NE(r.user, 0);
    }
    // Request 87 with share mode 0: a pack needs the table to itself.
    void OpenExclusive(WireClient &c, std::uint16_t *handle)
    {
        Reply r;
        ASSERT_TRUE(OpenTable(c, path_, false, 2, 1, &r, handle))
            << "status " << r.status << ", reply complete " << r.complete << ", progress answers "
            << r.progressAnswers << ", server running " << srv_.Running();
    }
    // Sends the pack (request 4) as one raw datagram and returns its sequence;
    // the client's sequence then stands at it, so the requests that follow
    // the reply take the next one.
    std::uint16_t StartPack(WireClient &c, std::uint16_t handle, Bytes *fragment)
    {
        const std::uint16_t seq = std::uint16_t(c.Sequence() + 1);
        *fragment = RequestFragment(c, seq, RequestHeader(4, handle));
        c.SendRaw(*fragment);
        c.SetSequence(seq);
        return seq;
    }
    // The record count request 81 reports for the open table.
    std::uint32_t RecordCount(WireClient &c, std::uint16_t handle)
    {
        Reply r;
        if (!c.Request(RequestHeader(81, handle), {}, &r) || r.status != 0 || r.header.size() < 8) return 0xFFFFFFFF;
        return GetLe32(r.header, 4);
    }
    static void ExpectEcho(WireClient &c, std::uint8_t seed)
    {
        Bytes data(300);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(seed + i * 7);
        Reply r;
        ASSERT_TRUE(c.Simple(62, data, &r)) << "echo " << int(seed);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.data, data);
    }

    std::string path_;
    HeldPack held_;
};

} // namespace

// The fragment of the running pack sent again is answered with progress for
// that request, never with a reply or anything else; the reply that follows
// is the normal one and the table is packed.
TEST_F(RunningRequest, RepeatedFragmentGetsProgressThenTheReply)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(4));
    WireClient a(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Connect(a));
    std::uint16_t handle = 0;
    ASSERT_NO_FATAL_FAILURE(OpenExclusive(a, &handle));

    Bytes fragment;
    const std::uint16_t seq = StartPack(a, handle, &fragment);
    ASSERT_NO_FATAL_FAILURE(WaitHeld());
    Observed o;
    EXPECT_TRUE(Pump(a, seq, fragment, 10000, &o, [](const Observed &s) { return s.progress >= 2 || s.replied; }))
        << "a repeated fragment of the running pack was not answered with 171";
    EXPECT_FALSE(o.replied) << "a reply while the pack is held";
    Release();
    ASSERT_TRUE(Pump(a, seq, fragment, kPackDeadlineMs, &o, [](const Observed &s) { return s.replied; }))
        << "no reply; progress answers " << o.progress;
    RecordProperty("progressAnswers", o.progress);
    EXPECT_EQ(o.strayProgress, 0);
    EXPECT_FALSE(o.abortAck);
    EXPECT_FALSE(o.disconnectAck);
    EXPECT_EQ(o.replyFragments, 1);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.header.size(), 4u);
    // The reply carries the new table header.
    ASSERT_EQ(o.data.size(), 32u);
    EXPECT_EQ(GetLe32(o.data, 4), kKept);

    // The fragment sent once more now fetches the same reply again, not a
    // second pack or a progress answer.
    Observed again;
    ASSERT_TRUE(Pump(a, seq, fragment, 5000, &again, [](const Observed &s) { return s.replied; }));
    // One progress answer may still be on its way from a probe that crossed
    // the reply; more would mean the request is running again.
    EXPECT_LE(again.progress, 1);
    EXPECT_EQ(again.status, 0u);
    EXPECT_EQ(again.data, o.data);

    EXPECT_EQ(RecordCount(a, handle), kKept);
    ASSERT_NO_FATAL_FAILURE(ExpectPackedFile(path_));
    ExpectOutsideReaderCount(data_, "big.dbf");
}

// A disconnect while the pack runs is acknowledged without waiting for the
// pack, which still ends with a whole packed table; the request gets no
// reply, and the only slot is given to a new client only once the pack is
// over.
TEST_F(RunningRequest, DisconnectDuringPackLetsItFinishThenFreesTheSlot)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(1));
    WireClient a(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Connect(a));
    std::uint16_t handle = 0;
    ASSERT_NO_FATAL_FAILURE(OpenExclusive(a, &handle));

    Bytes fragment;
    const std::uint16_t seq = StartPack(a, handle, &fragment);
    ASSERT_NO_FATAL_FAILURE(WaitHeld());
    Observed o;

    WirePacket d;
    d.type = wire::kDisconnect;
    d.sequence = std::uint16_t(seq + 1);
    d.user = a.User();
    ASSERT_TRUE(a.Send(d));
    // The acknowledgement comes while the pack still runs; resend the
    // disconnect if it is lost, never the request.
    ASSERT_TRUE(Pump(a, seq, WireBuild(d), 5000, &o, [](const Observed &s) { return s.disconnectAck; }, 300));

    // Until the pack is over the slot stays taken (refused with 7033); the
    // first client let in must find the table packed and whole, because the
    // pack and the close that follows it are done by then.
    {
        WireClient early(srv_.UdpPort());
        ConnectReply r;
        ASSERT_TRUE(early.Connect(Options(), &r));
        EXPECT_EQ(r.status, wire::Status(7000, 7033)) << "the slot was given away while the pack is held";
    }
    Release();
    int refused = 1;
    bool admitted = false;
    const long long deadline = NowMs() + ScaledMs(kPackDeadlineMs);
    while (!admitted && NowMs() < deadline) {
        WireClient next(srv_.UdpPort());
        ConnectReply r;
        ASSERT_TRUE(next.Connect(Options(), &r));
        if (r.status == 0) {
            admitted = true;
            ASSERT_NO_FATAL_FAILURE(ExpectPackedFile(path_));
            // The new connection works, and can take the table exclusively:
            // the disconnected connection closed it.
            ASSERT_NO_FATAL_FAILURE(ExpectEcho(next, 9));
            std::uint16_t h2 = 0;
            ASSERT_NO_FATAL_FAILURE(OpenExclusive(next, &h2));
            EXPECT_EQ(RecordCount(next, h2), kKept);
            break;
        }
        EXPECT_EQ(r.status, wire::Status(7000, 7033));
        ++refused;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(admitted) << "the slot of the disconnected connection was never freed";
    RecordProperty("refusedWhilePacking", refused);

    // The disconnected request never got a reply: whatever reached A's
    // socket since the 137 is still waiting there.
    Observed late;
    Pump(a, seq, {}, 200, &late, [](const Observed &) { return false; });
    EXPECT_EQ(o.replyFragments + late.replyFragments, 0) << "a reply went to a disconnected connection";
    ExpectOutsideReaderCount(data_, "big.dbf");
}

// Another client's requests are served while a pack runs on a worker.
TEST_F(RunningRequest, OtherClientIsServedDuringPack)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(4));
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Connect(a));
    ASSERT_NO_FATAL_FAILURE(Connect(b));
    std::uint16_t handle = 0;
    ASSERT_NO_FATAL_FAILURE(OpenExclusive(a, &handle));

    Bytes fragment;
    const std::uint16_t seq = StartPack(a, handle, &fragment);
    ASSERT_NO_FATAL_FAILURE(WaitHeld());
    // The held pack cannot end while B's requests are answered.
    for (int i = 0; i < 5; ++i) {
        Bytes data(200, std::uint8_t(i));
        Reply r;
        ASSERT_TRUE(b.Simple(62, data, &r)) << "the other client was not served during the pack, echo " << i;
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.data, data);
    }
    Observed o;
    Release();
    ASSERT_TRUE(Pump(a, seq, fragment, kPackDeadlineMs, &o, [](const Observed &s) { return s.replied; }));
    EXPECT_EQ(o.status, 0u);
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(b, 3));
    EXPECT_EQ(RecordCount(a, handle), kKept);
    ASSERT_NO_FATAL_FAILURE(ExpectPackedFile(path_));
}

// An abort during the pack is acknowledged; the request still gets a reply,
// the server goes on serving both connections, and the table is whole.
TEST_F(RunningRequest, AbortDuringPackIsAcknowledgedAndLeavesTableWhole)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(4));
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Connect(a));
    ASSERT_NO_FATAL_FAILURE(Connect(b));
    std::uint16_t handle = 0;
    ASSERT_NO_FATAL_FAILURE(OpenExclusive(a, &handle));

    Bytes fragment;
    const std::uint16_t seq = StartPack(a, handle, &fragment);
    ASSERT_NO_FATAL_FAILURE(WaitHeld());
    Observed o;

    WirePacket ab;
    ab.type = wire::kAbort;
    ab.sequence = seq;
    ab.user = a.User();
    const Bytes abort = WireBuild(ab);
    ASSERT_TRUE(a.SendRaw(abort));
    // The 205 may be lost like any datagram: ask again on silence.
    ASSERT_TRUE(Pump(a, seq, abort, 5000, &o, [](const Observed &s) { return s.abortAck; }, 300))
        << "no 205 for the abort";
    EXPECT_TRUE(b.Echo());
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(b, 1));
    EXPECT_FALSE(o.replied) << "a reply while the pack is held";
    Release();

    // The request ends with a reply of its own (done or aborted).
    ASSERT_TRUE(Pump(a, seq, fragment, kPackDeadlineMs, &o, [](const Observed &s) { return s.replied; }))
        << "the aborted request never ended";
    bool packed = false;
    ASSERT_NO_FATAL_FAILURE(ExpectOldOrPackedFile(path_, &packed));
    if (o.status == 0) {
        EXPECT_TRUE(packed) << "the pack reported success but the table is not packed";
    }
    RecordProperty("abortedPackStatus", std::to_string(o.status));
    EXPECT_EQ(RecordCount(a, handle), packed ? kKept : kRecords);

    // Both connections go on working.
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(a, 2));
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(b, 4));
}

// With a single worker, held by the pack, no worker waits on the sockets:
// the receive thread reads what comes meanwhile. Probes are answered with
// progress, an abort with 205, and another client's request waits in the
// queue for the worker and is answered once the pack is over.
TEST_F(RunningRequest, WithTheOnlyWorkerBusyProbesAbortsAndRequestsAreStillTaken)
{
    srv_.SetDword("THREADS", 1);
    ASSERT_NO_FATAL_FAILURE(StartServer(4));
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Connect(a));
    ASSERT_NO_FATAL_FAILURE(Connect(b));
    std::uint16_t handle = 0;
    ASSERT_NO_FATAL_FAILURE(OpenExclusive(a, &handle));

    Bytes fragment;
    const std::uint16_t seq = StartPack(a, handle, &fragment);
    ASSERT_NO_FATAL_FAILURE(WaitHeld());
    Observed o;
    ASSERT_TRUE(Pump(a, seq, fragment, 10000, &o, [](const Observed &s) { return s.progress >= 2 || s.replied; }))
        << "no 171 while the only worker runs the pack";
    EXPECT_FALSE(o.replied);
    WirePacket ab;
    ab.type = wire::kAbort;
    ab.sequence = seq;
    ab.user = a.User();
    const Bytes abort = WireBuild(ab);
    ASSERT_TRUE(a.SendRaw(abort));
    ASSERT_TRUE(Pump(a, seq, abort, 5000, &o, [](const Observed &s) { return s.abortAck; }, 300))
        << "no 205 while the only worker runs the pack";

    Bytes echo(100);
    for (std::size_t i = 0; i < echo.size(); ++i) echo[i] = std::uint8_t(i * 3);
    // The echo: its header and data in one datagram.
    const std::uint16_t seqB = std::uint16_t(b.Sequence() + 1);
    WirePacket p;
    p.flags = wire::kFlagLast;
    p.type = wire::kDataShort;
    p.sequence = seqB;
    p.user = b.User();
    p.total = std::uint32_t(echo.size());
    p.inlineBytes = RequestHeader(62);
    p.data = echo;
    const Bytes withData = WireBuild(p);
    ASSERT_TRUE(b.SendRaw(withData));
    b.SetSequence(seqB);
    Release();
    ASSERT_TRUE(Pump(a, seq, fragment, kPackDeadlineMs, &o, [](const Observed &s) { return s.replied; }))
        << "the pack never ended";
    Observed ob;
    ASSERT_TRUE(Pump(b, seqB, withData, 10000, &ob, [](const Observed &s) { return s.replied; }))
        << "the other client's request, taken in while the worker was busy, got no reply";
    EXPECT_EQ(ob.status, 0u);
    EXPECT_EQ(ob.data, echo);
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(a, 5));
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(b, 6));
}
