// Table create, open, header, count and close requests against the real
// server over UDP: tables we create read back in other xBase programs, the
// tables other programs wrote open with the fields those programs describe,
// and the sharing rules hold between connections and against other
// processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

// Joins a class and a code into the one status value a reply carries, so a refusal test pins both
// parts at once; a successful reply has status 0.
constexpr std::uint32_t St(std::uint32_t cls, std::uint32_t code) { return wire::Status(cls, code); }

// "NAME:C:20:2" for each descriptor of a DBF header with descriptors.
std::string FieldsOf(const Bytes &header)
{
    // Works on any header reply that includes descriptors, and its output must match the text
    // kDescribe prints, down to the space after each field, because the two strings are compared
    // whole.
    std::ostringstream s;
    // The first 32-byte block is the table header, hence the minus one. Integer division drops the
    // terminator: five fields give 32 * 6 + 1 = 193 bytes, 193 / 32 = 6, so 5 descriptors.
    const std::size_t count = header.size() / 32 - 1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t *d = &header[32 + 32 * i];
        // 0x0D ends the field list. Some headers carry more bytes after it, as Visual FoxPro's do,
        // and without this stop those would be read as fields.
        if (d[0] == 0x0D) break;
        // A name may fill all 11 bytes with no terminating zero, so the scan is bounded.
        std::string name(reinterpret_cast<const char *>(d), strnlen(reinterpret_cast<const char *>(d), 11));
        const char type = char(d[11]);
        // For C and V fields the decimals byte is the high half of the length: bytes 44 and 1 give
        // 44 + 256 = 300. Such fields then report 0 decimals.
        const unsigned length = (type == 'C' || type == 'V') ? unsigned(d[16] | (d[17] << 8)) : d[16];
        const unsigned decimals = (type == 'C' || type == 'V') ? 0 : d[17];
        s << name << ':' << type << ':' << length << ':' << decimals << ' ';
    }
    return s.str();
}

// Prints one line per table: file name, record count, then the fields in the format of FieldsOf.
// Only headers are needed, so records are not loaded, and a table whose memo file is absent is
// still described.
const char kDescribe[] =
    "import dbfread, sys\n"
    "for name in sys.argv[1:]:\n"
    "    t = dbfread.DBF(name, load=False, ignore_missing_memofile=True)\n"
    "    print(name, t.header.numrecords, ''.join('%s:%s:%d:%d ' % (f.name, f.type, f.length, f.decimal_count) for f in t.fields))\n";

// Each test gets a server started with a data directory and talks to it through one or two
// WireClient connections. The helpers build the raw request headers by hand and return the reply
// even when the server refuses, so a test can check the refusal's status. Open yields a reply from
// which HandleOf takes the handle that Handle then sends back for header, count and close
// requests.
class TableOpen : public ServerProcessTest<> {
protected:
    void SetUp() override { StartWithData(); }
    // Sends request 87: an 18-byte header with the options, then 11 zero bytes and the
    // zero-terminated path as data. A shared value of 0 asks for an exclusive open. The
    // expectation here covers only the exchange itself, so callers must check the status.
    static Reply Open(WireClient &c, const std::string &path, std::uint16_t shared = 1, std::uint8_t mode = 2,
                      std::uint8_t kind = 1, std::uint16_t readOnly = 0, std::uint8_t structural = 0)
    {
        Bytes h(18, 0);
        h[0] = 87;
        PutLe16(h, 3, shared);
        PutLe16(h, 5, readOnly);
        h[7] = mode;
        h[10] = structural;
        h[11] = kind;
        Bytes d(11, 0);
        d.insert(d.end(), path.begin(), path.end());
        d.push_back(0);
        Reply r;
        EXPECT_TRUE(c.Request(h, d, &r)) << path;
        return r;
    }
    static Reply Create(WireClient &c, const std::string &path, const Bytes &image, std::uint8_t kind,
                        std::uint8_t mode, std::uint32_t blockSize = 64)
    {
        return CreateTable(c, path, image, kind, mode, blockSize);
    }
    // Serves the requests that need just a handle: 3 closes, 6 fetches the header and 81 the
    // record count. For request 6, byte3 picks the form: 0 the fixed part alone, 1 with the field
    // list.
    static Reply Handle(WireClient &c, std::uint8_t code, std::uint16_t handle, std::uint8_t byte3 = 0)
    {
        Bytes h(18, 0);
        h[0] = code;
        PutLe16(h, 1, handle);
        h[3] = byte3;
        Reply r;
        EXPECT_TRUE(c.Request(h, {}, &r));
        return r;
    }
    // Reads the handle from an open reply, at bytes 14 and 15. A shorter header gives 0, which
    // includes the 6-byte reply to a create, whose handle sits at offset 4 instead.
    static std::uint16_t HandleOf(const Reply &r) { return r.header.size() >= 16 ? GetLe16(r.header, 14) : 0; }
};

} // namespace

TEST_F(TableOpen, CreatedTablesOpenSharedAndReadBackEverywhere)
{
    WireClient a(srv_.UdpPort());
    WireClient b(srv_.UdpPort());
    ConnectOk(a);
    ConnectOk(b);

    // DBF with a DBT memo, created through request 74.
    const std::string dbf = data_ + "/made.dbf";
    const Bytes image = DbfImage(0x83, {{"NAME", 'C', 20, 0}, {"AMT", 'N', 10, 2}, {"DT", 'D', 8, 0},
                                        {"OK", 'L', 1, 0}, {"NOTE", 'M', 10, 0}});
    Reply c = Create(a, dbf, image, 1, 2);
    ASSERT_EQ(c.status, 0u);
    ASSERT_EQ(c.header.size(), 6u);
    // A successful create leaves the table open under its own handle, so it is closed first and
    // the opens below start afresh.
    ASSERT_EQ(Handle(a, 3, GetLe16(c.header, 4)).status, 0u);

    // Shared from two connections; the second names it the Windows way.
    Reply oa = Open(a, dbf);
    Reply ob = Open(b, "\\DATA\\MADE.DBF");
    ASSERT_EQ(oa.status, 0u);
    ASSERT_EQ(ob.status, 0u) << "one file under two spellings";
    ASSERT_EQ(oa.header.size(), 16u);
    // One header block, five descriptors and the terminator byte: 193 bytes.
    ASSERT_EQ(oa.data.size(), 32u * 6 + 1);
    // Compares bytes 32 to 190, the descriptors as sent. The first 32 bytes are left out of the
    // comparison, as are the last two of the reply.
    EXPECT_EQ(Bytes(oa.data.begin() + 32, oa.data.end() - 2), Bytes(image.begin() + 32, image.begin() + 32 * 6 - 1));
    // With the other open sharing it, an exclusive open is refused.
    EXPECT_EQ(Open(b, dbf, 0).status, St(1001, 7008));

    Reply h0 = Handle(a, 6, HandleOf(oa), 0);
    ASSERT_EQ(h0.status, 0u);
    ASSERT_EQ(h0.data.size(), 32u);
    EXPECT_EQ(h0.data[0], 0x83);
    Reply h1 = Handle(b, 6, HandleOf(ob), 1);
    ASSERT_EQ(h1.status, 0u);
    EXPECT_EQ(FieldsOf(h1.data), "NAME:C:20:0 AMT:N:10:2 DT:D:8:0 OK:L:1:0 NOTE:M:10:0 ");
    // Forms 0 and 1 are accepted; 2 is refused.
    EXPECT_EQ(Handle(b, 6, HandleOf(ob), 2).status, St(9000, 9016));
    Reply n = Handle(b, 81, HandleOf(ob));
    ASSERT_EQ(n.status, 0u);
    EXPECT_EQ(GetLe32(n.header, 4), 0u);

    // JXB with a memo file, created and opened shared from both.
    const std::string jxb = data_ + "/made.jxb";
    const Bytes jimg = JxbImage({{4, 30, 0, "Customer"}, {11, 4, 0, "Qty"}, {10, 8, 2, "Price"}, {5, 9, 0, "Notes"}}, 1);
    Reply cj = Create(a, jxb, jimg, 2, 1, 16);
    ASSERT_EQ(cj.status, 0u);
    ASSERT_EQ(Handle(a, 3, GetLe16(cj.header, 4)).status, 0u);
    Reply ja = Open(a, jxb, 1, 1, 2);
    Reply jb = Open(b, jxb, 1, 1, 2);
    ASSERT_EQ(ja.status, 0u);
    ASSERT_EQ(jb.status, 0u);
    Reply jh = Handle(b, 6, HandleOf(jb), 1);
    ASSERT_EQ(jh.status, 0u);
    EXPECT_EQ(jh.data, jimg) << "header and packed field list as sent";
    // The fixed part of a JXB header is 400 bytes, against 32 for the DBF above.
    EXPECT_EQ(Handle(b, 6, HandleOf(jb), 0).data.size(), 400u);

    for (std::uint16_t hnd : {HandleOf(oa), HandleOf(ja)}) EXPECT_EQ(Handle(a, 3, hnd).status, 0u);
    for (std::uint16_t hnd : {HandleOf(ob), HandleOf(jb)}) EXPECT_EQ(Handle(b, 3, hnd).status, 0u);
    EXPECT_EQ(Handle(b, 3, HandleOf(jb)).status, St(9000, 9005)) << "closed once only";

    // The DBF we made is read by the other programs with the same fields.
    const std::string out = tabletest::RunPython(data_,
        "import dbfread, dbf\n"
        "t = dbfread.DBF('made.dbf')\n"
        "print(' '.join('%s:%s:%d:%d' % (f.name, f.type, f.length, f.decimal_count) for f in t.fields), len(list(t)))\n"
        "u = dbf.Table('made.dbf'); u.open()\n"
        "print(' '.join(u.field_names).upper(), len(u)); u.close()\n");
    EXPECT_EQ(out, "NAME:C:20:0 AMT:N:10:2 DT:D:8:0 OK:L:1:0 NOTE:M:10:0 0\nNAME AMT DT OK NOTE 0\n");
}

TEST_F(TableOpen, TablesOfOtherProgramsOpenWithTheFieldsTheyDescribe)
{
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(JEX_FIXTURES_DIR)) {
        const std::string n = e.path().filename().string();
        if (n.find(".trace") != std::string::npos || n == "README.md") continue;
        // Everything but traces and the readme is copied, so memo and index files end up beside
        // their tables. Only the tables themselves go into the list.
        fs::copy_file(e.path(), data_ + "/" + n);
        // The copy can take over a read-only mode from the fixture, while the opens below ask for
        // write access.
        fs::permissions(data_ + "/" + n, fs::perms::owner_read | fs::perms::owner_write);
        if (n.size() > 4 && n.substr(n.size() - 4) == ".dbf") names.push_back(n);
    }
    // Tables python3-dbf writes in each of its flavours, with a record and a memo.
    const std::string made = tabletest::RunPython(data_,
        "import dbf, datetime\n"
        "for kind in ['db3', 'clp', 'fp', 'vfp']:\n"
        "    t = dbf.Table('py_%s.dbf' % kind, 'name C(20); amt N(10,2); dt D; ok L; note M', dbf_type=kind)\n"
        "    t.open(dbf.READ_WRITE)\n"
        "    t.append(('abc', 1.25, datetime.date(2024, 1, 2), True, 'hello'))\n"
        "    t.append(('def', 2.5, datetime.date(2024, 1, 3), False, 'world'))\n"
        "    t.close()\n"
        "    print(kind)\n");
    // The script prints a kind only after closing its table, so this output proves that all four
    // were written to the end.
    ASSERT_EQ(made, "db3\nclp\nfp\nvfp\n");
    for (const char *k : {"py_db3.dbf", "py_clp.dbf", "py_fp.dbf", "py_vfp.dbf"}) names.push_back(k);
    // Four names come from Python, so at least four fixtures must have been found; an empty
    // fixture directory cannot pass unnoticed.
    ASSERT_GE(names.size(), 8u);

    std::string script = kDescribe;
    std::string args;
    for (const std::string &n : names) args += " '" + n + "'";
    {
        // The stream is closed here, which puts the whole script on disk before Python is started.
        std::ofstream(data_ + "/describe.py") << script;
    }
    const std::string cmd = "cd '" + data_ + "' && timeout 60 /usr/bin/python3 describe.py" + args + " > described.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::istringstream described(tabletest::ReadText(data_ + "/described.txt"));

    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    std::string line;
    while (std::getline(described, line)) {
        std::istringstream ls(line);
        std::string name;
        std::uint32_t count = 0;
        // A line such as "x.dbf 2 A:C:5:0 " splits into the name, the count and the rest. The rest
        // keeps its trailing space, as FieldsOf writes one too; only the leading space is removed.
        ls >> name >> count;
        std::string fields;
        std::getline(ls, fields);
        fields.erase(0, fields.find_first_not_of(' '));
        SCOPED_TRACE(name);
        // The final 1 asks for the structural index, and byte 9 of the reply tells whether one was
        // opened.
        Reply o = Open(c, data_ + "/" + name, 1, 2, 1, 0, 1);
        ASSERT_EQ(o.status, 0u);
        // A table with a CDX of its name opens it as its structural index.
        const bool bCdx = std::filesystem::exists(data_ + "/" + name.substr(0, name.size() - 4) + ".cdx");
        EXPECT_EQ(o.header[9], bCdx ? 1 : 0);
        Reply h = Handle(c, 6, HandleOf(o), 1);
        ASSERT_EQ(h.status, 0u);
        EXPECT_EQ(FieldsOf(h.data), fields);
        // The count is checked twice against dbfread: in the header bytes at offset 4 and through
        // the separate count request.
        EXPECT_EQ(GetLe32(h.data, 4), count);
        Reply n = Handle(c, 81, HandleOf(o));
        EXPECT_EQ(GetLe32(n.header, 4), count);
        EXPECT_EQ(Handle(c, 3, HandleOf(o)).status, 0u);
    }
}

TEST_F(TableOpen, ExclusiveOpensAndForeignLocksKeepOthersOut)
{
    WireClient a(srv_.UdpPort());
    WireClient b(srv_.UdpPort());
    ConnectOk(a);
    ConnectOk(b);
    const std::string path = data_ + "/x.dbf";
    Bytes file = DbfImage(0x03, {{"A", 'C', 5, 0}});
    // One record is declared, so one must follow: a space as the deletion flag plus five
    // characters makes 6 bytes. The terminating zero of the literal is left out, and 0x1A marks
    // the end of the file.
    PutLe32(file, 4, 1);
    const char row[] = " hello";
    file.insert(file.end(), row, row + 6);
    file.push_back(0x1A);
    tabletest::WriteBytes(path, file);

    Reply ex = Open(a, path, 0);
    ASSERT_EQ(ex.status, 0u);
    EXPECT_EQ(Open(b, path, 1).status, St(1001, 7008));
    // A create over the open table is refused, and the table is intact.
    EXPECT_EQ(Create(b, path, DbfImage(0x03, {{"B", 'C', 9, 0}}), 1, 2).status, St(7000, 7040));
    EXPECT_EQ(tabletest::ReadBytes(path), file);
    ASSERT_EQ(Handle(a, 3, HandleOf(ex)).status, 0u);
    EXPECT_EQ(Open(b, path, 1).status, 0u) << "free again once closed";
    ASSERT_TRUE(b.Disconnect());
    // b's table is closed by the disconnect request that follows the
    // acknowledgement: wait until the file is free for another program.
    ASSERT_TRUE(WaitFor(
        [&] {
            const int fd = ::open(path.c_str(), O_RDWR);
            // The lock attempt returns at once instead of waiting, and closing the descriptor
            // drops the lock again, so a successful probe does not stand in the way of the next
            // step.
            const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (fd >= 0) ::close(fd);
            return free;
        },
        5000, 2));

    // Another process holds the file exclusively (flock), as other xBase
    // programs do for an exclusive open: the open fails after its retries.
    int ready[2];
    // The pipes order the two processes: the child reports on the first once it has tried the
    // lock, then waits on the second until the parent lets it go.
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child opens the file itself, so the lock belongs to its own descriptor. It leaves
    // through _exit, which skips the exit handlers and destructors it inherited from the test
    // process.
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        // Blocking on this read keeps the descriptor open, and with it the lock, while the parent
        // runs its checks.
        char x;
        (void)!::read(release[0], &x, 1);
        ::_exit(0);
    }
    char ok = 0;
    // Waits for the child's answer; opening earlier could win the race against the lock.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open(a, path, 1).status, St(1001, 7008));
    // A refusal on the first attempt would come back sooner; the minimum time shows that the
    // server kept trying.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(Create(a, path, DbfImage(0x03, {{"B", 'C', 9, 0}}), 1, 2).status, St(7000, 7040));
    EXPECT_EQ(tabletest::ReadBytes(path), file);
    (void)!::write(release[1], "x", 1);
    // Once the child has been reaped its descriptors are closed and the lock is gone, so the last
    // open must succeed without any waiting loop.
    int st = 0;
    ::waitpid(child, &st, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    EXPECT_EQ(Open(a, path, 1).status, 0u);
}

TEST_F(TableOpen, RefusalsAndCharacterTablesOverTheWire)
{
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    const std::string path = data_ + "/r.dbf";
    tabletest::WriteBytes(path, DbfImage(0x03, {{"A", 'C', 5, 0}}));
    // The file exists and is valid, so the refusal can only concern the mode, 5.
    EXPECT_EQ(Open(c, path, 1, 5).status, St(9000, 9031));
    EXPECT_EQ(Open(c, data_ + "/none.dbf").status, St(1001, 7041));
    // Apart from the name, only the version byte 0x8B sets this table apart from the one above,
    // and no memo file is written beside it.
    Bytes broken = DbfImage(0x8B, {{"A", 'C', 5, 0}});
    tabletest::WriteBytes(data_ + "/b.dbf", broken);
    EXPECT_EQ(Open(c, data_ + "/b.dbf").status, St(1012, 7014));
    // The last argument is a block size of 0, which is refused.
    EXPECT_EQ(Create(c, data_ + "/m.dbf", DbfImage(0x03, {{"A", 'C', 5, 0}}), 1, 2, 0).status, St(9000, 9052));
    Reply first = Open(c, path, 1, 1);
    ASSERT_EQ(first.status, 0u);
    // Sharing is not enough: while the table is open in mode 1, the same connection cannot open it
    // in mode 2.
    EXPECT_EQ(Open(c, path, 1, 2).status, St(1001, 7028));

    Bytes h(18, 0);
    h[0] = 95;
    // The value at offset 3 chooses the reply: 1 returns 2048 bytes of tables, 0 only the 512
    // bytes of conversions.
    PutLe16(h, 3, 1);
    Reply all;
    ASSERT_TRUE(c.Request(h, {}, &all));
    EXPECT_EQ(all.status, 0u);
    ASSERT_EQ(all.data.size(), 2048u);
    // The reply has an OEM half and an ANSI half of 1024 bytes each, made of 256-byte tables
    // indexed by character. Upper case starts at 512 within a half and lower case at 768, so ANSI
    // 'Q' is found at 1024 + 768 + 81 = 1873.
    EXPECT_EQ(all.data[512 + 'a'], 'A') << "OEM upper case";
    EXPECT_EQ(all.data[1024 + 768 + 'Q'], 'q') << "ANSI lower case";
    PutLe16(h, 3, 0);
    Reply conv;
    ASSERT_TRUE(c.Request(h, {}, &conv));
    ASSERT_EQ(conv.data.size(), 512u);
    // Two tables that undo each other: the first turns ANSI 0xE9 (e with acute accent) into OEM
    // 0x82, and the second, starting at 256, turns it back.
    EXPECT_EQ(conv.data[0xE9], 0x82);
    EXPECT_EQ(conv.data[256 + 0x82], 0xE9);

    Reply r;
    ASSERT_TRUE(c.Simple(94, {}, &r));
    EXPECT_EQ(r.status, 0u);
    // Request 94 succeeds without data, while 53 sent the same way must be refused with this exact
    // status.
    ASSERT_TRUE(c.Simple(53, {}, &r));
    EXPECT_EQ(r.status, St(9000, 7061));
}
