// Error table, assertion file, trace file and event texts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "error_table_reader.h"
#include "runtime/comm_udp.h"
#include "runtime/config.h"
#include "runtime/dispatch.h"
#include "runtime/error_log.h"
#include "runtime/errors.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"

using testlog::ReadFileBytes;
using testlog::ReadRecords;
using testlog::RunCommand;
using testlog::TempLogFolder;

namespace {

// Prints the table as python3-dbfread sees it: one line per field
// ("F name type length decimals"), then one line per record with the values
// joined by "|".
std::string ReadWithDbfread(const std::string &path)
{
    std::string script =
        "import sys, dbfread\n"
        "t = dbfread.DBF(sys.argv[1], encoding='latin-1', char_decode_errors='strict')\n"
        "for f in t.fields: print('F', f.name, f.type, f.length, f.decimal_count)\n"
        "for r in t: print('R', '|'.join(str(v) for v in r.values()))\n";
    // The quoted PYEOF delimiter keeps the shell from expanding anything in the script, and the
    // double quotes around the command substitution hand it to Python as one argument with its
    // line breaks. The path stands in single quotes, so it must not contain one. Standard error is
    // merged into the result, so a Python traceback appears in the text that a failing assertion
    // prints.
    std::string cmd = "/usr/bin/python3 -c \"$(cat <<'PYEOF'\n" + script + "PYEOF\n)\" '" + path + "' 2>&1";
    return RunCommand(cmd);
}

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// Points JEX_ROOT at a folder and sets the two trace switches for one test;
// puts both back at its end, also when it fails early.
class TraceSettings {
public:
    // The initializer list takes the old switch values before the body overwrites them.
    TraceSettings(const std::string &strRoot, std::uint8_t ucTrace, std::uint8_t ucClock)
        : ucOldTrace_(gstConfigParams.ucTrace), ucOldClock_(gstConfigParams.ucTraceClock)
    {
        // The value is copied into a string before setenv, because the pointer from getenv may
        // stop being valid once the variable changes. The flag keeps a variable that was unset
        // apart from one that was set but empty.
        const char *pszOldRoot = std::getenv("JEX_ROOT");
        fHadRoot_ = pszOldRoot != nullptr;
        strOldRoot_ = pszOldRoot ? pszOldRoot : "";
        setenv("JEX_ROOT", strRoot.c_str(), 1);
        gstConfigParams.ucTrace = ucTrace;
        gstConfigParams.ucTraceClock = ucClock;
    }
    ~TraceSettings()
    {
        gstConfigParams.ucTrace = ucOldTrace_;
        gstConfigParams.ucTraceClock = ucOldClock_;
        // A variable that did not exist before is removed again; setting it to an empty text would
        // leave a different environment for later tests.
        if (fHadRoot_)
            setenv("JEX_ROOT", strOldRoot_.c_str(), 1);
        else
            unsetenv("JEX_ROOT");
    }
    // A copy would put the old values back a second time, at the end of its own life.
    TraceSettings(const TraceSettings &) = delete;
    TraceSettings &operator=(const TraceSettings &) = delete;

private:
    std::uint8_t ucOldTrace_, ucOldClock_;
    bool fHadRoot_ = false;
    std::string strOldRoot_;
};

// Base for the tests that write log files. googletest builds a new fixture for each test, so the
// table starts out absent and record counts start at zero. TempLogFolder also saves and restores
// ulErrorLogMax, which lets a test change that limit without cleaning up.
class ErrorLogTest : public ::testing::Test {
protected:
    TempLogFolder logs;
};

// Reads the table with a reader that shares no code with the server, so a layout mistake that
// ReadRecords repeats would still show here.
TEST_F(ErrorLogTest, TableReadsBackInDbfreadWithLayoutAndValues)
{
    // 23 capitals, 13 x and 24 small letters make 60 characters, 10 more than FILENAME holds. The
    // shortened text is 23 + 3 dots + 24 = 50, so exactly the run of x gives way to the dots.
    std::string strLong = "ABCDEFGHIJKLMNOPQRSTUVW" + Repeat('x', 13) + "abcdefghijklmnopqrstuvwx"; // 60 characters
    ASSERT_EQ(strLong.size(), 60u);
    LogInternalError(ErrInternal(9067), "C:\\dev\\SERVER\\RDDMAIN.C", 1234, 0, "customers.dbf");
    LogInternalError(ErrServer(7001), "/src/SERVER/runtime/alloc.cpp", 77, 3, strLong.c_str());
    // Class and code are given separately here, and the two numbers fill their five-digit columns:
    // 99999 is the largest value that fits. The null text must come out as a blank field.
    LogInternalError(ErrMake(1012, 7016), "x\\NTMAIN.C", 99999, 65535, nullptr);

    std::string out = ReadWithDbfread(logs.TablePath());
    // The lengths add up to 167; with the deletion byte in front that gives the record length of
    // 168 checked in the layout test.
    const char *expectedFields =
        "F DATE D 8 0\n"
        "F TIME C 8 0\n"
        "F THREAD_NUM N 8 0\n"
        "F ERR_CLASS N 10 0\n"
        "F ERROR_CODE N 10 0\n"
        "F JEX_SOURCE C 12 0\n"
        "F SRC_LINE N 5 0\n"
        "F CNNCT_NUM N 5 0\n"
        "F CNNCT_NAME C 15 0\n"
        "F FILENAME C 50 0\n"
        "F JEX_VER C 12 0\n"
        "F ENVIRONMNT C 12 0\n"
        "F OS_VERSION C 12 0\n";
    ASSERT_EQ(out.substr(0, std::strlen(expectedFields)), expectedFields) << out;

    std::vector<std::string> rows;
    std::size_t pos = 0;
    // The field lines come first, so each record line has a line break before it. Adding 3 skips
    // that break and the "R " mark. The search resumes on the closing line break, which is also
    // the start of the next match.
    while ((pos = out.find("\nR ", pos)) != std::string::npos) {
        std::size_t end = out.find('\n', pos + 1);
        rows.push_back(out.substr(pos + 3, end - pos - 3));
        pos = end;
    }
    ASSERT_EQ(rows.size(), 3u) << out;
    // date|time|thread|class|code|source|line|conn|name|text|version|env|os
    std::regex rowPattern(R"(^(\d{4}-\d{2}-\d{2})\|(\d{2}:\d{2}:\d{2})\|(\d+)\|(-?\d+)\|(\d+)\|([^|]*)\|(\d+)\|(\d+)\|([^|]*)\|([^|]*)\|([^|]*)\|Windows NT\|(\d+\.\d+)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rows[0], m, rowPattern)) << rows[0];
    // Groups 1 to 11 match the columns in order. The environment column is matched as fixed text
    // without a group, so the system version after it is group 12.
    EXPECT_EQ(m[4], "9000");
    EXPECT_EQ(m[5], "9067");
    // RDDMAIN.C loses its folder and its RDD prefix, while NTMAIN.C in the third record keeps its
    // whole name.
    EXPECT_EQ(m[6], "MAIN.C");
    EXPECT_EQ(m[7], "1234");
    EXPECT_EQ(m[8], "0");
    EXPECT_EQ(m[9], "");
    EXPECT_EQ(m[10], "customers.dbf");
    // dbfread strips the blank padding of character fields, so the constant has to be trimmed
    // before the comparison.
    EXPECT_EQ(m[11], testlog::Record::Trim(JEX_SERVER_VERSION));

    ASSERT_TRUE(std::regex_match(rows[1], m, rowPattern)) << rows[1];
    EXPECT_EQ(m[4], "7000");
    EXPECT_EQ(m[5], "7001");
    EXPECT_EQ(m[6], "alloc.cpp");
    EXPECT_EQ(m[8], "3");
    EXPECT_EQ(m[10], "ABCDEFGHIJKLMNOPQRSTUVW...abcdefghijklmnopqrstuvwx");

    ASSERT_TRUE(std::regex_match(rows[2], m, rowPattern)) << rows[2];
    EXPECT_EQ(m[4], "1012");
    EXPECT_EQ(m[5], "7016");
    EXPECT_EQ(m[6], "NTMAIN.C");
    EXPECT_EQ(m[7], "99999");
    EXPECT_EQ(m[8], "65535");
    EXPECT_EQ(m[10], "");
}

TEST_F(ErrorLogTest, FileLayoutIsDbase3WithHeader450AndRecord168)
{
    LogInternalError(ErrInternal(9001), "a.cpp", 1, 0, "t");
    LogInternalError(ErrInternal(9002), "a.cpp", 2, 0, "t");
    std::vector<std::uint8_t> b = ReadFileBytes(logs.TablePath());
    // The header is 32 bytes, 13 descriptors of 32 bytes and 2 closing bytes: 32 + 416 + 2 = 450.
    // Two records and the end mark follow, 787 bytes in total.
    ASSERT_EQ(b.size(), 450u + 2 * 168 + 1);
    EXPECT_EQ(b[0], 3);
    // Record count, header length and record length are the three values from which ReadRecords
    // locates the records, so an error here would mislead the other tests too.
    EXPECT_EQ(plat::GetU32(&b[4]), 2u);
    EXPECT_EQ(plat::GetU16(&b[8]), 450);
    EXPECT_EQ(plat::GetU16(&b[10]), 168);
    for (std::size_t i = 12; i < 32; ++i)
        EXPECT_EQ(b[i], 0) << "header byte " << i;
    // Field descriptors: offsets add up, terminator 0x0D then 0.
    std::uint16_t expectOffset = 1;
    // Descriptor f starts at 32 + 32 * f. Bytes 12 and 13 hold the field's offset in the record,
    // byte 16 its length and byte 17 its decimals. Offsets begin at 1 because byte 0 is the
    // deletion mark, so DATE is at 1, TIME at 9, THREAD_NUM at 17 and ERR_CLASS at 25.
    for (int f = 0; f < 13; ++f) {
        const std::uint8_t *d = &b[32 + 32 * f];
        EXPECT_EQ(plat::GetU16(d + 12), expectOffset) << f;
        expectOffset = std::uint16_t(expectOffset + d[16]);
        EXPECT_EQ(d[17], 0);
    }
    // Past the last field the running offset must equal the record length, which shows that the
    // fields leave no gap at the end.
    EXPECT_EQ(expectOffset, 168);
    EXPECT_EQ(b[448], 0x0D);
    EXPECT_EQ(b[449], 0x00);
    // Records start with the blank deletion byte and hold no NUL.
    for (std::size_t r = 0; r < 2; ++r) {
        EXPECT_EQ(b[450 + r * 168], ' ');
        for (std::size_t i = 0; i < 168; ++i)
            ASSERT_NE(b[450 + r * 168 + i], 0) << "record " << r << " byte " << i;
    }
    EXPECT_EQ(b.back(), 0x1A);
    // Numeric fields are right-aligned.
    std::string rec(reinterpret_cast<const char *>(&b[450]), 168);
    // The positions follow from the descriptor offsets: ERR_CLASS at 25, ERROR_CODE at 35 and
    // SRC_LINE at 57. Record in the reader header uses the same numbers, so a changed field width
    // has to be carried over there.
    EXPECT_EQ(rec.substr(25, 10), "      9000");
    EXPECT_EQ(rec.substr(35, 10), "      9001");
    EXPECT_EQ(rec.substr(57, 5), "    1");
}

// The name starts after the last slash, backslash or colon, loses a leading "rdd" in upper or
// lower case, and is then cut to 12 characters. The order matters: cutting
// rddaveryverylongname.cpp first would leave just 9 characters after the prefix is gone. A null
// path gives an empty name.
TEST(ErrorLogHelpers, SourceNameRule)
{
    struct Case {
        const char *path;
        const char *name;
    } cases[] = {
        {"C:\\work\\SERVER\\RDDMAIN.C", "MAIN.C"},
        {"C:\\work\\SERVER\\NTMAIN.C", "NTMAIN.C"},
        {"rddlock.c", "lock.c"},
        {"RdDx.c", "x.c"},
        {"/src/SERVER/runtime/alloc.cpp", "alloc.cpp"},
        {"D:main.c", "main.c"},
        {"a/b\\c:d.c", "d.c"},
        {"/x/averyverylongsourcename.cpp", "averyverylon"},
        {"/x/rddaveryverylongname.cpp", "averyverylon"},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto &c : cases) {
        // The buffer is larger than 12 characters, so the cut seen in the long names comes from
        // the naming rule and not from lack of room.
        char ac[32];
        LogSourceName(ac, sizeof ac, c.path);
        EXPECT_STREQ(ac, c.name) << (c.path ? c.path : "(null)");
    }
}

TEST(ErrorLogHelpers, ShortenMiddleKeepsHeadAndTail)
{
    // 50 characters and the terminator.
    char ac[51];
    std::string s60;
    for (int i = 0; i < 60; ++i)
        s60 += char('A' + i % 26);
    LogShortenMiddle(ac, s60.c_str(), 50);
    EXPECT_EQ(std::string(ac), s60.substr(0, 23) + "..." + s60.substr(60 - 24));
    EXPECT_EQ(std::strlen(ac), 50u);

    // A text of exactly the limit is copied whole, without dots.
    std::string s50(50, 'q');
    LogShortenMiddle(ac, s50.c_str(), 50);
    EXPECT_EQ(std::string(ac), s50);

    // 51 characters is the shortest text that gets cut. Keeping 23 in front and 24 behind drops 4
    // characters for the 3 dots: two a, the M and one z.
    std::string s51 = std::string(25, 'a') + "M" + std::string(25, 'z');
    LogShortenMiddle(ac, s51.c_str(), 50);
    EXPECT_EQ(std::string(ac), std::string(23, 'a') + "..." + std::string(24, 'z'));

    LogShortenMiddle(ac, nullptr, 50);
    EXPECT_STREQ(ac, "");
}

// A short text is padded with blanks on the left; a long one loses its beginning, so 1234567890 in
// 8 places becomes 34567890. Results are read with an explicit length of 8, so the checks do not
// depend on a terminator.
TEST(ErrorLogHelpers, CopyTailRightAlignsOrKeepsLastCharacters)
{
    char ac[9] = {};
    LogCopyTail(ac, 8, "123");
    EXPECT_EQ(std::string(ac, 8), "     123");
    LogCopyTail(ac, 8, "1234567890");
    EXPECT_EQ(std::string(ac, 8), "34567890");
    LogCopyTail(ac, 8, "");
    EXPECT_EQ(std::string(ac, 8), "        ");
}

TEST_F(ErrorLogTest, TrimmedAtErrorLogMax)
{
    // 1 KB holds 6 records (1024 / 168); the 7th drops the oldest third.
    gstConfigParams.ulErrorLogMax = 1;
    // Six records fit exactly, so nothing may be dropped yet.
    for (int i = 1; i <= 6; ++i)
        LogInternalError(ErrInternal(9000 + std::uint32_t(i)), "trim.cpp", i, 0, nullptr);
    EXPECT_EQ(ReadRecords(logs.TablePath()).size(), 6u);
    LogInternalError(ErrInternal(9007), "trim.cpp", 7, 0, nullptr);
    auto recs = ReadRecords(logs.TablePath());
    ASSERT_EQ(recs.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(recs[std::size_t(i)].Line(), i + 3);
    // The file itself has to shrink. Were the header count alone lowered, old records would remain
    // behind the last valid one and the end mark would be in the wrong place.
    std::vector<std::uint8_t> b = ReadFileBytes(logs.TablePath());
    EXPECT_EQ(b.size(), 450u + 5 * 168 + 1);
    EXPECT_EQ(b.back(), 0x1A);

    // More than one chunk of 40 records moves intact.
    gstConfigParams.ulErrorLogMax = 20; // 121 records
    for (int i = 8; i <= 124; ++i)
        LogInternalError(ErrInternal(9000), "trim.cpp", i, 0, nullptr);
    recs = ReadRecords(logs.TablePath());
    // 5 + 117 = 122 records: the 122nd trims 122 / 3 = 40, leaving lines 43 to 124.
    ASSERT_EQ(recs.size(), 82u);
    // The remaining lines must be consecutive, since a block moved to the wrong place would repeat
    // or skip numbers while the count still came out right.
    for (std::size_t i = 0; i < recs.size(); ++i)
        ASSERT_EQ(recs[i].Line(), long(i) + 43) << i;
    std::string out = ReadWithDbfread(logs.TablePath());
    std::size_t rows = 0;
    for (std::size_t p = out.find("\nR "); p != std::string::npos; p = out.find("\nR ", p + 1))
        ++rows;
    EXPECT_EQ(rows, 82u) << out.substr(0, 400);
}

TEST_F(ErrorLogTest, VanishedFolderMovesLoggingToCurrentFolder)
{
    // Both folders lie inside the fixture's temp folder and are removed along with it.
    std::string sub = logs.Path() + "/logs";
    std::string cwd = logs.Path() + "/cwd";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    // This overrides the folder the fixture has set. The fixture's destructor still restores the
    // configuration that was in force before the test.
    TempLogFolder::SetFolder(sub);
    // The working directory belongs to the whole process, so it is noted here and put back at the
    // end of the test.
    char acOld[4096];
    ASSERT_NE(getcwd(acOld, sizeof acOld), nullptr);
    ASSERT_EQ(chdir(cwd.c_str()), 0);

    LogInternalError(ErrInternal(9001), "v.cpp", 1, 0, nullptr);
    EXPECT_EQ(ReadRecords(sub + "/jex_err.dbf").size(), 1u);
    std::filesystem::remove_all(sub);

    LogInternalError(ErrInternal(9002), "v.cpp", 2, 0, nullptr);
    // The logger has emptied the configured folder, and the record that met the missing folder is
    // not lost: 9002 is the first entry of the table in the current folder.
    EXPECT_EQ(gstConfigParams.acLogFolder[0], '\0');
    auto recs = ReadRecords(cwd + "/jex_err.dbf");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].ErrorCode(), 9002);

    // It stays there even when the folder comes back.
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // With the folder name emptied nothing points back to the old place, so the third record joins
    // the second one.
    LogInternalError(ErrInternal(9003), "v.cpp", 3, 0, nullptr);
    EXPECT_EQ(ReadRecords(cwd + "/jex_err.dbf").size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(sub + "/jex_err.dbf"));
    ASSERT_EQ(chdir(acOld), 0);
}

TEST_F(ErrorLogTest, ForeignFileUnderTheNameIsLeftAlone)
{
    // A table of another layout would be damaged by 168-byte records.
    std::vector<std::uint8_t> foreign(32 + 32 + 2 + 10 + 1, 0);
    // The first byte matches that of the error table, so the file differs in its lengths: a header
    // of 32 + 32 + 2 = 66 bytes and a record of 10, against 450 and 168.
    foreign[0] = 3;
    plat::PutU32(&foreign[4], 1);
    plat::PutU16(&foreign[8], 66);
    plat::PutU16(&foreign[10], 10);
    {
        // The inner block closes the stream, so the bytes are on disk before the logger opens the
        // file.
        std::ofstream o(logs.TablePath(), std::ios::binary);
        o.write(reinterpret_cast<const char *>(foreign.data()), std::streamsize(foreign.size()));
    }
    LogInternalError(ErrInternal(9001), "f.cpp", 1, 0, nullptr);
    // Comparing every byte also covers the record count and the file length; the error is left out
    // of the file instead of being appended.
    EXPECT_EQ(ReadFileBytes(logs.TablePath()), foreign);
}

// Six threads append at once. Each record carries its own line number, t * 1000 + i, so a lost,
// doubled or overwritten record can be told from the others. The 150 records take about 25 KB, far
// below the fixture's limit of 1024 KB, so trimming plays no part.
TEST_F(ErrorLogTest, ConcurrentLoggersLoseNoRecord)
{
    constexpr int kThreads = 6, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                LogInternalError(ErrServer(7000 + std::uint32_t(t)), "conc.cpp", t * 1000 + i, 0, nullptr);
        });
    for (auto &th : threads)
        th.join();
    auto recs = ReadRecords(logs.TablePath());
    ASSERT_EQ(recs.size(), std::size_t(kThreads * kEach));
    // Indexed by line number; the highest in use is 5 * 1000 + 24 = 5024.
    std::vector<int> seen(kThreads * 1000, 0);
    for (const auto &r : recs)
        ++seen[std::size_t(r.Line())];
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(seen[std::size_t(t * 1000 + i)], 1);
}

TEST(ErrorLogEvents, MessageTextsAndInsertions)
{
    char ac[512];
    const char *apsz[] = {"9067"};
    // The one insertion, 9067, takes its place inside the message text.
    ASSERT_TRUE(LogFormatEventMessage(0x800000CB, 1, apsz, ac, sizeof ac));
    EXPECT_STREQ(ac, "An internal Kestralon Database Server error occurred.  The internal error\r\n"
                     "code was 9067.  Please notify Velmora' technical support of any\r\n"
                     "internal Kestralon Database Server errors.\r\n");
    EXPECT_STREQ(LogGetEventMessage(0x40000064), "Kestralon Database Server Service stopped.\r\n");
    const char *apszSup[] = {"hello"};
    ASSERT_TRUE(LogFormatEventMessage(0x40000068, 1, apszSup, ac, sizeof ac));
    EXPECT_STREQ(ac, "Kestralon Database Server Service message was suppressed (see configuration\r\n"
                     "parameter SUPPRESS_MESSAGE_BOXES).  Text of messsage:  hello\r\n");
    // An id without a text gives null here, and formatting an unknown id returns false.
    EXPECT_EQ(LogGetEventMessage(0x40000066), nullptr);
    EXPECT_FALSE(LogFormatEventMessage(0x12345678, 0, nullptr, ac, sizeof ac));
    // Cut to the buffer, always terminated.
    ASSERT_TRUE(LogFormatEventMessage(0x40000064, 0, nullptr, ac, 10));
    EXPECT_STREQ(ac, "Kestralon");
    std::uint32_t ids[] = {0x40000064, 0x40000065, 0x40000068, 0x800000C8, 0x800000C9, 0x800000CA,
                           0x800000CB, 0xC000012F, 0xC0000130, 0xC0000131, 0xC0000132, 0xC0000133,
                           0xC0000135, 0xC0000137, 0xC0000138, 0xC0000139, 0xC000013A, 0xC000013D};
    // Each of these ids must have a text that ends in a carriage return and line feed.
    for (std::uint32_t id : ids) {
        const char *p = LogGetEventMessage(id);
        ASSERT_NE(p, nullptr) << std::hex << id;
        std::string s = p;
        EXPECT_EQ(s.substr(s.size() - 2), "\r\n") << std::hex << id;
    }
}

// ---- assertions ------------------------------------------------------------

std::atomic<int> giAsked{0};
// The hooks are plain function pointers and cannot capture anything, so they report through
// globals. These are atomic because one test has the hooks called from a second thread.
std::atomic<int> giStopped{0};
std::atomic<std::uint32_t> gulStopCode{0};
// A nonzero answer means yes and leads to the stop hook.
int AskYes(const char *psz)
{
    EXPECT_STREQ(psz, LOG_ASSERT_QUESTION);
    ++giAsked;
    return 1;
}
// Zero means no: the server is not stopped, and the failing thread is held back instead.
int AskNo(const char *)
{
    ++giAsked;
    return 0;
}
// Takes the place of the real stop and returns, so LogAssert comes back to the test with its error
// code.
void RecordStop(std::uint32_t ulCode)
{
    ++giStopped;
    gulStopCode = ulCode;
}

// Adds the assertion hooks and the server state to the log folder fixture. Both are global, so
// they are set to a known value before each test and put back after it.
class AssertTest : public ErrorLogTest {
protected:
    void SetUp() override
    {
        giAsked = 0;
        giStopped = 0;
        gulStopCode = 0;
        gusServerState.store(SERVER_STATE_RUNNING);
    }
    void TearDown() override
    {
        LogSetAssertHooks(nullptr);
        gusServerState.store(SERVER_STATE_RUNNING);
    }
    // Gives an empty string when no assert.log was written, because ReadFileBytes returns no bytes
    // for a file it cannot open.
    std::string AssertLog() const
    {
        auto b = ReadFileBytes(logs.Path() + "/assert.log");
        return std::string(b.begin(), b.end());
    }
};

TEST_F(AssertTest, HoldingConditionDoesNothing)
{
    // Static storage keeps the structure valid after the test function returns, however long the
    // pointer passed below stays in use.
    static const LOG_ASSERT_HOOKS hooks = {AskYes, RecordStop};
    LogSetAssertHooks(&hooks);
    // A condition that holds gives 0 and leaves no trace: the state stays running, no table is
    // created and nobody is asked.
    EXPECT_EQ(LOG_ASSERT(1 + 1 == 2, 0, nullptr), 0u);
    EXPECT_EQ(gusServerState.load(), SERVER_STATE_RUNNING);
    EXPECT_FALSE(std::filesystem::exists(logs.TablePath()));
    EXPECT_EQ(giAsked, 0);
}

// From the running state a failure does everything in turn: it moves the state to
// SERVER_STATE_ASSERT, writes both logs, asks the question and, on yes, calls the stop hook with
// code 9015.
TEST_F(AssertTest, FirstFailureSuspendsLogsAndAsksYesStops)
{
    static const LOG_ASSERT_HOOKS hooks = {AskYes, RecordStop};
    LogSetAssertHooks(&hooks);
    INTERNAL_ERROR e = LogAssert(false, "pTable != NULL", "/src/SERVER/table/rddopen.cpp", 321, 4, "orders.dbf");
    EXPECT_EQ(e, ErrInternal(9015));
    EXPECT_EQ(gusServerState.load(), SERVER_STATE_ASSERT);
    EXPECT_EQ(giAsked, 1);
    EXPECT_EQ(giStopped, 1);
    EXPECT_EQ(gulStopCode, 9015u);
    auto recs = ReadRecords(logs.TablePath());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].ErrorCode(), 9015);
    EXPECT_EQ(recs[0].ErrClass(), 9000);
    // The table has the short name by the source name rule, while assert.log keeps the full path.
    EXPECT_EQ(recs[0].Source(), "open.cpp");
    EXPECT_EQ(recs[0].Line(), 321);
    EXPECT_EQ(recs[0].Text(), "orders.dbf");
    // The time has the form of asctime, with a blank-padded day and a bare line feed at its end.
    // That is why a lone line feed comes before the next carriage return.
    std::regex pattern(R"(^\r\n\w{3} \w{3} [ \d]\d \d{2}:\d{2}:\d{2} \d{4}\n\r\n   ==> Assertion failed: \( pTable != NULL \)  File: /src/SERVER/table/rddopen\.cpp  Line: 321\r\nCurrently running Kestralon Server Version 7[^\r]*\r\n$)");
    EXPECT_TRUE(std::regex_match(AssertLog(), pattern)) << AssertLog();
}

TEST_F(AssertTest, SecondFailureLogsButDoesNotAsk)
{
    static const LOG_ASSERT_HOOKS hooks = {AskYes, RecordStop};
    LogSetAssertHooks(&hooks);
    // The state alone decides whether to ask. With it already at assert, both failures are written
    // to the two logs but neither opens a question nor stops the server.
    gusServerState.store(SERVER_STATE_ASSERT); // an earlier assertion already failed
    EXPECT_EQ(LogAssert(false, "a", "x.cpp", 1, 0, nullptr), ErrInternal(9015));
    EXPECT_EQ(LogAssert(false, "b", "x.cpp", 2, 0, nullptr), ErrInternal(9015));
    EXPECT_EQ(giAsked, 0);
    EXPECT_EQ(giStopped, 0);
    EXPECT_EQ(ReadRecords(logs.TablePath()).size(), 2u);
    std::string log = AssertLog();
    EXPECT_NE(log.find("( a )  File: x.cpp  Line: 1"), std::string::npos);
    EXPECT_NE(log.find("( b )  File: x.cpp  Line: 2"), std::string::npos);
}

TEST_F(AssertTest, AnsweredNoKeepsThreadWhileSuspended)
{
    static const LOG_ASSERT_HOOKS hooks = {AskNo, RecordStop};
    LogSetAssertHooks(&hooks);
    std::atomic<bool> bReturned{false};
    // LogAssert blocks after a no, so it runs on a thread of its own while this one watches it.
    std::thread t([&] {
        LogAssert(false, "x", "y.cpp", 5, 0, nullptr);
        bReturned = true;
    });
    // Once the question has been counted, the failure has reached the point where the answer
    // decides.
    while (giAsked == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives the thread time to return if it were not held; without the pause the next check could
    // pass merely because the thread had not got that far.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(bReturned.load());
    EXPECT_EQ(gusServerState.load(), SERVER_STATE_ASSERT);
    gusServerState.store(SERVER_STATE_RUNNING); // releases the waiting thread
    // The thread refers to the local bReturned, so it must end before this function does.
    t.join();
    EXPECT_TRUE(bReturned.load());
    EXPECT_EQ(giStopped, 0);
}

// ---- trace -------------------------------------------------------------------

TEST_F(ErrorLogTest, TraceFileAtRootWithClockPrefix)
{
    // Declared inside the test, so the environment and the switches are back in place before the
    // fixture removes the folder. They must be set before LogTraceInit.
    TraceSettings settings(logs.Path(), 1, 1);

    LogTraceInit();
    // A text that starts with a line break begins a new line and gets the clock columns; the next
    // call has no break and continues the same line without them.
    LogTrace("\r\nopen %s", "orders.dbf");
    LogTrace(" plain %d", 7);
    LogTraceOff();
    // Must not reach the file: the pattern below ends right after "plain 7".
    LogTrace("\r\nafter off");

    auto b = ReadFileBytes(logs.Path() + "/jex_trac.log");
    std::string s(b.begin(), b.end());
    // Behind the heading line, which ends in " : ", stand two blank-padded times with three
    // decimals, 11 and 10 characters wide and separated by a colon.
    std::regex pattern(R"(^\r\n\r\n.+ : \r\n[ \d]{6}\d\.\d{3}:[ \d]{5}\d\.\d{3}   open orders\.dbf plain 7$)");
    EXPECT_TRUE(std::regex_match(s, pattern)) << s;
}

TEST_F(ErrorLogTest, TraceClockOnlyWritesNoFile)
{
    // The clock switch has no effect on its own; without the trace switch even LogTraceInit
    // creates no file.
    TraceSettings settings(logs.Path(), 0, 1);
    LogTraceInit();
    LogTrace("\r\nnothing");
    EXPECT_FALSE(std::filesystem::exists(logs.Path() + "/jex_trac.log"));
}

// ---- events of logged errors -----------------------------------------------------

TEST_F(ErrorLogTest, InternalClassErrorsWriteTheInternalErrorEvent)
{
    // The console mode is global. No assertion that leaves the function stands between here and
    // the line that restores it.
    std::uint8_t ucOld = gucConsoleMode;
    gucConsoleMode = 1; // events are printed
    ::testing::internal::CaptureStdout();
    LogInternalError(ErrInternal(9067), "e.cpp", 1, 0, nullptr);
    std::string strInternal = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    // Errors of class 7000 and 1001 go into the table like the first one but raise no event. They
    // are captured separately so that any output can be told from the event of the internal error.
    LogInternalError(ErrServer(7001), "e.cpp", 2, 0, nullptr);
    LogInternalError(ErrMake(1001, 7016), "e.cpp", 3, 0, nullptr);
    std::string strOther = ::testing::internal::GetCapturedStdout();
    gucConsoleMode = ucOld;
    // The console adds its own prefix in front and one more line feed after the message, which
    // already ends in a line break.
    EXPECT_EQ(strInternal, std::string("Kestralon Warning message: ") +
                               "An internal Kestralon Database Server error occurred.  The internal error\r\n"
                               "code was 9067.  Please notify Velmora' technical support of any\r\n"
                               "internal Kestralon Database Server errors.\r\n\n");
    EXPECT_EQ(strOther, "");
    EXPECT_EQ(ReadRecords(logs.TablePath()).size(), 3u);
}

// ---- snapshot ----------------------------------------------------------------------

class SnapshotTest : public ErrorLogTest {
protected:
    void SetUp() override
    {
        // The tables are reached through global pointers, so the originals are kept here and small
        // private tables put in their place.
        m_savedUsers = gpstUserTable;
        m_savedUserCount = gulUserTableEntries;
        m_savedThreads = gpstThreadTable;
        m_savedThreadCount = gulThreadTableEntries;
        m_savedComm = gpstCommTable;
        // The vectors get their final size before their addresses are handed out; a later resize
        // could leave the global pointers dangling.
        m_users.assign(2, USER_ENTRY{});
        m_threads.assign(3, THREAD_ENTRY{});
        m_comm.assign(2, COMM_ENTRY{});
        for (auto &h : m_handles)
            h.assign(8, 0x01020304u);
        // Both connections get a handle array and a data buffer. The buffer has 32 bytes, more
        // than the 20 the snapshot takes, so the cut can be seen.
        for (std::size_t i = 0; i < 2; ++i) {
            m_users[i].pulHandleArray = m_handles[i].data();
            m_users[i].usHandleCapacity = 8;
            m_users[i].pucDataBuffer = m_data[i];
            m_users[i].ulDataBufferSize = sizeof m_data[i];
        }
        std::memset(m_data, 'D', sizeof m_data);
        // Connection 1 carries recognisable values: a name that must appear in the snapshot, and a
        // password and three runs of equal bytes that must not.
        std::snprintf(m_users[1].szUserName, sizeof m_users[1].szUserName, "ALICE");
        std::snprintf(m_users[1].szPassword, sizeof m_users[1].szPassword, "SECRETPASSWORD");
        std::memset(m_users[1].aucLoginChallenge, 0xC1, sizeof m_users[1].aucLoginChallenge);
        std::memset(m_users[1].aucSessionValue, 0x5E, sizeof m_users[1].aucSessionValue);
        std::memset(m_comm[1].aucConnectReply, 0x4B, sizeof m_comm[1].aucConnectReply);
        gpstUserTable = m_users.data();
        gulUserTableEntries = 2;
        gpstThreadTable = m_threads.data();
        gulThreadTableEntries = 3;
        gpstCommTable = m_comm.data();
    }
    void TearDown() override
    {
        // Runs before the vectors are destroyed, so the globals never point at freed entries.
        gpstUserTable = m_savedUsers;
        gulUserTableEntries = m_savedUserCount;
        gpstThreadTable = m_savedThreads;
        gulThreadTableEntries = m_savedThreadCount;
        gpstCommTable = m_savedComm;
    }
    std::string SnapshotPath() const { return logs.Path() + "/JEX_SNAP.LOG"; }

    std::vector<USER_ENTRY> m_users;
    std::vector<THREAD_ENTRY> m_threads;
    std::vector<COMM_ENTRY> m_comm;
    std::vector<std::uint32_t> m_handles[2];
    std::uint8_t m_data[2][32];

private:
    USER_ENTRY *m_savedUsers = nullptr;
    std::uint32_t m_savedUserCount = 0;
    THREAD_ENTRY *m_savedThreads = nullptr;
    std::uint32_t m_savedThreadCount = 0;
    COMM_ENTRY *m_savedComm = nullptr;
};

// Searches raw bytes, since the snapshot holds binary images with zeros among the text.
bool Contains(const std::vector<std::uint8_t> &hay, const std::vector<std::uint8_t> &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_F(SnapshotTest, BlocksInOrderWithSecretsZeroed)
{
    ASSERT_EQ(LogWriteSnapshot(0), 0u);
    auto b = ReadFileBytes(SnapshotPath());
    // The fixture does not replace the shared file table, so the size of its block is worked out
    // from what is there: 16 bytes, then for each entry its image, 4 bytes and the items of its
    // list, if it has one.
    std::size_t ulRegistry = 16;
    if (gpstSharedFileTable) {
        for (std::uint32_t i = 0; i < gulSharedFileCount; ++i) {
            ulRegistry += sizeof(SHARED_FILE_ENTRY) + 4;
            if (gpstSharedFileTable[i].pstList)
                ulRegistry += gpstSharedFileTable[i].pstList->ulItemCount * SHARED_FILE_ITEM_SIZE;
        }
    }
    // The file is a plain sequence of blocks without padding, so one sum gives its size. Each
    // connection adds its image, 8 handles of 4 bytes and 20 data bytes. The last 4 + 25 are a
    // length and the stack trace text.
    const std::size_t ulExpected = sizeof(CONFIG_PARAMS) + 12 + 120 + 40 + 24 + 3 * sizeof(THREAD_ENTRY) +
                                   2 * (sizeof(USER_ENTRY) + 8 * 4 + 20) + 2 * sizeof(COMM_ENTRY) + ulRegistry + 4 + 25;
    ASSERT_EQ(b.size(), ulExpected);
    // Walks over the blocks in the order of the sum above; a new block in the snapshot has to be
    // added in both places.
    std::size_t at = sizeof(CONFIG_PARAMS);
    EXPECT_EQ(std::string(b.begin() + long(at), b.begin() + long(at) + 12), std::string(JEX_SERVER_VERSION, 12));
    at += 12 + 120 + 40 + 24 + 3 * sizeof(THREAD_ENTRY);
    // Connection 0: image, handle array, first 20 data bytes.
    at += sizeof(USER_ENTRY);
    EXPECT_EQ(plat::GetU32(&b[at]), 0x01020304u);
    at += 32;
    EXPECT_EQ(std::string(b.begin() + long(at), b.begin() + long(at) + 20), std::string(20, 'D'));
    // The stack-trace block closes the file.
    std::string tail(b.end() - 29, b.end());
    EXPECT_EQ(plat::GetU32(tail.data()), 25u);
    EXPECT_EQ(tail.substr(4), "No stack trace available\n");

    // Finding the name proves that connection 1 was written at all; without it the checks for
    // missing secrets would pass on an empty entry.
    EXPECT_TRUE(Contains(b, {'A', 'L', 'I', 'C', 'E'}));
    EXPECT_FALSE(Contains(b, {'S', 'E', 'C', 'R', 'E', 'T'}));
    EXPECT_FALSE(Contains(b, std::vector<std::uint8_t>(20, 0xC1)));
    EXPECT_FALSE(Contains(b, std::vector<std::uint8_t>(20, 0x5E)));
    EXPECT_FALSE(Contains(b, std::vector<std::uint8_t>(64, 0x4B))) << "connect reply with the key block";
    // The live records keep their values.
    EXPECT_STREQ(m_users[1].szPassword, "SECRETPASSWORD");

    struct stat st {};
    ASSERT_EQ(stat(SnapshotPath().c_str(), &st), 0);
    // The image holds connection data, so no one but the file's owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Replaced, not appended, on the next snapshot.
    ASSERT_EQ(LogWriteSnapshot(0), 0u);
    EXPECT_EQ(ReadFileBytes(SnapshotPath()).size(), ulExpected);
}

// With one table absent the call still returns 0 but creates no file, not even one with the blocks
// that could be written.
TEST_F(SnapshotTest, MissingTableWritesNothing)
{
    gpstCommTable = nullptr;
    EXPECT_EQ(LogWriteSnapshot(0), 0u);
    EXPECT_FALSE(std::filesystem::exists(SnapshotPath()));
}

TEST_F(SnapshotTest, UncreatableFileIs7008)
{
    // Opening a folder for writing fails for every user, root included, which removing permissions
    // would not ensure.
    ASSERT_EQ(mkdir(SnapshotPath().c_str(), 0755), 0); // a folder in the file's place
    EXPECT_EQ(LogWriteSnapshot(0), ErrServer(7008));
    auto recs = ReadRecords(logs.TablePath());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].ErrorCode(), 7008);
    // The failure is both returned and logged, and the logged text is the bare file name without
    // its folder.
    EXPECT_EQ(recs[0].Text(), "JEX_SNAP.LOG");
}

// ---- fatal start-up stop ------------------------------------------------------------

TEST_F(ErrorLogTest, FatalStartupLogsReportsAndEndsWithTheCode)
{
    // Forked, so that the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    std::uint8_t ucOld = gucConsoleMode;
    gucConsoleMode = 1;
    // An exit status keeps the low 8 bits of the code, so 7032 arrives as 120. The empty pattern
    // accepts any error output.
    EXPECT_EXIT(LogFatalStartup(ErrServer(7032), "/src/SERVER/runtime/config.cpp", 88),
                ::testing::ExitedWithCode(7032 & 0xFF), "");
    gucConsoleMode = ucOld;
    // The child shares the folder set up by this process, and ending it does not run the fixture's
    // destructor, so its record can be read here.
    auto recs = ReadRecords(logs.TablePath());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].ErrorCode(), 7032);
    EXPECT_EQ(recs[0].ErrClass(), 7000);
    EXPECT_EQ(recs[0].Source(), "config.cpp");
    EXPECT_EQ(recs[0].Line(), 88);
}

} // namespace
