// Data dictionaries made by the server inside the real jex: the file, its
// memo and its index read back in the Python model written from the file
// formats (9 fields, 7 tags with the unique and conditional ones, every
// object with its parent, kind, name, comment and properties); a dictionary
// written by the model opens in the server, which builds its index, and its
// objects are found by name, id, kind and parent; the files are the
// owner's alone and no remote client opens or replaces one.
#include "dictionary/dictionary_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

using namespace ddtest;

namespace {

// The id an "obj" line answers (its code must be 0).
std::uint32_t Created(const std::string &line)
{
    const auto w = Words(line);
    EXPECT_GE(w.size(), 3u) << line;
    if (w.size() < 3) return 0;
    EXPECT_EQ(w[1], "0") << line;
    return std::uint32_t(std::stoul(w[2]));
}

unsigned Mode(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0;
}

} // namespace

class DictionaryFile : public DictionaryTest {};

// What the server writes, the model reads: fields, tags, objects, properties.
TEST_F(DictionaryFile, ServerWritesModelReads)
{
    const std::string p = Path("sales.jxy");
    auto out = Dd("create " + p + " desc=text:sales");
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0], "create 0");
    for (const char *ext : {".jxy", ".xv", ".xk"}) EXPECT_EQ(Mode(Path(std::string("sales") + ext)), 0600u) << ext;

    // Objects of several kinds, a table with fields and an index with two
    // orders, comments, and properties inside Property, across into More
    // Property, empty and unset.
    const std::string big(400, 'q');
    out = Dd("open " + p +
             ";obj 1 Table orders comment=text:all_orders"
             ";obj 1 Table customers"
             ";obj 1 User alice;obj 1 Group staff;obj 1 View recent;obj 1 StoredProc close_month"
             ";obj 2 Field id;obj 2 Field amount comment=text:net;obj 2 Index orders_idx;obj 2 Key by_id"
             ";obj 3 Field id");
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(out[0], "open 0 version=1 verify=0 user=0 ro=0");
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 1; i < out.size(); ++i) ids.push_back(Created(out[i]));
    const std::uint32_t orders = ids[0], amount = ids[7];
    EXPECT_EQ(orders, 2u) << "ids follow the database row's 1";
    out = Dd("open " + p + ";set " + std::to_string(orders) + " 3 text:abc;set " + std::to_string(orders) +
             " 9 hex:" + DdHex(big) + ";set " + std::to_string(amount) + " 2 hex:;set " + std::to_string(amount) +
             " 20 text:last;info " + std::to_string(amount) + " 2 0");
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_EQ(Words(out[i])[1], "0") << out[i];

    const std::string model = Py("import json\n"
                                 "f, fields, rows, ix = jxy.load('sales.jxy')\n"
                                 "print(json.dumps(jxy.check('sales.jxy')))\n"
                                 "print(json.dumps([[n, t, l] for n, t, l, o in fields]))\n"
                                 "print(json.dumps({n: [ix.tags[n]['key'], ix.tags[n]['for'], ix.tags[n]['unique'],"
                                 " len(ix.tags[n]['entries'])] for n, k, c, u in jxy.TAGS}))\n"
                                 "objs = jxy.present_rows(rows)\n"
                                 "print(json.dumps(sorted([[r.id, r.parent, r.type, r.name, r.comment.decode(),"
                                 " r.info1] for r in objs.values()])))\n"
                                 "o = objs[" + std::to_string(orders) + "]\n"
                                 "a = objs[" + std::to_string(amount) + "]\n"
                                 "print(json.dumps([o.slot(3).decode(), len(o.slot(9)), o.slot(9) == b'q' * 400,"
                                 " o.slot(4), len(o.more) > 0, a.slot(2).hex(), a.slot(20).decode(),"
                                 " [a.slot(i) for i in (1, 3, 19)]]))\n"
                                 "print(f['signature'], f['flags'], f['prefix'], f['memo_block'], ix.page)\n");
    const auto lines = Split(model, '\n');
    ASSERT_GE(lines.size(), 6u) << model;
    EXPECT_EQ(lines[0], "[]") << "model invariants";
    EXPECT_EQ(lines[1], "[[\"Object ID\", 15, 4], [\"Parent ID\", 11, 4], [\"Object Type\", 4, 10], "
                        "[\"Object Name\", 4, 200], [\"Property\", 16, 275], [\"More Property\", 6, 9], "
                        "[\"Info1\", 11, 4], [\"Info2\", 11, 4], [\"Comment\", 5, 9]]");
    // 12 objects with the database; 7 of them top-level.
    EXPECT_EQ(lines[2], "{\"ObjectID\": [\"F1\", \"\", false, 12], \"ObjectType\": [\"F3\", \"\", false, 12], "
                        "\"ObjectName\": [\"UPPER(F4)\", \"\", false, 12], \"Info1\": [\"F7;F3;F2\", \"\", false, 12], "
                        "\"Info2\": [\"F8;F3;F2\", \"\", false, 12], "
                        "\"UniqueTag\": [\"F2;F3;UPPER(F4)\", \"\", true, 12], "
                        "\"DBObjectNames\": [\"UPPER(F4)\", \"F2 = 1\", true, 6]}");
    EXPECT_EQ(lines[3], "[[1, 0, \"Database\", \"Database\", \"sales\", 1], [2, 1, \"Table\", \"orders\", \"all_orders\", 0], "
                        "[3, 1, \"Table\", \"customers\", \"\", 0], [4, 1, \"User\", \"alice\", \"\", 0], "
                        "[5, 1, \"Group\", \"staff\", \"\", 0], [6, 1, \"View\", \"recent\", \"\", 0], "
                        "[7, 1, \"StoredProc\", \"close_month\", \"\", 0], [8, 2, \"Field\", \"id\", \"\", 0], "
                        "[9, 2, \"Field\", \"amount\", \"net\", 2], [10, 2, \"Index\", \"orders_idx\", \"\", 0], "
                        "[11, 2, \"Key\", \"by_id\", \"\", 0], [12, 3, \"Field\", \"id\", \"\", 0]]");
    EXPECT_EQ(lines[4], "[\"abc\", 400, true, null, true, \"\", \"last\", [null, null, null]]");
    EXPECT_EQ(lines[5], "JEX Data Dictionary 3 4 8 1024") << "memo blocks of 8, index pages of 1024";
}

// The database row as the creation leaves it: format version 1, rights not
// verified (slot 6 set and empty), the hidden key forms in slots 1, 2 and 5.
TEST_F(DictionaryFile, DatabaseRowHoldsTheHiddenKeyForms)
{
    ASSERT_EQ(Dd("create " + Path("keys.jxy"))[0], "create 0");
    const auto out = Dd("open " + Path("keys.jxy") + ";get 1 6;get 1 1 mode=hidden;get 1 2 mode=hidden;get 1 5 mode=hidden;get 1 7");
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[1], "get 0 0 ");
    const auto w1 = Words(out[2]), w2 = Words(out[3]), w5 = Words(out[4]);
    ASSERT_EQ(w1.size(), 4u);
    ASSERT_EQ(w2.size(), 4u);
    ASSERT_EQ(w5.size(), 4u);
    EXPECT_EQ(w1[2], "20");
    EXPECT_EQ(w2[2], "41");
    EXPECT_EQ(w2[3].substr(0, 2), "00") << "no table-encryption password";
    EXPECT_EQ(w2[3].substr(42), w5[3]) << "slot 5 is the anonymous copy of the key's stored form";
    EXPECT_EQ(Words(out[5])[1], "5138");
    // The model deciphers the same bytes from the file.
    EXPECT_EQ(Py("f, fl, rows, ix = jxy.load('keys.jxy')\n"
                 "r = rows[0]\n"
                 "print(jxy.hide(r.recno, 5, r.slot(5)).hex(), jxy.hide(r.recno, 2, r.slot(2))[21:].hex())\n"),
              w5[3] + " " + w5[3] + "\n");
}

// A dictionary the model writes (no index) opens in the server: the seven
// tags are built, and every object is found by name, id, kind and parent.
TEST_F(DictionaryFile, ModelWritesServerFinds)
{
    Py("R = jxy.Row\n"
       "rows = [R(id=1, parent=0, type='Database', name='Database', info1=1, comment=b'by the model'),\n"
       "        R(id=2, parent=1, type='Table', name='Parts', comment=b'spare parts'),\n"
       "        R(id=3, parent=2, type='Field', name='PartNo', info1=1),\n"
       "        R(id=4, parent=2, type='Field', name='Descr', info1=2),\n"
       "        R(id=5, parent=1, type='User', name='bob'),\n"
       "        R(id=6, parent=1, type='Table', name='Stock'),\n"
       "        R(id=7, parent=6, type='Field', name='PartNo', info1=1),\n"
       "        R(id=8, deleted=True, parent=1, type='Table', name='Gone'),\n"
       "        R(id=9, parent=1, type='View', name='lowstock')]\n"
       "rows[0].set_slot(6, b'')\n"
       "rows[1].set_slot(3, b'x' * 300)\n"
       "rows[1].set_slot(5, b'\\x02\\x00')\n"
       "for i, r in enumerate(rows): r.recno = i + 1\n"
       "jxy.write('parts.jxy', rows)\n");
    ASSERT_FALSE(std::filesystem::exists(Path("parts.xk")));
    const auto out = Dd("open " + Path("parts.jxy") +
                        ";find 1 Table parts;find 1 Table PARTS.DBF;find 1 Table Parts.jxb;find 2 Field partno"
                        ";find 6 Field PartNo;find 1 Table Gone;top BOB;top lowstock;goto 4;goto 8"
                        ";kind Table;kind Field;list 2 Field;list 1 *;fieldno 2 2;fieldno 6 1;fieldno 6 2"
                        ";get 2 3;get 2 5;comment 2;comment 1");
    ASSERT_EQ(out.size(), 22u);
    const std::vector<std::string> expected = {
        "open 0 version=1 verify=0 user=0 ro=0",
        "find 1 2", "find 1 2", "find 1 2", "find 1 3", "find 1 7", "find 0 0", "top 1 5", "top 1 9",
        "goto 1 2 Field 4465736372 2 0", "goto 0",
        "kind 0 2 6", "kind 0 3 4 7", "list 0 4 3", "list 0 2 6 5 9", "fieldno 1 4", "fieldno 1 7", "fieldno 0 0",
        "get 0 300 " + DdHex(std::string(300, 'x')), "get 0 2 0200", "comment 0 spare parts", "comment 0 by the model"};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out[i], expected[i]) << i;
    // The index the server built holds exactly the model's rows.
    EXPECT_EQ(Py("print(jxy.check('parts.jxy'))\n"), "[]\n");
    EXPECT_EQ(Mode(Path("parts.xk")), 0600u);
}

// Names the dictionary refuses, and uniqueness per parent and among top-level
// objects, with the refusals' texts.
TEST_F(DictionaryFile, NameRules)
{
    ASSERT_EQ(Dd("create " + Path("names.jxy"))[0], "create 0");
    struct Case {
        std::string op;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"obj 1 Table orders", "obj 0 2"},
        {"obj 1 Table hex:613b62", "obj 5132 0 msg= ';' and ':' characters are not allowed in the object name."},
        {"obj 1 Table a:b", "obj 5132 0 msg= ';' and ':' characters are not allowed in the object name."},
        {"obj 1 Table #tmp", "obj 5132 0 msg= '#' cannot be the first character of the object name."},
        {"obj 2 Field #tmp", "obj 0 3"},
        {"obj 1 User hex:6a657873797320", "obj 5132 0 msg=The object name cannot be the same as the administrator name."},
        {"obj 1 User jexsys1", "obj 0 4"},
        {"obj 1 Group public", "obj 5132 0 msg=The user group name cannot be the same as the public user group."},
        {"obj 1 User ORDERS", "obj 5132 0 msg=An object with the same name already exists in the data dictionary."},
        {"obj 1 Table Orders", "obj 5132 0 msg=An object with the same name already exists in the data dictionary."},
        {"obj 2 Field #TMP", "obj 5132 0 msg=Duplicated column name for the table."},
        {"obj 2 Index ix", "obj 0 5"},
        {"obj 2 Index IX", "obj 5132 0 msg=A index file with the same name already exists for the table."},
        {"obj 2 Key k", "obj 0 6"},
        {"obj 2 Key K", "obj 5132 0 msg=A index tag with the same name already exists for the table."},
        {"obj 2 Key ix", "obj 0 7"},
        {"obj 99 Field x", "obj 5131 0 msg=The specified object is no longer in the data dictionary."},
    };
    std::string script = "open " + Path("names.jxy");
    for (const Case &c : cases) script += ";" + c.op;
    const auto out = Dd(script);
    ASSERT_EQ(out.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(out[i + 1], cases[i].answer) << cases[i].op;
    EXPECT_EQ(Py("print(jxy.check('names.jxy'))\n"), "[]\n");
}

// Deleting a table takes its fields, index files, orders and triggers; an
// index file takes its orders; the database row stays.
TEST_F(DictionaryFile, DeleteCascades)
{
    ASSERT_EQ(Dd("create " + Path("del.jxy"))[0], "create 0");
    auto out = Dd("open " + Path("del.jxy") +
                  ";obj 1 Table t;obj 2 Field a;obj 2 Field b;obj 2 Index i1;obj 2 Index i2;obj 2 Key k1;obj 2 Key k2"
                  ";obj 1 Trigger trg;obj 1 Table other;obj 10 Field c;info 7 5 0;info 8 6 0;info 9 2 0");
    ASSERT_EQ(out.size(), 14u);
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_EQ(Words(out[i])[1], "0") << out[i];
    out = Dd("open " + Path("del.jxy") + ";del 5;list 2 *;del 2;goto 2;goto 3;goto 9;find 1 Table t;list 1 *;del 1");
    const std::vector<std::string> expected = {"open 0 version=1 verify=0 user=0 ro=0", "del 0", "list 0 3 4 6 8",
                                               "del 0", "goto 0", "goto 0", "goto 0", "find 0 0", "list 0 10"};
    ASSERT_EQ(out.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out[i], expected[i]) << i;
    EXPECT_EQ(Words(out.back())[1], "5131") << "the database row is never deleted";
    EXPECT_EQ(Py("import json\nf, fl, rows, ix = jxy.load('del.jxy')\n"
                 "print(jxy.check('del.jxy'), sorted(jxy.present_rows(rows)))\n"),
              "[] [1, 10, 11]\n");
}

// Only the server's dictionary layer opens a dictionary file: a remote
// client's open by path (as a dictionary or as a JXB table) and a create
// over it are refused, and the files stay as they are.
TEST_F(DictionaryFile, RemoteClientsCannotOpenOrReplaceTheFile)
{
    const std::string p = Path("guarded.jxy");
    ASSERT_EQ(Dd("create " + p)[0], "create 0");
    const Bytes before = tabletest::ReadBytes(p);
    for (std::uint8_t kind : {3, 2, 4, 1}) {
        Bytes h = RequestHeader(87, 0);
        h.resize(18, 0);
        h[3] = 1;   // shared
        h[7] = 4;
        h[11] = kind;
        Bytes d(11, 0);
        d.insert(d.end(), p.begin(), p.end());
        d.push_back(0);
        if (kind == 4) d.push_back(0);
        Reply r;
        ASSERT_TRUE(c_->Request(h, d, &r));
        EXPECT_NE(r.status, 0u) << "kind " << int(kind);
    }
    // A create of a JXB table at that path, and a create of a dictionary image.
    for (bool dictionaryImage : {false, true}) {
        Bytes img(400, 0);
        const char *sig = dictionaryImage ? "JEX Data Dictionary" : "Kestralon Table";
        std::memcpy(img.data(), sig, std::strlen(sig));
        PutLe32(img, 20, 1);
        PutLe32(img, 32, 600);
        PutLe32(img, 36, 5);
        PutLe16(img, 356, 0);
        PutLe16(img, 358, 1);
        img.push_back(9);
        const Bytes entry = {4, 0, 4, 0, 0, 0, 0, 0, 0, 'A', 0};
        img.insert(img.end(), entry.begin(), entry.end());
        Bytes h = RequestHeader(74, 0);
        h.resize(14, 0);
        PutLe32(h, 3, 8);
        PutLe16(h, 7, std::uint16_t(img.size()));
        PutLe16(h, 9, std::uint16_t(p.size() + 1));
        h[11] = 4;
        h[13] = dictionaryImage ? 3 : 2;
        Bytes d(p.begin(), p.end());
        d.push_back(0);
        d.insert(d.end(), img.begin(), img.end());
        Reply r;
        ASSERT_TRUE(c_->Request(h, d, &r));
        EXPECT_NE(r.status, 0u) << "create with the dictionary image " << dictionaryImage;
    }
    // A dBASE table created at that path.
    {
        Bytes img(65, 0);
        img[0] = 0x03;
        img[1] = 126;
        img[2] = 12;
        img[3] = 19;
        PutLe16(img, 8, 65);
        PutLe16(img, 10, 11);
        img[32] = 'A';
        img[43] = 'C';
        img[48] = 10;
        img[64] = 0x0D;
        Bytes h = RequestHeader(74, 0);
        h.resize(14, 0);
        PutLe32(h, 3, 512);
        PutLe16(h, 7, std::uint16_t(img.size()));
        PutLe16(h, 9, std::uint16_t(p.size() + 1));
        h[11] = 2;
        h[13] = 1;
        Bytes d(p.begin(), p.end());
        d.push_back(0);
        d.insert(d.end(), img.begin(), img.end());
        Reply r;
        ASSERT_TRUE(c_->Request(h, d, &r));
        EXPECT_NE(r.status, 0u) << "a DBF create over the dictionary";
    }
    EXPECT_EQ(tabletest::ReadBytes(p), before);
    EXPECT_EQ(Dd("open " + p)[0], "open 0 version=1 verify=0 user=0 ro=0");
}

// A dictionary that others may read opens, and the server says so once
// per open in its event log; a second create at the path answers 5128.
TEST_F(DictionaryFile, ReadableByOthersIsReported)
{
    const std::string p = Path("open.jxy");
    ASSERT_EQ(Dd("create " + p)[0], "create 0");
    EXPECT_EQ(Words(Dd("create " + p)[0])[1], "5128");
    EXPECT_EQ(srv_->Stdout().find("open.jxy can be read by users other than its owner"), std::string::npos);
    ::chmod(p.c_str(), 0644);
    EXPECT_EQ(Dd("open " + p)[0], "open 0 version=1 verify=0 user=0 ro=0");
    const std::string out = srv_->Stdout();
    EXPECT_NE(out.find("Kestralon Warning message: The data dictionary"), std::string::npos) << out;
    EXPECT_NE(out.find("open.jxy can be read by users other than its owner"), std::string::npos) << out;
}

// The user named at open: none is anonymous (0), JEXSYS the administrator
// (1), a User object its id, anyone else 5100.
TEST_F(DictionaryFile, UserAtOpen)
{
    ASSERT_EQ(Dd("create " + Path("users.jxy"))[0], "create 0");
    ASSERT_EQ(Dd("open " + Path("users.jxy") + ";obj 1 User carol")[1], "obj 0 2");
    EXPECT_EQ(Dd("open " + Path("users.jxy") + " user=text:")[0], "open 0 version=1 verify=0 user=0 ro=0");
    EXPECT_EQ(Dd("open " + Path("users.jxy") + " user=jexsys")[0], "open 0 version=1 verify=0 user=1 ro=0");
    EXPECT_EQ(Dd("open " + Path("users.jxy") + " user=CAROL")[0], "open 0 version=1 verify=0 user=2 ro=0");
    EXPECT_EQ(Words(Dd("open " + Path("users.jxy") + " user=dave")[0])[1], "5100");
}

// Find-first and find-next by kind: top-level kinds in row order, fields of
// a table in field order with holes passed over, the name-buffer rule with
// a retry at the same position, the codes for bad kinds, missing
// parents, an ended search and a closed handle; grantees, names by id and
// locks by name.
TEST_F(DictionaryFile, EnumerationsAndLookups)
{
    const std::string p = Path("enum.jxy");
    ASSERT_EQ(Dd("create " + p)[0], "create 0");
    auto out = Dd("open " + p +
                  ";obj 1 Table t;obj 2 Field c;obj 2 Field a;obj 2 Field e;obj 1 View v1;obj 1 User alice"
                  ";obj 1 Group staff;obj 1 Table customers;obj 1 Trigger trg;obj 1 Trigger other"
                  ";info 3 3 0;info 4 1 0;info 5 4 0;info 10 2 0;info 11 9 0");
    ASSERT_EQ(out.size(), 16u);
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_EQ(Words(out[i])[1], "0") << out[i];
    struct Case {
        std::string op;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"first 1", "first 0 2 t"}, {"next", "next 0 10 customers"}, {"next", "next 5137 msg= 256"},
        {"close", "close 0"}, {"next", "next 5129 msg= 256"}, {"close", "close 5129 msg="},
        {"first 4 T", "first 0 2 a"}, {"next", "next 0 2 c"}, {"next", "next 0 2 e"}, {"next", "next 5137 msg= 256"},
        {"first 7", "first 0 2 t"}, {"next", "next 0 3 v1"}, {"next", "next 0 10 customers"},
        {"first 1 buf=1", "first 5005 msg= 2"}, {"first 1 buf=2", "first 0 2 t"},
        {"next buf=9", "next 5005 msg= 10"}, {"next buf=10", "next 0 10 customers"},
        {"first 14 t", "first 0 4 trg"}, {"next", "next 5137 msg= 256"},
        {"first 14", "first 0 4 trg"}, {"next", "next 0 6 other"},
        {"first 11", "first 0 9 Database"}, {"first 8", "first 0 6 alice"}, {"first 9", "first 0 6 staff"},
        {"first 10", "first 5137 msg= 256"},
        {"first 4 nosuch", "first 5132 msg=There is no such named table in the data dictionary. 256"},
        {"first 8 nosuch", "first 5132 msg=There is no such user group in the data dictionary. 256"},
        {"first 0", "first 5136"}, {"first 15", "first 5136"},
        {"grantee ALICE", "grantee 0 8 7"}, {"grantee staff", "grantee 0 9 8"},
        {"grantee t", "grantee 5132 msg=The user or user group is not found in the database. 0 0"},
        {"nameof 9", "nameof 0 10 customers"}, {"nameof 9 buf=9", "nameof 5005 msg= 10"},
        {"nameof 99", "nameof 5131 msg=The specified object is no longer in the data dictionary. 256"},
        {"lock 1 Table customers", "lock 0 9"},
        {"lock 1 Table nosuch", "lock 5132 msg=There is no such named table in the data dictionary. 0"},
        {"lock 2 Field zz", "lock 5132 msg=There is no such named field in the table. 0"},
        {"lock 1 User zz", "lock 5132 msg=There is no such named user in the data dictionary. 0"},
        {"lock 1 Bogus zz", "lock 5136 msg= 0"},
    };
    std::string script = "open " + p;
    for (const Case &c : cases) script += ";" + c.op;
    out = Dd(script);
    ASSERT_EQ(out.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].answer == "first 5136")
            EXPECT_EQ(Words(out[i + 1])[1], "5136") << cases[i].op;
        else
            EXPECT_EQ(out[i + 1], cases[i].answer) << cases[i].op;
    }
}

// Two connections creating objects at once under the same parent: the
// parent's row lock orders them; of two equal names exactly one is made,
// different names are both made, and the files stay consistent.
TEST_F(DictionaryFile, ConcurrentCreationsUnderOneParent)
{
    const std::string p = Path("race.jxy");
    ASSERT_EQ(Dd("create " + p)[0], "create 0");
    WireClient other(srv_->UdpPort());
    ASSERT_TRUE(ConnectTo(other, data_ + "/other.dbf"));
    for (int round = 0; round < 6; ++round) {
        const std::string same = "same" + std::to_string(round);
        auto script = [&](const char *who) {
            std::string s = "open " + p;
            for (int i = 0; i < 5; ++i)
                s += ";obj 1 Table " + same + ";obj 1 View " + who + std::to_string(round) + "_" + std::to_string(i);
            return s;
        };
        Reply r1, r2;
        bool b2 = false;
        std::thread t([&] { b2 = RunTestEntry(other, "dd_script", script("b"), &r2); });
        ASSERT_TRUE(RunTestEntry(*c_, "dd_script", script("a"), &r1));
        t.join();
        ASSERT_TRUE(b2);
        int made = 0, refused = 0;
        for (const Reply *r : {&r1, &r2}) {
            ASSERT_GE(r->data.size(), 4u);
            for (const std::string &line : Split(std::string(r->data.begin() + 4, r->data.end()), '\n')) {
                const auto w = Words(line);
                if (w.size() < 2 || w[0] != "obj") continue;
                if (w[1] != "5132" && w[1] != "0") ADD_FAILURE() << line;
                if (w[1] == "5132") ++refused;
                else if (w[1] == "0") ++made;
            }
        }
        EXPECT_EQ(made, 11) << "ten views and one table made, round " << round;
        EXPECT_EQ(refused, 9) << round;
    }
    EXPECT_EQ(Py("import json\nf, fl, rows, ix = jxy.load('race.jxy')\nobjs = jxy.present_rows(rows)\n"
                 "print(jxy.check('race.jxy'), sum(1 for r in objs.values() if r.name.startswith('same')))\n"),
              "[] 6\n");
    other.Disconnect();
}

// Dictionaries of a newer format: version 4 with a reader version of 3 or
// less opens read only (changes answer 5072); a larger reader version is
// 5170 with the stored version text; no reader version is 5155.
TEST_F(DictionaryFile, NewerFormatVersions)
{
    auto make = [&](const std::string &name, const std::string &slots) {
        Py("R = jxy.Row\n"
           "db = R(id=1, parent=0, type='Database', name='Database', info1=4)\n"
           "db.set_slot(6, b'')\n" + slots +
           "rows = [db, R(id=2, parent=1, type='Table', name='t')]\n"
           "for i, r in enumerate(rows): r.recno = i + 1\n"
           "jxy.write('" + name + "', rows)\n");
    };
    make("v4ro.jxy", "db.set_slot(12, (3).to_bytes(4, 'little'))\n");
    make("v4new.jxy", "db.set_slot(12, (9).to_bytes(4, 'little'))\ndb.set_slot(18, b'12.5')\n");
    make("v4bare.jxy", "");
    make("v4notext.jxy", "db.set_slot(12, (9).to_bytes(4, 'little'))\n");
    auto out = Dd("open " + Path("v4ro.jxy") + ";find 1 Table t;obj 1 Table u;set 2 3 hex:01;del 2");
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], "open 0 version=4 verify=0 user=0 ro=1");
    EXPECT_EQ(out[1], "find 1 2");
    EXPECT_EQ(out[2], "obj 5072 0 msg=The data dictionary is read only.");
    EXPECT_EQ(out[3], "set 5072 msg=The data dictionary is read only.");
    EXPECT_EQ(out[4], "del 5072 msg=The data dictionary is read only.");
    EXPECT_EQ(Dd("open " + Path("v4new.jxy"))[0], "open 5170 msg=Minimum required server version is: 12.5");
    EXPECT_EQ(Dd("open " + Path("v4notext.jxy"))[0], "open 5170 msg=");
    EXPECT_EQ(Dd("open " + Path("v4bare.jxy"))[0], "open 5155 msg=Missing required database property: RCV");
}

// Dictionary changes never join the client's transaction: objects created
// and deleted while the client's transaction is open stay so after its
// rollback, and the files hold them.
TEST_F(DictionaryFile, ChangesStayOutOfTheClientsTransaction)
{
    const std::string p = Path("txn.jxy");
    ASSERT_EQ(Dd("create " + p + ";open " + p + ";obj 1 Table gone")[2], "obj 0 2");
    auto txn = [&](std::int16_t step) {
        Bytes h = RequestHeader(43);
        PutLe16(h, 3, std::uint16_t(step));
        Reply r;
        EXPECT_TRUE(c_->Request(h, {}, &r));
        return r.status;
    };
    ASSERT_EQ(txn(1), 0u);
    const auto out = Dd("open " + p + ";obj 1 Table kept comment=text:k;set 3 4 text:v;del 2");
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1], "obj 0 3");
    EXPECT_EQ(out[2], "set 0");
    EXPECT_EQ(out[3], "del 0");
    ASSERT_EQ(txn(3), 0u);
    const auto after = Dd("open " + p + ";find 1 Table kept;get 3 4;comment 3;find 1 Table gone");
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[1], "find 1 3");
    EXPECT_EQ(after[2], "get 0 1 76");
    EXPECT_EQ(after[3], "comment 0 k");
    EXPECT_EQ(after[4], "find 0 0");
    EXPECT_EQ(Py("f, fl, rows, ix = jxy.load('txn.jxy')\nprint(jxy.check('txn.jxy'), sorted(jxy.present_rows(rows)))\n"),
              "[] [1, 3]\n");
}
