// A DBF table shared with another xBase program (Clipper locking): the
// program appends a record of its own between the server's append and the
// write-back of the server's record, taking the append byte with a plain
// fcntl lock once the server has given it back. After the write-back (update
// 92, which also gives the record lock back, or request 20) the header
// still counts the program's record, python3-dbfread reads both, and the
// server's next append goes after it.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_fixture.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

// The other program: one append under the append byte of Clipper locking,
// the way xBase programs write it (record, end mark, header count).
constexpr const char *kPeerAppend =
    "import fcntl, struct\n"
    "f = open('peer.dbf', 'r+b')\n"
    "fcntl.lockf(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1000000000)\n"
    "f.seek(4)\n"
    "count, header, length = struct.unpack('<IHH', f.read(8))\n"
    "f.seek(header + count * length)\n"
    "f.write(b' PEER      \\x1a')\n"
    "f.seek(4)\n"
    "f.write(struct.pack('<I', count + 1))\n"
    "f.flush()\n"
    "fcntl.lockf(f.fileno(), fcntl.LOCK_UN, 1, 1000000000)\n"
    "print(count + 1)\n";

class AppendBesideAnotherProgram : public ServerProcessTest<::testing::TestWithParam<std::uint8_t>> {
protected:
    // Request 76: the record number (0 when refused).
    static std::uint32_t Append(WireClient &c, std::uint16_t h, std::uint32_t *count)
    {
        Reply r;
        if (!c.Request(RequestHeader(76, h), {}, &r) || r.status != 0 || r.data.size() != 16) return 0;
        *count = GetLe32(r.data, 8);
        return GetLe32(r.data, 4);
    }
    // Update 92 with one record entry, or request 20; the status.
    static std::uint32_t WriteBack(WireClient &c, std::uint8_t code, std::uint16_t h, std::uint32_t rec,
                                   const std::string &name)
    {
        Bytes img(kNameTableRecord, ' ');
        for (std::size_t i = 0; i < name.size(); ++i) img[1 + i] = std::uint8_t(name[i]);
        Reply r;
        if (code == 20) {
            Bytes hd = RequestHeader(20, h);
            PutLe32(hd, 3, rec);
            return c.Request(hd, img, &r) ? r.status : 0xFFFFFFFFu;
        }
        Bytes d{code, 0, 0, 1, 0, 1, 0, 0, 0, 0};
        PutLe16(d, 1, h);
        PutLe32(d, 6, rec);
        d.insert(d.end(), img.begin(), img.end());
        return c.Request(RequestHeader(code), d, &r) ? r.status : 0xFFFFFFFFu;
    }
};

TEST_P(AppendBesideAnotherProgram, WriteBackLeavesTheProgramsRecordCounted)
{
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    const std::string path = data_ + "/peer.dbf";
    Bytes image = NameTableHeader(0);
    image.push_back(0x1A);
    tabletest::WriteBytes(path, image);
    WireClient c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(ConnectOk(c));
    Reply r;
    std::uint16_t h = 0;
    ASSERT_TRUE(OpenShared(c, path, 2, 1, &r, &h)) << r.status;

    std::uint32_t count = 0;
    ASSERT_EQ(Append(c, h, &count), 1u);
    ASSERT_EQ(tabletest::RunPython(data_, kPeerAppend), "2\n");
    ASSERT_EQ(WriteBack(c, GetParam(), h, 1, "OURS"), 0u);
    Bytes file = tabletest::ReadBytes(path);
    EXPECT_EQ(GetLe32(file, 4), 2u) << "the write-back took the other program's record out of the count";
    EXPECT_EQ(tabletest::RunPython(data_, "import dbfread\n"
                                          "for r in dbfread.DBF('peer.dbf'): print(r['NAME'])\n"),
              "OURS\nPEER\n");

    ASSERT_EQ(Append(c, h, &count), 3u);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(WriteBack(c, GetParam(), h, 3, "NEXT"), 0u);
    file = tabletest::ReadBytes(path);
    EXPECT_EQ(GetLe32(file, 4), 3u);
    ASSERT_EQ(file.size(), kNameTableHeader + 3 * kNameTableRecord + 1);
    EXPECT_EQ(file.back(), 0x1A);
    EXPECT_EQ(tabletest::RunPython(data_, "import dbfread\n"
                                          "for r in dbfread.DBF('peer.dbf'): print(r['NAME'])\n"),
              "OURS\nPEER\nNEXT\n");
}

INSTANTIATE_TEST_SUITE_P(Codes, AppendBesideAnotherProgram, ::testing::Values(std::uint8_t(92), std::uint8_t(20)),
                         [](const ::testing::TestParamInfo<std::uint8_t> &i) {
                             return "Request" + std::to_string(i.param);
                         });

} // namespace
