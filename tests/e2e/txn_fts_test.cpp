// Content orders of a table changed inside a transaction (a CDX tag and a
// JXK tag on TEXT, built by request 79 with the content flag, keeping
// scores): records get new words, lose all of them, and one record is
// changed twice. The orders learn nothing before the commit; after it the
// order's entries (read from the file's bytes) are exactly those of the
// committed texts and CONTAINS on the other connection finds the new words;
// after a rollback they are those of the texts before. A server ended at
// each step of the commit, and at steps of the recovery that follows,
// leaves after its restart an order that set command 47 passes and whose
// entries are those of the texts the table then holds (all before, or all
// after: never a mix), byte for byte the file of a clean run.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <sstream>

#include "e2e/fts_support.h"
#include "e2e/txn_support.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kTextWidth = 60;
constexpr std::uint32_t kRecords = 12;

// The fixture's requests, reachable without its server.
struct Calls : FtsE2eBase {
    using FtsE2eBase::BuildContent;
    using FtsE2eBase::CreateIndex;
    using FtsE2eBase::ExpectFilter;
    using FtsE2eBase::Set;
    using FtsE2eBase::UpdateRecord;
};

std::vector<std::string> Before()
{
    std::vector<std::string> v;
    const char *words[] = {"red", "blue", "green", "plum", "teal", "ox", "elephant", "the"};
    for (std::uint32_t r = 1; r <= kRecords; ++r) {
        std::string t;
        for (std::uint32_t i = 0; i < 1 + r % 4; ++i) t += std::string(words[(r * 3 + i) % 8]) + " ";
        t += words[r % 8];
        v.push_back(t);
    }
    return v;
}

// What the transaction writes: record 2 new words, record 5 none, record 7
// twice (the second image drops a word and repeats another), record 9 keeps
// its words ("plum teal blue") with other counts.
std::vector<std::pair<std::uint32_t, std::string>> Writes()
{
    return {{2, "zebra crocodile red"},
            {5, ""},
            {7, "zebra zebra plum"},
            {9, "plum plum teal blue blue blue"},
            {7, "zebra crocodile crocodile"}};
}
std::vector<std::string> After()
{
    std::vector<std::string> v = Before();
    for (const auto &[r, t] : Writes()) v[r - 1] = t;
    return v;
}

Bytes Record(const std::string &text, int n)
{
    char buf[kTextWidth + 8];
    std::snprintf(buf, sizeof buf, " %-60.60s%5d", text.c_str(), n);
    return Bytes(buf, buf + 1 + kTextWidth + 5);
}

// The TEXT column of every record of the table file.
std::vector<std::string> TextsIn(const std::string &table)
{
    const Bytes b = tabletest::ReadBytes(table);
    std::vector<std::string> v;
    if (b.size() < 12) return v;
    const std::uint32_t n = GetLe32(b, 4), hl = GetLe16(b, 8), rl = GetLe16(b, 10);
    for (std::uint32_t r = 0; r < n && hl + std::size_t(r + 1) * rl <= b.size(); ++r) {
        std::string s(b.begin() + std::ptrdiff_t(hl + r * rl + 1), b.begin() + std::ptrdiff_t(hl + r * rl + 1 + kTextWidth));
        while (!s.empty() && s.back() == ' ') s.pop_back();
        v.push_back(s);
    }
    return v;
}

struct Kind {
    std::uint8_t kind;
    const char *file;
};

// The folders of one test with the table (TEXT C(60), N N(5)) holding the texts before.
struct Scratch : txn::ScratchFolders {
    std::string table, index;
    explicit Scratch(const Kind &k)
    {
        table = data + "/ft.dbf";
        index = data + "/" + k.file;
        Bytes t = DbfImage(3, {{"TEXT", 'C', std::uint8_t(kTextWidth), 0}, {"N", 'N', 5, 0}});
        const std::vector<std::string> texts = Before();
        PutLe32(t, 4, std::uint32_t(texts.size()));
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const Bytes rec = Record(texts[i], int(i + 1));
            t.insert(t.end(), rec.begin(), rec.end());
        }
        t.push_back(0x1A);
        tabletest::WriteBytes(table, t);
    }
};

void Configure(ServerProcess &s, const Scratch &x)
{
    s.SetText("TPS_LOGS", x.logs);
    s.MapDrive('T', x.dir);   // the data outlive the server's root
    s.SetDword("CONNECTIONS", 8);
}

std::uint16_t OpenTable(WireClient &c, const Scratch &x)
{
    if (!ConnectTo(c, x.data)) return 0;
    Reply r;
    std::uint16_t h = 0;
    return OpenShared(c, x.table, 2, 1, &r, &h) ? h : 0;
}

// Request 8: the index file opened shared into the next slot.
std::uint32_t OpenIndex(WireClient &c, std::uint16_t h, const Scratch &x, const Kind &k)
{
    Bytes hd = RequestHeader(8, h);
    PutLe16(hd, 3, 1);
    hd[7] = k.kind;
    Bytes d(x.index.begin(), x.index.end());
    d.push_back(0);
    return txn::Status(c, hd, d);
}

FtsBuildSpec Spec(const Kind &k)
{
    FtsBuildSpec s;
    s.kind = k.kind;
    s.field = "TEXT";
    s.maxWord = 8;
    s.minWord = 3;
    s.noise = "the";
    return s;
}

// Builds the content order (one server run).
void Build(const Scratch &x, const Kind &k)
{
    ServerProcess s;
    Configure(s, x);
    ASSERT_TRUE(s.Start()) << s.Stderr();
    WireClient c(s.UdpPort());
    const std::uint16_t h = OpenTable(c, x);
    ASSERT_NE(h, 0);
    std::int16_t slot = -1;
    ASSERT_EQ(Calls::CreateIndex(c, h, x.index, k.kind, &slot), 0u);
    ASSERT_EQ(Calls::BuildContent(c, h, slot, Spec(k)), 0u);
    EXPECT_EQ(txn::Status(c, RequestHeader(3, h)), 0u);
    EXPECT_TRUE(s.Stop());
    ASSERT_EQ(FtsFileEntries(x.index, k.kind), FtsWordModel(Before(), 8));
}

// The transaction's writes; false when a request went unanswered (the
// server ended: a client of a server armed to crash watches it, so the
// time-out only bounds a server that hangs).
bool RunTransaction(WireClient &c, std::uint16_t h, bool commit)
{
    constexpr std::uint32_t kMs = 20000;
    if (txn::Txn(c, 1, kMs) != 0) return false;
    for (const auto &[r, t] : Writes())
        if (txn::Update(c, h, r, Record(t, int(r)), kMs) != 0) return false;
    return txn::Txn(c, commit ? 2 : 3, kMs) == 0;
}

class TxnFts : public ::testing::TestWithParam<std::tuple<Kind, bool>> {};

TEST_P(TxnFts, OrdersFollowTheCommitOnly)
{
    const Kind k = std::get<0>(GetParam());
    const bool commit = std::get<1>(GetParam());
    Scratch x(k);
    ASSERT_NO_FATAL_FAILURE(Build(x, k));
    ServerProcess s;
    Configure(s, x);
    ASSERT_TRUE(s.Start()) << s.Stderr();
    WireClient a(s.UdpPort()), b(s.UdpPort());
    const std::uint16_t ha = OpenTable(a, x), hb = OpenTable(b, x);
    ASSERT_NE(ha, 0);
    ASSERT_NE(hb, 0);
    ASSERT_EQ(OpenIndex(a, ha, x, k), 0u);
    ASSERT_EQ(OpenIndex(b, hb, x, k), 0u);

    ASSERT_EQ(txn::Txn(a, 1), 0u);
    for (const auto &[r, t] : Writes()) ASSERT_EQ(txn::Update(a, ha, r, Record(t, int(r))), 0u) << r;
    EXPECT_EQ(FtsFileEntries(x.index, k.kind), FtsWordModel(Before(), 8)) << "nothing reaches the order before the commit";
    ASSERT_EQ(txn::Txn(a, commit ? 2 : 3), 0u);
    EXPECT_TRUE(txn::LogsIn(x.logs).empty());

    const std::vector<std::string> now = commit ? After() : Before();
    EXPECT_EQ(FtsFileEntries(x.index, k.kind), FtsWordModel(now, 8));
    EXPECT_EQ(Calls::Set(a, ha, 47, ""), 0u);
    EXPECT_EQ(Calls::Set(b, hb, 47, ""), 0u);
    const FtsEntries model = FtsWordModel(now, 8);
    auto holds = [&](std::uint32_t r, const std::string &w) {
        const auto it = model.lower_bound({w, r, 0});
        return it != model.end() && std::get<0>(*it) == w && std::get<1>(*it) == r;
    };
    for (const char *w : {"zebra", "crocodile", "red", "blue", "plum"}) {
        const std::string word = std::string(w).substr(0, 8);
        Calls::ExpectFilter(b, hb, "CONTAINS(TEXT, '" + std::string(w) + "')", kRecords,
                            [&](std::uint32_t r) { return holds(r, word); });
    }
    EXPECT_TRUE(s.Stop());
}

INSTANTIATE_TEST_SUITE_P(Kinds, TxnFts,
                         ::testing::Combine(::testing::Values(Kind{3, "ft.cdx"}, Kind{6, "ft.jxk"}), ::testing::Bool()),
                         [](const auto &i) {
                             return std::string(std::get<0>(i.param).kind == 3 ? "Cdx" : "Jxk") +
                                    (std::get<1>(i.param) ? "_Commit" : "_Rollback");
                         });

// ---- crashes -------------------------------------------------------------------------------

struct CrashCase {
    const char *name;
    const char *point;            // where the commit ends
    const char *recoveryPoint;    // where the recovery after it ends, or null
};

// The index files of clean runs: as built, and after a clean commit.
struct References {
    Bytes built, committed;
};
const References &CleanRuns(const Kind &k)
{
    static std::map<std::uint8_t, References> cache;
    auto it = cache.find(k.kind);
    if (it != cache.end()) return it->second;
    References &r = cache[k.kind];
    Scratch x(k);
    Build(x, k);
    r.built = tabletest::ReadBytes(x.index);
    ServerProcess s;
    Configure(s, x);
    EXPECT_TRUE(s.Start()) << s.Stderr();
    WireClient c(s.UdpPort());
    const std::uint16_t h = OpenTable(c, x);
    EXPECT_EQ(OpenIndex(c, h, x, k), 0u);
    EXPECT_TRUE(RunTransaction(c, h, true));
    EXPECT_EQ(txn::Status(c, RequestHeader(3, h)), 0u);
    EXPECT_TRUE(s.Stop());
    r.committed = tabletest::ReadBytes(x.index);
    return r;
}

class TxnFtsCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(TxnFtsCrash, RecoveryLeavesTheOrderAgreeingWithTheTable)
{
    const Kind k{3, "ft.cdx"};
    const CrashCase &cc = GetParam();
    (void)CleanRuns(k);
    Scratch x(k);
    ASSERT_NO_FATAL_FAILURE(Build(x, k));
    {
        ServerProcess s;
        Configure(s, x);
        s.SetEnv("JEX_CRASH_AT", cc.point);
        ASSERT_TRUE(s.Start()) << s.Stderr();
        WireClient c(s.UdpPort());
        c.WatchServer([&s] { return s.Running(); });
        const std::uint16_t h = OpenTable(c, x);
        ASSERT_NE(h, 0);
        ASSERT_EQ(OpenIndex(c, h, x, k), 0u);
        EXPECT_FALSE(RunTransaction(c, h, true)) << "the crash point was not reached";
        ASSERT_EQ(s.Wait(10000), 86) << "the crash point ends the server";
    }
    if (cc.recoveryPoint) {
        ServerProcess s;
        Configure(s, x);
        s.SetEnv("JEX_CRASH_AT", cc.recoveryPoint);
        EXPECT_FALSE(s.Start(true, 10000)) << "the recovery's crash point was not reached";
        ASSERT_EQ(s.Wait(10000), 86);
        EXPECT_FALSE(txn::LogsIn(x.logs).empty()) << "the interrupted recovery leaves its log";
    }
    ServerProcess s;
    Configure(s, x);
    ASSERT_TRUE(s.Start()) << s.Stderr();
    EXPECT_TRUE(txn::LogsIn(x.logs).empty());
    const std::vector<std::string> texts = TextsIn(x.table);
    EXPECT_TRUE(texts == Before() || texts == After()) << "all of the transaction or none of it";
    EXPECT_EQ(FtsFileEntries(x.index, k.kind), FtsWordModel(texts, 8)) << "the order agrees with the table";
    // Byte for byte with a clean run: steps done before the crash are not done twice.
    const References &ref = CleanRuns(k);
    EXPECT_EQ(txn::Diff(tabletest::ReadBytes(x.index), texts == After() ? ref.committed : ref.built), "");
    WireClient c(s.UdpPort());
    const std::uint16_t h = OpenTable(c, x);
    ASSERT_NE(h, 0);
    ASSERT_EQ(OpenIndex(c, h, x, k), 0u);
    EXPECT_EQ(Calls::Set(c, h, 47, ""), 0u);
    EXPECT_TRUE(s.Stop());
}

// Five images, then five full-text redo entries (one per image) in the log.
INSTANTIATE_TEST_SUITE_P(Points, TxnFtsCrash,
                         ::testing::Values(CrashCase{"AfterFullTextLog", "txn.commit.after_fts_log", nullptr},
                                           CrashCase{"AfterState", "txn.commit.after_state", nullptr},
                                           CrashCase{"AfterFirstImage", "txn.commit.after_apply", nullptr},
                                           CrashCase{"AfterLastImage", "txn.commit.after_apply:5", nullptr},
                                           CrashCase{"AfterFirstWords", "txn.commit.after_apply:6", nullptr},
                                           CrashCase{"AfterThirdWords", "txn.commit.after_apply:8", nullptr},
                                           CrashCase{"AfterAllWords", "txn.commit.after_apply:10", nullptr},
                                           CrashCase{"BeforeDone", "txn.commit.before_done", nullptr},
                                           CrashCase{"RecoveryAfterOneEntry", "txn.commit.after_state",
                                                     "txn.recover.after_apply"},
                                           CrashCase{"RecoveryInTheWords", "txn.commit.after_apply:3",
                                                     "txn.recover.after_apply:4"},
                                           CrashCase{"RecoveryAtTheLastWords", "txn.commit.after_apply:7",
                                                     "txn.recover.after_apply:3"}),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
