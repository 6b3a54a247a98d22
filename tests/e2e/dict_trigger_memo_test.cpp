// Memo values of a dictionary table with triggers: the memo write puts the
// new value in new blocks and the record learns it only through the update
// that fires the triggers. Whatever becomes of that update (a trigger that
// refuses before or after the write, an instead-of trigger that does the
// work itself, an event without triggers, a delete refused, a transaction
// rolled back or committed), no block is lost and none is used twice: the
// memo-block checker finds every block of the data area used by one value
// or free once the tables are closed, and the record keeps its old value
// whole or has the new one; the same when a write of the table file fails
// during the update. python3-dbf reads the FPT memos; the JXV ones are read
// back through the engine.
#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/dict_trigger_support.h"
#include "e2e/memo_blocks.h"
#include "e2e/memo_support.h"
#include "e2e/txn_support.h"

using namespace jextest;
using namespace jextest::trig;

namespace {

const std::string kOldNote = PatternText(150, 3), kNewNote = PatternText(700, 4);

// What a record's note ends as.
enum class Ends { Old, New, Empty };

struct MemoCase {
    const char *pszName;
    std::vector<TriggerDef> triggers;
    const char *pszScript;   // after "use p;"; "%" stands for the new note
    Ends ends;               // the note of the record checked
    bool bRefused;           // a step of the script answers an error
    bool bDeleted = false;   // the record checked ends deleted
    std::uint32_t ulRecord = 2;
};

const std::vector<MemoCase> &Cases()
{
    static const std::vector<MemoCase> v = {
        {"AfterTriggerRuns", {{"L", 2, 4, "log_trigger"}}, "goto 2;set NOTE string %;flush", Ends::New, false},
        {"BeforeTriggerRefuses", {{"R", 2, 1, "refuse_trigger"}}, "goto 2;set NOTE string %;flush", Ends::Old, true},
        {"AfterTriggerRefuses", {{"L", 2, 1, "log_trigger"}, {"R", 2, 4, "refuse_trigger"}},
         "goto 2;set NOTE string %;flush", Ends::Old, true},
        {"InsteadOfTriggerDoesTheWork", {{"I", 2, 2, "log_trigger"}}, "goto 2;set NOTE string %;flush", Ends::Old,
         false},
        // Triggers of other events only: the update fires none.
        {"NoTriggerForTheEvent", {{"A", 1, 4, "log_trigger"}}, "goto 2;set NOTE string %;flush", Ends::New, false},
        // A refused update sent again, then given up: held once, released once.
        {"RefusedTwice", {{"R", 2, 1, "refuse_trigger"}}, "goto 2;set NOTE string %;flush;flush", Ends::Old, true},
        {"RolledBack", {{"L", 2, 4, "log_trigger"}}, "begin;goto 2;set NOTE string %;flush;rollback", Ends::Old, false},
        {"Committed", {{"L", 2, 4, "log_trigger"}}, "begin;goto 2;set NOTE string %;flush;commit", Ends::New, false},
        {"AfterTriggerRefusesInATransaction", {{"R", 2, 4, "refuse_trigger"}},
         "begin;goto 2;set NOTE string %;flush;cancel;commit", Ends::Old, true},
        {"DeleteRefused", {{"R", 3, 1, "refuse_trigger"}}, "goto 2;set NOTE string %;flush;delete;flush", Ends::New,
         true},
        {"DeleteRuns", {{"L", 3, 4, "log_trigger"}}, "goto 2;set NOTE string %;flush;delete;flush", Ends::New, false,
         true},
        // Appends: the new record 4.
        {"AppendAfterTriggerRuns", {{"L", 1, 4, "log_trigger"}},
         "appendrec;set NAME string dan;set NOTE string %;flush", Ends::New, false, false, 4},
        {"AppendBeforeTriggerRefuses", {{"R", 1, 1, "refuse_trigger"}},
         "appendrec;set NAME string dan;set NOTE string %;flush", Ends::Empty, true, false, 4},
        {"AppendAfterTriggerRefuses", {{"R", 1, 4, "refuse_trigger"}},
         "appendrec;set NAME string dan;set NOTE string %;flush", Ends::Empty, true, false, 4},
        {"AppendInsteadOfTrigger", {{"I", 1, 2, "log_trigger"}},
         "appendrec;set NAME string dan;set NOTE string %;flush", Ends::Empty, false, true, 4},
    };
    return v;
}

struct Param {
    MemoKind kind;
    std::size_t index;
};

class TriggerMemoTables : public DictTrigger {
protected:
    std::string noteField_ = "NOTE";   // the JXB table's memo column as the engine names it
    std::string TablePath() const { return data_ + (jxb_ ? "/people.jxb" : "/people.dbf"); }
    std::string MemoPath() const { return data_ + (jxb_ ? "/people.jxv" : "/people.fpt"); }

    // PEOPLE with NAME and NOTE, three records (bob's note kOldNote), made
    // by python3-dbf (FPT) or by the engine (JXV) before the triggers exist.
    void MakePeople()
    {
        for (const char *f : {"people.dbf", "people.fpt", "people.cdx", "people.jxb", "people.jxv"})
            std::filesystem::remove(data_ + "/" + f);
        if (!jxb_) {
            ASSERT_EQ(Python("import dbf\n"
                             "t = dbf.Table('people.dbf', 'NAME C(10); NOTE M', dbf_type='vfp')\n"
                             "t.open(dbf.READ_WRITE)\n"
                             "for n, m in (('ann', 'a note of ann'), ('bob', '" + kOldNote + "'), ('cy', 'cy')):\n"
                             "    t.append((n, m))\n"
                             "t.close()\nprint('ok')\n"),
                      "ok\n");
            return;
        }
        std::string make = "new|mktable p " + TablePath() + " type=3 text=NAME,character,10~NOTE,memo,9;";
        for (const std::string &n : {std::string("ann"), std::string("bob"), std::string("cy")})
            make += "appendrec;set NAME string " + n + ";set NOTE string " + (n == "bob" ? kOldNote : n) + ";flush;";
        make += "close";
        for (const std::string &code : Codes(make)) ASSERT_EQ(code, "0") << make;
        Entry("kdl_tables", "end|close");
    }
    // Opens people and other in the engine and marks them (as OpenTables,
    // with the table made here).
    void OpenPeople(const std::string &options = "")
    {
        const std::string people = TablePath() + (jxb_ ? " type=3" : " type=2") + options;
        for (const std::string &code :
             Codes("new|open p " + people + ";open o " + data_ + "/other.dbf type=2;use p"))
            EXPECT_EQ(code, "0");
        EXPECT_EQ(Entry("dd_trigger", "mark " + TablePath() + " PEOPLE").substr(0, 6), "mark 0");
        EXPECT_EQ(Entry("dd_trigger", "mark " + data_ + "/other.dbf OTHER").substr(0, 6), "mark 0");
    }
    // A record's note and deleted flag as an outside reader (FPT) or the
    // engine (JXV) finds them.
    std::string Note(std::uint32_t ulRecord, bool *pbDeleted)
    {
        if (!jxb_) {
            const std::string out = Python("import dbf\n"
                                           "t = dbf.Table('people.dbf')\nt.open(dbf.READ_ONLY)\n"
                                           "r = t[" + std::to_string(ulRecord - 1) + "]\n"
                                           "print(1 if dbf.is_deleted(r) else 0)\nprint(r.note.rstrip())\n"
                                           "t.close()\n");
            const std::vector<std::string> l = Lines(out);
            *pbDeleted = !l.empty() && l[0] == "1";
            return l.size() == 2 ? l[1] : out;
        }
        const std::vector<std::string> l = Lines(Entry("kdl_tables", "new|open j " + TablePath() + " type=3;goto " +
                                                                         std::to_string(ulRecord) + ";deleted;get " +
                                                                         noteField_ + " string;close"));
        *pbDeleted = l.size() > 2 && l[2] == "deleted 0 1";
        // "get 0 <text>|<length>"
        if (l.size() < 4 || l[3].rfind("get 0 ", 0) != 0) return Entry("kdl_tables", "end|close");
        return l[3].substr(6, l[3].rfind('|') - 6);
    }
};

class DictTriggerMemo : public TriggerMemoTables, public testing::WithParamInterface<Param> {};

TEST_P(DictTriggerMemo, NoMemoBlockIsLostOrUsedTwice)
{
    const MemoCase &c = Cases()[GetParam().index];
    jxb_ = GetParam().kind == MemoKind::Jxv;
    ASSERT_NO_FATAL_FAILURE(MakePeople());
    ASSERT_NO_FATAL_FAILURE(MakeDictionary(c.triggers));
    ASSERT_NO_FATAL_FAILURE(OpenPeople());
    std::string script = c.pszScript;
    script.replace(script.find('%'), 1, kNewNote);
    const std::vector<std::string> codes = Codes("use p;" + script);
    ASSERT_FALSE(codes.empty());
    if (c.bRefused) {
        EXPECT_NE(std::count(codes.begin(), codes.end(), "0"), std::ptrdiff_t(codes.size())) << c.pszScript;
    } else {
        for (const std::string &code : codes) EXPECT_EQ(code, "0") << c.pszScript;
    }
    // A refused change is given up, and every table closed.
    Codes("cancel");
    Entry("kdl_tables", "end|close");
    Entry("dd_trigger", "detach");
    const memoblocks::Report r = memoblocks::Check(TablePath(), MemoPath());
    EXPECT_TRUE(r.ok()) << r.text();
    bool bDeleted = false;
    const std::string note = Note(c.ulRecord, &bDeleted);
    // An appended JXB record stays deleted until a write takes it.
    const bool bAppendRefused = c.ulRecord == 4 && c.bRefused;
    EXPECT_EQ(bDeleted, c.bDeleted || (jxb_ && bAppendRefused));
    // A JXB record deleted gives its value back.
    if (!(bDeleted && jxb_)) EXPECT_EQ(note, c.ends == Ends::Old ? kOldNote : c.ends == Ends::New ? kNewNote : "");
}

std::vector<Param> AllParams()
{
    std::vector<Param> v;
    for (MemoKind k : {MemoKind::Fpt, MemoKind::Jxv})
        for (std::size_t i = 0; i < Cases().size(); ++i) v.push_back({k, i});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, DictTriggerMemo, testing::ValuesIn(AllParams()),
                         [](const testing::TestParamInfo<Param> &i) {
                             return std::string(MemoKindName(i.param.kind)) + "_" + Cases()[i.param.index].pszName;
                         });

// ---- requests of a wire client --------------------------------------------------------------

// A client that writes the memo (47) and then the record by number (20),
// which fires no trigger, or never sends the record: the old value goes
// back once the record refers to the new one, and a value no record came
// to refer to goes back when the work area closes.
class DictTriggerMemoWire : public TriggerMemoTables {
protected:
    // PEOPLE made through the wire client, its three records with kOldNote,
    // open on handle h; then the dictionary's triggers and the engine's open
    // that marks it.
    void MakeAndOpen(MemoKind k, const std::vector<TriggerDef> &triggers, MemoTable *pt, std::uint16_t *ph)
    {
        jxb_ = k == MemoKind::Jxv;
        for (const char *f : {"people.dbf", "people.fpt", "people.cdx", "people.jxb", "people.jxv"})
            std::filesystem::remove(data_ + "/" + f);
        *pt = CreateMemoTable(*c_, data_, "people", k);
        const MemoTable &t = *pt;
        noteField_ = t.jxb() ? "notes" : "NOTE";
        ASSERT_EQ(t.path, TablePath());
        ASSERT_NO_FATAL_FAILURE(MakeDictionary(triggers));
        Reply r;
        // Locking mode 1, the mode the engine's open below asks for ("lock=1").
        ASSERT_TRUE(OpenTable(*c_, t.path, true, 1, t.tableKind(), &r, ph));
        MemoClient m(*c_, *ph);
        ASSERT_NO_FATAL_FAILURE(AppendRecords(m, t, 3));
        for (std::uint32_t rec : {1u, 2u, 3u})
            ASSERT_EQ(m.Write(0, rec, t.noteOffset(), MemoText(t, kOldNote), 1, t.jxb()).status, 0u);
        // The records refer to the values written so far. The last append's
        // record is written back: the work area's next update is no append.
        for (std::uint32_t rec : {1u, 2u, 3u}) ASSERT_NE(NoteBlock(t, m.GoTo(rec)), 0u) << rec;
        ASSERT_EQ(m.WriteRecord(3, m.GoTo(3)).status, 0u);
        ASSERT_NO_FATAL_FAILURE(OpenPeople(t.jxb() ? "" : " lock=1"));
    }
    // A record image made to refer to a value.
    static void SetNote(const MemoTable &t, Bytes &image, std::uint32_t ulBlock, const std::string &value)
    {
        if (t.jxb()) {
            PutLe32(image, t.noteOffset(), ulBlock);
            PutLe32(image, t.noteOffset() + 4, std::uint32_t(value.size()));
            return;
        }
        const std::string digits = std::to_string(ulBlock);
        std::fill(image.begin() + t.noteOffset(), image.begin() + t.noteOffset() + 10, ' ');
        std::copy(digits.begin(), digits.end(), image.begin() + t.noteOffset() + 10 - digits.size());
    }
    // Closes the handle and the engine's tables, then checks the blocks.
    void CloseAndCheck(std::uint16_t h)
    {
        Reply r;
        c_->Request(RequestHeader(3, h), {}, &r);
        EXPECT_EQ(r.status, 0u);
        Entry("kdl_tables", "end|close");
        Entry("dd_trigger", "detach");
        const memoblocks::Report rep = memoblocks::Check(TablePath(), MemoPath());
        EXPECT_TRUE(rep.ok()) << rep.text();
    }
};

class DictTriggerMemoRequests : public DictTriggerMemoWire, public testing::WithParamInterface<MemoKind> {};

TEST_P(DictTriggerMemoRequests, ValuesTheRecordDoesNotTakeGoBack)
{
    MemoTable t;
    std::uint16_t h = 0;
    ASSERT_NO_FATAL_FAILURE(MakeAndOpen(GetParam(), {{"L", 2, 4, "log_trigger"}}, &t, &h));
    MemoClient m(*c_, h);
    // Record 2 takes a new value through request 20.
    Bytes image = m.GoTo(2);
    const std::uint32_t ulOld = NoteBlock(t, image);
    Reply w = m.Write(ulOld, 2, t.noteOffset(), MemoText(t, kNewNote), 1, t.jxb(), std::uint32_t(kOldNote.size()));
    ASSERT_EQ(w.status, 0u);
    const std::uint32_t ulNew = GetLe32(w.header, 4);
    ASSERT_NE(ulNew, ulOld);
    EXPECT_EQ(NoteBlock(t, m.GoTo(2)), ulOld) << "the record keeps its reference until it is written";
    SetNote(t, image, ulNew, kNewNote);
    ASSERT_EQ(m.WriteRecord(2, image).status, 0u);
    // Record 3 gets a value that no record comes to refer to.
    ASSERT_EQ(m.Write(NoteBlock(t, m.GoTo(3)), 3, t.noteOffset(), MemoText(t, kNewNote), 1, t.jxb(),
                      std::uint32_t(kOldNote.size()))
                  .status,
              0u);
    ASSERT_NO_FATAL_FAILURE(CloseAndCheck(h));
    bool bDeleted = false;
    EXPECT_EQ(Note(2, &bDeleted), kNewNote);
    EXPECT_EQ(Note(3, &bDeleted), kOldNote);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DictTriggerMemoRequests, testing::Values(MemoKind::Fpt, MemoKind::Jxv),
                         [](const testing::TestParamInfo<MemoKind> &i) { return std::string(MemoKindName(i.param)); });

// A value written outside a transaction and sent by an update inside it
// (the table's triggers are for appends only: the update fires none): the
// transaction's end gives back the old value after a commit, the new one
// after a rollback.
class DictTriggerMemoTransaction : public DictTriggerMemoWire,
                                   public testing::WithParamInterface<std::tuple<MemoKind, bool>> {};

TEST_P(DictTriggerMemoTransaction, TheTransactionsEndDecidesWhichValueGoesBack)
{
    const bool bCommit = std::get<1>(GetParam());
    MemoTable t;
    std::uint16_t h = 0;
    ASSERT_NO_FATAL_FAILURE(MakeAndOpen(std::get<0>(GetParam()), {{"A", 1, 4, "log_trigger"}}, &t, &h));
    MemoClient m(*c_, h);
    Bytes image = m.GoTo(2);
    Reply w = m.Write(NoteBlock(t, image), 2, t.noteOffset(), MemoText(t, kNewNote), 1, t.jxb(),
                      std::uint32_t(kOldNote.size()));
    ASSERT_EQ(w.status, 0u);
    SetNote(t, image, GetLe32(w.header, 4), kNewNote);
    ASSERT_EQ(txn::Txn(*c_, 1), 0u);
    EXPECT_EQ(txn::Update(*c_, h, 2, image), 0u);
    EXPECT_EQ(txn::Txn(*c_, bCommit ? 2 : 3), 0u);
    ASSERT_NO_FATAL_FAILURE(CloseAndCheck(h));
    bool bDeleted = false;
    EXPECT_EQ(Note(2, &bDeleted), bCommit ? kNewNote : kOldNote);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DictTriggerMemoTransaction,
                         testing::Combine(testing::Values(MemoKind::Fpt, MemoKind::Jxv), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<MemoKind, bool>> &i) {
                             return std::string(MemoKindName(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) ? "_Committed" : "_RolledBack");
                         });

// ---- file faults -------------------------------------------------------------------------------

struct FaultRun {
    std::string code;   // the flush's answer
    std::uint64_t writesBefore = 0, writesAfter = 0;
    memoblocks::Report blocks;
    std::string note;
    bool bDeleted = false;
};

// The update of bob's note with an after trigger, each write of the table
// file it makes failed in turn (EIO, or cut short): a server of its own
// per run, armed with the fault.
class DictTriggerMemoFault : public TriggerMemoTables,
                             public testing::WithParamInterface<std::tuple<MemoKind, bool>> {
protected:
    bool bMemoFile_ = false;   // the memo file's writes fail, not the table file's
    void Run(const std::string &fault, FaultRun *pOut)
    {
        Entry("kdl_tables", "end|close");
        Entry("dd_trigger", "detach");
        c_->Disconnect();
        TearDownTestSuite();
        const std::string filter =
            bMemoFile_ ? (jxb_ ? "/people.jxv" : "/people.fpt") : (jxb_ ? "/people.jxb" : "/people.dbf");
        std::string counts;
        ASSERT_NO_FATAL_FAILURE(StartServer([&](ServerProcess &s) {
            counts = s.Base() + "/counts.txt";
            s.SetEnv("JEX_FILE_FAULT_PATH", filter);
            s.SetEnv("JEX_FILE_FAULT_COUNTS", counts);
            if (!fault.empty()) s.SetEnv("JEX_FILE_FAULT", fault);
        }));
        ASSERT_NO_FATAL_FAILURE(DictTrigger::SetUp());
        ASSERT_NO_FATAL_FAILURE(MakePeople());
        ASSERT_NO_FATAL_FAILURE(MakeDictionary({{"L", 2, 4, "log_trigger"}}));
        ASSERT_NO_FATAL_FAILURE(OpenPeople());
        for (const std::string &code : Codes("use p;goto 2;set NOTE string " + kNewNote)) ASSERT_EQ(code, "0");
        pOut->writesBefore = CountedWrites(counts);
        pOut->code = LastCode("use p;flush");
        pOut->writesAfter = CountedWrites(counts);
        Codes("cancel");
        Entry("kdl_tables", "end|close");
        Entry("dd_trigger", "detach");
        pOut->blocks = memoblocks::Check(TablePath(), MemoPath());
        pOut->note = Note(2, &pOut->bDeleted);
    }
};

TEST_P(DictTriggerMemoFault, AFailedWriteLosesNoMemoBlock)
{
    jxb_ = std::get<0>(GetParam()) == MemoKind::Jxv;
    bMemoFile_ = std::get<1>(GetParam());
    FaultRun base;
    ASSERT_NO_FATAL_FAILURE(Run("", &base));
    ASSERT_EQ(base.code, "0");
    ASSERT_TRUE(base.blocks.ok()) << base.blocks.text();
    ASSERT_EQ(base.note, kNewNote);
    ASSERT_GT(base.writesAfter, base.writesBefore) << "the update writes the table";
    int refused = 0;
    for (std::uint64_t n = base.writesBefore + 1; n <= base.writesAfter; ++n) {
        for (const char *mode : {"eio", "partial=5"}) {
            const std::string fault = "write:" + std::to_string(n) + ":" + mode;
            SCOPED_TRACE(fault);
            FaultRun r;
            ASSERT_NO_FATAL_FAILURE(Run(fault, &r));
            if (r.code != "0") ++refused;
            // A failed write of the memo file's header after the update went
            // through leaves the old value held, and a later release gives
            // it back: no block stays unused, none is used twice.
            std::string wrong;
            for (const std::string &f : r.blocks.faults) wrong += f + "\n";
            EXPECT_EQ(wrong, "") << "flush " << r.code;
            // The record keeps one whole value: its old note, or the new one
            // when the update went through.
            EXPECT_EQ(r.note, r.code == "0" ? kNewNote : kOldNote);
            EXPECT_FALSE(r.bDeleted);
        }
    }
    EXPECT_GT(refused, 0) << "a failed table write answers an error";
}

INSTANTIATE_TEST_SUITE_P(Kinds, DictTriggerMemoFault,
                         testing::Combine(testing::Values(MemoKind::Fpt, MemoKind::Jxv), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<MemoKind, bool>> &i) {
                             return std::string(MemoKindName(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) ? "_MemoFile" : "_TableFile");
                         });

} // namespace
