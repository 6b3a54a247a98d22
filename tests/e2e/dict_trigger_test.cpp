// Triggers and stored procedures of a data dictionary run from a KDL library
// inside the real jex: a dictionary connection given to the client (as a
// dictionary login does), a DBF table of the dictionary marked with its
// triggers (as a dictionary open does), and writes through the client engine
// that fire them. Triggers of every event and timing see the old and new
// record as the write has them (python3-dbfread reads the trigger's log),
// refuse writes with 5177 and the error table's text leaving the record as
// it was, write other tables that fire their own triggers, are undone with
// the transaction they ran in, and may crash without ending the server. A
// library outside the configured library folders is refused.
#include "e2e/dict_trigger_support.h"

using namespace jextest;
using namespace jextest::trig;

namespace {

// ---- every event and timing sees the record as the write has it ----------------------------

struct FireCase {
    const char *pszName;
    std::uint32_t event, type;
    const char *pszScript;   // the write, after "use p"
    const char *pszLog;      // trglog: TRIG EVENT TYPE REC OLDV NEWV
    const char *pszPeople;   // people.dbf afterwards (NAME, deleted rows left out)
};

const FireCase kFires[] = {
    {"BeforeUpdate", 2, 1, "goto 2;set NAME string bea;flush", "T 2 1 2 bob bea\n", "ann\nbea\ncy\n"},
    {"AfterUpdate", 2, 4, "goto 3;set NAME string cyd;flush", "T 2 4 3 cy cyd\n", "ann\nbob\ncyd\n"},
    {"BeforeInsert", 1, 1, "appendrec;set NAME string dee;flush", "T 1 1 4 - dee\n", "ann\nbob\ncy\ndee\n"},
    {"AfterInsert", 1, 4, "appendrec;set NAME string eve;flush", "T 1 4 4 - eve\n", "ann\nbob\ncy\neve\n"},
    {"BeforeDelete", 3, 1, "goto 1;delete;flush", "T 3 1 1 ann -\n", "bob\ncy\n"},
    {"AfterDelete", 3, 4, "goto 1;delete;flush", "T 3 4 1 ann -\n", "bob\ncy\n"},
    // Instead of: the trigger ran, the table engine wrote nothing.
    {"InsteadOfUpdate", 2, 2, "goto 2;set NAME string bea;flush", "T 2 2 2 bob bea\n", "ann\nbob\ncy\n"},
    {"InsteadOfDelete", 3, 2, "goto 1;delete;flush", "T 3 2 1 ann -\n", "ann\nbob\ncy\n"},
    // An instead-of insert that writes nothing leaves the appended record
    // blank and deleted.
    {"InsteadOfInsert", 1, 2, "appendrec;set NAME string dee;flush", "T 1 2 4 - dee\n", "ann\nbob\ncy\n"},
};

class DictTriggerFire : public DictTrigger, public testing::WithParamInterface<FireCase> {
protected:
    void Fire()
    {
        const FireCase &k = GetParam();
        ASSERT_NO_FATAL_FAILURE(MakeDictionary({{"T", k.event, k.type, "log_trigger"}}));
        ASSERT_NO_FATAL_FAILURE(OpenTables());
        for (const std::string &code : Codes(std::string("use p;") + k.pszScript)) EXPECT_EQ(code, "0") << k.pszScript;
        EXPECT_EQ(Rows("trglog.dbf", "TRIG EVENT TYPE REC OLDV NEWV"), k.pszLog);
        EXPECT_EQ(People(), k.pszPeople);
    }
};

TEST_P(DictTriggerFire, LogsTheRecordsAndWritesAsItsTypeSays) { Fire(); }

INSTANTIATE_TEST_SUITE_P(Events, DictTriggerFire, testing::ValuesIn(kFires),
                         [](const testing::TestParamInfo<FireCase> &i) { return std::string(i.param.pszName); });

// The same on a JXB table of the dictionary.
class DictTriggerFireJxb : public DictTriggerFire {
protected:
    void SetUp() override
    {
        jxb_ = true;
        DictTriggerFire::SetUp();
    }
};

TEST_P(DictTriggerFireJxb, LogsTheRecordsAndWritesAsItsTypeSays) { Fire(); }

INSTANTIATE_TEST_SUITE_P(Events, DictTriggerFireJxb, testing::ValuesIn(kFires),
                         [](const testing::TestParamInfo<FireCase> &i) { return std::string(i.param.pszName); });

// An instead-of trigger that writes the record itself, changed: its own
// write fires nothing, and the record holds what the trigger wrote.
TEST_F(DictTrigger, InsteadOfTriggerWritesTheRecordItsWay)
{
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({{"UP", 2, 2, "upper_trigger"}, {"LOG", 2, 4, "log_trigger"}}));
    ASSERT_NO_FATAL_FAILURE(OpenTables());
    EXPECT_EQ(LastCode("use p;goto 2;set NAME string bea;flush"), "0");
    EXPECT_EQ(People(), "ann\nBEA\ncy\n");
    // The after trigger does not run for a write an instead-of trigger made.
    EXPECT_EQ(Rows("trglog.dbf", "TRIG"), "");
}

// ---- a failing trigger: its code and text, the record unchanged ------------------------------

struct RefuseCase {
    const char *pszName;
    std::uint32_t logPriority, refusePriority, options;
    const char *pszLog;   // what the log keeps
};

const RefuseCase kRefusals[] = {
    // The first by priority runs first; the refusal stops the write, and the
    // implicit transaction takes the log row back.
    {"LogThenRefuse", 1, 2, 1, ""},
    // Without the implicit transaction (option 4) the log row stays: it ran
    // before the refusal.
    {"LogThenRefuseNoTransaction", 1, 2, 5, "LOG 2 1 2 bob bea\n"},
    // A failure of the first stops the second.
    {"RefuseThenLogNoTransaction", 2, 1, 5, ""},
};

class DictTriggerRefuse : public DictTrigger, public testing::WithParamInterface<RefuseCase> {};

TEST_P(DictTriggerRefuse, StopsTheWriteWithTheErrorTableText)
{
    const RefuseCase &k = GetParam();
    TriggerDef log{"LOG", 2, 1, "log_trigger", k.logPriority, k.options};
    TriggerDef no{"NO", 2, 1, "refuse_trigger", k.refusePriority, k.options};
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({log, no}));
    ASSERT_NO_FATAL_FAILURE(OpenTables());
    EXPECT_EQ(LastCode("use p;goto 2;set NAME string bea;flush"), "5177");
    EXPECT_NE(ApiErrorText().find("TrigError 12:   refused by rule"), std::string::npos) << ApiErrorText();
    EXPECT_EQ(Rows("trglog.dbf", "TRIG EVENT TYPE REC OLDV NEWV"), k.pszLog);
    EXPECT_EQ(People(), "ann\nbob\ncy\n");
}

INSTANTIATE_TEST_SUITE_P(Priorities, DictTriggerRefuse, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefuseCase> &i) { return std::string(i.param.pszName); });

// ---- nesting: a trigger writes a table whose own trigger fires --------------------------------

TEST_F(DictTrigger, TriggerWritingAnotherTableFiresItsTriggers)
{
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({{"COPY", 1, 4, "copy_trigger"}}, {{"OT", 1, 4, "log_trigger"}}));
    ASSERT_NO_FATAL_FAILURE(OpenTables());
    EXPECT_EQ(LastCode("use p;appendrec;set NAME string dee;flush"), "0");
    EXPECT_EQ(Rows("other.dbf", "NAME"), "dee\n");
    EXPECT_EQ(Rows("trglog.dbf", "TRIG EVENT TYPE REC OLDV NEWV"), "OT 1 4 1 - dee\n");
    EXPECT_EQ(People(), "ann\nbob\ncy\ndee\n");
}

TEST_F(DictTrigger, NestedRefusalUndoesTheOuterWrite)
{
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({{"COPY", 2, 4, "copy_trigger"}}, {{"NO", 1, 1, "refuse_trigger"}}));
    ASSERT_NO_FATAL_FAILURE(OpenTables());
    EXPECT_EQ(LastCode("use p;goto 2;set NAME string bea;flush"), "5177");
    EXPECT_NE(ApiErrorText().find("refused by rule"), std::string::npos) << ApiErrorText();
    EXPECT_EQ(Rows("other.dbf", "NAME"), "");
    EXPECT_EQ(People(), "ann\nbob\ncy\n");
}

// Triggers firing triggers without end: the nesting limit (64 nested
// requests) stops the chain on the worker's stack, and every write of it is
// undone.
TEST_F(DictTrigger, EndlessChainStopsAtTheNestingLimit)
{
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({{"PP", 1, 4, "pingpong_trigger"}}, {{"PQ", 1, 4, "pingpong_trigger"}}));
    ASSERT_NO_FATAL_FAILURE(OpenTables());
    EXPECT_EQ(LastCode("use p;appendrec;set NAME string dee;flush"), "5177");
    EXPECT_NE(ApiErrorText().find("7093"), std::string::npos) << ApiErrorText();
    EXPECT_EQ(Rows("other.dbf", "NAME"), "");
    // The record the client appended stays as appended: blank.
    EXPECT_EQ(People(), "ann\nbob\ncy\n\n");
    EXPECT_EQ(LastCode("use o;appendrec;set NAME string fine;flush"), "5177");
    // What the deepest chain took of the worker's stack.
    std::ifstream in(data_ + "/stack.txt");
    std::string bytes;
    in >> bytes;
    RecordProperty("chain_stack_bytes", bytes);
    EXPECT_FALSE(bytes.empty());
}

// A table with triggers writes changed memo values to new blocks (the
// triggers may still read the old ones); after the update the replaced
// blocks go back to the memo file, so repeated updates reuse them.
TEST_F(DictTrigger, ReplacedMemoBlocksAreReleasedAfterTheUpdate)
{
    ASSERT_EQ(Python("import dbf, os\n"
                     "for f in ('people.dbf', 'people.fpt'):\n"
                     "    if os.path.exists(f): os.remove(f)\n"
                     "t = dbf.Table('people.dbf', 'NAME C(10); NOTE M', dbf_type='vfp')\n"
                     "t.open(dbf.READ_WRITE)\n"
                     "for n in ('ann', 'bob', 'cy'): t.append((n, ''))\n"
                     "t.close()\nprint('ok')\n"),
              "ok\n");
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({{"T", 2, 4, "log_trigger"}}));
    ASSERT_NO_FATAL_FAILURE(OpenTables());
    std::vector<std::uintmax_t> sizes;
    for (int i = 0; i < 6; ++i) {
        const std::string value = std::string(300, char('a' + i));
        for (const std::string &code : Codes("use p;goto 2;set NOTE string " + value + ";flush")) EXPECT_EQ(code, "0");
        sizes.push_back(std::filesystem::file_size(data_ + "/people.fpt"));
    }
    EXPECT_EQ(sizes[2], sizes[5]) << sizes[1] << " " << sizes[2] << " " << sizes[5];
    EXPECT_EQ(Python("import dbfread\nprint([r['NOTE'] for r in dbfread.DBF('people.dbf')][1] == 'f' * 300)\n"),
              "True\n");
    EXPECT_EQ(Rows("trglog.dbf", "TRIG").size(), 6u * 2);
    // Inside a transaction: a rollback keeps the value, a commit takes the new one.
    for (const auto &[end, kept] : {std::pair{"rollback", 'f'}, std::pair{"commit", 'z'}}) {
        for (const std::string &code :
             Codes("use p;begin;goto 2;set NOTE string " + std::string(300, 'z') + ";flush;" + end))
            EXPECT_EQ(code, "0") << end;
        EXPECT_EQ(Python("import dbfread\nprint([r['NOTE'] for r in dbfread.DBF('people.dbf')][1] == '" +
                         std::string(1, kept) + "' * 300)\n"),
                  "True\n")
            << end;
    }
    EXPECT_EQ(Rows("trglog.dbf", "TRIG").size(), 7u * 2);
}

// Several clients fire one library trigger at once: one trigger database
// and one loaded container serve them all, and every firing is logged.
TEST_F(DictTrigger, ClientsFireOneTriggerAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({{"LOG", 2, 4, "log_trigger"}}));
    ASSERT_NO_FATAL_FAILURE(OpenTables());
    constexpr int kClients = 4, kUpdates = 8;
    std::vector<std::thread> threads;
    std::vector<std::string> failures(kClients);
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            WireClient c(srv_->UdpPort());
            if (!ConnectTo(c, data_ + "/client.dbf")) return void(failures[i] = "connect");
            auto run = [&](const std::string &entry, const std::string &script) {
                Reply r;
                if (!RunTestEntry(c, entry, script, &r) || r.status != 0 || r.data.size() < 4) return std::string("!");
                return std::string(r.data.begin() + 4, r.data.end());
            };
            std::string out = run("dd_trigger", "attach " + dict_);
            // Two clients may want one record: a refused lock (5035) is tried again.
            for (int k = 0; k < kUpdates; ++k) {
                const std::string write =
                    "write " + data_ + "/people.dbf 2 " + std::to_string(1 + (i + k) % 3) + " AGE " + std::to_string(k);
                std::string answer;
                for (int tries = 0; tries < 1000; ++tries)
                    if ((answer = run("dd_trigger", write)).rfind("write 5035", 0) != 0) break;
                out += answer;
            }
            out += run("dd_trigger", "detach");
            for (const std::string &l : Lines(out)) {
                std::istringstream in(l);
                std::string op, code;
                in >> op >> code;
                if (op == "!" || code != "0") failures[i] += l + "\n";
            }
            c.Disconnect();
        });
    for (std::thread &t : threads) t.join();
    for (const std::string &f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(Lines(Rows("trglog.dbf", "TRIG")).size(), std::size_t(kClients * kUpdates));
}

// With option 2 the trigger's old and new records carry their memo values.
TEST_F(DictTrigger, MemoValuesReachTheTriggerWithOptionTwo)
{
    ASSERT_EQ(Python("import dbf, os\n"
                     "for f in ('people.dbf', 'people.fpt'):\n"
                     "    if os.path.exists(f): os.remove(f)\n"
                     "t = dbf.Table('people.dbf', 'NAME C(10); NOTE M', dbf_type='vfp')\n"
                     "t.open(dbf.READ_WRITE)\n"
                     "for n, m in (('ann', 'first note of ann'), ('bob', 'bob was here'), ('cy', '')): t.append((n, m))\n"
                     "t.close()\nprint('ok')\n"),
              "ok\n");
    TriggerDef t{"M", 2, 1, "memo_trigger"};
    t.options = 3;
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({t}));
    ASSERT_NO_FATAL_FAILURE(OpenTables());
    EXPECT_EQ(LastCode("use p;goto 2;set NOTE string a new note for bob;flush"), "0");
    EXPECT_EQ(Rows("trglog.dbf", "TRIG EVENT REC OLDV NEWV"), "M 2 2 bob was he a new note\n");
}

// ---- transactions -----------------------------------------------------------------------------

TEST_F(DictTrigger, RollbackUndoesTheTriggersWrites)
{
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({{"LOG", 2, 4, "log_trigger"}}));
    ASSERT_NO_FATAL_FAILURE(OpenTables());
    for (const std::string &code : Codes("use p;begin;goto 2;set NAME string bea;flush;rollback")) EXPECT_EQ(code, "0");
    EXPECT_EQ(Rows("trglog.dbf", "TRIG"), "");
    EXPECT_EQ(People(), "ann\nbob\ncy\n");
    for (const std::string &code : Codes("use p;begin;goto 2;set NAME string bea;flush;commit")) EXPECT_EQ(code, "0");
    EXPECT_EQ(Rows("trglog.dbf", "TRIG OLDV NEWV"), "LOG bob bea\n");
    EXPECT_EQ(People(), "ann\nbea\ncy\n");
}

// A table with triggers written by a connection that has no dictionary
// connection to run them is refused (9122) and keeps its record.
TEST_F(DictTrigger, TableWithTriggersWithoutDictionaryConnectionIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({{"LOG", 2, 4, "log_trigger"}}));
    ASSERT_NO_FATAL_FAILURE(OpenTables());
    ASSERT_EQ(Entry("dd_trigger", "detach"), "detach 0\n");
    EXPECT_EQ(LastCode("use p;goto 2;set NAME string bea;flush"), "9122");
    EXPECT_EQ(People(), "ann\nbob\ncy\n");
    EXPECT_EQ(Rows("trglog.dbf", "TRIG"), "");
}

// A library of the second folder, safe in its mode, runs.
TEST_F(DictTrigger, LibraryOfAnotherFolderRuns)
{
    TriggerDef t{"T", 2, 1, "log_trigger"};
    t.container = PlaceCopy(Kdl2() + "/safe.kdl", 0755);
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({t}));
    ASSERT_NO_FATAL_FAILURE(OpenTables());
    EXPECT_EQ(LastCode("use p;goto 2;set NAME string bea;flush"), "0");
    EXPECT_EQ(Rows("trglog.dbf", "TRIG OLDV NEWV"), "T bob bea\n");
}

// ---- containers that cannot run -------------------------------------------------------------

// Where the library of a case lies.
enum Place { kBuilt, kOutside, kGroupWritable, kLinkToOutside };

struct BadContainerCase {
    const char *pszName;
    const char *pszFunction;
    std::uint32_t containerType;
    Place place;
    const char *pszText;    // in the relayed text
};

const BadContainerCase kBadContainers[] = {
    {"Crash", "crash_trigger", 1, kBuilt, "0xc0000005"},
    {"MissingFunction", "no_such_function", 1, kBuilt, "could not be found within the container"},
    {"OutsideLibraryFolders", "log_trigger", 1, kOutside, "not allowed: outside the library folders"},
    {"GroupWritableLibrary", "log_trigger", 1, kGroupWritable, "not allowed: the library may be changed"},
    {"LinkOutOfTheFolder", "log_trigger", 1, kLinkToOutside, "not allowed: outside the library folders"},
    {"ComObject", "log_trigger", 2, kBuilt, "failed to load"},
    {"SqlScript", "", 3, kBuilt, "5042"},
};

std::string PlaceLibrary(Place p, const std::string &data, const std::string &kdl2)
{
    switch (p) {
    case kOutside: return PlaceCopy(data + "/copy.kdl", 0755);
    case kGroupWritable: return PlaceCopy(kdl2 + "/group.kdl", 0775);
    case kLinkToOutside: return PlaceCopy(kdl2 + "/link.kdl", 0, PlaceCopy(data + "/copy.kdl", 0755));
    default: return JEX_TRIGGER_KDL;
    }
}

class DictTriggerBad : public DictTrigger, public testing::WithParamInterface<BadContainerCase> {};

TEST_P(DictTriggerBad, FailsTheWriteAndTheServerGoesOn)
{
    const BadContainerCase &k = GetParam();
    TriggerDef t{"BAD", 2, 1, k.pszFunction};
    t.containerType = k.containerType;
    t.container = PlaceLibrary(k.place, data_, Kdl2());
    if (k.containerType == 3) t.container = "UPDATE people SET name = 'x'";
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({t}));
    ASSERT_NO_FATAL_FAILURE(OpenTables());
    EXPECT_EQ(LastCode("use p;goto 2;set NAME string bea;flush"), "5177");
    EXPECT_NE(ApiErrorText().find(k.pszText), std::string::npos) << ApiErrorText();
    EXPECT_EQ(People(), "ann\nbob\ncy\n");
    // Another client is served, and this one writes a table without triggers.
    WireClient other(srv_->UdpPort());
    EXPECT_TRUE(ConnectTo(other, data_ + "/other_client.dbf"));
    other.Disconnect();
    EXPECT_EQ(LastCode("use o;appendrec;set NAME string fine;flush"), "0");
    EXPECT_EQ(Rows("other.dbf", "NAME"), "fine\n");
}

INSTANTIATE_TEST_SUITE_P(Containers, DictTriggerBad, testing::ValuesIn(kBadContainers),
                         [](const testing::TestParamInfo<BadContainerCase> &i) { return std::string(i.param.pszName); });

// ---- stored procedures ------------------------------------------------------------------------

class DictProcedure : public DictTrigger {
protected:
    // A dictionary with the procedure P (function in the trigger library),
    // and JXB tables pin.jxb (N: 5, 7) and pout.jxb (N, empty).
    void MakeProcedure(const std::string &function, const std::string &container = JEX_TRIGGER_KDL,
                       std::uint32_t kind = 1)
    {
        std::filesystem::remove(data_ + "/life.txt");
        ASSERT_NO_FATAL_FAILURE(MakeDictionary({}));
        const std::string open = "open " + dict_ + ";";
        const std::string id = Obj(Entry("dd_script", open + "obj 1 StoredProc P"));
        for (const std::string &l : Lines(Entry("dd_script", open + "set " + id + " 3 " + Text(container) + ";set " +
                                                              id + " 4 " + Text(function) + ";set " + id + " 5 " +
                                                              U32(kind))))
            EXPECT_TRUE(l.rfind("open 0", 0) == 0 || l == "set 0") << l;
        for (const char *f : {"pin.jxb", "pout.jxb"}) std::filesystem::remove(data_ + "/" + f);
        for (const std::string &code :
             Codes("new|mktable i " + data_ + "/pin.jxb type=3 text=N,integer;appendrec;set N long 5;flush;"
                   "appendrec;set N long 7;flush;close;mktable o " + data_ + "/pout.jxb type=3 text=N,integer;close"))
            EXPECT_EQ(code, "0");
    }
    std::string Proc() { return Entry("dd_trigger", "proc P in=" + data_ + "/pin.jxb out=" + data_ + "/pout.jxb"); }
    // The N values of pout.jxb as the engine reads them ("vals 10|14|").
    std::string Output()
    {
        std::string out;
        for (const std::string &l :
             Lines(Entry("kdl_tables", "open r " + data_ + "/pout.jxb type=3;walk 1 field=N;close")))
            if (l.rfind("vals", 0) == 0) out = l;
        return out;
    }
};

TEST_F(DictProcedure, ReadsItsInputAndWritesItsOutput)
{
    ASSERT_NO_FATAL_FAILURE(MakeProcedure("proc_double"));
    EXPECT_EQ(Proc(), "proc 0 value=2\n");
    EXPECT_EQ(Output(), "vals 10|14|");
    // A second call loads nothing again and runs as the first.
    EXPECT_EQ(Proc(), "proc 0 value=2\n");
    EXPECT_EQ(Output(), "vals 10|14|10|14|");
    // Startup ran once for the connection, Shutdown runs when it ends.
    std::ifstream before(data_ + "/life.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}), "startup\n");
    Entry("dd_trigger", "detach");
    std::ifstream after(data_ + "/life.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), "startup\nshutdown\n");
}

// A library without GetInterfaceVersion is of version 1: its procedure gets
// the table names themselves, and its own return code is the call's error.
TEST_F(DictProcedure, VersionOneGetsTheTableNames)
{
    ASSERT_NO_FATAL_FAILURE(MakeProcedure("proc_v1", JEX_PROC_V1_KDL));
    EXPECT_EQ(Proc(), "proc 0 value=0\n");
    EXPECT_EQ(Output(), "vals 15|21|");
    ASSERT_NO_FATAL_FAILURE(MakeProcedure("proc_v1_fails", JEX_PROC_V1_KDL));
    const std::string out = Proc();
    EXPECT_EQ(out.substr(0, 7), "proc 33") << out;
    EXPECT_NE(out.find("The function returned with the error code: 33"), std::string::npos) << out;
}

struct ProcFailCase {
    const char *pszName;
    const char *pszFunction;
    Place place;
    std::uint32_t kind;
    const char *pszText;
};

const ProcFailCase kProcFails[] = {
    {"ErrorRow", "proc_error", kBuilt, 1, "ProcError 12:   refused by rule"},
    {"Crash", "proc_crash", kBuilt, 1, "An unhandled exception occurred.  The exception code is 0xc0000005."},
    {"MissingFunction", "no_such_function", kBuilt, 1, "The function could not be found within the KDL named"},
    {"OutsideLibraryFolders", "proc_double", kOutside, 1, "not allowed: outside the library folders"},
    {"GroupWritableLibrary", "proc_double", kGroupWritable, 1, "not allowed: the library may be changed"},
    {"LinkOutOfTheFolder", "proc_double", kLinkToOutside, 1, "not allowed: outside the library folders"},
    {"ComObject", "proc_double", kBuilt, 2, "failed to load with an error code"},
};

class DictProcedureFail : public DictProcedure, public testing::WithParamInterface<ProcFailCase> {};

TEST_P(DictProcedureFail, AnswersTheProcedureErrorAndTheServerGoesOn)
{
    const ProcFailCase &k = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeProcedure(k.pszFunction, PlaceLibrary(k.place, data_, Kdl2()), k.kind));
    const std::string out = Proc();
    EXPECT_EQ(out.substr(0, 9), "proc 5154") << out;
    EXPECT_NE(out.find(k.pszText), std::string::npos) << out;
    // The server still serves this client and others.
    WireClient other(srv_->UdpPort());
    EXPECT_TRUE(ConnectTo(other, data_ + "/other_client.dbf"));
    other.Disconnect();
    EXPECT_EQ(Output(), "vals ");
}

INSTANTIATE_TEST_SUITE_P(Failures, DictProcedureFail, testing::ValuesIn(kProcFails),
                         [](const testing::TestParamInfo<ProcFailCase> &i) { return std::string(i.param.pszName); });

} // namespace
