// Ending a connection that holds several tables: whichever way the
// handles were numbered (by the server, chosen by the client, or a mix, for
// current and older clients), the disconnect closes every work area
// without recording the tables as disagreeing (9095), and another
// connection can then open each table exclusively.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/discovery_client.h"

using namespace jextest;

namespace {

// Compared as a count before and after the disconnect, so an entry logged earlier in the run does
// not fail the scenario.
constexpr long kDisagree = 9095;

// How one table of a scenario is reached.
enum class Way {
    // The New ways send handle 0 and take the number the server picks from the reply; the Chosen
    // ways send the step's own number.
    OpenNew,          // request 87, handle 0
    OpenChosen,       // request 87 with the scenario's handle
    OpenNewSharing,   // request 87, handle 0, lock-sharing byte 1 (keeps any reservation)
    CreateNew,        // request 74, handle 0
    CreateChosen,     // request 74 with the scenario's handle
};

// The handle counts only for OpenChosen and CreateChosen; the test sends 0 for the other ways
// whatever is stored here.
struct Step {
    Way way;
    std::uint16_t handle = 0;   // for the chosen ways
};

// Packet120 goes through the client's Disconnect(), which must succeed; Request30 is sent as a
// plain request that must go unanswered.
enum class End { Packet120, Request30 };

struct Scenario {
    const char *name;
    std::uint16_t clientVersion;   // 20: numbered by the server from 1; 0: handles 1..255 reserved
    std::vector<Step> steps;
    End end;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Scenario's namespace;
// without it a failure would print the struct as raw bytes.
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class CloseConnection : public ServerProcessTest<::testing::TestWithParam<Scenario>> {
protected:
    // GoogleTest runs this before each scenario and skips the test body if a fatal failure is
    // raised here.
    void SetUp() override { StartWithData(); }

    // The ASSERTs leave only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the test as well.
    void Connect(WireClient &c, std::uint16_t version)
    {
        ConnectOptions o;
        o.path = data_ + "/client.dbf";
        o.clientVersion = version;
        ConnectReply r;
        ASSERT_TRUE(c.Connect(o, &r));
        ASSERT_EQ(r.status, 0u);
    }

    // Sends request 87 and hands back the reply without judging its status, because
    // OpensExclusively expects refusals while it polls. Only a missing reply is a failure here.
    static Reply Open(WireClient &c, const std::string &path, std::uint16_t handle, std::uint16_t shared,
                      std::uint8_t sharing)
    {
        Bytes h(18, 0);
        h[0] = 87;
        PutLe16(h, 1, handle);
        PutLe16(h, 3, shared);
        h[7] = 2;
        h[11] = 1;
        h[16] = sharing;
        // Eleven zero bytes come before the path, which ends in a NUL.
        Bytes d(11, 0);
        d.insert(d.end(), path.begin(), path.end());
        d.push_back(0);
        Reply r;
        EXPECT_TRUE(c.Request(h, d, &r)) << path;
        return r;
    }

    // Sends request 74 with the NUL-terminated path followed directly by the table image; the
    // header carries both lengths so the two can be told apart.
    static Reply Create(WireClient &c, const std::string &path, std::uint16_t handle)
    {
        const Bytes image = NameTableHeader(0);
        Bytes h(18, 0);
        h[0] = 74;
        PutLe16(h, 1, handle);
        PutLe32(h, 3, 64);
        Bytes d(path.begin(), path.end());
        d.push_back(0);
        PutLe16(h, 7, std::uint16_t(image.size()));
        // Must be taken before the image is appended: at this point d holds only the path and its
        // NUL.
        PutLe16(h, 9, std::uint16_t(d.size()));
        h[11] = 2;
        h[13] = 1;
        d.insert(d.end(), image.begin(), image.end());
        Reply r;
        EXPECT_TRUE(c.Request(h, d, &r)) << path;
        return r;
    }

    // A table file with no records, for the open steps.
    void MakeTable(const std::string &path)
    {
        Bytes b = NameTableHeader(0);
        b.push_back(0x1A);
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
        std::fclose(f);
    }

    // Until another connection can open the table exclusively, which it
    // can only once the ended connection's work area is closed.
    static bool OpensExclusively(WireClient &c, const std::string &path)
    {
        // The deadline is tested after a refused try, so at least one open is made; later tries
        // follow about every 50 ms for 3 seconds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (;;) {
            Reply r = Open(c, path, 0, 0, 0);
            if (r.status == 0) {
                Bytes h(18, 0);
                h[0] = 3;
                // An open reply carries the table's handle at offset 14. The table is closed again
                // at once, so the probe holds nothing when the next path is tried.
                PutLe16(h, 1, GetLe16(r.header, 14));
                Reply rc;
                EXPECT_TRUE(c.Request(h, {}, &rc));
                EXPECT_EQ(rc.status, 0u);
                return true;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
};

// Opens or creates one table per step on connection a, ends that connection, then uses connection
// b to show that each table is free. Client a stays in scope to the end of the test, so its
// destructor plays no part in releasing the tables.
TEST_P(CloseConnection, ClosesEveryTableWithoutDisagreement)
{
    const Scenario &s = GetParam();
    WireClient a(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Connect(a, s.clientVersion));

    std::vector<std::string> paths;
    std::vector<std::uint16_t> handles;
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const Step &st = s.steps[i];
        const std::string path = data_ + "/t" + std::to_string(i) + ".dbf";
        paths.push_back(path);
        Reply r;
        std::uint16_t handle = 0;
        switch (st.way) {
        case Way::OpenNew:
        case Way::OpenChosen:
        case Way::OpenNewSharing:
            ASSERT_NO_FATAL_FAILURE(MakeTable(path));
            r = Open(a, path, st.way == Way::OpenChosen ? st.handle : 0, 1, st.way == Way::OpenNewSharing ? 1 : 0);
            ASSERT_EQ(r.status, 0u) << "step " << i;
            // The handle is at offset 14 in an open reply but at offset 4 in a create reply. If
            // the header is too short to hold it, the step's own number is used; for a New way
            // that is 0, which the check below rejects.
            handle = r.header.size() >= 16 ? GetLe16(r.header, 14) : st.handle;
            break;
        case Way::CreateNew:
        case Way::CreateChosen:
            r = Create(a, path, st.way == Way::CreateChosen ? st.handle : 0);
            ASSERT_EQ(r.status, 0u) << "step " << i;
            handle = r.header.size() >= 6 ? GetLe16(r.header, 4) : st.handle;
            break;
        }
        ASSERT_NE(handle, 0u) << "step " << i;
        // Guards against a server-picked number colliding with a chosen one. With 7 chosen in step
        // 0 and 9 in step 2, step 3 may get neither, nor the number given in step 1.
        for (std::uint16_t other : handles) ASSERT_NE(other, handle) << "step " << i << " reused a live handle";
        handles.push_back(handle);
    }
    const int before = CountLoggedErrors(srv_.Logs(), kDisagree);

    if (s.end == End::Packet120) {
        ASSERT_TRUE(a.Disconnect());
    } else {
        // No reply comes to a disconnect request: send it once and stop.
        RequestOptions o;
        // With the step limit equal to the total limit, the wait ends after a single step.
        o.stepTimeoutMs = 300;
        o.totalTimeoutMs = 300;
        Reply r;
        EXPECT_FALSE(a.Request(RequestHeader(30), {}, &r, o));
    }

    WireClient b(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Connect(b, 20));
    // EXPECT rather than ASSERT, so one table still held does not hide the state of the others.
    for (const std::string &p : paths) EXPECT_TRUE(OpensExclusively(b, p)) << p << " still open after the disconnect";
    // Read last: once the exclusive opens succeed, the closing of a's work areas is behind us and
    // an entry logged during it is counted.
    EXPECT_EQ(CountLoggedErrors(srv_.Logs(), kDisagree), before)
        << "an ordinary disconnect recorded its work areas as disagreeing";
}

// Each scenario's name becomes the last part of its test name, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Handles, CloseConnection,
    ::testing::Values(
        Scenario{"CurrentClientNewHandles", 20,
                 {{Way::OpenNew}, {Way::OpenNew}, {Way::CreateNew}, {Way::OpenNew}}, End::Packet120},
        Scenario{"CurrentClientNewHandlesRequest30", 20,
                 {{Way::OpenNew}, {Way::CreateNew}, {Way::OpenNew}}, End::Request30},
        Scenario{"CurrentClientChosenAndNew", 20,
                 {{Way::OpenChosen, 7}, {Way::OpenNew}, {Way::CreateChosen, 9}, {Way::OpenNew}}, End::Packet120},
        Scenario{"OlderClientNewHandles", 0,
                 {{Way::OpenNew}, {Way::OpenNew}, {Way::CreateNew}}, End::Packet120},
        Scenario{"OlderClientChosenThenNew", 0,
                 {{Way::OpenChosen, 5}, {Way::CreateChosen, 6}, {Way::OpenNew}, {Way::OpenNew}}, End::Packet120},
        Scenario{"OlderClientChosenThenNewRequest30", 0,
                 {{Way::OpenChosen, 5}, {Way::OpenNew}, {Way::CreateNew}}, End::Request30},
        Scenario{"OlderClientSharingKeepsReservation", 0,
                 {{Way::OpenNewSharing}, {Way::OpenChosen, 3}, {Way::OpenNewSharing}}, End::Packet120},
        Scenario{"OlderClientSharingThenNew", 0,
                 {{Way::OpenNewSharing}, {Way::OpenChosen, 3}, {Way::OpenNew}, {Way::OpenNew}}, End::Packet120}),
    [](const ::testing::TestParamInfo<Scenario> &i) { return std::string(i.param.name); });

} // namespace
