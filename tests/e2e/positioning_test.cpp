// Positioning, update and pack end to end over the datagram protocol, on a
// DBF and a JXB table: appends written back with update requests, deletes,
// skips with several records per reply in both directions with deleted
// records hidden and shown, the change seen by a second connection, and for
// DBF a pack checked by python3-dbfread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

// DBF: the NAME C(10) table. JXB: name C(10), prefix 4, record 15.
constexpr std::uint32_t kDbfRecord = kNameTableRecord;
constexpr std::uint32_t kJxbRecord = 15;
// The name starts at byte 5 and its 10 bytes end the record, 5 + 10 = 15; byte 0 holds the deleted
// flag.
constexpr std::uint32_t kJxbName = 5;
Bytes EmptyDbf()
{
    Bytes b = NameTableHeader(0);
    // The end-of-file byte follows the header directly, since there are no records between them.
    b.push_back(0x1A);
    return b;
}
Bytes EmptyJxb() { return NameJxbHeader(0); }

// The parameter picks the table form, true for JXB and false for DBF; the helpers read jxb_ and
// rl_, so SetUp must set both before any of them runs.
class PositioningE2e : public ServerProcessTest<::testing::TestWithParam<bool>> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        jxb_ = GetParam();
        path_ = data_ + (jxb_ ? "/t.jxb" : "/t.dbf");
        tabletest::WriteBytes(path_, jxb_ ? EmptyJxb() : EmptyDbf());
        rl_ = jxb_ ? kJxbRecord : kDbfRecord;
    }
    // Connects and opens the table, giving 0 if the connection is refused, so a caller must check
    // the handle before using it. The option works opposite to its name: 1 hides deleted records,
    // 0 shows them.
    std::uint16_t Open(WireClient &c, bool hideDeleted)
    {
        ConnectOptions o;
        o.path = data_;
        o.showDeleted = hideDeleted ? 1 : 0;
        ConnectReply cr;
        if (!c.Connect(o, &cr) || cr.status != 0) return 0;
        Reply r;
        std::uint16_t h = 0;
        OpenShared(c, path_, 2, jxb_ ? 2 : 1, &r, &h);
        return h;
    }
    // Builds a whole record of rl_ bytes. The name is padded with blanks to 10 bytes and a longer
    // one is cut; byte 0 carries the deleted flag, 1 or 0 for JXB, '*' or blank for DBF.
    Bytes Image(const std::string &name, bool deleted)
    {
        Bytes img(rl_, jxb_ ? 0 : ' ');
        const std::size_t at = jxb_ ? kJxbName : 1;
        for (std::size_t i = 0; i < 10; ++i) img[at + i] = i < name.size() ? std::uint8_t(name[i]) : ' ';
        img[0] = jxb_ ? (deleted ? 1 : 0) : (deleted ? '*' : ' ');
        return img;
    }
    // Sends one record image behind a 10-byte prefix: code, handle, a 16-bit 1, a byte 1 and the
    // record number, low byte first (record 3 goes as 3, 0, 0, 0). The code stands in the request
    // header as well.
    std::uint32_t Update(WireClient &c, std::uint16_t handle, std::uint8_t code, std::uint32_t rec, const Bytes &img)
    {
        Bytes d(5, 0);
        d[0] = code;
        PutLe16(d, 1, handle);
        PutLe16(d, 3, 1);
        d.push_back(1);
        for (int i = 0; i < 4; ++i) d.push_back(std::uint8_t(rec >> (8 * i)));
        d.insert(d.end(), img.begin(), img.end());
        Reply r;
        EXPECT_TRUE(c.Request(RequestHeader(code), d, &r));
        return r.status;
    }
    // Request 67: the names gathered and the reply's flags.
    std::string Skip(WireClient &c, std::uint16_t handle, std::uint32_t from, std::int32_t n, std::uint16_t wanted,
                     std::uint16_t *eof = nullptr)
    {
        Bytes h = RequestHeader(67, handle);
        PutLe16(h, 3, 0xFFFF);
        PutLe16(h, 5, 0xFFFF);
        h[7] = ' ';
        // A backward step travels as two's complement, so -1 is sent as 0xFFFFFFFF.
        PutLe32(h, 8, std::uint32_t(n));
        PutLe32(h, 12, from);
        Bytes d(4, 0);
        PutLe16(d, 0, wanted);
        Reply r;
        EXPECT_TRUE(c.Request(h, d, &r));
        EXPECT_EQ(r.status, 0u);
        // Guards the header reads below; "?" matches no expected list, so a short reply fails the
        // caller's comparison.
        if (r.header.size() < 14) return "?";
        if (eof) *eof = GetLe16(r.header, 6);
        const std::uint16_t got = GetLe16(r.header, 8);
        std::string out;
        const std::size_t at = jxb_ ? kJxbName : 1;
        // Each entry is a 4-byte record number and the record image, 19 bytes for JXB, so its
        // third entry starts at 38. The size test stops the loop at the end of the data even if
        // the count claims more.
        for (std::uint16_t i = 0; i < got && (i + 1u) * (rl_ + 4) <= r.data.size(); ++i) {
            const std::size_t base = i * (rl_ + 4);
            out += std::to_string(GetLe32(r.data, base)) + ":";
            std::string name(reinterpret_cast<const char *>(&r.data[base + 4 + at]), 10);
            while (!name.empty() && name.back() == ' ') name.pop_back();
            out += name + " ";
        }
        return out;
    }

    std::string path_;
    bool jxb_ = false;
    std::uint32_t rl_ = 0;
};

} // namespace

TEST_P(PositioningE2e, UpdatesDeletesAndSkipsOverTwoConnections)
{
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    const std::uint16_t ha = Open(a, true);    // hides deleted records
    const std::uint16_t hb = Open(b, false);   // shows them (DBF)
    ASSERT_NE(ha, 0);
    ASSERT_NE(hb, 0);
    for (int i = 1; i <= 5; ++i) {
        Bytes h = RequestHeader(76, ha);
        PutLe32(h, 3, 1);
        Reply r;
        ASSERT_TRUE(a.Request(h, {}, &r));
        ASSERT_EQ(r.status, 0u);
        // The table starts empty, so the appends must number the records 1 to 5; the update that
        // follows fills in the new record.
        ASSERT_EQ(GetLe32(r.data, 4), std::uint32_t(i));
        ASSERT_EQ(Update(a, ha, 92, i, Image("R" + std::to_string(i), false)), 0u);
    }
    // A delete is an ordinary update whose image has the deleted flag set.
    ASSERT_EQ(Update(a, ha, 91, 2, Image("R2", true)), 0u);
    ASSERT_EQ(Update(a, ha, 91, 4, Image("R4", true)), 0u);
    ASSERT_EQ(Update(a, ha, 91, 3, Image("THREE", false)), 0u);

    std::uint16_t eof = 0;
    // Starting at 0 stands before the first record. Two records are wanted and 2 is hidden, so 1
    // and 3 fill the reply and the end flag stays 0.
    EXPECT_EQ(Skip(a, ha, 0, 1, 2, &eof), "1:R1 3:THREE ");
    EXPECT_EQ(eof, 0);
    EXPECT_EQ(Skip(a, ha, 3, 1, 10, &eof), "5:R5 ");
    EXPECT_EQ(Skip(a, ha, 5, 1, 10, &eof), "");
    EXPECT_EQ(eof, 1);
    // Record 6 is one past the last, so the backward walk begins with 5.
    EXPECT_EQ(Skip(a, ha, 6, -1, 10), "5:R5 3:THREE 1:R1 ");
    // The second connection sees the change; JXB deleted records never show.
    EXPECT_EQ(Skip(b, hb, 0, 1, 10), jxb_ ? "1:R1 3:THREE 5:R5 " : "1:R1 2:R2 3:THREE 4:R4 5:R5 ");

    // Top and bottom, skip one.
    Bytes h = RequestHeader(22, ha);
    PutLe16(h, 3, 0xFFFF);
    h[5] = 1;
    PutLe16(h, 6, 0xFFFF);
    Reply r;
    ASSERT_TRUE(a.Request(h, {}, &r));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(GetLe32(r.header, 4), 5u);
    EXPECT_EQ(r.data.size(), rl_);
    h = RequestHeader(23, ha);
    PutLe16(h, 3, 0xFFFF);
    PutLe16(h, 5, 0xFFFF);
    PutLe32(h, 8, 1);
    PutLe32(h, 12, 1);
    ASSERT_TRUE(a.Request(h, {}, &r));
    EXPECT_EQ(r.status, 0u);
    // One step from record 1 passes the deleted 2 and lands on 3.
    EXPECT_EQ(GetLe32(r.header, 8), 3u);

    if (jxb_) {
        // Both deleted records went to the free chain.
        ASSERT_TRUE(a.Request(RequestHeader(81, ha), {}, &r));
        EXPECT_EQ(GetLe32(r.header, 8), 2u);
    }
    // Pack needs the table to itself.
    Bytes close = RequestHeader(3, hb);
    ASSERT_TRUE(b.Request(close, {}, &r));
    ASSERT_EQ(r.status, 0u);
    ASSERT_TRUE(a.Request(RequestHeader(4, ha), {}, &r));
    ASSERT_EQ(r.status, 0u);
    // Packing renumbers what is kept: 3 becomes 2 and 5 becomes 3, read through the same handle.
    EXPECT_EQ(Skip(a, ha, 0, 1, 10), "1:R1 2:THREE 3:R5 ");
    ASSERT_TRUE(a.Request(RequestHeader(3, ha), {}, &r));
    if (!jxb_) {
        const std::string out = tabletest::RunPython(data_,
            "import dbfread\n"
            "t = dbfread.DBF('t.dbf', load=True)\n"
            "print(' '.join(r['NAME'] for r in t.records), len(t.deleted))\n");
        // The 0 counts deleted records left in the file, showing that the pack removed them rather
        // than hid them.
        EXPECT_EQ(out, "R1 THREE R5 0\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, PositioningE2e, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Jxb" : "Dbf"; });
