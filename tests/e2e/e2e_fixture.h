// Set-up shared by the end-to-end tests: a started server with a data folder
// under its root that is stopped cleanly at the end, the shared open of a
// table (request 87), and the small dBASE III table with one NAME C(10)
// field that several tests start from.
#pragma once
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/wire_client.h"

namespace jextest {

// A test with its own server. Set configuration values on srv_, then call
// StartWithData; TearDown checks that a server still running stops cleanly.
template <class Base = ::testing::Test>
class ServerProcessTest : public Base {
protected:
    // Starts the server and makes its data folder; a fatal failure when it
    // does not come up (wrap in ASSERT_NO_FATAL_FAILURE to stop there).
    void StartWithData()
    {
        ASSERT_TRUE(srv_.Start()) << srv_.Stderr();
        data_ = srv_.Root() + "/data";
        ::mkdir(data_.c_str(), 0755);
    }
    void TearDown() override
    {
        if (srv_.Running()) {
            EXPECT_TRUE(srv_.Stop()) << srv_.Stdout() << srv_.Stderr();
        }
    }
    // Connects a client (kind 20) with a path in the data folder; a fatal
    // failure when refused.
    void ConnectOk(WireClient &c)
    {
        ConnectOptions o;
        o.path = data_ + "/client.dbf";
        ConnectReply r;
        ASSERT_TRUE(c.Connect(o, &r));
        ASSERT_EQ(r.status, 0u);
    }

    ServerProcess srv_;
    std::string data_;
};

// Asks cond every stepMs until it holds or timeoutMs have passed, for what
// the server finishes after its answer (a disconnect's clean-up, a watched
// file); true once it held.
inline bool WaitFor(const std::function<bool()> &cond, int timeoutMs, int stepMs = 100)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return cond();
}

// Request 87 on a connected client: opens the table shared (or
// exclusively) with the locking mode and table kind (1 DBF, 2 JXB), the
// reply carrying the handle. False when the open failed (*r holds the reply).
inline bool OpenTable(WireClient &c, const std::string &path, bool shared, std::uint8_t mode, std::uint8_t kind,
                      Reply *r, std::uint16_t *handle)
{
    Bytes h = RequestHeader(87);
    PutLe16(h, 3, shared ? 1 : 0);
    h[7] = mode;
    h[11] = kind;
    h[16] = 1;
    Bytes d(11, 0);
    d[0] = 'T';
    d.insert(d.end(), path.begin(), path.end());
    d.push_back(0);
    if (!c.Request(h, d, r) || r->status != 0 || r->header.size() < 16) return false;
    *handle = GetLe16(r->header, 14);
    return true;
}

inline bool OpenShared(WireClient &c, const std::string &path, std::uint8_t mode, std::uint8_t kind, Reply *r,
                       std::uint16_t *handle)
{
    return OpenTable(c, path, true, mode, kind, r, handle);
}

// Connects a client (kind 20) with the given path.
inline bool ConnectTo(WireClient &c, const std::string &path)
{
    ConnectOptions o;
    o.path = path;
    ConnectReply r;
    return c.Connect(o, &r) && r.status == 0;
}

// Set command 250 of test builds: runs an entry of the test library named by
// JEX_TEST_MODULE with an argument on the worker serving this client. False
// when no reply came; *r holds it (data: the entry's u32 result, its out text).
inline bool RunTestEntry(WireClient &c, const std::string &entry, const std::string &argument, Reply *r)
{
    Bytes h = RequestHeader(38, 1);
    h[3] = 250;
    Bytes d(entry.begin(), entry.end());
    d.push_back(0);
    d.insert(d.end(), argument.begin(), argument.end());
    PutLe16(h, 6, std::uint16_t(d.size()));
    return c.Request(h, d, r);
}

// A DBF header image: 32-byte header, descriptors, terminator.
struct DbfField {
    std::string name;
    char type;
    std::uint8_t length;
    std::uint8_t decimals;
};
inline Bytes DbfImage(std::uint8_t version, const std::vector<DbfField> &fields)
{
    const std::size_t headerLength = 32 + 32 * fields.size() + 1;
    Bytes b(headerLength, 0);
    b[0] = version;
    b[1] = 124;
    b[2] = 3;
    b[3] = 4;
    PutLe16(b, 8, std::uint16_t(headerLength));
    std::uint16_t recordLength = 1;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::uint8_t *d = &b[32 + 32 * i];
        std::memcpy(d, fields[i].name.data(), fields[i].name.size());
        d[11] = std::uint8_t(fields[i].type);
        d[16] = fields[i].length;
        d[17] = fields[i].decimals;
        recordLength = std::uint16_t(recordLength + fields[i].length);
    }
    PutLe16(b, 10, recordLength);
    b[headerLength - 1] = 0x0D;
    return b;
}

struct JxbField {
    std::uint16_t type;
    std::uint32_t length;
    std::uint8_t decimals;
    std::string name;
};
// A JXB create image: the 400-byte header and the packed field list.
inline Bytes JxbImage(const std::vector<JxbField> &fields, std::uint32_t flags)
{
    Bytes b(400, 0);
    std::memcpy(b.data(), "Kestralon Table", 15);
    PutLe32(b, 20, 1);
    std::uint32_t recordLength = 5;
    for (const JxbField &f : fields) recordLength += f.length;
    PutLe32(b, 32, 400 + 200 * std::uint32_t(fields.size()));
    PutLe32(b, 36, recordLength);
    PutLe32(b, 80, 1);
    PutLe32(b, 88, flags);
    PutLe16(b, 356, 4);
    PutLe16(b, 358, std::uint16_t(fields.size()));
    b.push_back(9);
    for (const JxbField &f : fields) {
        Bytes e(9, 0);
        PutLe16(e, 0, f.type);
        PutLe32(e, 2, f.length);
        e[6] = f.decimals;
        b.insert(b.end(), e.begin(), e.end());
        b.insert(b.end(), f.name.begin(), f.name.end());
        b.push_back(0);
    }
    return b;
}

// Request 74: creates a table from a header image (kind 1 DBF, 2 JXB) in
// locking mode `mode` with a memo block size; the reply carries the handle
// of the new table at 4.
inline Reply CreateTable(WireClient &c, const std::string &path, const Bytes &image, std::uint8_t kind,
                         std::uint8_t mode, std::uint32_t blockSize = 64)
{
    Bytes h(18, 0);
    h[0] = 74;
    PutLe32(h, 3, blockSize);
    Bytes d(path.begin(), path.end());
    d.push_back(0);
    PutLe16(h, 7, std::uint16_t(image.size()));
    PutLe16(h, 9, std::uint16_t(d.size()));
    h[11] = mode;
    h[13] = kind;
    d.insert(d.end(), image.begin(), image.end());
    Reply r;
    c.Request(h, d, &r);
    return r;
}

// dBASE III table with one field NAME C(10): header 65, record 11.
inline constexpr std::uint32_t kNameTableHeader = 65;
inline constexpr std::uint32_t kNameTableRecord = 11;

// The header of that table claiming `records` records; the caller appends
// the records and the end-of-file byte.
inline Bytes NameTableHeader(std::uint32_t records)
{
    Bytes b(kNameTableHeader, 0);
    b[0] = 0x03;
    b[1] = 124;
    b[2] = 1;
    b[3] = 1;
    PutLe32(b, 4, records);
    PutLe16(b, 8, kNameTableHeader);
    PutLe16(b, 10, kNameTableRecord);
    std::memcpy(&b[32], "NAME", 4);
    b[32 + 11] = 'C';
    b[32 + 16] = 10;
    b[64] = 0x0D;
    return b;
}

// The JXB counterpart: one character field "name" of 10 bytes after a
// 4-byte record prefix (header 600, record 15), claiming `records` records.
inline constexpr std::uint32_t kNameJxbHeader = 600;
inline constexpr std::uint32_t kNameJxbRecord = 15;
inline constexpr std::uint32_t kNameJxbField = 5;
inline Bytes NameJxbHeader(std::uint32_t records)
{
    Bytes b(kNameJxbHeader, 0);
    std::memcpy(b.data(), "Kestralon Table", 15);
    PutLe32(b, 20, 1);
    PutLe32(b, 24, records);
    PutLe32(b, 32, kNameJxbHeader);
    PutLe32(b, 36, kNameJxbRecord);
    PutLe32(b, 80, 1);
    PutLe16(b, 356, 4);
    PutLe16(b, 358, 1);
    std::memcpy(&b[400], "name", 4);
    b[400 + 129] = 4;
    b[400 + 131] = kNameJxbField;
    b[400 + 135] = 10;
    return b;
}

// A JXB table with one memo field "notes" (9-byte reference) after a 4-byte
// prefix (header 600, record 14) and header flags `flags` (0x01 at least),
// claiming `records` records.
inline Bytes NotesJxbHeader(std::uint32_t records, std::uint32_t flags)
{
    Bytes b(kNameJxbHeader, 0);
    std::memcpy(b.data(), "Kestralon Table", 15);
    PutLe32(b, 20, 1);
    PutLe32(b, 24, records);
    PutLe32(b, 32, kNameJxbHeader);
    PutLe32(b, 36, 14);
    PutLe32(b, 80, 1);
    PutLe32(b, 88, flags);
    PutLe16(b, 356, 4);
    PutLe16(b, 358, 1);
    std::memcpy(&b[400], "notes", 5);
    b[400 + 129] = 5;
    b[400 + 131] = 5;
    b[400 + 135] = 9;
    return b;
}

// An empty JXV file of `nextFree` blocks of `blockSize` bytes with the long
// (version 1) header and no free extents.
inline Bytes JxvFile(std::uint32_t nextFree, std::uint8_t blockSize)
{
    Bytes v(std::size_t(nextFree) * blockSize, 0);
    v[0] = std::uint8_t(nextFree >> 24);
    v[1] = std::uint8_t(nextFree >> 16);
    v[2] = std::uint8_t(nextFree >> 8);
    v[3] = std::uint8_t(nextFree);
    v[7] = blockSize;   // block size, big-endian
    PutLe16(v, 10, 1);
    return v;
}

} // namespace jextest
