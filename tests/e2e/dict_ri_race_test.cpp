// A write that another connection's cascade overtakes: the writer is held
// between the start of its enforcement and the graph's lock (the test
// build's pause, dd_rirun "pause"), the cascade runs to its end meanwhile,
// and the held write is then judged by the record as the cascade left it.
// The writer is a wire client that writes without a record lock, so the
// cascade may change its record (a client that holds the lock stops the
// cascade instead: DictRiRunUndo.AChildLockedByAnotherClient...).
#include "e2e/dict_ri_fixture.h"

#include <thread>

using namespace ddtest;

namespace {

class DictRiRace : public DictRiRun {
protected:
    void TearDown() override
    {
        Entry("dd_rirun", "resume");
        if (other_) {
            Entry("dd_trigger", "detach", other_.get());
            other_->Disconnect();
        }
        DictRiRun::TearDown();
    }
    // The second client: table t opened over the wire (shared), given the
    // dictionary connection and marked for the rule set-up.
    std::uint16_t OpenOther(const std::string &t)
    {
        other_ = std::make_unique<WireClient>(srv_->UdpPort());
        EXPECT_TRUE(ConnectTo(*other_, data_ + "/client.dbf"));
        Reply r;
        std::uint16_t h = 0;
        EXPECT_TRUE(OpenShared(*other_, File(t) + ".jxb", 1, 2, &r, &h)) << r.status;
        EXPECT_EQ(Entry("dd_trigger", "attach " + Path(dict_ + ".jxy"), other_.get()), "attach 0\n");
        EXPECT_EQ(Entry("dd_rirun", "mark " + File(t) + ".jxb " + t, other_.get()).substr(0, 6), "mark 0");
        return h;
    }
    // The record as the second client reads it (a JXB record: status byte,
    // four bytes of its own, ID and REF at 5 and 9, NAME at 13), its ID and
    // REF as "ID  REF ".
    Bytes Read(std::uint16_t h, std::uint32_t rec, const std::string &idRef)
    {
        std::uint32_t status = 0;
        Bytes img = txn::GoTo(*other_, h, rec, &status);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(img.size(), 23u);
        if (img.size() < 23) return Bytes(23, 0);
        EXPECT_EQ(std::string(img.begin() + 5, img.begin() + 13), idRef) << "record " << rec;
        return img;
    }
    Bytes Renamed(std::uint16_t h, std::uint32_t rec, const std::string &name)
    {
        Bytes img = Read(h, rec, "x1  k1  ");
        std::fill(img.begin() + 13, img.begin() + 23, ' ');
        std::copy(name.begin(), name.end(), img.begin() + 13);
        return img;
    }
    // The second client's write of img to rec, held before the graph's lock
    // while the script runs on the first client; the write's answer.
    std::uint32_t Overtaken(std::uint16_t h, std::uint32_t rec, const Bytes &img, const std::string &script,
                            const std::string &scriptCode)
    {
        EXPECT_EQ(Entry("dd_rirun", "pause " + dict_ + "_"), "pause 0\n");
        std::uint32_t status = 0xFFFFFFFFu;
        std::thread writer([&] { status = txn::Update(*other_, h, rec, img); });
        EXPECT_EQ(Entry("dd_rirun", "paused"), "paused 0 1\n");
        const std::vector<std::string> codes = Codes(Entry("kdl_tables_of", "main|" + script));
        EXPECT_EQ(codes.empty() ? "none" : codes.back(), scriptCode) << script;
        EXPECT_EQ(Entry("dd_rirun", "resume"), "resume 0\n");
        writer.join();
        return status;
    }

    std::unique_ptr<WireClient> other_;
};

// The writer changes only a name of a child whose parent the cascade
// removes or renames: the write's image still carries the old foreign key.
// Judged by the record as it now is, the image sets a key whose parent is
// gone, and the server refuses it (7076); the cascade's change stays.
struct StaleCase {
    const char *name;
    Rule rule;             // a -> b
    const char *change;    // what the first client does to a's row n1
    const char *after;     // the rows once the stale write is refused
};

void PrintTo(const StaleCase &c, std::ostream *os) { *os << c.name; }

class DictRiRaceStale : public DictRiRace, public testing::WithParamInterface<StaleCase> {};

TEST_P(DictRiRaceStale, AWriteOfAnImageReadBeforeTheCascadeIsCheckedAsTheRecordNowIs)
{
    const StaleCase &k = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeGraph(std::string("stale_") + k.name, {"a", "b"}, {k.rule}, "k2"));
    ASSERT_NO_FATAL_FAILURE(OpenTables({{"k1 - n1", "k2 - n2"}, {"x1 k1 m1", "x2 k2 m2"}}));
    const std::uint16_t h = OpenOther("b");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(Overtaken(h, 1, Renamed(h, 1, "zz"), std::string("use a;locate NAME = n1;") + k.change, "0") & 0xFFFF, 7076u);
    EXPECT_EQ(Rows(), k.after);
}

const StaleCase kStale[] = {
    {"CascadeDelete", {"a", "b", 1, 1}, "delete;flush", "a: k2 - n2\nb: x2 k2 m2\n"},
    {"CascadeUpdate", {"a", "b", 1, 1}, "set ID string k9;flush", "a: k2 - n2\na: k9 - n1\nb: x1 k9 m1\nb: x2 k2 m2\n"},
    {"SetNullOnDelete", {"a", "b", 3, 3}, "delete;flush", "a: k2 - n2\nb: x1 - m1\nb: x2 k2 m2\n"},
    {"SetNullOnUpdate", {"a", "b", 3, 3}, "set ID string k9;flush", "a: k2 - n2\na: k9 - n1\nb: x1 - m1\nb: x2 k2 m2\n"},
    // REF's default is k2.
    {"SetDefaultOnDelete", {"a", "b", 4, 4}, "delete;flush", "a: k2 - n2\nb: x1 k2 m1\nb: x2 k2 m2\n"},
};

INSTANTIATE_TEST_SUITE_P(Rules, DictRiRaceStale, testing::ValuesIn(kStale),
                         [](const testing::TestParamInfo<StaleCase> &i) { return std::string(i.param.name); });

// a <- b <- c, cascading. The writer deletes b's row b1 (rec 1), a rule
// write: b1 is a parent. While it waits, the cascade of a's k1 deletes b1
// and b5 (rec 2), and the first client adds a new b1 under k2 (into one of
// the freed records, the last one freed) with a child in c. Judged by the
// record as it is under the lock, rec 1 is already deleted and the write
// reaches no child; judged by the earlier reading it would delete the new
// b1's child as the old b1's.
TEST_F(DictRiRace, ARuleWriteOvertakenByACascadeGoesByTheRecordAsTheCascadeLeftIt)
{
    ASSERT_NO_FATAL_FAILURE(MakeGraph("overtaken", {"a", "b", "c"}, {{"a", "b", 1, 1}, {"b", "c", 1, 1}}));
    ASSERT_NO_FATAL_FAILURE(OpenTables({{"k1 - n1", "k2 - n2"}, {"b1 k1 m1", "b5 k1 m5"}, {}}));
    const std::uint16_t h = OpenOther("b");
    ASSERT_NE(h, 0u);
    Bytes gone = Read(h, 1, "b1  k1  ");
    gone[0] |= 1;
    EXPECT_EQ(Overtaken(h, 1, gone, "use a;locate NAME = n1;delete;flush;use b;" + Insert("b1 k2 w1") + ";use c;" + Insert("c1 b1 p1"), "0"), 0u);
    EXPECT_EQ(Rows(), "a: k2 - n2\nb: b1 k2 w1\nc: c1 b1 p1\n");
    // The new b1 took the record freed last.
    Read(h, 2, "b1  k2  ");
}

} // namespace
