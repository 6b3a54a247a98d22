// In-memory tables made by extension code through JexCreateMemTable: they
// live in the engine's memory only (no file appears in the data folder),
// hold as many records as their capacity, keep every field type and memo
// and binary values of their records, move like tables, and refuse what
// needs the server (locks, indexes, filters) with the builder's name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/api_script.h"
#include "e2e/module_fixture.h"

namespace jextest {
namespace {

using Answer = ApiAnswer;

class MemTable : public ModuleServerTest {
protected:
    static void SetUpTestSuite() { StartWithModule(JEX_API_KDL); }

    std::vector<Answer> Run(const std::string &script)
    {
        std::string s = script;
        for (std::size_t at; (at = s.find("DATA")) != std::string::npos;) s.replace(at, 4, data_);
        return RunApiScript(*c_, s);
    }
    // The files of the data folder whose names start with the prefix.
    std::vector<std::string> FilesStartingWith(const std::string &prefix) const
    {
        std::vector<std::string> found;
        for (const auto &e : std::filesystem::recursive_directory_iterator(srv_->Root())) {
            const std::string n = e.path().filename().string();
            if (n.rfind(prefix, 0) == 0) found.push_back(n);
        }
        return found;
    }
};

// Every line answers 0.
#define EXPECT_ALL_OK(answers)                                   \
    for (const Answer &x : answers) {                            \
        EXPECT_EQ(x.rc, 0u) << x.line;                           \
    }

// A buffer's text as the script prints it, without the NUL.
std::string Text(const Answer &a)
{
    std::string s = a.outs.empty() ? "" : a.outs.front();
    if (s.size() >= 2 && s.front() == '[') s = s.substr(1, s.size() - 2);
    for (std::size_t at; (at = s.find("\\0")) != std::string::npos;) s.erase(at, 2);
    for (std::size_t at; (at = s.find("\\x20")) != std::string::npos;) s.replace(at, 4, " ");
    return s;
}

struct TypeCase {
    const char *label;
    int type;          // 1 NTX, 2 CDX, 3 JXB
    const char *fields;
    // Lines that set the fields of the appended record and the lines that
    // read them back, each with the output the read line prints first.
    std::vector<std::pair<std::string, std::string>> setGet;
};

const char *kDbfFields = "C,character,10;N,numeric,8,2;D,date,8;L,logical,1;M,memo,10;B,binary,10;I,image,10";
const char *kJxbFields =
    "Txt,character,7;Ci,cicharacter,3;When,date,4;Ok,logical,1;Memo,memo,9;Bin,binary,9;Img,image,9;"
    "Small,shortint,2;Dbl,double,8,3;Cur,curdouble,8,2;Int,integer,4;Tm,time,4;Ts,timestamp,8;Cash,money,8;"
    "Raw,raw,5";

const std::vector<std::pair<std::string, std::string>> kDbfSetGet = {
    {"JexSetString $T s:C s:alpha i:5", "JexGetString $T s:C b:20 w:20 i:1|alpha"},
    {"JexSetDouble $T s:N d:-12.5", "JexGetString $T s:N b:20 w:20 i:1|-12.50"},
    {"JexSetDate $T s:D s:03/14/2026 i:10", "JexGetDate $T s:D b:20 l:20|03/14/2026"},
    {"JexSetLogical $T s:L i:1", "JexGetLogical $T s:L l:0|1"},
    {"JexSetString $T s:M s:a~memo~text i:11", "JexGetString $T s:M b:40 w:40 i:1|a memo text"},
    {"JexSetBinary $T s:B i:6 i:4 i:0 s:b~in i:4", "JexGetBinary $T s:B i:0 b:10 w:10|b in"},
    {"JexSetBinary $T s:I i:7 i:3 i:0 s:pic i:3", "JexGetBinary $T s:I i:0 b:10 w:10|pic"},
};

class MemTableTypes : public MemTable, public testing::WithParamInterface<TypeCase> {};

// Each value written to the one record of the table is what reads back
// after the record was written and the table moved off and on it again.
TEST_P(MemTableTypes, EveryFieldTypeReadsBackWhatWasWritten)
{
    const TypeCase &tc = GetParam();
    std::string script = "JexConnect s:DATA/client.dbf o:C\nJexCreateMemTable $C s:types" + std::string(tc.label) +
                         " i:" + std::to_string(tc.type) + " i:1 s:" + tc.fields + " i:1 o:T\nJexAppendRecord $T\n";
    for (const auto &sg : tc.setGet) script += sg.first + "\n";
    script += "JexWriteRecord $T\nJexGotoBottom $T\nJexSkip $T i:1\nJexGotoTop $T\n";
    for (const auto &sg : tc.setGet) script += sg.second.substr(0, sg.second.find('|')) + "\n";
    script += "JexDeleteTable $T\nJexDisconnect $C\n";
    const std::vector<Answer> a = Run(script);
    ASSERT_EQ(a.size(), 3 + 2 * tc.setGet.size() + 6);
    EXPECT_ALL_OK(a);
    const std::size_t first = 3 + tc.setGet.size() + 4;
    for (std::size_t k = 0; k < tc.setGet.size(); ++k) {
        const std::string &want = tc.setGet[k].second.substr(tc.setGet[k].second.find('|') + 1);
        const Answer &x = a[first + k];
        std::string got = Text(x);
        while (!got.empty() && got.back() == ' ') got.pop_back();
        EXPECT_EQ(got, want) << x.line;
    }
    EXPECT_TRUE(FilesStartingWith(std::string("types") + tc.label).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MemTableTypes,
    testing::Values(
        TypeCase{"ntx", 1, kDbfFields, kDbfSetGet}, TypeCase{"cdx", 2, kDbfFields, kDbfSetGet},
        TypeCase{"jxb", 3, kJxbFields,
                 {{"JexSetString $T s:Txt s:seven~7 i:7", "JexGetString $T s:Txt b:20 w:20 i:1|seven 7"},
                  {"JexSetString $T s:Ci s:AbC i:3", "JexGetString $T s:Ci b:20 w:20 i:1|AbC"},
                  {"JexSetJulian $T s:When i:2460000", "JexGetJulian $T s:When w:0|2460000"},
                  {"JexSetLogical $T s:Ok i:1", "JexGetLogical $T s:Ok l:0|1"},
                  {"JexSetString $T s:Memo s:jxb~memo i:8", "JexGetString $T s:Memo b:40 w:40 i:1|jxb memo"},
                  {"JexSetBinary $T s:Bin i:6 i:3 i:0 s:xyz i:3", "JexGetBinary $T s:Bin i:0 b:10 w:10|xyz"},
                  {"JexSetBinary $T s:Img i:7 i:2 i:0 s:im i:2", "JexGetBinary $T s:Img i:0 b:10 w:10|im"},
                  {"JexSetShort $T s:Small i:-7", "JexGetShort $T s:Small l:0|65529"},
                  {"JexSetDouble $T s:Dbl d:2.125", "JexGetDouble $T s:Dbl f|2.125"},
                  {"JexSetDouble $T s:Cur d:7.25", "JexGetDouble $T s:Cur f|7.250"},
                  {"JexSetLong $T s:Int i:123456", "JexGetLong $T s:Int w:0|123456"},
                  {"JexSetMilliseconds $T s:Tm i:3723000", "JexGetMilliseconds $T s:Tm w:0|3723000"},
                  {"JexSetTimeStamp $T s:Ts s:03/14/2026~01:02:03 i:19", "JexGetJulian $T s:Ts w:0|2461114"},
                  {"JexSetMoney $T s:Cash i:1234500", "JexGetMoney $T s:Cash w:0|1234500"},
                  {"JexSetFieldRaw $T s:Raw s:r~a~w i:5", "JexGetField $T s:Raw b:10 w:10 i:0|r a w"}}}),
    [](const testing::TestParamInfo<TypeCase> &i) { return std::string(i.param.label); });

// The capacity JexCreateMemTable gives is one record: the second append is
// refused and leaves the first record as it was. The name is the table's
// on its connection until it is deleted; a close keeps the table and its
// record, the deletion ends the handle.
TEST_F(MemTable, CapacityNameCloseAndDelete)
{
    const std::vector<Answer> a =
        Run("JexConnect s:DATA/client.dbf o:C\n"
            "JexCreateMemTable $C s:life i:2 i:1 s:NAME,character,10;M,memo,10 i:1 o:T\n"
            "JexAppendRecord $T\nJexSetString $T s:NAME s:first i:5\nJexSetString $T s:M s:kept~memo i:9\n"
            "JexWriteRecord $T\n"
            "JexAppendRecord $T\n"                                                            // 6
            "JexGetRecordCount $T i:2 w:0\n"                                                 // 7
            "JexCreateMemTable $C s:life i:2 i:1 s:X,character,1 i:1 o:T2\n"                 // 8
            "JexCloseTable $T\n"                                                             // 9
            "JexGotoTop $T\nJexGetString $T s:NAME b:20 w:20 i:1\nJexGetString $T s:M b:20 w:20 i:1\n"  // 10-12
            "JexDeleteTable $T\n"                                                            // 13
            "JexGotoTop $T\n"                                                                // 14
            "JexCreateMemTable $C s:life i:2 i:1 s:X,character,1 i:1 o:T3\n"                 // 15
            "JexGetRecordCount $T3 i:2 w:0\n"                                                // 16
            "JexCreateMemTable $C s:other i:2 i:1 s:X,character,1 i:2 o:T4\n"                // 17
            "JexCreateMemTable i:0 s:other i:2 i:1 s:X,character,1 i:1 o:T4\n"               // 18
            "JexGetTableOpenOptions $T3 w:0\n"                                               // 19
            "JexGetTableType $T3 l:0\n"                                                      // 20
            "JexDisconnect $C\n");
    ASSERT_EQ(a.size(), 22u);
    EXPECT_EQ(a[19].outs.at(0), std::to_string(0x400 | 0x1 | 0x10 | 0x20 | 0x40 | 0x80)) << a[19].line;
    EXPECT_EQ(a[20].outs.at(0), "2") << a[20].line;
    for (int i : {0, 1, 2, 3, 4, 5, 7, 9, 10, 11, 12, 13, 15, 16, 19, 20, 21}) {
        EXPECT_EQ(a[i].rc, 0u) << a[i].line;
    }
    EXPECT_EQ(a[6].rc, 5182u) << a[6].line;
    EXPECT_NE(a[6].msg.find("MemVqAppend"), std::string::npos) << a[6].line;
    EXPECT_EQ(a[7].outs.at(0), "1") << a[7].line;
    EXPECT_EQ(a[8].rc, 5051u) << a[8].line;
    EXPECT_EQ(Text(a[11]).substr(0, 5), "first") << a[11].line;
    EXPECT_EQ(Text(a[12]), "kept memo") << a[12].line;
    EXPECT_NE(a[14].rc, 0u) << "a deleted table's handle is gone: " << a[14].line;
    EXPECT_EQ(a[16].outs.at(0), "0") << a[16].line;
    EXPECT_EQ(a[17].rc, 5019u) << a[17].line;
    EXPECT_EQ(a[18].rc, 5033u) << a[18].line;
    EXPECT_TRUE(FilesStartingWith("life").empty());
    EXPECT_TRUE(FilesStartingWith("LIFE").empty());
}

// Binary values are written and read whole: any other offset is refused
// with the variant's own text, and a value read into a short buffer is cut
// and reported.
TEST_F(MemTable, BinaryValuesOnlyFromOffsetZero)
{
    const std::vector<Answer> a =
        Run("JexConnect s:DATA/client.dbf o:C\n"
            "JexCreateMemTable $C s:blobs i:3 i:1 s:B,binary,9 i:1 o:T\n"
            "JexAppendRecord $T\n"
            "JexSetBinary $T s:B i:6 i:8 i:0 s:abcdefgh i:8\n"      // 3
            "JexSetBinary $T s:B i:6 i:8 i:4 s:efgh i:4\n"          // 4
            "JexWriteRecord $T\n"
            "JexGetBinaryLength $T s:B w:0\n"                       // 6
            "JexGetBinary $T s:B i:0 b:20 w:20\n"                   // 7
            "JexGetBinary $T s:B i:3 b:20 w:20\n"                   // 8
            "JexGetBinary $T s:B i:0 b:3 w:3\n"                     // 9
            "JexSetBinary $T s:B i:6 i:0 i:0 s: i:0\n"              // 10
            "JexWriteRecord $T\n"
            "JexGetBinaryLength $T s:B w:0\n"                       // 12
            "JexDeleteTable $T\nJexDisconnect $C\n");
    ASSERT_EQ(a.size(), 15u);
    EXPECT_EQ(a[3].rc, 0u) << a[3].line;
    EXPECT_EQ(a[4].rc, 5042u) << a[4].line;
    EXPECT_NE(a[4].msg.find("cannot write blobs from offset other than zero on in-memory tables: MemSetBinary"),
              std::string::npos)
        << a[4].line;
    EXPECT_EQ(a[6].outs.at(0), "8") << a[6].line;
    EXPECT_EQ(Text(a[7]), "abcdefgh") << a[7].line;
    EXPECT_EQ(a[8].rc, 5042u) << a[8].line;
    EXPECT_NE(a[8].msg.find("cannot read blobs from offset other than zero on in-memory tables: MemGetBinary"),
              std::string::npos)
        << a[8].line;
    EXPECT_EQ(a[9].rc, 5005u) << a[9].line;
    EXPECT_EQ(a[10].rc, 0u) << a[10].line;
    EXPECT_EQ(a[12].outs.at(0), "0") << a[12].line;
}

// Moves of a table with one record and of an empty one, against what a
// table file answers: past either end, back from the ends, go-to of a
// record that is not there.
TEST_F(MemTable, MovesAndDeleteMarks)
{
    const std::vector<Answer> a =
        Run("JexConnect s:DATA/client.dbf o:C\n"
            "JexCreateMemTable $C s:moves i:1 i:1 s:C,character,4 i:1 o:T\n"
            "JexGotoTop $T\nJexAtEOF $T l:0\nJexAtBOF $T l:0\n"                             // 2-4
            "JexAppendRecord $T\nJexSetString $T s:C s:one i:3\nJexWriteRecord $T\n"        // 5-7
            "JexGotoTop $T\nJexGetRecordNum $T i:1 w:0\n"                                   // 8-9
            "JexSkip $T i:1\nJexAtEOF $T l:0\n"                                             // 10-11
            "JexSkip $T i:-1\nJexGetRecordNum $T i:1 w:0\nJexAtEOF $T l:0\n"                // 12-14
            "JexSkip $T i:-1\nJexAtBOF $T l:0\n"                                            // 15-16
            "JexSkip $T i:1\nJexGetString $T s:C b:10 w:10 i:1\n"                           // 17-18
            "JexGotoRecord $T i:2\nJexAtEOF $T l:0\n"                                       // 19-20
            "JexGotoRecord $T i:1\nJexDeleteRecord $T\nJexWriteRecord $T\n"                 // 21-23
            "JexGotoBottom $T\nJexIsRecordDeleted $T l:0\n"                                 // 24-25
            "JexRecallRecord $T\nJexWriteRecord $T\nJexGotoTop $T\nJexIsRecordDeleted $T l:0\n"  // 26-29
            "JexGotoRecord $T i:2\nJexDeleteRecord $T\n"                                    // 30-31
            "JexDeleteTable $T\nJexDisconnect $C\n");
    ASSERT_EQ(a.size(), 34u);
    auto out = [&](int i) { return a[i].outs.empty() ? std::string() : a[i].outs.front(); };
    EXPECT_EQ(out(3), "1") << "empty table: EOF";
    EXPECT_EQ(out(4), "1") << "empty table: BOF";
    EXPECT_EQ(out(9), "1");
    EXPECT_EQ(out(11), "1") << "past the end";
    EXPECT_EQ(out(13), "1") << "back from EOF";
    EXPECT_EQ(out(14), "0");
    EXPECT_EQ(out(16), "1") << "before the start";
    EXPECT_EQ(Text(a[18]).substr(0, 3), "one");
    EXPECT_EQ(out(20), "1") << "a record that is not there";
    EXPECT_EQ(out(25), "1") << "the delete mark is kept";
    EXPECT_EQ(out(29), "0") << "and recalled";
    EXPECT_EQ(a[31].rc, 5068u) << "no record to change: " << a[31].line;
    for (int i : {2, 5, 6, 7, 8, 10, 12, 15, 17, 19, 21, 22, 23, 24, 26, 27, 28, 30, 32}) {
        EXPECT_EQ(a[i].rc, 0u) << a[i].line;
    }
}

// What needs the table engine is refused: filters and indexes with the
// in-memory text, locks as on any table opened exclusively, a pack with
// its builder's name; a zap empties the table in memory.
TEST_F(MemTable, FiltersIndexesAndLocksAreRefused)
{
    const std::vector<Answer> a =
        Run("JexConnect s:DATA/client.dbf o:C\n"
            "JexCreateMemTable $C s:refuse i:2 i:1 s:C,character,4 i:1 o:T\n"
            "JexAppendRecord $T\nJexWriteRecord $T\n"
            "JexSetFilter $T s:C='a'\n"                                  // 4
            "JexCreateIndex $T n s:tag s:C n n i:2 o:X\n"                // 5
            "JexLockRecord $T i:1\n"                                     // 6
            "JexLockTable $T\n"                                          // 7
            "JexSetWYX $T s:C='a' i:1\n"                                 // 8
            "JexPackTable $T\n"                                          // 9
            "JexGetRecordCount $T i:2 w:0\n"                             // 10
            "JexZapTable $T\n"                                           // 11
            "JexGetRecordCount $T i:2 w:0\n"                             // 12
            "JexAppendRecord $T\n"                                       // 13
            "JexDeleteTable $T\nJexDisconnect $C\n");
    ASSERT_EQ(a.size(), 16u);
    EXPECT_EQ(a[8].rc, 5042u) << a[8].line;
    EXPECT_EQ(a[9].rc, 5042u) << a[9].line;
    EXPECT_NE(a[9].msg.find("requested operation not supported on in-memory tables: vqPack"), std::string::npos)
        << a[9].line;
    EXPECT_EQ(a[10].outs.at(0), "1") << "a refused pack keeps the record";
    EXPECT_EQ(a[11].rc, 0u) << a[11].line;
    EXPECT_EQ(a[12].outs.at(0), "0") << a[12].line;
    EXPECT_EQ(a[13].rc, 0u) << "the zapped table has room again: " << a[13].line;
    for (int i : {4, 5}) {
        EXPECT_EQ(a[i].rc, 5042u) << a[i].line;
        EXPECT_NE(a[i].msg.find("Indexes and filters are not supported on in-memory tables"), std::string::npos)
            << a[i].line;
    }
    for (int i : {6, 7}) {
        EXPECT_EQ(a[i].rc, 5064u) << a[i].line;
    }
    EXPECT_TRUE(FilesStartingWith("refuse").empty());
    EXPECT_TRUE(FilesStartingWith("tag").empty());
}

// A JXB table with autoincrement and VarChar fields: every append numbers
// the autoincrement field from 1 on (no server counts for the table, and a
// zap does not start the numbers again), the field stays read only, and a
// VarChar value that fits the record is kept while a longer one (whose
// rest would go to a memo file) is refused with the builder's name.
TEST_F(MemTable, AutoincrementNumbersAndVarCharValues)
{
    const std::vector<Answer> a = Run(
        "JexConnect s:DATA/client.dbf o:C\n"
        "JexCreateMemTable $C s:autom i:3 i:1 s:Id,autoinc;Name,varchar,10 i:1 o:T\n"
        "JexAppendRecord $T\n"                              // 2
        "JexGetLong $T s:Id w:0\n"                          // 3
        "JexGetLastAutoinc $T w:0\n"                        // 4
        "JexSetLong $T s:Id i:7\n"                          // 5
        "JexSetString $T s:Name s:abcdefgh i:8\n"           // 6
        "JexWriteRecord $T\n"                               // 7
        "JexGotoBottom $T\nJexGotoTop $T\n"                 // 8, 9
        "JexGetString $T s:Name b:20 w:20 i:1\n"            // 10
        "JexGetMemoLength $T s:Name w:0\n"                  // 11
        "JexGetLong $T s:Id w:0\n"                          // 12
        "JexSetString $T s:Name s:abcdefghi i:9\n"          // 13
        "JexZapTable $T\n"                                  // 14
        "JexAppendRecord $T\n"                              // 15
        "JexGetLong $T s:Id w:0\n"                          // 16
        "JexGetLastAutoinc $T w:0\n"                        // 17
        "JexDeleteTable $T\nJexDisconnect $C\n");           // 18, 19
    ASSERT_EQ(a.size(), 20u);
    for (int i : {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19}) {
        EXPECT_EQ(a[i].rc, 0u) << a[i].line << " " << a[i].msg;
    }
    EXPECT_EQ(a[3].outs.at(0), "1") << a[3].line;
    EXPECT_EQ(a[4].outs.at(0), "1") << a[4].line;
    EXPECT_EQ(a[5].rc, 5066u) << "read only: " << a[5].line;
    EXPECT_EQ(Text(a[10]), "abcdefgh") << a[10].line;
    EXPECT_EQ(a[11].outs.at(0), "8") << a[11].line;
    EXPECT_EQ(a[12].outs.at(0), "1") << "the written record keeps its number: " << a[12].line;
    EXPECT_EQ(a[13].rc, 5042u) << a[13].line;
    EXPECT_NE(a[13].msg.find("vqWriteVarChar"), std::string::npos) << a[13].msg;
    EXPECT_EQ(a[16].outs.at(0), "2") << "numbers go on after a zap: " << a[16].line;
    EXPECT_EQ(a[17].outs.at(0), "2") << a[17].line;
}

} // namespace
} // namespace jextest
