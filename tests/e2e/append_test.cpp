// Appends end to end over the datagram protocol: eight clients append to one
// shared table at once, in each locking mode that takes byte ranges (DBF)
// and to a JXB table; every record number is handed out once, the count and
// the end-of-file byte are right, and the records read back through the
// server (go to, record CRC) and, for DBF, through python3-dbfread.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr int kClients = 8;
constexpr int kAppendsPerClient = 10;
constexpr std::uint32_t kTotal = kClients * kAppendsPerClient;

std::uint32_t U32(const Bytes &b, std::size_t off)
{
    return std::uint32_t(b[off]) | (std::uint32_t(b[off + 1]) << 8) | (std::uint32_t(b[off + 2]) << 16) |
           (std::uint32_t(b[off + 3]) << 24);
}
void Put16(Bytes &b, std::size_t off, std::uint16_t v)
{
    b[off] = std::uint8_t(v);
    b[off + 1] = std::uint8_t(v >> 8);
}
void Put32(Bytes &b, std::size_t off, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[off + i] = std::uint8_t(v >> (8 * i));
}

// dBASE III table with one character field NAME of 10: header 65, record 11.
constexpr std::uint32_t kDbfHeader = 65;
constexpr std::uint32_t kDbfRecord = 11;
Bytes EmptyDbf()
{
    Bytes b(kDbfHeader + 1, 0);
    b[0] = 0x03;
    b[1] = 124;
    b[2] = 1;
    b[3] = 1;
    Put16(b, 8, kDbfHeader);
    Put16(b, 10, kDbfRecord);
    std::memcpy(&b[32], "NAME", 4);
    b[32 + 11] = 'C';
    b[32 + 16] = 10;
    b[64] = 0x0D;
    b[65] = 0x1A;
    return b;
}

// JXB table: character field of 10 and an autoinc field, record prefix 4.
constexpr std::uint32_t kJxbHeader = 400 + 2 * 200;
constexpr std::uint32_t kJxbRecord = 1 + 4 + 10 + 4;
constexpr std::uint32_t kJxbAutoIncOffset = 15;
Bytes EmptyJxb()
{
    Bytes b(kJxbHeader, 0);
    std::memcpy(b.data(), "Kestralon Table", 15);
    Put32(b, 20, 1);
    Put32(b, 32, kJxbHeader);
    Put32(b, 36, kJxbRecord);
    Put32(b, 80, 1);      // next autoinc value
    Put32(b, 88, 0x02);   // has an autoinc column
    Put16(b, 356, 4);
    Put16(b, 358, 2);
    std::uint8_t *d = &b[400];
    std::memcpy(d, "name", 4);
    d[129] = 4;           // character
    d[131] = 5;           // offset
    d[135] = 10;          // length
    d += 200;
    std::memcpy(d, "id", 2);
    d[129] = 15;          // autoinc
    d[131] = kJxbAutoIncOffset;
    d[135] = 4;
    return b;
}

struct Variant {
    const char *name;
    bool jxb;
    std::uint8_t mode;
};

class AppendBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        srv_.SetDword("CONNECTIONS", 20);
        ASSERT_TRUE(srv_.Start()) << srv_.Stderr();
        data_ = srv_.Root() + "/data";
        ::mkdir(data_.c_str(), 0755);
    }
    void TearDown() override
    {
        clients_.clear();
        if (srv_.Running()) {
            EXPECT_TRUE(srv_.Stop()) << srv_.Stdout() << srv_.Stderr();
        }
    }
    // Connects and opens the table shared; returns the handle (0 on failure).
    std::uint16_t ConnectAndOpen(WireClient &c, const std::string &path, const Variant &v)
    {
        ConnectOptions o;
        o.path = data_;
        ConnectReply cr;
        if (!c.Connect(o, &cr) || cr.status != 0) return 0;
        Bytes h = RequestHeader(87);
        Put16(h, 3, 1);                   // shared
        h[7] = v.mode;
        h[11] = v.jxb ? 2 : 1;
        h[16] = 1;                        // lock sharing 1: the reply carries the handle
        Bytes d(11, 0);
        std::memcpy(d.data(), "T", 1);
        d.insert(d.end(), path.begin(), path.end());
        d.push_back(0);
        Reply r;
        if (!c.Request(h, d, &r) || r.status != 0 || r.header.size() < 16) {
            ADD_FAILURE() << "open status " << r.status;
            return 0;
        }
        return std::uint16_t(r.header[14] | (r.header[15] << 8));
    }

    ServerProcess srv_;
    std::string data_;
    std::vector<std::unique_ptr<WireClient>> clients_;
};

class Append : public AppendBase, public ::testing::WithParamInterface<Variant> {};

// What one client saw of its appends.
struct ClientResult {
    std::uint16_t handle = 0;
    std::vector<std::uint32_t> records;
    std::vector<std::uint32_t> autoIncs;
    std::string failure;
};

TEST_P(Append, EightClientsAppendAtOnce)
{
    const Variant v = GetParam();
    const std::string file = v.jxb ? "shared.jxb" : "shared.dbf";
    const std::string path = data_ + "/" + file;
    tabletest::WriteBytes(path, v.jxb ? EmptyJxb() : EmptyDbf());
    const std::uint32_t headerLen = v.jxb ? kJxbHeader : kDbfHeader;
    const std::uint32_t recordLen = v.jxb ? kJxbRecord : kDbfRecord;

    std::vector<ClientResult> results(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients_.push_back(std::make_unique<WireClient>(srv_.UdpPort()));
        results[i].handle = ConnectAndOpen(*clients_.back(), path, v);
        ASSERT_NE(results[i].handle, 0) << "client " << i;
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i]() {
            ClientResult &res = results[i];
            WireClient &c = *clients_[i];
            for (int k = 0; k < kAppendsPerClient; ++k) {
                Bytes h = RequestHeader(76, res.handle);
                Reply r;
                RequestOptions o;
                o.totalTimeoutMs = 20000;
                if (!c.Request(h, {}, &r, o) || r.status != 0 || r.data.size() != 16) {
                    res.failure = "append status " + std::to_string(r.status);
                    return;
                }
                res.autoIncs.push_back(U32(r.data, 0));
                res.records.push_back(U32(r.data, 4));
                // The count answered already covers the record handed out.
                if (U32(r.data, 8) < U32(r.data, 4)) res.failure = "count below record";
            }
        });
    }
    for (std::thread &t : threads) t.join();

    std::set<std::uint32_t> all;
    std::set<std::uint32_t> autoIncs;
    for (const ClientResult &r : results) {
        ASSERT_TRUE(r.failure.empty()) << r.failure;
        ASSERT_EQ(r.records.size(), std::size_t(kAppendsPerClient));
        all.insert(r.records.begin(), r.records.end());
        autoIncs.insert(r.autoIncs.begin(), r.autoIncs.end());
    }
    // Every record number once, and nothing missing.
    ASSERT_EQ(all.size(), std::size_t(kTotal));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), kTotal);

    const Bytes bytes = tabletest::ReadBytes(path);
    if (v.jxb) {
        EXPECT_EQ(U32(bytes, 24), kTotal);
        EXPECT_EQ(bytes.size(), std::size_t(headerLen) + kTotal * recordLen);
        EXPECT_EQ(U32(bytes, 80), kTotal + 1);
        ASSERT_EQ(autoIncs.size(), std::size_t(kTotal));
        EXPECT_EQ(*autoIncs.rbegin(), kTotal);
        // Each appended record carries its autoinc value and stays marked
        // deleted until its work area writes it back.
        for (const ClientResult &r : results)
            for (std::size_t k = 0; k < r.records.size(); ++k) {
                const std::size_t ofs = headerLen + std::size_t(r.records[k] - 1) * recordLen;
                EXPECT_EQ(bytes[ofs], 0x01);
                EXPECT_EQ(U32(bytes, ofs + kJxbAutoIncOffset), r.autoIncs[k]);
            }
    } else {
        EXPECT_EQ(U32(bytes, 4), kTotal);
        ASSERT_EQ(bytes.size(), std::size_t(headerLen) + kTotal * recordLen + 1);
        EXPECT_EQ(bytes.back(), 0x1A);
        const std::string out =
            tabletest::RunPython(data_, "import dbfread\n"
                                        "t = dbfread.DBF('" + file + "')\n"
                                        "rs = list(t)\n"
                                        "print(len(rs), t.header.numrecords, all(r['NAME'] == '' for r in rs))\n");
        EXPECT_EQ(out, "80 80 True\n");
    }

    // Each client reads its last record back through the server, as stored.
    for (int i = 0; i < kClients; ++i) {
        const std::uint32_t rec = results[i].records.back();
        const Bytes want(bytes.begin() + headerLen + (rec - 1) * recordLen,
                         bytes.begin() + headerLen + rec * recordLen);
        Reply r;
        Bytes h = RequestHeader(19, results[i].handle);
        Put32(h, 3, rec);
        ASSERT_TRUE(clients_[i]->Request(h, {}, &r));
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(r.data, want);
        // The CRC of the record body (no memo columns here).
        h[0] = 103;
        ASSERT_TRUE(clients_[i]->Request(h, {}, &r));
        ASSERT_EQ(r.status, 0u);
        ASSERT_GE(r.header.size(), 8u);
        const std::size_t bodyStart = v.jxb ? 5 : 1;
        const std::uint32_t crc = std::uint32_t(::crc32(0, want.data() + bodyStart, uInt(want.size() - bodyStart)));
        EXPECT_EQ(U32(r.header, 4), crc);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Append,
                         ::testing::Values(Variant{"Clipper", false, 2}, Variant{"FoxPro", false, 3},
                                           Variant{"Own", false, 4}, Variant{"Jxb", true, 1}),
                         [](const ::testing::TestParamInfo<Variant> &i) { return std::string(i.param.name); });

// Request 19 and 70 edge answers, on one connection and a second one.
TEST_F(AppendBase, GoToAndLockAnswers)
{
    const std::string path = data_ + "/g.dbf";
    tabletest::WriteBytes(path, EmptyDbf());
    const Variant v{"Clipper", false, 2};
    clients_.push_back(std::make_unique<WireClient>(srv_.UdpPort()));
    clients_.push_back(std::make_unique<WireClient>(srv_.UdpPort()));
    const std::uint16_t h1 = ConnectAndOpen(*clients_[0], path, v);
    const std::uint16_t h2 = ConnectAndOpen(*clients_[1], path, v);
    ASSERT_NE(h1, 0);
    ASSERT_NE(h2, 0);
    Reply r;
    for (int i = 0; i < 2; ++i) {
        // Lock option 1: the append's record lock replaces the older ones.
        Bytes ah = RequestHeader(76, h1);
        Put32(ah, 3, 1);
        ASSERT_TRUE(clients_[0]->Request(ah, {}, &r));
        ASSERT_EQ(r.status, 0u);
    }
    auto goTo = [&](int c, std::uint8_t code, std::uint16_t h, std::uint32_t rec) {
        Bytes hd = RequestHeader(code, h);
        Put32(hd, 3, rec);
        EXPECT_TRUE(clients_[c]->Request(hd, {}, &r));
    };
    // Record 0 and count + 1: 7038; handle 0: 9012.
    goTo(0, 19, h1, 0);
    EXPECT_EQ(r.status, wire::Status(7000, 7038));
    EXPECT_TRUE(r.data.empty());
    goTo(0, 19, h1, 3);
    EXPECT_EQ(r.status, wire::Status(7000, 7038));
    goTo(0, 19, 0, 1);
    EXPECT_EQ(r.status, wire::Status(9000, 9012));
    // Client 1 still holds record 2 from its append; client 2 locks record 1.
    goTo(1, 70, h2, 1);
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.header.size(), 5u);
    EXPECT_EQ(r.header[4], 1);
    EXPECT_EQ(r.data.size(), std::size_t(kDbfRecord));
    // Record 2 is locked by client 1: status 0, not locked, no data.
    goTo(1, 70, h2, 2);
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.header.size(), 5u);
    EXPECT_EQ(r.header[4], 0);
    EXPECT_TRUE(r.data.empty());
    // The older append request answers the start of the table file.
    ASSERT_TRUE(clients_[1]->Request(RequestHeader(31, h2), {}, &r));
    ASSERT_EQ(r.status, 0u);
    const Bytes bytes = tabletest::ReadBytes(path);
    ASSERT_EQ(r.data.size(), 32u);
    EXPECT_EQ(r.data, Bytes(bytes.begin(), bytes.begin() + 32));
    EXPECT_EQ(U32(r.data, 4), 3u);
    EXPECT_EQ(bytes.size(), std::size_t(kDbfHeader) + 3 * kDbfRecord + 1);
}

} // namespace
