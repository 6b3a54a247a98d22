// The triggers follow their tables' changes in the dictionary: after a
// restructure the old and new records reach the trigger with the table's
// new fields (the field definitions the trigger tables are made from are
// read again), and a table removed from the dictionary takes its Trigger
// objects with it: a file still open with the table's trigger flags fires
// none of them any more, while the other tables' triggers go on. A trigger
// may close a table it wrote inside the write's transaction.
// python3-dbfread reads the trigger's log and the tables.
#include "e2e/dict_trigger_support.h"

using namespace jextest;
using namespace jextest::trig;

namespace {

class DictTriggerUpkeep : public DictTrigger {};

// NAME goes from 10 characters to 4: a trigger table made with the old
// field layout would take NAME's 10 bytes, AGE's digits with them.
TEST_F(DictTriggerUpkeep, ARestructuredTableReachesItsTriggersWithItsNewFields)
{
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({{"T", 2, 1, "log_trigger"}}));
    // The Field rows the restructure keeps in step.
    const std::vector<std::string> found = Lines(Entry("dd_script", "open " + dict_ + ";find 1 Table PEOPLE"));
    ASSERT_EQ(found.size(), 2u);
    const std::string id = found[1].substr(found[1].rfind(' ') + 1);
    for (const char *f : {"NAME", "AGE"})
        EXPECT_EQ(Obj(Entry("dd_script", "open " + dict_ + ";obj " + id + " Field " + f)).empty(), false);
    ASSERT_NO_FATAL_FAILURE(OpenTables());
    for (const std::string &code : Codes("use p;goto 2;set NAME string bea;flush")) EXPECT_EQ(code, "0");
    Entry("kdl_tables", "end|close");
    const std::string out = Entry("dd_script", "open " + dict_ + ";opentable t PEOPLE excl=1;"
                                                   "restructure t change=NAME,NAME,Character,4");
    for (const std::string &l : Lines(out)) EXPECT_EQ(l.substr(l.find(' ') + 1, 1), "0") << out;
    EXPECT_EQ(Rows("people.dbf", "NAME AGE"), "ann 30\nbea 30\ncy 30\n");
    ASSERT_NO_FATAL_FAILURE(OpenTables());
    for (const std::string &code : Codes("use p;goto 3;set NAME string cyd;flush")) EXPECT_EQ(code, "0");
    EXPECT_EQ(Rows("trglog.dbf", "TRIG EVENT TYPE REC OLDV NEWV"), "T 2 1 2 bob bea\nT 2 1 3 cy cyd\n");
    EXPECT_EQ(Rows("people.dbf", "NAME AGE"), "ann 30\nbea 30\ncyd 30\n");
}

TEST_F(DictTriggerUpkeep, ARemovedTableTakesItsTriggersWithIt)
{
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({{"TP", 2, 1, "log_trigger"}}, {{"TO", 1, 1, "log_trigger"}}));
    ASSERT_NO_FATAL_FAILURE(OpenTables());
    for (const std::string &code : Codes("use p;goto 2;set NAME string bea;flush")) EXPECT_EQ(code, "0");
    const std::vector<std::string> before = Lines(Entry("dd_script", "open " + dict_ + ";kind Trigger"));
    ASSERT_EQ(before.size(), 2u);
    const std::vector<std::string> removed = Lines(Entry("dd_script", "open " + dict_ + ";rmtable PEOPLE;exists PEOPLE"));
    ASSERT_EQ(removed.size(), 3u);
    EXPECT_EQ(removed[1] + " " + removed[2], "rmtable 0 exists 0");
    // One Trigger object left: OTHER's, the later one.
    const std::vector<std::string> after = Lines(Entry("dd_script", "open " + dict_ + ";kind Trigger"));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], "kind 0" + before[1].substr(before[1].rfind(' '))) << before[1];
    // people.dbf is still open with the removed table's trigger flags.
    for (const std::string &code : Codes("use p;goto 3;set NAME string cyd;flush")) EXPECT_EQ(code, "0");
    for (const std::string &code : Codes("use o;appendrec;set NAME string ola;flush")) EXPECT_EQ(code, "0");
    EXPECT_EQ(Rows("trglog.dbf", "TRIG EVENT TYPE REC OLDV NEWV"), "TP 2 1 2 bob bea\nTO 1 1 1 - ola\n");
    EXPECT_EQ(Rows("people.dbf", "NAME"), "ann\nbea\ncyd\n");
    EXPECT_EQ(Rows("other.dbf", "NAME"), "ola\n");
}

// A trigger that opens another table, appends to it and closes it, within
// the write's implicit transaction or the client's: the close cannot end the
// table's open on the server before the transaction ends (9066 there), so
// the engine keeps it until then; the trigger succeeds and its record is
// committed or rolled back with the write. The client has no work area of
// its own on that table.
TEST_F(DictTriggerUpkeep, ClosesWhatItWrote)
{
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({{"C", 2, 4, "copy_close_trigger"}}));
    for (const std::string &l : Lines(Entry("kdl_tables", "new|open p " + data_ + "/people.dbf type=2;use p")))
        EXPECT_EQ(l.substr(l.find(' ') + 1, 1), "0") << l;
    EXPECT_EQ(Entry("dd_trigger", "mark " + data_ + "/people.dbf PEOPLE").substr(0, 6), "mark 0");
    for (const std::string &code : Codes("use p;goto 2;set NAME string bea;flush")) EXPECT_EQ(code, "0") << ApiErrorText();
    for (const std::string &code : Codes("use p;begin;goto 3;set NAME string cyd;flush;rollback"))
        EXPECT_EQ(code, "0") << ApiErrorText();
    for (const std::string &code : Codes("use p;begin;goto 1;set NAME string amy;flush;commit"))
        EXPECT_EQ(code, "0") << ApiErrorText();
    EXPECT_EQ(Rows("other.dbf", "NAME"), "bea\namy\n");
    EXPECT_EQ(Rows("people.dbf", "NAME"), "amy\nbea\ncy\n");
}

} // namespace
