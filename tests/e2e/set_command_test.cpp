// Set command 38 end to end over UDP: connection settings that change what
// one connection sees and nothing of another, the fragment size bounds,
// the user name in the management user list, unknown sub-commands, field
// renames checked by python3-dbfread, deleting files, and verifying JXB
// tables with their memo files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/discovery_client.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

// The statuses expected from refusals: 9012 for a handle that names no connection, 9030 for a
// value or sub-command out of range, 9124 for a refused field name and for damaged memo data.
constexpr std::uint32_t k9012 = wire::Status(9000, 9012);
constexpr std::uint32_t k9030 = wire::Status(9000, 9030);
constexpr std::uint32_t k9124 = wire::Status(9000, 9124);
// Plain Win32 error codes, which the server returns as they are and not combined by wire::Status.
constexpr std::uint32_t kSharingViolation = 32;
constexpr std::uint32_t kFileNotFound = 2;

// Sends one Set request: sub-command in header byte 3, value at 4 and data length at 6, both
// little-endian. Value 1392 (0x0570) travels as 70 05. A failed exchange is recorded as a test
// failure, but the reply is still returned, so callers check the size of its data before reading
// it.
Reply Set(WireClient &c, std::uint16_t handle, std::uint8_t sub, std::uint16_t value, const Bytes &data = {})
{
    Bytes h = RequestHeader(38, handle);
    h[3] = sub;
    PutLe16(h, 4, value);
    PutLe16(h, 6, std::uint16_t(data.size()));
    Reply r;
    EXPECT_TRUE(c.Request(h, data, &r));
    return r;
}

// The terminating NUL is part of the data and counts in the length sent: "yyyy/mm/dd" makes 11
// bytes.
Bytes Text(const std::string &s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// NAME C(10) records: ONE, TWO (deleted), THREE.
Bytes ThreeNames()
{
    Bytes b = NameTableHeader(3);
    const char *names[] = {"ONE", "TWO", "THREE"};
    for (int i = 0; i < 3; ++i) {
        // Starting from blanks pads the name to its width. Byte 0 is the delete mark, '*' for a
        // deleted record, so the name begins at byte 1.
        Bytes rec(kNameTableRecord, ' ');
        rec[0] = i == 1 ? '*' : ' ';
        std::memcpy(&rec[1], names[i], std::strlen(names[i]));
        b.insert(b.end(), rec.begin(), rec.end());
    }
    // 0x1A is the end-of-file byte of the DBF format, after the last record.
    b.push_back(0x1A);
    return b;
}

class SetCommandE2e : public ServerProcessTest<> {
protected:
    // A fatal failure here keeps the test body from running against a server that never started.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartWithData()); }
    void Connect(WireClient &c, const std::string &user = "tester")
    {
        ConnectOptions o;
        o.path = data_ + "/client.dbf";
        o.userName = user;
        ConnectReply r;
        ASSERT_TRUE(c.Connect(o, &r));
        ASSERT_EQ(r.status, 0u);
    }
    // Request 67 from the top in natural order: the names it gathers.
    std::string Names(WireClient &c, std::uint16_t handle)
    {
        Bytes h = RequestHeader(67, handle);
        PutLe16(h, 3, 0xFFFF);
        PutLe16(h, 5, 0xFFFF);
        h[7] = ' ';
        PutLe32(h, 8, 1);
        Bytes d(4, 0);
        PutLe16(d, 0, 10);
        Reply r;
        EXPECT_TRUE(c.Request(h, d, &r));
        EXPECT_EQ(r.status, 0u);
        std::string out;
        // A reply with too short a header counts as no records, so a failed request yields an
        // empty string and not a read past the end of the header.
        const std::uint16_t got = r.header.size() >= 10 ? GetLe16(r.header, 8) : 0;
        for (std::uint16_t i = 0; i < got; ++i) {
            // Each row is 4 bytes followed by the record. The name therefore starts at row offset
            // 5, past those 4 bytes and the delete mark: bytes 5 to 14 for the first row.
            std::string name(reinterpret_cast<const char *>(&r.data[i * (kNameTableRecord + 4) + 5]), 10);
            while (!name.empty() && name.back() == ' ') name.pop_back();
            // Every name is followed by a blank, the last one too, which is why the expected
            // strings end in one.
            out += name + " ";
        }
        return out;
    }
};

} // namespace

TEST_F(SetCommandE2e, DeletedRecordsHiddenForOneConnectionOnly)
{
    const std::string path = data_ + "/names.dbf";
    tabletest::WriteBytes(path, ThreeNames());
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    Connect(a);
    Connect(b);
    Reply r;
    std::uint16_t ha = 0, hb = 0;
    ASSERT_TRUE(OpenShared(a, path, 2, 1, &r, &ha));
    ASSERT_TRUE(OpenShared(b, path, 2, 1, &r, &hb));
    EXPECT_EQ(Names(a, ha), "ONE TWO THREE ");
    ASSERT_EQ(Set(a, 1, 1, 1).status, 0u);
    EXPECT_EQ(Names(a, ha), "ONE THREE ");
    EXPECT_EQ(Names(b, hb), "ONE TWO THREE ") << "the other connection still sees deleted records";
    // Switching back shows that the setting only filters what is read: TWO returns because its
    // record was never changed.
    ASSERT_EQ(Set(a, 1, 1, 0).status, 0u);
    EXPECT_EQ(Names(a, ha), "ONE TWO THREE ");
    // Read-ahead off changes how records are read, not what is seen.
    ASSERT_EQ(Set(b, 1, 39, 0).status, 0u);
    EXPECT_EQ(Names(b, hb), "ONE TWO THREE ");
}

TEST_F(SetCommandE2e, FragmentSizeBoundsAndUnknownSubCommands)
{
    WireClient c(srv_.UdpPort());
    Connect(c);
    // 1392 is the largest size accepted; one more is refused, and so is 0.
    EXPECT_EQ(Set(c, 1, 28, 1392).status, 0u);
    EXPECT_EQ(Set(c, 1, 28, 1393).status, k9030);
    EXPECT_EQ(Set(c, 1, 28, 0).status, k9030);
    for (std::uint8_t sub : {0, 57, 255}) EXPECT_EQ(Set(c, 1, sub, 0).status, k9030) << int(sub);
    // The same sub-command and value succeed with handle 1 just below, so the handle alone causes
    // this refusal.
    EXPECT_EQ(Set(c, 0, 2, 1950).status, k9012);
    // The settings that only the connection record holds are taken.
    EXPECT_EQ(Set(c, 1, 2, 1950).status, 0u);
    EXPECT_EQ(Set(c, 1, 3, 0, Text("yyyy/mm/dd")).status, 0u);
    EXPECT_EQ(Set(c, 1, 4, 1).status, 0u);
    EXPECT_EQ(Set(c, 1, 7, 4).status, 0u);
    EXPECT_EQ(Set(c, 1, 32, 0).status, 0u);
}

TEST_F(SetCommandE2e, UserNameShowsInTheManagementUserList)
{
    WireClient admin(srv_.UdpPort()), other(srv_.UdpPort());
    Connect(admin, "admin");
    Connect(other, "before");
    ASSERT_EQ(Set(other, 1, 34, 0, Text("renamed user")).status, 0u);
    Reply r;
    ASSERT_TRUE(admin.Request(MgmtRequestHeader(7, {{4, 2}, {6, 2}, {8, 132}}), {}, &r));
    ASSERT_EQ(r.status, 0u);
    std::vector<std::string> names;
    // Rows are 132 bytes with the name in the first 50. The bound skips an incomplete row at the
    // end: 264 bytes give the rows at 0 and 132, and 263 bytes only the first.
    for (std::size_t at = 0; at + 132 <= r.data.size(); at += 132)
        names.emplace_back(reinterpret_cast<const char *>(&r.data[at]), strnlen(reinterpret_cast<const char *>(&r.data[at]), 50));
    EXPECT_NE(std::find(names.begin(), names.end(), "renamed user"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "admin"), names.end()) << "the other name is unchanged";
    // The new name must replace the old one, not appear as a further entry.
    EXPECT_EQ(std::find(names.begin(), names.end(), "before"), names.end());
}

TEST_F(SetCommandE2e, RenamedDbfFieldIsSeenByThePeerAndBadNamesAreRefused)
{
    const std::string path = data_ + "/names.dbf";
    tabletest::WriteBytes(path, ThreeNames());
    WireClient c(srv_.UdpPort());
    Connect(c);
    Reply r;
    std::uint16_t h = 0;
    ASSERT_TRUE(OpenShared(c, path, 2, 1, &r, &h));
    // Data of sub-command 15: the old name at 2 and the new one at 131, in a zeroed buffer that
    // supplies both terminators. "TITLE" makes 131 + 5 + 1 = 137 bytes. The old name must stay
    // shorter than 129 characters to keep its NUL.
    auto Rename = [&](const std::string &oldName, const std::string &newName) {
        Bytes d(131 + newName.size() + 1, 0);
        PutLe16(d, 0, 0);
        std::memcpy(&d[2], oldName.data(), oldName.size());
        std::memcpy(&d[131], newName.data(), newName.size());
        return Set(c, h, 15, 12, d).status;
    };
    const Bytes before = tabletest::ReadBytes(path);
    // In turn: a leading digit, an empty name, 13 characters where a DBF field name holds 10, and
    // a leading blank. The whole file is compared after each, so a partly written header would
    // show.
    for (const char *bad : {"1ST", "", "NAME_TOO_LONG", " X"}) {
        EXPECT_EQ(Rename("NAME", bad), k9124) << bad;
        EXPECT_EQ(tabletest::ReadBytes(path), before) << "header unchanged after " << bad;
    }
    EXPECT_EQ(Rename("OTHER", "TITLE"), k9124) << "the old name must match";
    // The field is called NAME, so this also shows that the old name is matched without regard to
    // case.
    EXPECT_EQ(Rename("name", "TITLE"), 0u);
    ASSERT_TRUE(c.Request(RequestHeader(3, h), {}, &r));
    const std::string out = tabletest::RunPython(data_, "import dbfread\n"
                                                        "t = dbfread.DBF('names.dbf', load=True)\n"
                                                        "print(t.field_names, ' '.join(r['TITLE'] for r in t.records))\n");
    // dbfread keeps deleted records apart from t.records, so TWO is absent although it is still in
    // the file.
    EXPECT_EQ(out, "['TITLE'] ONE THREE\n");
}

TEST_F(SetCommandE2e, DeleteRefusesOpenFilesAndStaysInItsFolder)
{
    WireClient c(srv_.UdpPort());
    Connect(c);
    const std::string closed = data_ + "/closed.dbf";
    const std::string open = data_ + "/open.dbf";
    tabletest::WriteBytes(closed, ThreeNames());
    tabletest::WriteBytes(open, ThreeNames());
    Reply r;
    std::uint16_t h = 0;
    // The same connection that asks for the deletion holds this table open, and even so the
    // request must be refused.
    ASSERT_TRUE(OpenShared(c, open, 2, 1, &r, &h));

    EXPECT_EQ(Set(c, 1, 41, 0, Text(closed)).status, 0u);
    struct stat st{};
    EXPECT_NE(::stat(closed.c_str(), &st), 0) << "closed file deleted";

    EXPECT_EQ(Set(c, 1, 41, 0, Text(open)).status, kSharingViolation);
    EXPECT_EQ(tabletest::ReadBytes(open), ThreeNames()) << "open file intact";

    // A drive path climbs no higher than the root it maps to: a file beside
    // the server's root is out of reach.
    const std::string outside = srv_.Root() + "/../set41_victim_" + std::to_string(::getpid()) + ".dbf";
    tabletest::WriteBytes(outside, ThreeNames());
    // Three steps up are more than the one that would reach the file from the root. The answer
    // must be "not found" because the climb ends at the root, where no such file exists.
    const std::string climb = "C:\\..\\..\\..\\set41_victim_" + std::to_string(::getpid()) + ".dbf";
    EXPECT_EQ(Set(c, 1, 41, 0, Text(climb)).status, kFileNotFound);
    EXPECT_EQ(tabletest::ReadBytes(outside), ThreeNames()) << "file outside the folder intact";
    ::unlink(outside.c_str());
}

namespace {

// A JXB table with one memo field (type 5, 9 bytes) after a 4-byte prefix
// and its JXV file (block size 64, 2048-byte header): record r's value
// lives at the blocks given.
struct MemoSpec {
    // Number of the first 64-byte block of the value, counted from the start of the JXV file:
    // block 64 begins at byte 4096. The length below is in bytes, and a value takes whole blocks.
    std::uint32_t block;
    std::uint32_t length;
    bool deleted;
};

// Builds a 600-byte header, 400 bytes plus one 200-byte field description, and then 14-byte
// records: the delete byte, the 4-byte prefix and the 9-byte memo field. The lengths 600 and 14
// are repeated in the header and must change together with the layout.
Bytes JxbWithMemo(const std::vector<MemoSpec> &recs)
{
    Bytes b(600, 0);
    std::memcpy(b.data(), "Kestralon Table", 15);
    PutLe32(b, 20, 1);
    PutLe32(b, 24, std::uint32_t(recs.size()));
    PutLe32(b, 32, 600);
    PutLe32(b, 36, 14);
    PutLe32(b, 80, 1);
    PutLe32(b, 88, 0x01);
    PutLe16(b, 356, 4);
    PutLe16(b, 358, 1);
    std::memcpy(&b[400], "notes", 5);
    b[400 + 129] = 5;
    b[400 + 131] = 5;
    b[400 + 135] = 9;
    std::uint32_t deleted = 0;
    for (const MemoSpec &m : recs) {
        Bytes rec(14, 0);
        rec[0] = m.deleted ? 1 : 0;
        deleted += m.deleted ? 1 : 0;
        // The memo field starts at byte 5 with the block number, followed by the length at 9; its
        // last byte, 13, stays zero.
        PutLe32(rec, 5, m.block);
        PutLe32(rec, 9, m.length);
        b.insert(b.end(), rec.begin(), rec.end());
    }
    (void)deleted;
    return b;
}

// Makes a file of exactly nextFree blocks whose first four bytes hold that number, high byte
// first: 67 gives 4288 bytes starting 00 00 00 43. The values themselves stay zero, since the
// cases vary only where they lie.
Bytes Jxv(std::uint32_t nextFree)
{
    Bytes v(std::size_t(nextFree) * 64, 0);
    v[0] = std::uint8_t(nextFree >> 24);
    v[1] = std::uint8_t(nextFree >> 16);
    v[2] = std::uint8_t(nextFree >> 8);
    v[3] = std::uint8_t(nextFree);
    v[7] = 64;   // block size, big-endian
    PutLe16(v, 10, 1);
    return v;
}

} // namespace

TEST_F(SetCommandE2e, VerifyCountsUnaccountedMemoBlocksAndReportsDamage)
{
    WireClient c(srv_.UdpPort());
    Connect(c);
    // Memo checks on (option 0x04); the answer is the previous options.
    Bytes opt(4, 0);
    PutLe32(opt, 0, 0x07);
    Reply r = Set(c, 1, 55, 0, opt);
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.data.size(), 4u);
    EXPECT_EQ(GetLe32(r.data, 0), 0u);

    struct Case {
        const char *what;
        std::vector<MemoSpec> recs;
        std::uint32_t nextFree;
        std::uint32_t status;
        std::uint32_t unaccounted;
    } cases[] = {
        // Header: 4095 / 64 + 1 = 64 blocks. Values of 100 and 64 bytes: 2 + 1 blocks.
        {"sound", {{64, 100, false}, {66, 64, false}}, 67, 0, 0},
        {"a leaked block", {{64, 100, false}, {66, 64, false}}, 68, 0, 1},
        {"two values in one block", {{64, 100, false}, {65, 64, false}}, 67, k9124, 0},
        {"a value past the end", {{64, 100, false}, {66, 200, false}}, 67, k9124, 0},
    };
    // With 67 as the next free block, the sound values fill 64 to 65 and 66. Raising it to 68
    // leaves block 67 without an owner, hence the count of 1. A value starting at 65 shares that
    // block with the first value, and 200 bytes from block 66 need four blocks, up to 69, past the
    // end.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string table = data_ + "/memo.jxb";
        tabletest::WriteBytes(table, JxbWithMemo(k.recs));
        tabletest::WriteBytes(data_ + "/memo.jxv", Jxv(k.nextFree));
        r = Set(c, 1, 56, 0, Text(table));
        EXPECT_EQ(r.status, k.status);
        // The count of unaccounted blocks is read only when the table verified without damage.
        if (k.status == 0) {
            ASSERT_EQ(r.data.size(), 4u);
            EXPECT_EQ(GetLe32(r.data, 0), k.unaccounted);
        }
    }
    // A file that is not a JXB table is not checked.
    tabletest::WriteBytes(data_ + "/plain.dbf", ThreeNames());
    r = Set(c, 1, 56, 0, Text(data_ + "/plain.dbf"));
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.data.size(), 4u);
    EXPECT_EQ(GetLe32(r.data, 0), 0u);
}
