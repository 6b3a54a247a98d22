// DBT values a client sends without their 0x1A terminator (text without the
// trailing byte, a binary value of kind 2 without the header), end to end
// over UDP: the server ends them itself behind every byte sent, so a value
// rewritten in place over a longer one does not show the old tail, and one
// written at the end of the file can be read before anything follows it.
// The server, python3-dbfread and python3-dbf read exactly the bytes sent,
// and the other record's memo is untouched.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "e2e/memo_support.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

struct TerminatorCase {
    const char *name;
    std::uint8_t code;        // 47 a text, 77 a binary value of kind 2
    std::uint32_t length;     // of the new value of record 1
    bool inPlace;             // it stays in the block of the value it replaces
    bool pairFits;            // both terminators fit its blocks (python3-dbf stops at the pair)
};

void PrintTo(const TerminatorCase &c, std::ostream *os) { *os << c.name; }

// Letters only, so the readers' texts compare as sent.
std::string Letters(std::uint32_t n)
{
    std::string s(n, ' ');
    for (std::uint32_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + 3) % 26);
    return s;
}

class MemoTerminator : public ServerProcessTest<::testing::TestWithParam<TerminatorCase>> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        client_ = std::make_unique<WireClient>(srv_.UdpPort());
        ASSERT_NO_FATAL_FAILURE(ConnectOk(*client_));
        t_ = CreateMemoTable(*client_, data_, "notes", MemoKind::Dbt);
        Reply r;
        ASSERT_TRUE(OpenShared(*client_, t_.path, t_.mode(), t_.tableKind(), &r, &h_)) << r.status;
    }

    std::unique_ptr<WireClient> client_;
    MemoTable t_;
    std::uint16_t h_ = 0;
};

TEST_P(MemoTerminator, ValueSentWithoutItsTerminatorReadsBackAsSent)
{
    const TerminatorCase &k = GetParam();
    MemoClient m(*client_, h_);
    const std::uint32_t r1 = m.Append(), r2 = m.Append();
    // Record 1 starts with a terminated text of 300 bytes, record 2's value follows it.
    Reply w = m.Write(0, r1, t_.noteOffset(), MemoText(t_, Letters(300)));
    ASSERT_EQ(w.status, 0u);
    const std::uint32_t b1 = GetLe32(w.header, 4);
    const std::string second = "the memo of record two";
    w = m.Write(0, r2, t_.noteOffset(), MemoText(t_, second));
    ASSERT_EQ(w.status, 0u);
    const std::uint32_t b2 = GetLe32(w.header, 4);

    const std::string value = Letters(k.length).replace(0, 4, "NEW-");
    const Bytes sent = TextBytes(value);
    w = k.code == 47 ? m.Write(b1, r1, t_.noteOffset(), sent)
                     : m.InitBlob(77, b1, k.length, r1, t_.noteOffset(), 2, sent);
    ASSERT_EQ(w.status, 0u);
    const std::uint32_t b = GetLe32(w.header, 4);
    EXPECT_EQ(b == b1, k.inPlace) << "block " << b << ", replaced " << b1;
    ASSERT_EQ(NoteBlock(t_, m.GoTo(r1)), b);

    // Read at once: nothing has been written behind a value at the end yet.
    Reply l = m.Length(b, r1);
    ASSERT_EQ(l.status, 0u);
    EXPECT_EQ(GetLe32(l.header, 4), k.length);
    Reply rd = m.Read(b, k.length);
    ASSERT_EQ(rd.status, 0u);
    EXPECT_EQ(std::string(rd.data.begin(), rd.data.end()), value);
    rd = m.Read(b2, std::uint32_t(second.size()));
    EXPECT_EQ(std::string(rd.data.begin(), rd.data.end()), second) << "the other value is untouched";

    Reply c;
    client_->Request(RequestHeader(3, h_), {}, &c);
    ASSERT_EQ(c.status, 0u);
    const std::string want = "'" + value + "'\n'" + second + "'\n";
    EXPECT_EQ(tabletest::RunPython(data_,
                                   "import dbfread\n"
                                   "for r in dbfread.DBF('notes.dbf'):\n"
                                   "    v = r['NOTE']\n"
                                   "    print(repr(v if isinstance(v, str) else v.decode('ascii')))\n"),
              want);
    if (!k.pairFits) return;
    EXPECT_EQ(tabletest::RunPython(data_,
                                   "import dbf\n"
                                   "t = dbf.Table('notes.dbf'); t.open()\n"
                                   "for r in t:\n"
                                   "    print(repr(str(r.note).rstrip()))\n"
                                   "t.close()\n"),
              want);
}

INSTANTIATE_TEST_SUITE_P(
    Values, MemoTerminator,
    ::testing::Values(TerminatorCase{"ShorterTextInPlace", 47, 40, true, true},
                      TerminatorCase{"TextEndingAtItsLastBlockByte", 47, 511, true, false},
                      TerminatorCase{"TextOneByteTooLongForItsBlock", 47, 512, false, true},
                      TerminatorCase{"LongerTextAtTheEnd", 47, 1500, false, true},
                      TerminatorCase{"ShorterBinaryInPlace", 77, 40, true, true}),
    [](const auto &i) { return std::string(i.param.name); });

} // namespace
