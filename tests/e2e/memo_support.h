// The memo and BLOB requests as a test client sends them, and tables with a
// memo column of each kind (DBT, FPT, JXV) made through the create request.
#pragma once
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "e2e/e2e_fixture.h"
#include "table/table_test_util.h"

namespace jextest {

enum class MemoKind { Dbt, Fpt, Jxv };

inline const char *MemoKindName(MemoKind k) { return k == MemoKind::Dbt ? "Dbt" : k == MemoKind::Fpt ? "Fpt" : "Jxv"; }

// A table with NAME C(10) and one memo column NOTE: DBF 0x83 + DBT, DBF
// 0xF5 + FPT (64-byte blocks), JXB + JXV (16-byte blocks).
struct MemoTable {
    MemoKind kind;
    std::string path;
    std::string memoPath;
    bool jxb() const { return kind == MemoKind::Jxv; }
    std::uint8_t tableKind() const { return jxb() ? 2 : 1; }
    std::uint8_t mode() const { return jxb() ? 1 : 2; }
    std::uint16_t noteOffset() const { return jxb() ? 15 : 11; }
    std::uint32_t recordLength() const { return jxb() ? 24 : 21; }
    std::uint32_t blockSize() const { return kind == MemoKind::Dbt ? 512 : kind == MemoKind::Fpt ? 64 : 16; }
};

inline MemoTable CreateMemoTable(WireClient &c, const std::string &dir, const std::string &base, MemoKind k)
{
    MemoTable t{k, dir + "/" + base + (k == MemoKind::Jxv ? ".jxb" : ".dbf"), ""};
    t.memoPath = dir + "/" + base + (k == MemoKind::Dbt ? ".dbt" : k == MemoKind::Fpt ? ".fpt" : ".jxv");
    Reply r;
    if (k == MemoKind::Jxv) {
        r = CreateTable(c, t.path, JxbImage({{4, 10, 0, "name"}, {5, 9, 0, "notes"}}, 1), 2, 1, 16);
    } else {
        r = CreateTable(c, t.path, DbfImage(k == MemoKind::Dbt ? 0x83 : 0xF5, {{"NAME", 'C', 10, 0}, {"NOTE", 'M', 10, 0}}),
                        1, 2, 64);
    }
    EXPECT_EQ(r.status, 0u) << t.path;
    if (r.status == 0 && r.header.size() >= 6) {
        Reply x;
        c.Request(RequestHeader(3, GetLe16(r.header, 4)), {}, &x);
        EXPECT_EQ(x.status, 0u);
    }
    return t;
}

// A request header: the code, the work-area handle and fields at their offsets.
inline Bytes MemoRequestHeader(std::uint8_t code, std::uint16_t handle,
                               const std::vector<std::pair<std::size_t, std::uint32_t>> &u32s,
                               const std::vector<std::pair<std::size_t, std::uint16_t>> &u16s,
                               const std::vector<std::pair<std::size_t, std::uint8_t>> &u8s)
{
    Bytes h(18, 0);
    h[0] = code;
    PutLe16(h, 1, handle);
    for (auto [o, v] : u32s) PutLe32(h, o, v);
    for (auto [o, v] : u16s) PutLe16(h, o, v);
    for (auto [o, v] : u8s) h[o] = v;
    return h;
}

// The requests, each answering its reply.
class MemoClient {
public:
    MemoClient(WireClient &c, std::uint16_t handle) : c_(c), h_(handle) {}
    std::uint16_t handle() const { return h_; }

    Reply Call(std::uint8_t code, const std::vector<std::pair<std::size_t, std::uint32_t>> &u32s,
               const std::vector<std::pair<std::size_t, std::uint16_t>> &u16s,
               const std::vector<std::pair<std::size_t, std::uint8_t>> &u8s, const Bytes &data = {})
    {
        Reply r;
        if (!c_.Request(MemoRequestHeader(code, h_, u32s, u16s, u8s), data, &r))
            ADD_FAILURE() << "no answer to request " << int(code);
        return r;
    }
    std::uint32_t Append()
    {
        Reply r = Call(76, {{3, 0}}, {}, {});
        EXPECT_EQ(r.status, 0u);
        return r.data.size() >= 8 ? GetLe32(r.data, 4) : 0;
    }
    Bytes GoTo(std::uint32_t rec)
    {
        Reply r = Call(19, {{3, rec}}, {}, {});
        EXPECT_EQ(r.status, 0u) << "record " << rec;
        return r.data;
    }
    Reply WriteRecord(std::uint32_t rec, const Bytes &image) { return Call(20, {{3, rec}}, {}, {}, image); }
    // A JXB record appended stays deleted until it is written back.
    void WriteBackJxb(std::uint32_t rec)
    {
        Bytes img = GoTo(rec);
        ASSERT_FALSE(img.empty());
        img[0] = 0;
        ASSERT_EQ(WriteRecord(rec, img).status, 0u);
    }
    // 47: a whole value; for JXB the old length follows the value.
    Reply Write(std::uint32_t oldBlock, std::uint32_t rec, std::uint16_t field, const Bytes &value,
                std::uint8_t kind = 1, bool jxb = false, std::uint32_t oldLength = 0, std::uint8_t code = 47)
    {
        Bytes d = value;
        if (jxb) {
            d.resize(d.size() + 4);
            PutLe32(d, value.size(), oldLength);
        }
        return Call(code, {{3, oldBlock}, {7, std::uint32_t(value.size())}, {11, rec}}, {{16, field}}, {{15, kind}}, d);
    }
    Reply Length(std::uint32_t block, std::uint32_t rec, std::uint8_t code = 68)
    {
        return Call(code, {{3, block}, {7, rec}}, {}, {});
    }
    Reply Read(std::uint32_t block, std::uint32_t length, std::uint8_t code = 69)
    {
        return Call(code, {{3, block}, {7, length}}, {}, {});
    }
    // 54/77: old block, total, record, field offset, kind; data as given.
    Reply InitBlob(std::uint8_t code, std::uint32_t oldBlock, std::uint32_t total, std::uint32_t rec,
                   std::uint16_t field, std::uint8_t kind, const Bytes &data)
    {
        return Call(code, {{3, oldBlock}, {7, total}, {11, rec}}, {{15, field}}, {{17, kind}}, data);
    }
    Reply Varchar(std::uint32_t oldBlock, std::uint32_t rec, std::uint16_t field, std::uint16_t width, const Bytes &data,
                  std::uint16_t length)
    {
        return Call(61, {{3, oldBlock}, {9, rec}}, {{7, length}, {13, field}, {15, width}}, {}, data);
    }
    Reply Piece(std::uint8_t code, std::uint32_t block, std::uint32_t offset, std::uint32_t length, const Bytes &data = {})
    {
        return Call(code, {{3, block}, {7, offset}, {11, length}}, {}, {}, data);
    }

private:
    WireClient &c_;
    std::uint16_t h_;
};

// One server for every row of a parameterised suite (each row makes its own
// tables) and a client of the row's own, connected with a path in the data
// folder.
template <class Param>
class SharedServerSuite : public ::testing::TestWithParam<Param> {
protected:
    static void SetUpTestSuite()
    {
        srv_ = new ServerProcess;
        ASSERT_TRUE(srv_->Start()) << srv_->Stderr();
        data_ = srv_->Root() + "/data";
        ::mkdir(data_.c_str(), 0755);
    }
    static void TearDownTestSuite()
    {
        if (srv_ && srv_->Running()) {
            EXPECT_TRUE(srv_->Stop()) << srv_->Stderr();
        }
        delete srv_;
        srv_ = nullptr;
    }
    // A fatal failure when the server is not up or refuses the client.
    void ConnectClient()
    {
        ASSERT_NE(srv_, nullptr);
        ASSERT_TRUE(srv_->Running());
        c_ = std::make_unique<WireClient>(srv_->UdpPort());
        ConnectOptions o;
        o.path = data_ + "/client.dbf";
        ConnectReply cr;
        ASSERT_TRUE(c_->Connect(o, &cr));
        ASSERT_EQ(cr.status, 0u);
    }
    void TearDown() override
    {
        if (c_) c_->Disconnect();
    }

    static inline ServerProcess *srv_ = nullptr;
    static inline std::string data_;
    std::unique_ptr<WireClient> c_;
};

// Appends n records (a JXB record written back, so that it is not deleted).
inline void AppendRecords(MemoClient &m, const MemoTable &t, std::uint32_t n)
{
    for (std::uint32_t r = 1; r <= n; ++r) {
        ASSERT_EQ(m.Append(), r);
        if (t.jxb()) {
            ASSERT_NO_FATAL_FAILURE(m.WriteBackJxb(r));
        }
    }
}

// The 16-byte header of a binary DBF value with n data bytes.
inline Bytes BlobHeader(std::uint32_t n)
{
    Bytes b = {'@', 'R', '_', 'B', 'L', 'O', 'B', '@', 0x00, 0x1A, 0x0B, 0x0C, 0, 0, 0, 0};
    PutLe32(b, 12, n);
    return b;
}

inline Bytes TextBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A memo text as a client sends it: DBF text carries one trailing 0x1A.
inline Bytes MemoText(const MemoTable &t, const std::string &s)
{
    Bytes b = TextBytes(s);
    if (!t.jxb()) b.push_back(0x1A);
    return b;
}

// Deterministic bytes of any value for a seed.
inline Bytes PatternBytes(std::uint32_t n, std::uint32_t seed)
{
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::uint32_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = std::uint8_t(x >> 16);
    }
    return b;
}

// A memo text of n printable characters (no 0x1A) for a seed.
inline std::string PatternText(std::uint32_t n, std::uint32_t seed)
{
    std::string s(n, ' ');
    for (std::uint32_t i = 0; i < n; ++i) s[i] = char('a' + (seed * 7 + i * 13) % 26);
    return s;
}

// The block a record image's NOTE column refers to.
inline std::uint32_t NoteBlock(const MemoTable &t, const Bytes &image)
{
    if (image.size() < t.recordLength()) return 0;
    if (t.jxb()) return GetLe32(image, t.noteOffset());
    std::uint32_t v = 0;
    for (int i = 0; i < 10; ++i) {
        const char ch = char(image[t.noteOffset() + i]);
        if (ch >= '0' && ch <= '9') v = v * 10 + std::uint32_t(ch - '0');
    }
    return v;
}

// The write calls a server counted so far in its JEX_FILE_FAULT_COUNTS file.
inline std::uint64_t CountedWrites(const std::string &countFile)
{
    std::ifstream in(countFile);
    std::string kind;
    std::uint64_t n = 0;
    while (in >> kind >> n)
        if (kind == "write") return n;
    return 0;
}

// The files of a table "mt" of a kind whose records 1 and 2 hold the two
// values, made by a server without faults: file name -> bytes (empty when
// they could not be made). Fault tests copy them into servers of their own.
inline std::map<std::string, Bytes> MakeTwoValueMemoTable(MemoKind k, const std::string &value1,
                                                          const std::string &value2)
{
    std::map<std::string, Bytes> f;
    ServerProcess srv;
    if (!srv.Start()) return f;
    const std::string data = srv.Root() + "/data";
    ::mkdir(data.c_str(), 0755);
    {
        WireClient c(srv.UdpPort());
        ConnectOptions o;
        o.path = data;
        ConnectReply cr;
        if (!c.Connect(o, &cr) || cr.status != 0) return f;
        const MemoTable t = CreateMemoTable(c, data, "mt", k);
        Reply r;
        std::uint16_t h = 0;
        if (!OpenTable(c, t.path, false, t.mode(), t.tableKind(), &r, &h)) return f;
        MemoClient m(c, h);
        for (std::uint32_t rec : {1u, 2u}) {
            if (m.Append() != rec) return f;
            if (m.Write(0, rec, t.noteOffset(), MemoText(t, rec == 1 ? value1 : value2), 1, t.jxb()).status != 0) return f;
            if (t.jxb()) m.WriteBackJxb(rec);
        }
        c.Request(RequestHeader(3, h), {}, &r);
    }
    if (!srv.Stop()) return f;
    for (const auto &e : std::filesystem::directory_iterator(data))
        f[e.path().filename().string()] = tabletest::ReadBytes(e.path().string());
    return f;
}

} // namespace jextest
