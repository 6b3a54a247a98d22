// Appends end to end over the datagram protocol: eight clients append to one
// shared table at once, in each locking mode that takes byte ranges (DBF)
// and to a JXB table, and write each new record's values back (update 92 and
// write-by-number 20 in turn) while the others are still appending; every
// record number is handed out once, the count and the end-of-file byte are
// right, every record holds exactly what its client wrote, also after the
// clients closed the table, read back through the server (go to, record CRC)
// and, for DBF, through python3-dbfread.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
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

// dBASE III table with NAME C(10) and RECNO N(6,0): header 97, record 17.
constexpr std::uint32_t kDbfHeader = 32 + 2 * 32 + 1;
constexpr std::uint32_t kDbfRecord = 1 + 10 + 6;
constexpr std::size_t kDbfName = 1;
constexpr std::size_t kDbfRecNo = 11;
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
    std::memcpy(&b[64], "RECNO", 5);
    b[64 + 11] = 'N';
    b[64 + 16] = 6;
    b[kDbfHeader - 1] = 0x0D;
    b[kDbfHeader] = 0x1A;
    return b;
}

// JXB table: character field of 10, an autoinc field and an integer field,
// record prefix 4.
constexpr std::uint32_t kJxbHeader = 400 + 3 * 200;
constexpr std::uint32_t kJxbRecord = 1 + 4 + 10 + 4 + 4;
constexpr std::size_t kJxbName = 5;
constexpr std::uint32_t kJxbAutoIncOffset = 15;
constexpr std::size_t kJxbRecNo = 19;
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
    Put16(b, 358, 3);
    std::uint8_t *d = &b[400];
    std::memcpy(d, "name", 4);
    d[129] = 4;           // character
    d[131] = kJxbName;    // offset
    d[135] = 10;          // length
    d += 200;
    std::memcpy(d, "id", 2);
    d[129] = 15;          // autoinc
    d[131] = kJxbAutoIncOffset;
    d[135] = 4;
    d += 200;
    std::memcpy(d, "recno", 5);
    d[129] = 11;          // integer
    d[131] = kJxbRecNo;
    d[135] = 4;
    return b;
}

// The value a client writes into the character field: client and sequence.
std::string NameOf(int client, int seq) { return "C" + std::to_string(client) + "S" + std::to_string(seq); }

// The image of a written record: the name, the record number in the second
// field (DBF: right-aligned digits; JXB: u32), a JXB's autoinc value as
// handed out, status "not deleted" and a zero JXB prefix.
Bytes ImageOf(bool jxb, const std::string &name, std::uint32_t record, std::uint32_t autoInc)
{
    if (jxb) {
        Bytes img(kJxbRecord, 0);
        for (std::size_t i = 0; i < 10; ++i) img[kJxbName + i] = i < name.size() ? std::uint8_t(name[i]) : ' ';
        Put32(img, kJxbAutoIncOffset, autoInc);
        Put32(img, kJxbRecNo, record);
        return img;
    }
    Bytes img(kDbfRecord, ' ');
    std::memcpy(&img[kDbfName], name.data(), std::min<std::size_t>(name.size(), 10));
    char digits[8];
    std::snprintf(digits, sizeof digits, "%6u", record);
    std::memcpy(&img[kDbfRecNo], digits, 6);
    return img;
}

// Update 91/92 with one record entry.
Bytes UpdateData(std::uint8_t code, std::uint16_t handle, std::uint32_t record, const Bytes &img)
{
    Bytes d(5, 0);
    d[0] = code;
    Put16(d, 1, handle);
    Put16(d, 3, 1);
    d.push_back(1);
    for (int i = 0; i < 4; ++i) d.push_back(std::uint8_t(record >> (8 * i)));
    d.insert(d.end(), img.begin(), img.end());
    return d;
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
        return Open(c, path, v);
    }
    // Opens the table shared on a connected client; the handle (0 on failure).
    static std::uint16_t Open(WireClient &c, const std::string &path, const Variant &v)
    {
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

    // Writes a record image back: update 91/92 with one record entry, or
    // request 20 by number. The status answered (0xFFFFFFFF: no answer).
    static std::uint32_t WriteBack(WireClient &c, std::uint16_t handle, std::uint8_t code, std::uint32_t rec,
                                   const Bytes &img)
    {
        RequestOptions o;
        o.totalTimeoutMs = 20000;
        Reply r;
        bool sent = false;
        if (code == 20) {
            Bytes h = RequestHeader(20, handle);
            Put32(h, 3, rec);
            sent = c.Request(h, img, &r, o);
        } else {
            sent = c.Request(RequestHeader(code), UpdateData(code, handle, rec, img), &r, o);
        }
        return sent ? r.status : 0xFFFFFFFFu;
    }
    // Request 19: the record as the server answers it (empty on failure).
    static Bytes GoTo(WireClient &c, std::uint16_t handle, std::uint32_t rec, std::uint32_t *status = nullptr)
    {
        Bytes h = RequestHeader(19, handle);
        Put32(h, 3, rec);
        Reply r;
        if (!c.Request(h, {}, &r)) return {};
        if (status) *status = r.status;
        return r.status == 0 ? r.data : Bytes{};
    }
    // Request 103: the record CRC (0 and status set on failure).
    static std::uint32_t RecordCrc(WireClient &c, std::uint16_t handle, std::uint32_t rec, std::uint32_t *status)
    {
        Bytes h = RequestHeader(103, handle);
        Put32(h, 3, rec);
        Reply r;
        *status = 0xFFFFFFFFu;
        if (!c.Request(h, {}, &r)) return 0;
        *status = r.status;
        return r.status == 0 && r.header.size() >= 8 ? U32(r.header, 4) : 0;
    }
    static std::uint32_t Close(WireClient &c, std::uint16_t handle)
    {
        Reply r;
        if (!c.Request(RequestHeader(3, handle), {}, &r)) return 0xFFFFFFFFu;
        return r.status;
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

// Half the writes go through update 92 (which also gives the append's record
// lock back), half through request 20 (which keeps it); each client's last
// record is written one way or the other, so closing the table afterwards
// is checked for both.
std::uint8_t WriteCode(int client, int seq) { return (client + seq) % 2 == 0 ? 92 : 20; }

TEST_P(Append, EightClientsAppendAndWriteAtOnce)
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
                const std::uint32_t rec = U32(r.data, 4);
                res.autoIncs.push_back(U32(r.data, 0));
                res.records.push_back(rec);
                // The count answered already covers the record handed out.
                if (U32(r.data, 8) < rec) res.failure = "count below record";
                const std::uint8_t code = WriteCode(i, k);
                const std::uint32_t st = WriteBack(c, res.handle, code, rec, ImageOf(v.jxb, NameOf(i, k), rec, U32(r.data, 0)));
                if (st != 0) {
                    res.failure = "write " + std::to_string(code) + " of record " + std::to_string(rec) +
                                  " status " + std::to_string(st);
                    return;
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();

    std::set<std::uint32_t> all;
    std::set<std::uint32_t> autoIncs;
    std::map<std::uint32_t, Bytes> expected;
    std::map<std::uint32_t, std::string> names;
    for (int i = 0; i < kClients; ++i) {
        const ClientResult &r = results[i];
        ASSERT_TRUE(r.failure.empty()) << "client " << i << ": " << r.failure;
        ASSERT_EQ(r.records.size(), std::size_t(kAppendsPerClient));
        all.insert(r.records.begin(), r.records.end());
        autoIncs.insert(r.autoIncs.begin(), r.autoIncs.end());
        for (int k = 0; k < kAppendsPerClient; ++k) {
            expected[r.records[k]] = ImageOf(v.jxb, NameOf(i, k), r.records[k], r.autoIncs[k]);
            names[r.records[k]] = NameOf(i, k);
        }
    }
    // Every record number once, and nothing missing.
    ASSERT_EQ(all.size(), std::size_t(kTotal));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), kTotal);

    // Each client reads its last record back through the server, and its CRC
    // is that of the body it wrote (no memo columns here).
    const std::size_t bodyStart = v.jxb ? 5 : 1;
    for (int i = 0; i < kClients; ++i) {
        const std::uint32_t rec = results[i].records.back();
        const Bytes &want = expected[rec];
        std::uint32_t status = 0;
        EXPECT_EQ(GoTo(*clients_[i], results[i].handle, rec, &status), want) << "record " << rec;
        EXPECT_EQ(status, 0u);
        const std::uint32_t crc = RecordCrc(*clients_[i], results[i].handle, rec, &status);
        ASSERT_EQ(status, 0u);
        EXPECT_EQ(crc, std::uint32_t(::crc32(0, want.data() + bodyStart, uInt(want.size() - bodyStart))));
    }
    // One connection sees every record as its writer left it.
    for (std::uint32_t rec = 1; rec <= kTotal; ++rec)
        EXPECT_EQ(GoTo(*clients_[0], results[0].handle, rec), expected[rec]) << "record " << rec;

    // Closing the table keeps every written record as it is, whichever
    // request wrote it.
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(Close(*clients_[i], results[i].handle), 0u) << "client " << i;

    const Bytes bytes = tabletest::ReadBytes(path);
    if (v.jxb) {
        EXPECT_EQ(U32(bytes, 24), kTotal);
        ASSERT_EQ(bytes.size(), std::size_t(headerLen) + kTotal * recordLen);
        EXPECT_EQ(U32(bytes, 80), kTotal + 1);
        EXPECT_EQ(U32(bytes, 40), 0u) << "first free record";
        EXPECT_EQ(U32(bytes, 48), 0u) << "free record count";
        ASSERT_EQ(autoIncs.size(), std::size_t(kTotal));
        EXPECT_EQ(*autoIncs.rbegin(), kTotal);
    } else {
        EXPECT_EQ(U32(bytes, 4), kTotal);
        ASSERT_EQ(bytes.size(), std::size_t(headerLen) + kTotal * recordLen + 1);
        EXPECT_EQ(bytes.back(), 0x1A);
        // The header is the one written at creation but for count and date.
        const Bytes created = EmptyDbf();
        EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + headerLen), Bytes(created.begin() + 8, created.end() - 1));
    }
    // Every record in the file, byte for byte.
    for (std::uint32_t rec = 1; rec <= kTotal; ++rec) {
        const std::size_t ofs = headerLen + std::size_t(rec - 1) * recordLen;
        EXPECT_EQ(Bytes(bytes.begin() + ofs, bytes.begin() + ofs + recordLen), expected[rec]) << "record " << rec;
    }
    if (!v.jxb) {
        // Another reader of the format sees the same values, none deleted.
        std::string want = std::to_string(kTotal) + " 0\n";
        for (std::uint32_t rec = 1; rec <= kTotal; ++rec) want += names[rec] + " " + std::to_string(rec) + "\n";
        const std::string out = tabletest::RunPython(
            data_, "import dbfread\n"
                   "t = dbfread.DBF('" + file + "', load=True)\n"
                   "print(t.header.numrecords, len(t.deleted))\n"
                   "for r in t.records:\n"
                   "    print(r['NAME'], r['RECNO'])\n");
        EXPECT_EQ(out, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Append,
                         ::testing::Values(Variant{"ServerOnly", false, 1}, Variant{"Clipper", false, 2},
                                           Variant{"FoxPro", false, 3}, Variant{"Own", false, 4},
                                           Variant{"Jxb", true, 1}),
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

// Request 103 is zlib's CRC-32 of the record body as written: after the
// status byte (and a JXB's record prefix), so neither the deleted mark nor
// the prefix changes it, while any value byte does.
TEST_F(AppendBase, RecordCrcIsCrc32OfTheWrittenBody)
{
    struct Table {
        const char *file;
        Variant v;
    };
    const Table tables[] = {{"crc.dbf", {"Clipper", false, 2}}, {"crc.jxb", {"Jxb", true, 1}}};
    clients_.push_back(std::make_unique<WireClient>(srv_.UdpPort()));
    WireClient &c = *clients_[0];
    ConnectOptions o;
    o.path = data_;
    ConnectReply cr;
    ASSERT_TRUE(c.Connect(o, &cr));
    ASSERT_EQ(cr.status, 0u);
    for (const Table &tb : tables) {
        SCOPED_TRACE(tb.file);
        const bool jxb = tb.v.jxb;
        const std::string path = data_ + "/" + tb.file;
        tabletest::WriteBytes(path, jxb ? EmptyJxb() : EmptyDbf());
        const std::uint16_t h = Open(c, path, tb.v);
        ASSERT_NE(h, 0);
        Reply r;
        ASSERT_TRUE(c.Request(RequestHeader(76, h), {}, &r));
        ASSERT_EQ(r.status, 0u);
        const std::uint32_t rec = U32(r.data, 4);
        const std::uint32_t autoInc = U32(r.data, 0);
        const std::size_t bodyStart = jxb ? 5 : 1;
        auto bodyCrc = [&](const Bytes &img) {
            return std::uint32_t(::crc32(0, img.data() + bodyStart, uInt(img.size() - bodyStart)));
        };
        auto crcOf = [&]() {
            std::uint32_t status = 0;
            const std::uint32_t crc = RecordCrc(c, h, rec, &status);
            EXPECT_EQ(status, 0u);
            return crc;
        };

        // Values with bytes beyond ASCII; a JXB integer of 0xFF00FF00.
        Bytes img = ImageOf(jxb, "\xE9t\xE9 42", jxb ? 0xFF00FF00u : 42u, autoInc);
        ASSERT_EQ(WriteBack(c, h, 92, rec, img), 0u);
        const std::uint32_t first = crcOf();
        EXPECT_EQ(first, bodyCrc(img));
        EXPECT_NE(first, bodyCrc(ImageOf(jxb, "", 0, autoInc)));   // not the blank record's

        // One value byte changed: the CRC follows it.
        Bytes changed = img;
        changed[jxb ? kJxbName : kDbfName] = 'X';
        ASSERT_EQ(WriteBack(c, h, 20, rec, changed), 0u);
        EXPECT_EQ(crcOf(), bodyCrc(changed));
        EXPECT_NE(crcOf(), first);

        // The bytes before the body are outside it.
        Bytes outside = img;
        if (jxb) {
            Put32(outside, 1, 0x01020304u);   // record prefix
        } else {
            outside[0] = '*';                 // deleted
        }
        ASSERT_EQ(WriteBack(c, h, 20, rec, outside), 0u);
        EXPECT_EQ(GoTo(c, h, rec), outside);
        EXPECT_EQ(crcOf(), first);
        EXPECT_EQ(Close(c, h), 0u);
    }
}

// A record appended but never written: closing a DBF leaves the table as it
// was (no free chain exists there), closing a JXB puts the record on its
// free chain; a record written by request 20 stays as written.
TEST_F(AppendBase, CloseAfterAnUnwrittenAppend)
{
    for (const bool jxb : {false, true}) {
        SCOPED_TRACE(jxb ? "jxb" : "dbf");
        const std::string file = jxb ? "u.jxb" : "u.dbf";
        const std::string path = data_ + "/" + file;
        tabletest::WriteBytes(path, jxb ? EmptyJxb() : EmptyDbf());
        clients_.push_back(std::make_unique<WireClient>(srv_.UdpPort()));
        WireClient &c = *clients_.back();
        const std::uint16_t h = ConnectAndOpen(c, path, jxb ? Variant{"Jxb", true, 1} : Variant{"Clipper", false, 2});
        ASSERT_NE(h, 0);
        Reply r;
        std::uint32_t autoInc[2] = {};
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(c.Request(RequestHeader(76, h), {}, &r));
            ASSERT_EQ(r.status, 0u);
            ASSERT_EQ(U32(r.data, 4), std::uint32_t(i + 1));
            autoInc[i] = U32(r.data, 0);
        }
        // Record 2, the latest append, by number; record 1 stays unwritten.
        const Bytes written = ImageOf(jxb, "SECOND", 2, autoInc[1]);
        ASSERT_EQ(WriteBack(c, h, 20, 2, written), 0u);
        ASSERT_EQ(Close(c, h), 0u);

        const std::uint32_t headerLen = jxb ? kJxbHeader : kDbfHeader;
        const std::uint32_t recordLen = jxb ? kJxbRecord : kDbfRecord;
        const Bytes bytes = tabletest::ReadBytes(path);
        ASSERT_EQ(bytes.size(), std::size_t(headerLen) + 2 * recordLen + (jxb ? 0 : 1));
        EXPECT_EQ(Bytes(bytes.begin() + headerLen + recordLen, bytes.begin() + headerLen + 2 * recordLen), written);
        if (jxb) {
            // Record 1 was appended before record 2, so the work area no
            // longer holds it as its pending append: it stays marked deleted.
            EXPECT_EQ(bytes[headerLen], 0x01);
            EXPECT_EQ(U32(bytes, 48), 0u) << "free record count";
            continue;
        }
        const Bytes created = EmptyDbf();
        EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + headerLen), Bytes(created.begin() + 8, created.end() - 1));
        EXPECT_EQ(Bytes(bytes.begin() + headerLen, bytes.begin() + headerLen + recordLen), Bytes(recordLen, ' '));
        const std::string out = tabletest::RunPython(data_, "import dbfread\n"
                                                            "t = dbfread.DBF('" + file + "')\n"
                                                            "print([(r['NAME'], r['RECNO']) for r in t])\n");
        EXPECT_EQ(out, "[('', None), ('SECOND', 2)]\n");
    }
}

// The latest append of a JXB work area that is closed without writing it
// goes back to the free chain, and the next append takes it again.
TEST_F(AppendBase, JxbUnwrittenAppendIsRecycledOnClose)
{
    const std::string path = data_ + "/r.jxb";
    tabletest::WriteBytes(path, EmptyJxb());
    const Variant v{"Jxb", true, 1};
    clients_.push_back(std::make_unique<WireClient>(srv_.UdpPort()));
    WireClient &c = *clients_.back();
    std::uint16_t h = ConnectAndOpen(c, path, v);
    ASSERT_NE(h, 0);
    Reply r;
    ASSERT_TRUE(c.Request(RequestHeader(76, h), {}, &r));
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(WriteBack(c, h, 92, 1, ImageOf(true, "ONE", 1, U32(r.data, 0))), 0u);
    ASSERT_TRUE(c.Request(RequestHeader(76, h), {}, &r));
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(U32(r.data, 4), 2u);
    ASSERT_EQ(Close(c, h), 0u);
    Bytes bytes = tabletest::ReadBytes(path);
    EXPECT_EQ(U32(bytes, 40), 2u) << "first free record";
    EXPECT_EQ(U32(bytes, 48), 1u) << "free record count";

    h = Open(c, path, v);
    ASSERT_NE(h, 0);
    ASSERT_TRUE(c.Request(RequestHeader(76, h), {}, &r));
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(U32(r.data, 4), 2u);
    const Bytes img = ImageOf(true, "TWO", 2, U32(r.data, 0));
    ASSERT_EQ(WriteBack(c, h, 20, 2, img), 0u);
    ASSERT_EQ(Close(c, h), 0u);
    bytes = tabletest::ReadBytes(path);
    EXPECT_EQ(U32(bytes, 24), 2u);
    EXPECT_EQ(U32(bytes, 48), 0u) << "free record count";
    EXPECT_EQ(Bytes(bytes.begin() + kJxbHeader + kJxbRecord, bytes.end()), img);
}

} // namespace
