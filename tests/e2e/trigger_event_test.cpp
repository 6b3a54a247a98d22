// The event a write fires is decided by the record it writes: only the
// first write of the record the work area appended is an insert. A work area
// whose append was never written that moves on and updates another record
// fires the update triggers with that record's old and new values (not an
// insert with no old values), and the appended record's own first write,
// later, is still its insert. DBF and JXB tables of a dictionary; a wire
// client appends (request 76), moves (19) and updates (92); python3-dbfread
// reads the trigger's log.
#include <algorithm>
#include <tuple>

#include "e2e/dict_trigger_support.h"
#include "e2e/memo_support.h"
#include "e2e/txn_support.h"

using namespace jextest;
using namespace jextest::trig;

namespace {

struct Step {
    char op;               // 'a' append, 'g' go to, 'u' update the record with NAME
    std::uint32_t record;  // 'g', 'u'
    const char *pszName;   // 'u'
};

struct EventCase {
    const char *pszName;
    std::vector<Step> steps;
    const char *pszLog;   // TRIG EVENT TYPE REC OLDV NEWV
};

const EventCase kCases[] = {
    // The append is left unwritten; the work area moves to bob and updates him.
    {"UpdateAfterAnUnwrittenAppend", {{'a', 0, ""}, {'g', 2, ""}, {'u', 2, "bea"}}, "U 2 1 2 bob bea\n"},
    // The same without a move of its own: the update names another record.
    {"UpdateNamingAnotherRecord", {{'a', 0, ""}, {'u', 3, "cyd"}}, "U 2 1 3 cy cyd\n"},
    // The appended record written after the other update is still its insert.
    {"AppendWrittenAfterAnotherUpdate",
     {{'a', 0, ""}, {'g', 1, ""}, {'u', 1, "amy"}, {'g', 4, ""}, {'u', 4, "dee"}, {'u', 4, "dora"}},
     "U 2 1 1 ann amy\nI 1 1 4 - dee\nU 2 1 4 dee dora\n"},
    // The plain append and write: one insert, then updates.
    {"AppendThenWrite", {{'a', 0, ""}, {'u', 4, "dee"}, {'u', 2, "bea"}},
     "I 1 1 4 - dee\nU 2 1 2 bob bea\n"},
};

class TriggerEvent : public DictTrigger,
                     public testing::WithParamInterface<std::tuple<bool, EventCase>> {};

TEST_P(TriggerEvent, OnlyTheAppendedRecordsFirstWriteIsAnInsert)
{
    jxb_ = std::get<0>(GetParam());
    const EventCase &k = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(
        MakeDictionary({{"I", 1, 1, "log_trigger"}, {"U", 2, 1, "log_trigger"}, {"D", 3, 1, "log_trigger"}}));
    // A work area of the wire client's own on the marked table, opened in
    // the locking mode the engine's open asks for.
    const std::string path = data_ + (jxb_ ? "/people.jxb" : "/people.dbf");
    Reply r;
    std::uint16_t h = 0;
    if (jxb_) {
        ASSERT_NO_FATAL_FAILURE(OpenTables());
        ASSERT_TRUE(OpenTable(*c_, path, true, 1, 2, &r, &h)) << r.status;
    } else {
        ASSERT_TRUE(OpenTable(*c_, path, true, 1, 1, &r, &h)) << r.status;
        for (const std::string &code : Codes("new|open p " + path + " type=2 lock=1;use p")) EXPECT_EQ(code, "0");
        EXPECT_EQ(Entry("dd_trigger", "mark " + path + " PEOPLE").substr(0, 6), "mark 0");
    }
    MemoClient m(*c_, h);
    // Where NAME lies in the image, and its pad byte: found in ann's record.
    const Bytes first = m.GoTo(1);
    const std::string ann = "ann";
    const auto it = std::search(first.begin(), first.end(), ann.begin(), ann.end());
    ASSERT_NE(it, first.end());
    const std::size_t at = std::size_t(it - first.begin());
    ASSERT_GE(first.size(), at + 10);
    const char pad = char(first[at + 3]);
    for (const Step &s : k.steps) {
        if (s.op == 'a') {
            EXPECT_EQ(m.Append(), 4u);
        } else if (s.op == 'g') {
            EXPECT_FALSE(m.GoTo(s.record).empty());
        } else {
            std::uint32_t ulStatus = 0;
            Bytes image = txn::GoTo(*c_, h, s.record, &ulStatus);
            ASSERT_EQ(ulStatus, 0u);
            ASSERT_GE(image.size(), at + 10);
            const std::string name = std::string(s.pszName) + std::string(10, pad);
            std::copy(name.begin(), name.begin() + 10, image.begin() + std::ptrdiff_t(at));
            image[0] = jxb_ ? 0 : ' ';
            EXPECT_EQ(txn::Update(*c_, h, s.record, image), 0u) << s.record;
        }
    }
    Reply close;
    EXPECT_TRUE(c_->Request(RequestHeader(3, h), {}, &close));
    EXPECT_EQ(close.status, 0u);
    EXPECT_EQ(Rows("trglog.dbf", "TRIG EVENT TYPE REC OLDV NEWV"), k.pszLog);
}

INSTANTIATE_TEST_SUITE_P(Writes, TriggerEvent, testing::Combine(testing::Bool(), testing::ValuesIn(kCases)),
                         [](const testing::TestParamInfo<std::tuple<bool, EventCase>> &i) {
                             return std::string(std::get<0>(i.param) ? "Jxb_" : "Dbf_") + std::get<1>(i.param).pszName;
                         });

} // namespace
