// Client-API operations that the server runs for a client in one request
// (set command 27): copies and restructures sent straight over the wire,
// and the exports that hand a copy or restructure to the server. What they
// write is read back by python3-dbfread, and the records, their order and
// the filters and scopes applied are checked against the source as
// dbfread reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/api_script.h"
#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "support/server_process.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

using Answer = ApiAnswer;

// The block of call 6 as its layout says, written here independently of
// the engine's builder.
struct Block {
    std::uint16_t type = 1, chars = 1, lock = 0, rights = 1, code = 0xFFFE;
    std::uint8_t showDeleted = 1;
    std::string source, alias, dest, destAlias, wyx, filter, cursorWyx, index, tag, top, bottom;
    Bytes Build() const
    {
        Bytes b(15, 0);
        PutLe16(b, 0, type);
        PutLe16(b, 2, chars);
        PutLe16(b, 4, lock);
        PutLe16(b, 6, rights);
        PutLe16(b, 8, code);
        b[10] = showDeleted;
        PutLe16(b, 11, std::uint16_t(top.size()));
        PutLe16(b, 13, std::uint16_t(bottom.size()));
        for (const std::string *s : {&source, &alias, &dest, &destAlias, &wyx, &filter, &cursorWyx, &index, &tag}) {
            b.insert(b.end(), s->begin(), s->end());
            b.push_back(0);
        }
        b.insert(b.end(), top.begin(), top.end());
        b.insert(b.end(), bottom.begin(), bottom.end());
        b.insert(b.end(), {0, 0, 0});
        return b;
    }
};

class ServerCalls : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_API_KDL, {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx"});
        if (!srv_ || !srv_->Running()) return;
        const std::string out = Python(
            "import dbf, datetime\n"
                   "for n in ('people', 'scratch', 'restr', 'apirestr'):\n"
                   "    t = dbf.Table(n + '.dbf', 'NAME C(10); AGE N(3,0); BORN D', dbf_type='db3')\n"
                   "    t.open(dbf.READ_WRITE)\n"
                   "    for i in range(20):\n"
                   "        t.append(('row%02d' % i, i, datetime.date(2000, 1, 1) + datetime.timedelta(i)))\n"
                   "    t.close()\n"
                   "print('ok')\n");
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
    }

    // One server call straight from the client.
    Reply Call(std::uint16_t usCall, const Bytes &data)
    {
        Bytes h = RequestHeader(38, 1);
        h[3] = 27;
        PutLe16(h, 4, usCall);
        PutLe16(h, 6, std::uint16_t(data.size()));
        Reply r;
        EXPECT_TRUE(c_->Request(h, data, &r));
        return r;
    }
    // The connection's API error text (set command 26).
    std::string ApiErrorText()
    {
        Bytes h = RequestHeader(38, 1);
        h[3] = 26;
        Reply r;
        EXPECT_TRUE(c_->Request(h, {}, &r));
        return std::string(r.data.begin(), std::find(r.data.begin(), r.data.end(), 0));
    }

    std::string Py(const std::string &script) { return Python("import dbfread\n" + script); }

    std::vector<Answer> Api(std::string script)
    {
        for (std::size_t at; (at = script.find("DATA")) != std::string::npos;) script.replace(at, 4, data_);
        return RunApiScript(*c_, script);
    }
};

constexpr std::uint32_t kApiClass = 7400u << 16;

} // namespace

// A copy the client hands to the server: into a new table (made first with
// the source's structure) through an order within its scope, and into an
// open table with a filter. Each destination holds exactly the records the
// source has in that order, scope and filter.
TEST_F(ServerCalls, CopiesSentOverTheWireCopyWhatTheBlockSays)
{
    const std::string made = Py("import dbf\n"
                                "for n in ('scoped', 'filtered'):\n"
                                "    t = dbf.Table(n + '.dbf', 'NAME C(10); AGE N(3,0); BORN D', dbf_type='db3')\n"
                                "    t.close()\n"
                                "print('ok')\n");
    ASSERT_NE(made.find("ok"), std::string::npos) << made;
    Block scoped;
    scoped.type = 2;
    scoped.source = data_ + "/tcdx.dbf";
    scoped.dest = data_ + "/scoped.dbf";
    scoped.index = data_ + "/tcdx.cdx";
    scoped.tag = "NAME";
    scoped.code = 0xFFFD;   // new table, filters off, scopes kept
    scoped.top = "N001";
    scoped.bottom = "N002";
    // The destination has fields of other names beside NAME: the copy pairs
    // fields by name.
    Reply r = Call(6, scoped.Build());
    EXPECT_EQ(r.status, 0u) << ApiErrorText() << srv_->Stderr();

    Block filtered;
    filtered.source = data_ + "/people.dbf";
    filtered.dest = data_ + "/filtered.dbf";
    filtered.destAlias = "FILTERED";
    filtered.code = 1;      // into an open table, filters respected
    filtered.filter = "AGE>14 .AND. AGE<18";
    r = Call(6, filtered.Build());
    EXPECT_EQ(r.status, 0u) << ApiErrorText();

    const std::string py = Py("rows = list(dbfread.DBF('tcdx.dbf'))\n"
                              "want = sorted(r['NAME'] for r in rows if 'N001' <= r['NAME'][:4] <= 'N002')\n"
                              "got = [r['NAME'] for r in dbfread.DBF('scoped.dbf')]\n"
                              "print(len(got), got == want)\n"
                              "print([r['NAME'] for r in dbfread.DBF('filtered.dbf')])\n");
    EXPECT_EQ(py, "200 True\n['row15', 'row16', 'row17']\n");
}

// A block cut short, with a text that runs past the data, or with bytes
// left over is refused before anything is opened; unknown call numbers are
// unknown set codes; the dictionary calls of a free connection answer the
// API's error in its class with the API's text.
TEST_F(ServerCalls, MalformedBlocksAndFreeConnectionCallsAnswerClearErrors)
{
    Block b;
    b.source = data_ + "/people.dbf";
    b.dest = data_ + "/never.dbf";
    const Bytes whole = b.Build();
    const std::vector<Bytes> bad = {
        Bytes(whole.begin(), whole.begin() + 9),
        Bytes(whole.begin(), whole.begin() + 20),
        Bytes(whole.begin(), whole.end() - 1),
        [&] { Bytes x = whole; x.push_back(0); return x; }(),
        [&] { Bytes x = whole; PutLe16(x, 11, 60000); return x; }(),
        {},
    };
    for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(Call(6, bad[i]).status, (9000u << 16) | 9063u) << i;
    EXPECT_FALSE(std::filesystem::exists(data_ + "/never.dbf"));
    EXPECT_EQ(Call(0, {}).status, (9000u << 16) | 9030u);
    EXPECT_EQ(Call(7, {}).status, (9000u << 16) | 9030u);

    EXPECT_EQ(Call(3, {1, 0}).status, kApiClass | 5024u);
    EXPECT_NE(ApiErrorText().find("No dictionary connection for OBX VerifyRI to use."), std::string::npos);
    EXPECT_EQ(Call(5, {1, 2, 3}).status, kApiClass | 5024u);
    EXPECT_NE(ApiErrorText().find("No dictionary connection for OBX DDSet command to use."), std::string::npos);
}

// A copy whose source does not open answers the API's code in class 7400;
// the connection's text says what failed.
TEST_F(ServerCalls, AFailedCopyRelaysTheApiError)
{
    Block b;
    b.source = data_ + "/missing.dbf";
    b.dest = data_ + "/people.dbf";
    b.code = 2;
    const Reply r = Call(6, b.Build());
    EXPECT_EQ(r.status >> 16, 7400u);
    EXPECT_NE(r.status & 0xFFFF, 0u);
    EXPECT_NE(ApiErrorText().find("Error " + std::to_string(r.status & 0xFFFF)), std::string::npos);
}

// Names from the client are client paths: a table outside the server's data
// roots is neither copied into nor restructured, and stays as it was.
TEST_F(ServerCalls, PathsOutsideTheDataRootsAreRefused)
{
    const std::string outside = srv_->Base() + "/outside";
    std::filesystem::create_directories(outside);
    std::filesystem::copy_file(data_ + "/people.dbf", outside + "/people.dbf",
                               std::filesystem::copy_options::overwrite_existing);
    const Bytes before = tabletest::ReadBytes(outside + "/people.dbf");
    Block into;
    into.source = data_ + "/people.dbf";
    into.dest = outside + "/people.dbf";
    into.code = 2;
    EXPECT_EQ(Call(6, into.Build()).status >> 16, 7400u);
    Block from;
    from.source = outside + "/people.dbf";
    from.dest = data_ + "/stolen.dbf";
    EXPECT_EQ(Call(6, from.Build()).status >> 16, 7400u);
    EXPECT_FALSE(std::filesystem::exists(data_ + "/stolen.dbf"));
    Bytes d(8, 0);
    PutLe16(d, 0, 1);
    PutLe16(d, 2, 1);
    PutLe16(d, 6, 1);
    for (const std::string &s : {outside + "/people.dbf", std::string(), std::string("X,C,1"), std::string(),
                                 std::string()}) {
        d.insert(d.end(), s.begin(), s.end());
        d.push_back(0);
    }
    EXPECT_EQ(Call(1, d).status >> 16, 7400u);
    EXPECT_EQ(tabletest::ReadBytes(outside + "/people.dbf"), before);
}

// The restructure call: four words and five texts; the table gets the
// field and keeps every record.
TEST_F(ServerCalls, RestructureSentOverTheWireAddsTheField)
{
    Bytes d(8, 0);
    PutLe16(d, 0, 1);
    PutLe16(d, 2, 1);
    PutLe16(d, 4, 0);
    PutLe16(d, 6, 1);
    for (const std::string &s : {data_ + "/restr.dbf", std::string(), std::string("NOTE,C,6"), std::string(),
                                 std::string("AGE,YEARS,N,5,1")}) {
        d.insert(d.end(), s.begin(), s.end());
        d.push_back(0);
    }
    const Reply r = Call(1, d);
    ASSERT_EQ(r.status, 0u) << ApiErrorText();
    const std::string py = Py("t = dbfread.DBF('restr.dbf')\n"
                              "print([(f.name, f.type, f.length) for f in t.fields])\n"
                              "print([(r['NAME'], r['YEARS']) for r in t][:3], len(list(t)))\n");
    EXPECT_EQ(py, "[('NAME', 'C', 10), ('YEARS', 'N', 5), ('BORN', 'D', 8), ('NOTE', 'C', 6)]\n"
                  "[('row00', 0.0), ('row01', 1.0), ('row02', 2.0)] 20\n");
    // Nothing to do is the restructure's own refusal, relayed.
    Bytes none(d.begin(), d.begin() + 8);
    for (const std::string &s : {data_ + "/restr.dbf", std::string(), std::string(), std::string(), std::string()}) {
        none.insert(none.end(), s.begin(), s.end());
        none.push_back(0);
    }
    EXPECT_EQ(Call(1, none).status, kApiClass | 5152u);
    EXPECT_NE(ApiErrorText().find("Nothing to be done."), std::string::npos);
}

// Through the exports: a copy of a shared table to a new file and a copy
// into another shared table go to the server and leave no note; the same
// from an exclusive source copies in the engine and leaves the note that
// says why. Each result holds the source's records as dbfread reads them.
TEST_F(ServerCalls, ExportCopiesUseTheServerCopyWhenTheyCan)
{
    const std::vector<Answer> a = Api(
        "JexConnect s:DATA/client.dbf o:C\n"
        "JexOpenTable $C s:DATA/people.dbf n i:1 i:1 i:0 i:1 i:0 o:T\n"
        "JexCopyTable $T i:2 s:DATA/shared_copy.dbf\n"
        "JexCopyTableStructure $T s:DATA/contents.dbf\n"
        "JexOpenTable $C s:DATA/contents.dbf n i:1 i:1 i:0 i:1 i:0 o:D\n"
        "JexSetFilter $T s:AGE<3\n"
        "JexCopyTableContents $T $D i:1\n"
        "JexGetRecordCount $D i:2 w:0\n"
        "JexClearFilter $T\n"
        "JexCloseTable $T\n"
        "JexOpenTable $C s:DATA/people.dbf n i:1 i:1 i:0 i:1 i:1 o:T\n"
        "JexCopyTable $T i:2 s:DATA/excl_copy.dbf\n"
        "JexCopyTableContents $T $D i:1\n"
        "JexCloseTable $D\nJexCloseTable $T\nJexDisconnect $C\n");
    ASSERT_GE(a.size(), 16u);
    for (const Answer &x : a) EXPECT_EQ(x.rc, 0u) << x.line;
    EXPECT_EQ(a[2].err, 0u) << "no note: the server copied " << a[2].line;
    EXPECT_EQ(a[6].err, 0u) << a[6].line;
    EXPECT_NE(a[7].line.find("out=3"), std::string::npos) << "the count includes the server's appends: " << a[7].line;
    EXPECT_EQ(a[11].err, 5169u) << a[11].line;
    EXPECT_NE(a[11].msg.find("The source table was opened exclusively."), std::string::npos) << a[11].line;
    EXPECT_EQ(a[12].err, 5169u) << a[12].line;
    const std::string py = Py("def rows(n): return [tuple(r.values()) for r in dbfread.DBF(n)]\n"
                              "p = rows('people.dbf')\n"
                              "print(rows('shared_copy.dbf') == p, rows('excl_copy.dbf') == p)\n"
                              "print(rows('contents.dbf') == p[:3] + p)\n");
    EXPECT_EQ(py, "True True\nTrue\n");
}

// The restructure export on a free connection goes to the server, which
// restructures the table; its checks answer before anything is sent.
TEST_F(ServerCalls, RestructureExportRestructuresThroughTheServer)
{
    const std::vector<Answer> a = Api(
        "JexConnect s:DATA/client.dbf o:C\n"
        "JexRestructureTable $C s:DATA/apirestr.dbf n i:1 i:1 i:0 i:1 s:EXTRA,N,4 s:BORN n\n"
        "JexRestructureTable $C s:DATA/apirestr.dbf n i:0 i:1 i:0 i:1 n n n\n"
        "JexRestructureTable $C s:DATA/apirestr.dbf n i:4 i:1 i:0 i:1 n n n\n"
        "JexRestructureTable $C s:DATA/apirestr.dbf n i:1 i:3 i:0 i:1 n n n\n"
        "JexRestructureTable $C s:DATA/apirestr.dbf n i:1 i:1 i:2 i:1 n n n\n"
        "JexRestructureTable $C s:DATA/apirestr.dbf n i:1 i:1 i:0 i:3 n n n\n"
        "JexBeginTransaction $C\n"
        "JexRestructureTable $C s:DATA/apirestr.dbf n i:1 i:1 i:0 i:1 s:MORE,C,2 n n\n"
        "JexRollbackTransaction $C\n"
        "JexDisconnect $C\n");
    ASSERT_GE(a.size(), 10u);
    EXPECT_EQ(a[1].rc, 0u) << a[1].line;
    EXPECT_EQ(a[2].rc, 5025u);
    EXPECT_NE(a[2].msg.find("The default table type is not valid unless a data dictionary connection is used."),
              std::string::npos);
    EXPECT_EQ(a[3].rc, 5025u);
    EXPECT_NE(a[3].msg.find("Parameter 4"), std::string::npos);
    EXPECT_EQ(a[4].rc, 5027u);
    EXPECT_EQ(a[5].rc, 5028u);
    EXPECT_EQ(a[6].rc, 5029u);
    EXPECT_EQ(a[8].rc, 5063u) << a[8].line;
    EXPECT_NE(a[8].msg.find("Cannot restructure a table from within a transaction."), std::string::npos);
    const std::string py = Py("t = dbfread.DBF('apirestr.dbf')\n"
                              "print([f.name for f in t.fields], len(list(t)), list(t)[19]['NAME'])\n");
    EXPECT_EQ(py, "['NAME', 'AGE', 'EXTRA'] 20 row19\n");
}
