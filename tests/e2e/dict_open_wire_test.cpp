// Dictionary users open tables by their dictionary name through the real
// jex: request 97 and kind 0 of request 87 after a dictionary login over UDP
// and TCP. The reply carries the dictionary's type, identifier, character
// set, the user's rights and the index files; refusals answer the codes of
// the rights a user lacks; what the client reads of the table is what
// python3-dbfread reads of the file; and a write of a dictionary user fires
// the trigger the dictionary holds for the table, over the wire and through
// the client engine in process, with nothing marking the table by hand.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/dict_login_support.h"
#include "e2e/dict_ri_support.h"
#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"
#include "support/wire_tcp.h"
#include "runtime/crypt.h"
#include "table/table_test_util.h"

namespace {

using namespace jextest;
using dictlogin::Login;

constexpr std::uint32_t Server(std::uint32_t code) { return (7000u << 16) | code; }
constexpr std::uint32_t Internal(std::uint32_t code) { return (9000u << 16) | code; }
constexpr std::uint32_t Api(std::uint32_t code) { return (7400u << 16) | code; }

// Request 97: options (bit 0 exclusive), locking mode, lock sharing and the
// permissions asked; data: alias[11], the name and its NUL.
Bytes Header97(std::uint8_t asked, std::uint8_t sharing = 0, std::uint8_t mode = 0, std::uint16_t options = 0)
{
    Bytes h(12, 0);
    h[0] = 97;
    PutLe16(h, 3, options);
    h[9] = mode;
    h[10] = sharing;
    h[11] = asked;
    return h;
}
Bytes NameData(const std::string &name, const std::string &alias = "")
{
    Bytes d(11, 0);
    std::copy(alias.begin(), alias.end(), d.begin());
    d.insert(d.end(), name.begin(), name.end());
    d.push_back(0);
    return d;
}

// The 18-byte reply of request 97 and its data.
struct Open97 {
    std::uint32_t status = 0xFFFFFFFF;
    std::uint32_t headerLength = 0, id = 0;
    std::uint16_t handle = 0;
    std::uint8_t type = 0, flags = 0, indexFiles = 0, granted = 0;
    Bytes columns, password, header;
    std::string path, primaryKey;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> entries;   // slot, order count
};

Open97 Parse97(const Bytes &hr, const Bytes &d, std::uint32_t status)
{
    Open97 o;
    o.status = status;
    if (status != 0) return o;
    EXPECT_EQ(hr.size(), 18u);
    if (hr.size() < 18 || d.size() < 2) return o;
    o.headerLength = GetLe32(hr, 4);
    o.id = GetLe32(hr, 8);
    o.handle = GetLe16(hr, 12);
    o.type = hr[14], o.flags = hr[15], o.indexFiles = hr[16], o.granted = hr[17];
    std::size_t at = 2;
    const std::size_t n = GetLe16(d, 0);
    o.columns.assign(d.begin() + at, d.begin() + at + n);
    at += n;
    o.password.assign(d.begin() + at, d.begin() + at + 21);
    at += 21;
    while (at < d.size() && d[at]) o.path += char(d[at++]);
    ++at;
    o.header.assign(d.begin() + at, d.begin() + at + o.headerLength);
    at += o.headerLength;
    for (std::uint8_t i = 0; i < o.indexFiles; ++i, at += 4) o.entries.emplace_back(GetLe16(d, at), GetLe16(d, at + 2));
    while (at < d.size() && d[at]) o.primaryKey += char(d[at++]);
    EXPECT_EQ(at + 1, d.size()) << "the primary key's NUL ends the data";
    return o;
}

Open97 Send97(WireClient &c, const std::string &name, std::uint8_t asked, std::uint8_t sharing = 0,
              std::uint8_t mode = 0, const std::string &alias = "")
{
    Reply r;
    if (!c.Request(Header97(asked, sharing, mode), NameData(name, alias), &r)) return {};
    return Parse97(r.header, r.data, r.status);
}

// Request 87 with kind 0: the name in the path's place; shared, in the
// locking mode of CDX tables (the one request 97 picks for them), so that
// the cases' opens of one table agree.
Bytes Header87(bool readOnly, std::uint8_t sharing = 1)
{
    Bytes h = RequestHeader(87);
    PutLe16(h, 3, 1);
    PutLe16(h, 5, readOnly ? 1 : 0);
    h[7] = 3;
    h[11] = 0;
    h[16] = sharing;
    return h;
}

std::string DbfName(const Bytes &rec) { return rec.size() > 11 ? std::string(rec.begin() + 1, rec.begin() + 11) : ""; }
std::string Trim(std::string s) { return s.erase(s.find_last_not_of(' ') + 1); }

Bytes GoTo(WireClient &c, std::uint16_t h, std::uint32_t rec, std::uint32_t *status)
{
    Bytes q = RequestHeader(19, h);
    PutLe32(q, 3, rec);
    Reply r;
    *status = c.Request(q, {}, &r) ? r.status : 0xFFFFFFFFu;
    return r.data;
}

// A record write of request 92 after a record lock (request 28).
std::uint32_t Write(WireClient &c, std::uint16_t h, std::uint32_t rec, const Bytes &img) { return LockedWrite(c, h, rec, img); }

Bytes WithName(Bytes rec, const std::string &name)
{
    const std::string padded = (name + std::string(10, ' ')).substr(0, 10);
    std::copy(padded.begin(), padded.end(), rec.begin() + 1);
    return rec;
}

class DictOpenWire : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        srv_ = new ServerProcess;
        srv_->SetEnv("JEX_TEST_MODULE", JEX_TEST_KDL);
        data_ = srv_->Root() + "/data";
        std::filesystem::create_directories(data_);
        ::chmod(data_.c_str(), 0755);
        srv_->SetEnv("JEX_TRIG_LOG", data_ + "/trglog.dbf");
        const std::string kdl = srv_->Registry() + "/HKLM/SYSTEM/CurrentControlSet/Services/Kestralon/Kdl";
        std::filesystem::create_directories(kdl);
        // The trigger library in a library folder inside the data folders,
        // writable by its owner only.
        std::filesystem::create_directories(data_ + "/kdl");
        ::chmod((data_ + "/kdl").c_str(), 0755);
        std::filesystem::copy_file(JEX_TRIGGER_KDL, Library(), std::filesystem::copy_options::overwrite_existing);
        ::chmod(Library().c_str(), 0755);
        WriteRegistryValues(kdl, {"\"LIBRARY_FOLDERS\"=\"" + data_ + "/kdl\""});
        ASSERT_TRUE(srv_->Start()) << srv_->Stderr();
        ASSERT_EQ(Python("import dbf\n"
                         "t = dbf.Table('trglog.dbf', 'TRIG C(20); EVENT N(3,0); TYPE N(3,0); REC N(6,0); "
                         "OLDV C(10); NEWV C(10)', dbf_type='db3')\n"
                         "t.open(dbf.READ_WRITE)\nt.close()\nprint('ok')\n"),
                  "ok\n");
        WireClient admin(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(admin, data_ + "/free.dbf"));
        // Rights are verified. PEOPLE (CDX, with people.cdx) and ITEMS (JXB):
        // cid holds everything, ron reading only, ann nothing; HIDDEN may
        // not be opened directly; PEOPLE logs its updates.
        // ext.jxy, linked from hr.jxy as EXTL with a user of its own.
        dictlogin::Script(admin, "create " + Ext() + ";open " + Ext() + ";key " + dictlogin::kKey +
                                     ";mkuser guest pw=g1;mkfile " + data_ +
                                     "/ext.dbf type=2 text=E,C,4 rows=e1,e2,e3;addtable " + data_ + "/ext.dbf type=2 name=EXT");
        dictlogin::Script(admin, "create " + Hr() + ";open " + Hr() + ";set 1 6 unset");
        dictlogin::Script(
            admin, "open " + Hr() + ";key " + dictlogin::kKey + ";dbset 103 u16:1;dbset 107 u16:1;dbset 108 u16:1;mkuser ann pw=a1;mkuser ron pw=r1" +
                       ";mkuser cid pw=c3;uset cid 107 u16:1;mklink EXTL " + Ext() + " guest g1 1;mkuser dee pw=d4;mkfile " + data_ + "/people.dbf type=2 text=NAME,C,10~AGE,N,3,0 idx=" + data_ +
                       "/people.cdx:NAME:NAME:10:3 rows=ann,bob,cy;addtable " + data_ + "/people.dbf type=2 name=PEOPLE" +
                       ";mkfile " + data_ + "/items.jxb type=3 text=ITEM,C,8~QTY,N,4,0 rows=nut,bolt;addtable " + data_ +
                       "/items.jxb type=3 name=ITEMS;fput ITEMS QTY 303 sz:100;mkfile " + data_ + "/hidden.dbf type=2 text=X,C,4 rows=h" +
                       ";addtable " + data_ + "/hidden.dbf type=2 name=HIDDEN" +
                       ";grant 1 PEOPLE - cid 0xFFFFFFFF;grant 1 ITEMS - cid 0xFFFFFFFF;grant 1 HIDDEN - cid 0xFFFFFFFF" +
                       ";grant 1 PEOPLE - ron 1;grant 1 PEOPLE - dee 3;grant 12 EXTL - cid 0xFFFFFFFF" +
                       // SECRET: its file enciphered with the database's table password.
                       ";dbset 105 hex:5461626c6550773031323300;mkfile " + data_ +
                       "/secret.dbf type=2 text=S,C,6 rows=s1,s2;addtable " + data_ +
                       "/secret.dbf type=2 name=SECRET;grant 1 SECRET - cid 0xFFFFFFFF" +
                       // AUTO is made again when its file is missing.
                       ";mkfile " + data_ + "/auto.dbf type=2 text=A,C,4 rows=a1;addtable " + data_ +
                       "/auto.dbf type=2 name=AUTO;tput AUTO 203 u16:1;grant 1 AUTO - cid 0xFFFFFFFF" +
                       // NAUTO's NTX number order is made again when its file is missing.
                       ";mkfile " + data_ + "/nauto.dbf type=1 text=AMT,N,10,2 rows=1.25,12.5,3.75 idx=" + data_ +
                       "/nauto.ntx:NAUTO:AMT:10:1;addtable " + data_ + "/nauto.dbf type=1 name=NAUTO idx=" + data_ +
                       "/nauto.ntx;tput NAUTO 203 u16:1;grant 1 NAUTO - cid 0xFFFFFFFF" +
                       ";mktrig LOG PEOPLE 2 4 1 " + Library() + " log_trigger 1 1");
        Reply r;
        ASSERT_TRUE(RunTestEntry(admin, "kdl_tables", "new|open s " + data_ + "/secret.dbf type=2 excl;enable TablePw0123"
                                                      ";encrypt;close", &r));
        ASSERT_EQ(r.status, 0u);
        // HIDDEN's option bit 3, SECRET's encryption bit.
        for (const auto &[table, info2] : {std::pair{"HIDDEN", "8"}, std::pair{"SECRET", "1"}}) {
            ASSERT_TRUE(RunTestEntry(admin, "dd_script", "open " + Hr() + ";find 1 Table " + table, &r));
            const std::vector<std::string> lines = dictlogin::Lines(r);
            ASSERT_EQ(lines.size(), 2u);
            std::istringstream in(lines[1]);
            std::string op, found, id;
            in >> op >> found >> id;
            dictlogin::Script(admin, "open " + Hr() + ";info " + id + " -1 " + info2);
        }
        admin.Disconnect();
    }
    static void TearDownTestSuite()
    {
        if (getenv("DICT_DEBUG")) std::cerr << srv_->Stderr() << "\n";
        if (getenv("DICT_DEBUG"))
            std::system(("/usr/bin/python3 -c \"import dbfread,sys\nfor r in dbfread.DBF(sys.argv[1]): print(r['ERROR_CODE'], r['JEX_SOURCE'], r['SRC_LINE'], r['CNNCT_NUM'], r['FILENAME'])\" " + srv_->Logs() + "/jex_err.dbf").c_str());
        if (srv_ && srv_->Running()) {
            EXPECT_TRUE(srv_->Stop()) << srv_->Stderr();
        }
        delete srv_;
        srv_ = nullptr;
    }

    static std::string Hr() { return data_ + "/hr.jxy"; }
    static std::string Ext() { return data_ + "/ext.jxy"; }
    static std::string Library() { return data_ + "/kdl/trigger_kdl.kdl"; }
    static std::string Python(const std::string &script) { return tabletest::RunPython(data_, script); }

    static std::unique_ptr<WireClient> User(const std::string &name, const std::string &password,
                                            dictlogin::Proof *proof = nullptr)
    {
        auto w = std::make_unique<WireClient>(srv_->UdpPort());
        Login l;
        l.path = Hr();
        l.user = name;
        l.password = password;
        l.seed = std::uint8_t(name.size() * 5 + password.size());
        EXPECT_EQ(dictlogin::DatagramLogin(*w, l, false, proof).loginStatus, 0u) << name;
        return w;
    }

    static std::string ErrorText(WireClient &w)
    {
        Bytes h = RequestHeader(38, 1);
        h[3] = 26;
        PutLe16(h, 4, 600);
        Reply r;
        EXPECT_TRUE(w.Request(h, {}, &r));
        const std::string s(r.data.begin(), r.data.end());
        return s.substr(0, s.find('\0'));
    }

    static inline ServerProcess *srv_ = nullptr;
    static inline std::string data_;
};

// ---- the open and what it answers ------------------------------------------------------------

TEST_F(DictOpenWire, Request97OpensByNameWithTheDictionarysSettings)
{
    auto cid = User("cid", "c3");
    const Open97 o = Send97(*cid, "people", 15, 0, 0, "PPL");
    ASSERT_EQ(o.status, 0u);
    EXPECT_NE(o.handle, 0u);
    EXPECT_NE(o.id, 0u);
    EXPECT_EQ(o.type, 2) << "a DBF table with CDX indexes";
    EXPECT_EQ(o.flags, 0x01) << "ANSI, no encryption, no table options";
    EXPECT_EQ(o.granted, 15) << "cid holds every right";
    EXPECT_TRUE(o.columns.empty()) << "every column is granted";
    EXPECT_EQ(o.password, Bytes(21, 0)) << "an unenciphered table sends no password";
    EXPECT_EQ(o.path, data_ + "/people.dbf");
    ASSERT_EQ(o.headerLength, 32u + 2 * 32) << "header and two descriptors";
    EXPECT_EQ(GetLe32(o.header, 4), 3u) << "three records";
    EXPECT_EQ(std::string(o.header.begin() + 32, o.header.begin() + 36), "NAME");
    ASSERT_EQ(o.indexFiles, 1) << "people.cdx, the file the dictionary lists";
    EXPECT_EQ(o.entries[0].second, 1u) << "its one order";
    EXPECT_EQ(o.primaryKey, "");

    // What the client reads is what another program reads of the file.
    std::string names;
    for (std::uint32_t rec = 1; rec <= 3; ++rec) {
        std::uint32_t st = 0;
        names += Trim(DbfName(GoTo(*cid, o.handle, rec, &st))) + "\n";
        EXPECT_EQ(st, 0u);
    }
    EXPECT_EQ(names, Python("import dbfread\nfor r in dbfread.DBF('people.dbf'):\n    print(r['NAME'])\n"));
    EXPECT_EQ(names, "ann\nbob\ncy\n");

    // A JXB table of the dictionary: its header carries the same identifier.
    const Open97 j = Send97(*cid, "ITEMS", 1);
    ASSERT_EQ(j.status, 0u);
    EXPECT_EQ(j.type, 3);
    EXPECT_EQ(j.flags & 0x01, 0x01) << "JXB tables are ANSI";
    EXPECT_EQ(j.granted, 1) << "read was asked";
    ASSERT_GE(j.header.size(), 400u);
    EXPECT_EQ(GetLe32(j.header, 352), j.id);
    EXPECT_NE(j.id, o.id);
    EXPECT_EQ(GetLe32(j.header, 24), 2u) << "two records";
    EXPECT_TRUE(cid->Disconnect());
}

// A table of a linked dictionary, named through the link's alias: the
// linked dictionary answers for it.
TEST_F(DictOpenWire, TableOfALinkedDictionaryOpensThroughItsAlias)
{
    auto cid = User("cid", "c3");
    const Open97 o = Send97(*cid, "EXTL::EXT", 1);
    ASSERT_EQ(o.status, 0u) << ErrorText(*cid);
    EXPECT_EQ(o.path, data_ + "/ext.dbf");
    EXPECT_EQ(GetLe32(o.header, 4), 3u);
    std::uint32_t st = 0;
    const Bytes rec = GoTo(*cid, o.handle, 3, &st);
    ASSERT_GE(rec.size(), 3u);
    EXPECT_EQ(std::string(rec.begin() + 1, rec.begin() + 3), "e3");
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(Send97(*cid, "NOLINK::EXT", 1).status >> 16, 7400u) << "an unknown alias is the dictionary's error";
    EXPECT_TRUE(cid->Disconnect());
}

TEST_F(DictOpenWire, Request87KindZeroOpensByNameWithItsOwnReply)
{
    auto cid = User("cid", "c3");
    Reply r;
    ASSERT_TRUE(cid->Request(Header87(false), NameData("PEOPLE", "P"), &r));
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.header.size(), 16u) << "the lock-sharing byte asks for the handle";
    const std::string path = data_ + "/people.dbf";
    EXPECT_EQ(GetLe16(r.header, 4), path.size() + 1) << "the header follows the path";
    EXPECT_EQ(r.header[6], 2) << "the dictionary's table type";
    EXPECT_EQ(r.header[7], 1) << "ANSI as the dictionary says";
    EXPECT_EQ(r.header[8], 0);
    EXPECT_EQ(r.header[9], 1) << "one index file";
    EXPECT_NE(GetLe32(r.header, 10), 0u);
    ASSERT_EQ(r.data.size(), path.size() + 1 + 96 + 4 + 1);
    EXPECT_EQ(std::string(r.data.begin(), r.data.begin() + path.size()), path);
    EXPECT_EQ(r.data.back(), 0);
    const std::uint16_t h = GetLe16(r.header, 14);
    std::uint32_t st = 0;
    EXPECT_EQ(Trim(DbfName(GoTo(*cid, h, 2, &st))), "bob");
    EXPECT_EQ(st, 0u);
    EXPECT_TRUE(cid->Disconnect());
}

// Over TCP only restricted connections are served, and they serve SQL
// requests alone: the dictionary user logs in, and an open by name is an
// invalid request there, answered and not served.
TEST_F(DictOpenWire, TcpDictionaryUserIsRefusedTableOpens)
{
    TcpClient t;
    ASSERT_TRUE(t.Connect(srv_->TcpPort()));
    Login l;
    l.path = Hr();
    l.user = "cid";
    l.password = "c3";
    l.seed = 9;
    ASSERT_EQ(dictlogin::TcpLogin(t, l).loginStatus, 0u);
    TcpFrame f;
    ASSERT_TRUE(t.Request(Header97(15), NameData("PEOPLE"), &f));
    ASSERT_EQ(f.bytes.size(), 12u);
    EXPECT_EQ(GetLe32(f.bytes, 8), Internal(9040));
    ASSERT_TRUE(t.Request(Header87(false), NameData("PEOPLE"), &f));
    ASSERT_EQ(f.bytes.size(), 12u);
    EXPECT_EQ(GetLe32(f.bytes, 8), Internal(9040));
}

// An enciphered table of the dictionary: the work area enciphers, and the
// client gets the table password scrambled with the password bytes of its
// login (the session is not enciphered), with which it deciphers the
// records the server sends as they are stored.
TEST_F(DictOpenWire, EncipheredTableOpensWithItsPasswordForTheClient)
{
    dictlogin::Proof proof;
    auto cid = User("cid", "c3", &proof);
    const Open97 o = Send97(*cid, "SECRET", 1);
    ASSERT_EQ(o.status, 0u);
    EXPECT_EQ(o.flags & 0x02, 0x02) << "the work area enciphers";
    Bytes pw = o.password;
    ASSERT_EQ(pw.size(), 21u);
    EXPECT_NE(std::string(pw.begin(), pw.begin() + 11), "TablePw0123") << "never in the clear";
    CryptUnscrambleBuffer(pw.data(), pw.size(), proof.passwordBytes.data(), std::uint32_t(proof.passwordBytes.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(pw.data()), strnlen(reinterpret_cast<const char *>(pw.data()), 21)),
              "TablePw0123");
    EXPECT_EQ(pw.back(), 0) << "the password's NUL";
    std::uint32_t st = 0;
    Bytes rec = GoTo(*cid, o.handle, 2, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_GE(rec.size(), 7u);
    RC4_STATE key;
    CryptRc4Init("TablePw0123", 11, &key);
    CryptDecryptBlock(2, rec.data() + 1, rec.data() + 1, &key, rec.size() - 1);
    EXPECT_EQ(std::string(rec.begin() + 1, rec.begin() + 3), "s2");
    EXPECT_EQ(Python("data = open('secret.dbf', 'rb').read()\nprint(b's2' in data)\n"), "False\n")
        << "the file holds the records enciphered";
    EXPECT_TRUE(cid->Disconnect());
}

// A table whose file is missing is made again from the dictionary when the
// dictionary asks for auto-creation.
TEST_F(DictOpenWire, MissingTableIsMadeAgainWhenTheDictionaryAsks)
{
    std::filesystem::remove(data_ + "/auto.dbf");
    auto cid = User("cid", "c3");
    const Open97 o = Send97(*cid, "AUTO", 1);
    ASSERT_EQ(o.status, 0u);
    EXPECT_TRUE(std::filesystem::exists(data_ + "/auto.dbf"));
    EXPECT_EQ(GetLe32(o.header, 4), 0u) << "a new, empty table";
    EXPECT_EQ(std::string(o.header.begin() + 32, o.header.begin() + 33), "A");
    EXPECT_TRUE(cid->Disconnect());
}

// A missing NTX file is made again from the dictionary's order, its number
// keys with the decimals of their field (1.25 is "0000001.25", not
// "0000000001", or fractions would not sort).
TEST_F(DictOpenWire, MissingNtxFileIsMadeAgainWithItsKeyDecimals)
{
    ASSERT_TRUE(std::filesystem::remove(data_ + "/nauto.ntx"));
    auto cid = User("cid", "c3");
    const Open97 o = Send97(*cid, "NAUTO", 1);
    ASSERT_EQ(o.status, 0u);
    EXPECT_TRUE(cid->Disconnect());
    std::ifstream in(data_ + "/nauto.ntx", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    for (const char *key : {"0000001.25", "0000003.75", "0000012.50"}) {
        EXPECT_NE(bytes.find(key), std::string::npos) << key;
    }
}

// A JXB file whose header names another dictionary table is refused.
TEST_F(DictOpenWire, JxbFileOfAnotherTableIdIsRefused)
{
    const std::string patch = "import struct\nf = open('items.jxb', 'r+b')\nf.seek(352)\nv = struct.unpack('<I', f.read(4))[0]\n"
                              "f.seek(352)\nf.write(struct.pack('<I', v ^ 0x5A5A))\nf.close()\nprint('ok')\n";
    ASSERT_EQ(Python(patch), "ok\n");
    auto cid = User("cid", "c3");
    EXPECT_EQ(Send97(*cid, "ITEMS", 1).status, Server(7074));
    ASSERT_EQ(Python(patch), "ok\n");
    EXPECT_EQ(Send97(*cid, "ITEMS", 1).status, 0u) << "its own id again";
    EXPECT_TRUE(cid->Disconnect());
}

// ---- refusals --------------------------------------------------------------------------------

struct RefusalCase {
    const char *name;
    const char *user, *password;   // "" for a free connection
    int request;                   // 97, or 87 (1: read only, else read and write)
    std::string table;
    std::uint8_t asked, sharing, mode;
    std::uint32_t status;
    std::uint8_t granted;          // when it opens
    bool readOnly87 = false;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

const RefusalCase kRefusals[] = {
    {"NoRightsAtAll", "ann", "a1", 97, "PEOPLE", 1, 0, 0, Server(7079), 0},
    {"ReadOnlyUserAsksEverything", "ron", "r1", 97, "PEOPLE", 15, 0, 0, Server(7080), 0},
    {"UpdatingUserAsksEverything", "dee", "d4", 97, "PEOPLE", 15, 0, 0, Server(7087), 0},
    {"UpdatingUserAsksToUpdate", "dee", "d4", 97, "PEOPLE", 3, 0, 0, 0, 3},
    {"ReadOnlyUserAsksToUpdate", "ron", "r1", 97, "PEOPLE", 2, 0, 0, Server(7080), 0},
    {"ReadOnlyUserAsksToRead", "ron", "r1", 97, "PEOPLE", 1, 0, 0, 0, 1},
    {"LockSharingTakesWhatIsHeld", "ron", "r1", 97, "PEOPLE", 15, 1, 0, 0, 1},
    {"NotDirectly", "cid", "c3", 97, "HIDDEN", 1, 0, 0, Server(7086), 0},
    {"NotDirectlyWithLockSharing", "cid", "c3", 97, "HIDDEN", 1, 2, 0, 0, 1},
    {"UnknownName", "cid", "c3", 97, "NOPE", 1, 0, 0, Api(5132), 0},
    {"PermissionsAbove15", "cid", "c3", 97, "PEOPLE", 16, 0, 0, Internal(9063), 0},
    {"LockSharingAbove2", "cid", "c3", 97, "PEOPLE", 1, 3, 0, Internal(9063), 0},
    {"LockingMode5", "cid", "c3", 97, "PEOPLE", 1, 0, 5, Internal(9031), 0},
    {"NameOf201Characters", "cid", "c3", 97, std::string(201, 'P'), 1, 0, 0, Internal(9017), 0},
    {"EmptyName", "cid", "c3", 97, "", 1, 0, 0, Internal(9017), 0},
    {"NoDictionary97", "", "", 97, "PEOPLE", 1, 0, 0, Internal(9087), 0},
    {"NoDictionary87", "", "", 87, "PEOPLE", 0, 1, 0, Internal(9087), 0},
    {"OlderOpenWriteWithoutWriteRights", "ron", "r1", 87, "PEOPLE", 0, 1, 0, Server(7080), 0},
    {"OlderOpenReadOnly", "ron", "r1", 87, "PEOPLE", 0, 1, 0, 0, 0, true},
    {"OlderOpenNoRights", "ann", "a1", 87, "PEOPLE", 0, 1, 0, Server(7079), 0, true},
    {"OlderOpenNameOf201Characters", "cid", "c3", 87, std::string(201, 'P'), 0, 1, 0, Internal(9017), 0, true},
    {"OlderOpenUnknownName", "cid", "c3", 87, "NOPE", 0, 1, 0, Api(5132), 0, true},
};

class DictOpenRefusal : public DictOpenWire, public testing::WithParamInterface<RefusalCase> {};

TEST_P(DictOpenRefusal, AnswersTheCodeOrOpensWithTheRightsHeld)
{
    const RefusalCase &k = GetParam();
    std::unique_ptr<WireClient> c;
    if (*k.user) {
        c = User(k.user, k.password);
    } else {
        c = std::make_unique<WireClient>(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(*c, data_ + "/free.dbf"));
    }
    Reply r;
    const Bytes h = k.request == 97 ? Header97(k.asked, k.sharing, k.mode) : Header87(k.readOnly87, k.sharing);
    ASSERT_TRUE(c->Request(h, NameData(k.table), &r));
    EXPECT_EQ(r.status, k.status);
    if (k.status == 0 && k.request == 97) {
        EXPECT_EQ(Parse97(r.header, r.data, r.status).granted, k.granted);
    }
    if (k.status != 0) {
        EXPECT_EQ(r.data.size(), 0u) << "a refusal carries no data";
    }
    if (k.status == Api(5132)) {
        const std::string text = ErrorText(*c);
        EXPECT_NE(text.find("\"NOPE\" is not a table or view in the data dictionary."), std::string::npos) << text;
    }
    EXPECT_TRUE(c->Disconnect());
}

INSTANTIATE_TEST_SUITE_P(Cases, DictOpenRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

// A data buffer without the name's NUL is a bad request, not a read past it.
TEST_F(DictOpenWire, NameWithoutItsEndIsRefused)
{
    auto cid = User("cid", "c3");
    Bytes d = NameData("PEOPLE");
    d.pop_back();
    Reply r;
    ASSERT_TRUE(cid->Request(Header97(1), d, &r));
    EXPECT_EQ(r.status, Internal(9067));
    EXPECT_TRUE(cid->Disconnect());
}

// A user who may only read gets a work area that writes nothing.
TEST_F(DictOpenWire, ReadingUserCannotWrite)
{
    auto ron = User("ron", "r1");
    const Open97 o = Send97(*ron, "PEOPLE", 1);
    ASSERT_EQ(o.status, 0u);
    std::uint32_t st = 0;
    const Bytes rec = GoTo(*ron, o.handle, 1, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_NE(Write(*ron, o.handle, 1, WithName(rec, "zed")), 0u);
    EXPECT_EQ(Python("import dbfread\nfor r in dbfread.DBF('people.dbf'):\n    print(r['NAME'])\n").substr(0, 4), "ann\n");
    EXPECT_TRUE(ron->Disconnect());
}

// ---- triggers fire for tables opened through the dictionary ---------------------------------

TEST_F(DictOpenWire, UpdateByADictionaryUserFiresTheTablesTrigger)
{
    auto cid = User("cid", "c3");
    const Open97 o = Send97(*cid, "PEOPLE", 15);
    ASSERT_EQ(o.status, 0u);
    std::uint32_t st = 0;
    const Bytes rec = GoTo(*cid, o.handle, 2, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_EQ(Write(*cid, o.handle, 2, WithName(rec, "bea")), 0u);
    EXPECT_EQ(Python("import dbfread\nfor r in dbfread.DBF('trglog.dbf'):\n"
                     "    print(r['TRIG'], r['EVENT'], r['TYPE'], r['REC'], r['OLDV'], r['NEWV'])\n"),
              "LOG 2 4 2 bob bea\n");
    EXPECT_EQ(Python("import dbfread\nfor r in dbfread.DBF('people.dbf'):\n    print(r['NAME'])\n"), "ann\nbea\ncy\n");
    // Put back for the other cases.
    ASSERT_EQ(Write(*cid, o.handle, 2, rec), 0u);
    EXPECT_TRUE(cid->Disconnect());
    ASSERT_EQ(Python("import dbf\nt = dbf.Table('trglog.dbf')\nt.open(dbf.READ_WRITE)\nt.zap()\nt.close()\nprint('ok')\n"),
              "ok\n");
}

// In process: the client engine's open by name on a dictionary connection
// (table type 0) goes through the dictionary, and its write fires the same
// trigger.
TEST_F(DictOpenWire, EngineOpenByNameOnADictionaryConnectionFiresTheTrigger)
{
    WireClient c(srv_->UdpPort());
    ConnectOptions co;
    co.path = data_ + "/free.dbf";
    ConnectReply cr;
    ASSERT_TRUE(c.Connect(co, &cr)) << "no connect reply";
    ASSERT_EQ(cr.status, 0u);
    Reply r;
    ASSERT_TRUE(RunTestEntry(c, "dd_trigger", "attach " + Hr() + ";write PEOPLE 0 3 NAME cyd;detach", &r));
    ASSERT_EQ(r.status, 0u);
    const std::vector<std::string> lines = dictlogin::Lines(r);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "attach 0");
    EXPECT_EQ(lines[1], "write 0");
    EXPECT_EQ(Python("import dbfread\nfor r in dbfread.DBF('trglog.dbf'):\n"
                     "    print(r['TRIG'], r['EVENT'], r['TYPE'], r['REC'], r['OLDV'], r['NEWV'])\n"),
              "LOG 2 4 3 cy cyd\n");
    EXPECT_EQ(Python("import dbfread\nfor r in dbfread.DBF('people.dbf'):\n    print(r['NAME'])\n"), "ann\nbob\ncyd\n");
    ASSERT_TRUE(RunTestEntry(c, "dd_trigger", "attach " + Hr() + ";write PEOPLE 0 3 NAME cy;detach", &r));
    ASSERT_EQ(Python("import dbf\nt = dbf.Table('trglog.dbf')\nt.open(dbf.READ_WRITE)\nt.zap()\nt.close()\nprint('ok')\n"),
              "ok\n");
    c.Disconnect();
}

} // namespace

namespace {

// In process, a JXB table opened by name (the exports on a dictionary
// connection) gets the field rules its dictionary holds: a value above the
// field's maximum is refused with the rule's code and text and never
// reaches the record; one within it is written.
TEST_F(DictOpenWire, EngineOpenByNameAppliesTheDictionarysFieldRules)
{
    WireClient c(srv_->UdpPort());
    ASSERT_TRUE(ConnectTo(c, data_ + "/free.dbf"));
    Reply r;
    ASSERT_TRUE(RunTestEntry(c, "dd_script",
                             "open " + Hr() + ";api JexOpenTable $D s:ITEMS n i:0 i:1 i:0 i:2 i:0 o:T" +
                                 ";api JexGotoRecord $T i:2;api JexLockRecord $T i:2;api JexSetLong $T s:QTY i:500" +
                                 ";api JexSetLong $T s:QTY i:50;api JexWriteRecord $T;api JexGotoRecord $T i:2" +
                                 ";api JexGetLong $T s:QTY w:0;api JexCloseTable $T",
                             &r))
        << srv_->Stderr();
    ASSERT_EQ(r.status, 0u);
    const std::vector<std::string> lines = dictlogin::Lines(r);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[1].rfind("api 0", 0), 0u) << lines[1];
    EXPECT_EQ(lines[4].rfind("api 5149", 0), 0u) << lines[4];
    EXPECT_NE(lines[4].find("greater~than~the~maximum~constraint~value"), std::string::npos) << lines[4];
    EXPECT_EQ(lines[5], "api 0 err=0 msg= out=");
    EXPECT_EQ(lines[6], "api 0 err=0 msg= out=");
    EXPECT_EQ(lines[8], "api 0 err=0 msg= out= 50");
    c.Disconnect();
}

} // namespace
