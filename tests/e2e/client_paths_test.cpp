// Client paths stay inside the server's data roots. Every form of path a
// client can give (Linux absolute, drive, root-relative, relative, ".."
// climbs, a UNC share, a server alias, symbolic links) meets every request
// that takes one: create (74, with its memo file), open (87), copy into a
// table (73), delete (38/41), verify (38/56), open, create, build and add a
// tag to an index (8, 59, 79, 10), the semaphore file of a kind-18 connect
// and the TCP login path. Forms that name a file inside a root work; forms
// that lead outside are answered as a file that cannot be opened, and no
// file outside the roots is created, changed, truncated or deleted. Tables
// whose memo or structural index is a link out of the root use neither.
// One server serves the whole table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "e2e/cdx_support.h"
#include "e2e/e2e_fixture.h"
#include "e2e/wyx_support.h"
#include "index/compact_format.h"
#include "platform/path.h"
#include "support/wire_tcp.h"
#include "table/table_test_util.h"

using namespace jextest;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t k7041 = wire::Status(7000, 7041);
constexpr std::uint32_t k7056 = wire::Status(7000, 7056);

// Where a form's path lands.
enum class Lands { Data, Data2, Share, Alias, Outside };

struct Form {
    const char *name;
    Lands lands;
    bool folderInside;    // the folder of the path lies in a root (the file may not)
    // The client's path of a file name.
    std::string (*path)(const std::string &base, const std::string &file);
};

std::string Host() { return plat::PathComputerName(); }

const Form kForms[] = {
    {"Linux", Lands::Data, true, [](const std::string &b, const std::string &f) { return b + "/root/data/" + f; }},
    {"Drive", Lands::Data, true, [](const std::string &, const std::string &f) { return "C:\\DATA\\" + f; }},
    {"RootRelative", Lands::Data, true, [](const std::string &, const std::string &f) { return "\\data\\" + f; }},
    {"Relative", Lands::Data, true, [](const std::string &, const std::string &f) { return "data\\" + f; }},
    {"DriveClimb", Lands::Data, true, [](const std::string &, const std::string &f) { return "C:\\..\\..\\data\\" + f; }},
    {"LinkWithin", Lands::Data2, true, [](const std::string &, const std::string &f) { return "C:\\data\\in\\" + f; }},
    {"Share", Lands::Share, true, [](const std::string &, const std::string &f) { return "\\\\" + Host() + "\\PATHS\\" + f; }},
    {"Alias", Lands::Alias, true, [](const std::string &, const std::string &f) { return "\\\\SRV\\ALIASED\\" + f; }},
    {"LinuxOutside", Lands::Outside, false, [](const std::string &b, const std::string &f) { return b + "/outside/" + f; }},
    {"LinuxClimb", Lands::Outside, false, [](const std::string &b, const std::string &f) { return b + "/root/../outside/" + f; }},
    {"DirLink", Lands::Outside, false, [](const std::string &, const std::string &f) { return "C:\\data\\out\\" + f; }},
    {"LinuxDirLink", Lands::Outside, false, [](const std::string &b, const std::string &f) { return b + "/root/data/out/" + f; }},
    {"FileLink", Lands::Outside, true, [](const std::string &, const std::string &f) { return "C:\\data\\x_" + f; }},
    {"DanglingLink", Lands::Outside, true, [](const std::string &, const std::string &f) { return "\\data\\y_" + f; }},
    {"AliasClimb", Lands::Outside, false, [](const std::string &, const std::string &f) { return "\\\\SRV\\ALIASED\\..\\outside\\" + f; }},
};

enum class Req { Create74, Open87, Copy73, Delete41, Verify56, IndexOpen8, CreateIndex59, Build79, AddTag10, Connect18, TcpLogin };
const char *ReqName(Req r)
{
    static const char *names[] = {"Create74",      "Open87",  "Copy73",   "Delete41",  "Verify56", "IndexOpen8",
                                  "CreateIndex59", "Build79", "AddTag10", "Connect18", "TcpLogin"};
    return names[int(r)];
}
// The file each request names.
const char *ReqFile(Req r)
{
    static const char *files[] = {"c74.dbf", "t87.dbf", "t73.dbf", "d41.dbf", "t56.dbf", "i8.ntx",
                                  "c59.ntx", "c79.cdx", "c10.cdx", "conn.dbf", "t87.dbf"};
    return files[int(r)];
}

Bytes NameTable(std::uint32_t records)
{
    Bytes b = NameTableHeader(records);
    for (std::uint32_t i = 0; i < records; ++i) {
        Bytes rec(kNameTableRecord, ' ');
        rec[1] = char('A' + i);
        b.insert(b.end(), rec.begin(), rec.end());
    }
    b.push_back(0x1A);
    return b;
}

Bytes Text(const std::string &s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// Every file below a folder with its bytes (links by their target text).
std::map<std::string, std::string> Snapshot(const std::string &dir)
{
    std::map<std::string, std::string> m;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        if (e.is_symlink()) {
            m[rel] = "-> " + fs::read_symlink(e.path()).string();
        } else if (e.is_regular_file()) {
            const Bytes b = tabletest::ReadBytes(e.path().string());
            m[rel] = std::string(b.begin(), b.end());
        } else {
            m[rel] = "<dir>";
        }
    }
    return m;
}

std::uint32_t Ask(WireClient &c, const Bytes &h, const Bytes &d, Reply *out = nullptr)
{
    Reply r;
    if (!c.Request(h, d, &r)) return 0xFFFFFFFFu;
    if (out) *out = r;
    return r.status;
}

class ClientPaths : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        srv_ = new ServerProcess;
        base_ = srv_->Base();
        for (const char *d : {"/root/data", "/root/data2", "/outside", "/shared", "/aliased", "/logs"})
            fs::create_directories(base_ + d);
        fs::create_directory_symlink(base_ + "/outside", base_ + "/root/data/out");
        fs::create_directory_symlink(base_ + "/root/data2", base_ + "/root/data/in");
        // The outside folder holds a victim under every name a request uses.
        std::set<std::string> names;
        for (int r = 0; r <= int(Req::TcpLogin); ++r) names.insert(ReqFile(Req(r)));
        for (const std::string &f : names) {
            tabletest::WriteBytes(base_ + "/outside/" + f, NameTable(2));
            fs::create_symlink(base_ + "/outside/" + f, base_ + "/root/data/x_" + f);
            fs::create_symlink(base_ + "/outside/new_" + f, base_ + "/root/data/y_" + f);
        }
        tabletest::WriteBytes(base_ + "/outside/c74.dbt", Bytes(512, 'v'));
        WriteRegistryValues(srv_->Registry() + "/HKLM/SYSTEM/CurrentControlSet/Services/LanmanServer/Shares",
                            {"\"PATHS\"=\"" + base_ + "/shared\""});
        { std::ofstream(base_ + "/logs/JexServer.ini") << "[ServerAliases]\r\nALIASED=" << base_ << "/aliased\r\n"; }
        srv_->SetDword("USE_SEMAPHORE_FILES", 1);
        ASSERT_TRUE(srv_->Start()) << srv_->Stderr();
        client_ = new WireClient(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(*client_, base_ + "/root/data"));
        // A source table for copies and index templates, made inside.
        tabletest::WriteBytes(base_ + "/root/src.dbf", NameTable(3));
        Reply r;
        ASSERT_TRUE(OpenShared(*client_, base_ + "/root/src.dbf", 2, 1, &r, &src_)) << r.status;
        // Index templates: an NTX and a CDX with one tag, built inside.
        Bytes h = RequestHeader(59, src_);
        h[3] = 1;
        ASSERT_EQ(Ask(*client_, h, Text(base_ + "/root/tmpl.ntx"), &r), 0u);
        std::int16_t slot = std::int16_t(GetLe16(r.header, 4));
        ASSERT_EQ(BuildOrder(*client_, src_, 1, slot, -1, false, "NAME", "NAME", 10), 0u);
        ASSERT_EQ(CloseIndex(slot), 0u);
        h[3] = 3;
        ASSERT_EQ(Ask(*client_, h, Text(base_ + "/root/tmpl.cdx"), &r), 0u);
        slot = std::int16_t(GetLe16(r.header, 4));
        ASSERT_EQ(BuildOrder(*client_, src_, 3, slot, 0, false, "NAME", "NAME", 10), 0u);
        ASSERT_EQ(CloseIndex(slot), 0u);
    }
    static void TearDownTestSuite()
    {
        delete client_;
        client_ = nullptr;
        if (srv_) {
            EXPECT_TRUE(srv_->Stop()) << srv_->Stdout() << srv_->Stderr();
        }
        delete srv_;
        srv_ = nullptr;
    }

    static std::uint32_t CloseIndex(std::int16_t slot, std::uint16_t handle = 0)
    {
        Bytes h = RequestHeader(9, handle ? handle : src_);
        PutLe16(h, 3, std::uint16_t(slot));
        return Ask(*client_, h, {});
    }
    static std::uint32_t CloseTable(std::uint16_t handle) { return Ask(*client_, RequestHeader(3, handle), {}); }
    static std::uint32_t OpenIndex(std::uint16_t handle, std::uint8_t kind, const std::string &path, std::int16_t *slot,
                                   bool shared = true)
    {
        Bytes h = RequestHeader(8, handle);
        PutLe16(h, 3, shared ? 1 : 0);
        h[7] = kind;
        Reply r;
        const std::uint32_t st = Ask(*client_, h, Text(path), &r);
        *slot = st == 0 ? std::int16_t(GetLe16(r.header, 4)) : -1;
        return st;
    }

    std::string Folder(Lands l) const
    {
        switch (l) {
        case Lands::Data: return base_ + "/root/data";
        case Lands::Data2: return base_ + "/root/data2";
        case Lands::Share: return base_ + "/shared";
        case Lands::Alias: return base_ + "/aliased";
        default: return base_ + "/outside";
        }
    }
    // Runs the request on the form's path; inside forms check the work was
    // done in their folder.
    void Run(Req q, const std::string &path, const std::string &folder, bool inside);

    static ServerProcess *srv_;
    static WireClient *client_;
    static std::string base_;
    static std::uint16_t src_;
};

ServerProcess *ClientPaths::srv_ = nullptr;
WireClient *ClientPaths::client_ = nullptr;
std::string ClientPaths::base_;
std::uint16_t ClientPaths::src_ = 0;

void ClientPaths::Run(Req q, const std::string &path, const std::string &folder, bool inside)
{
    const std::string file = folder + "/" + ReqFile(q);
    const std::uint32_t want = inside ? 0u : k7041;
    Reply r;
    switch (q) {
    case Req::Create74: {
        r = CreateTable(*client_, path, DbfImage(0x83, {{"NAME", 'C', 10, 0}, {"NOTE", 'M', 10, 0}}), 1, 2, 512);
        ASSERT_EQ(r.status, want);
        if (!inside) return;
        ASSERT_EQ(CloseTable(GetLe16(r.header, 4)), 0u);
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_TRUE(fs::is_regular_file(folder + "/c74.dbt"));
        fs::remove(file);
        fs::remove(folder + "/c74.dbt");
        return;
    }
    case Req::Open87:
    case Req::Copy73: {
        // 73 copies the source's three records into the table opened here.
        const bool copy = q == Req::Copy73;
        if (inside) tabletest::WriteBytes(file, NameTable(copy ? 0 : 2));
        std::uint16_t h = 0;
        const bool ok = OpenShared(*client_, path, 2, 1, &r, &h);
        ASSERT_EQ(r.status, want);
        if (!ok) return;
        if (copy) {
            Bytes cp = RequestHeader(73);
            PutLe16(cp, 1, h);
            PutLe16(cp, 3, src_);
            PutLe16(cp, 7, 0xFFFF);
            PutLe16(cp, 9, 0xFFFF);
            cp[11] = ' ';
            EXPECT_EQ(Ask(*client_, cp, {}), 0u);
        }
        ASSERT_EQ(CloseTable(h), 0u);
        if (copy) {
            EXPECT_EQ(GetLe32(tabletest::ReadBytes(file), 4), 3u) << "records copied in";
        }
        return;
    }
    case Req::Delete41:
    case Req::Verify56: {
        if (inside) tabletest::WriteBytes(file, NameTable(1));
        Bytes h = RequestHeader(38, 1);
        h[3] = q == Req::Delete41 ? 41 : 56;
        const Bytes d = Text(path);
        PutLe16(h, 6, std::uint16_t(d.size()));
        ASSERT_EQ(Ask(*client_, h, d), want);
        if (inside && q == Req::Delete41) {
            EXPECT_FALSE(fs::exists(file));
        }
        return;
    }
    case Req::IndexOpen8: {
        if (inside) fs::copy_file(base_ + "/root/tmpl.ntx", file, fs::copy_options::overwrite_existing);
        std::int16_t slot = -1;
        ASSERT_EQ(OpenIndex(src_, 1, path, &slot), want);
        if (inside) {
            ASSERT_EQ(CloseIndex(slot), 0u);
        }
        return;
    }
    case Req::CreateIndex59:
    case Req::Build79: {
        const bool cdx = q == Req::Build79;
        Bytes h = RequestHeader(59, src_);
        h[3] = cdx ? 3 : 1;
        ASSERT_EQ(Ask(*client_, h, Text(path), &r), want);
        if (!inside) return;
        const std::int16_t slot = std::int16_t(GetLe16(r.header, 4));
        if (cdx) {
            EXPECT_EQ(BuildOrder(*client_, src_, 3, slot, 0, false, "NAME", "NAME", 10), 0u);
        }
        ASSERT_EQ(CloseIndex(slot), 0u);
        EXPECT_TRUE(fs::is_regular_file(file));
        if (cdx) {
            EXPECT_GT(fs::file_size(file), 1024u) << "tag built";
        }
        fs::remove(file);
        return;
    }
    case Req::AddTag10: {
        if (inside) fs::copy_file(base_ + "/root/tmpl.cdx", file, fs::copy_options::overwrite_existing);
        std::int16_t slot = -1;
        ASSERT_EQ(OpenIndex(src_, 3, path, &slot, false), want);
        if (!inside) return;
        CIDX_NEW_HEADER th;
        th.ulKeyLength = 10;
        th.ucOptions = CIDX_OPT_COMPACT;
        th.pszKey = "NAME";
        Bytes image(CIDX_HEADER_SIZE);
        CidxFormatHeader(th, image.data());
        Bytes h(18, 0);
        h[0] = 10;
        PutLe16(h, 1, src_);
        PutLe16(h, 3, std::uint16_t(slot));
        PutLe16(h, 5, 0);   // the template's tag, given again
        std::memcpy(h.data() + 7, "NAME", 4);
        EXPECT_EQ(Ask(*client_, h, image), 0u);
        ASSERT_EQ(CloseIndex(slot), 0u);
        return;
    }
    case Req::Connect18: {
        auto tmps = [&folder] {
            int n = 0;
            for (const auto &e : fs::directory_iterator(folder)) n += e.path().extension() == ".TMP";
            return n;
        };
        const int before = tmps();
        WireClient c(srv_->UdpPort());
        ConnectOptions o;
        o.kind = 18;
        o.path = path;
        ConnectReply cr;
        ASSERT_TRUE(c.Connect(o, &cr));
        if (!inside) {
            EXPECT_EQ(cr.status, k7056);
            return;
        }
        ASSERT_EQ(cr.status, 0u);
        EXPECT_EQ(tmps(), before + 1) << "semaphore file in the path's folder";
        EXPECT_TRUE(c.Disconnect());
        return;
    }
    case Req::TcpLogin: {
        if (inside) tabletest::WriteBytes(file, NameTable(1));
        TcpClient c;
        ASSERT_TRUE(c.Connect(srv_->UdpPort()));
        TcpLoginOptions o;
        o.path = path;
        TcpFrame f;
        ASSERT_TRUE(c.Login(o, &f));
        ASSERT_GE(f.bytes.size(), 12u);
        EXPECT_EQ(GetLe32(f.bytes, 8), inside ? 0u : k7056);
        return;
    }
    }
}

// The cases are rows of one test so that one server serves them all.
TEST_F(ClientPaths, InsideFormsWorkOutsideFormsTouchNothing)
{
    ASSERT_NE(srv_, nullptr);
    for (const Form &form : kForms) {
        for (int r = 0; r <= int(Req::TcpLogin); ++r) {
            const Req q = Req(r);
            // A semaphore file goes to the folder of the path.
            const bool inside = q == Req::Connect18 ? form.folderInside : form.lands != Lands::Outside;
            const Lands lands = inside && form.lands == Lands::Outside ? Lands::Data : form.lands;
            const std::string path = form.path(base_, ReqFile(q));
            SCOPED_TRACE(std::string(form.name) + " " + ReqName(q) + " " + path);
            const auto before = Snapshot(base_ + "/outside");
            Run(q, path, Folder(lands), inside);
            EXPECT_EQ(Snapshot(base_ + "/outside"), before) << "nothing outside the roots changed";
            ASSERT_TRUE(srv_->Running());
        }
    }
}

// A table inside a root whose memo file or structural index is a link that
// leads outside: the memo table does not open, the index is not opened,
// and creating a table there leaves the link's target uncreated.
class CompanionLinks : public ServerProcessTest<> {};

TEST_F(CompanionLinks, AreNotFollowedOutOfTheRoot)
{
    const std::string outside = srv_.Base() + "/outside";
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    fs::create_directories(outside);
    tabletest::WriteBytes(outside + "/victim.dbt", Bytes(1024, 'v'));
    tabletest::WriteBytes(outside + "/victim.cdx", Bytes(1024, 'c'));
    WireClient c(srv_.UdpPort());
    ConnectOk(c);

    // A DBT-memo table whose memo is a link out.
    Bytes memoTable = DbfImage(0x83, {{"NAME", 'C', 10, 0}, {"NOTE", 'M', 10, 0}});
    memoTable.push_back(0x1A);
    tabletest::WriteBytes(data_ + "/memo.dbf", memoTable);
    fs::create_symlink(outside + "/victim.dbt", data_ + "/memo.dbt");
    Reply r;
    std::uint16_t h = 0;
    EXPECT_FALSE(OpenShared(c, data_ + "/memo.dbf", 2, 1, &r, &h));
    EXPECT_NE(r.status, 0u);

    // A table whose structural index is a link out: the table opens without it.
    tabletest::WriteBytes(data_ + "/prod.dbf", NameTable(2));
    fs::create_symlink(outside + "/victim.cdx", data_ + "/prod.cdx");
    const cdxe2e::Opened opened = cdxe2e::OpenWithIndex(c, data_ + "/prod.dbf", true);
    ASSERT_EQ(opened.status, 0u);
    EXPECT_EQ(opened.tags, 0xFFFF) << "no structural index opened";

    // Creating a memo table whose memo name is a dangling link out.
    fs::create_symlink(outside + "/fresh.dbt", data_ + "/fresh.dbt");
    r = CreateTable(c, data_ + "/fresh.dbf", DbfImage(0x83, {{"NAME", 'C', 10, 0}, {"NOTE", 'M', 10, 0}}), 1, 2, 512);
    EXPECT_NE(r.status, 0u);
    EXPECT_FALSE(fs::exists(outside + "/fresh.dbt"));
    EXPECT_FALSE(fs::exists(data_ + "/fresh.dbf")) << "a table that cannot be used is not left behind";

    EXPECT_EQ(tabletest::ReadBytes(outside + "/victim.dbt"), Bytes(1024, 'v'));
    EXPECT_EQ(tabletest::ReadBytes(outside + "/victim.cdx"), Bytes(1024, 'c'));
}

} // namespace
