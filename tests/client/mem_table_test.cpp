// In-memory table objects with a capacity of many records (the capacity
// procedures and triggers give their tables): random moves against a model
// of the positions an xBase table takes, each record keeping its own field
// and memo value, memo copies replaced and freed rather than piling up, and
// the capacity refused past its end.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "client/vuk_table.h"
#include "served_connection.h"

namespace {

class MemTableObject : public ServedEngineConnection, public testing::WithParamInterface<std::uint16_t> {
protected:
    CTABLE *Make(const char *pszName, std::uint32_t ulCapacity)
    {
        auto *t = VukNewObject<CTABLE>(c_, pszName, "", GetParam(), 1, 1, 2, VUK_OPEN_EXCLUSIVE | VUK_OPEN_IN_MEMORY);
        EXPECT_NE(t, nullptr);
        EXPECT_EQ(t->ulResult, 0u);
        t->ulMemCapacity = ulCapacity;
        const char *pszFields = GetParam() == VUK_TABLE_JXB ? "NUM,character,6;M,memo,9" : "NUM,character,6;M,memo,10";
        EXPECT_EQ(t->CreateFromFieldText(pszFields, 0), 0u);
        return t;
    }
    static std::string Field(CTABLE *t, std::uint16_t f)
    {
        char ac[64] = {};
        std::uint32_t n = sizeof ac;
        EXPECT_EQ(t->GetString(f, ac, &n, 1), 0u);
        std::string s(ac, n);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    static std::string Memo(int i) { return "memo of record " + std::to_string(i) + std::string(std::size_t(i % 7), '*'); }
};

TEST_P(MemTableObject, RandomMovesMatchTheModelAndEveryRecordKeepsItsValues)
{
    constexpr int kRecords = 40;
    CTABLE *t = Make("model", kRecords);
    for (int i = 1; i <= kRecords; ++i) {
        ASSERT_EQ(t->AppendRecord(), 0u);
        const std::string num = std::to_string(i), memo = Memo(i);
        ASSERT_EQ(t->SetString(0, num.c_str(), std::uint32_t(num.size()), true), 0u);
        ASSERT_EQ(t->SetString(1, memo.c_str(), std::uint32_t(memo.size()), true), 0u);
        ASSERT_EQ(t->WriteRecord(), 0u);
    }
    EXPECT_EQ(t->AppendRecord(), 5182u) << "past the capacity";
    EXPECT_EQ(t->ulRecordCount, std::uint32_t(kRecords));

    // The model: 0 before the first record (BOF), 1..n on a record,
    // n + 1 after the last (EOF); a go-to of a missing record is both.
    int pos = 0;
    bool bBof = false, bEof = false;
    std::mt19937 rng(20261219);
    for (int step = 0; step < 2000; ++step) {
        const int op = int(rng() % 4);
        std::string what;
        if (op == 0) {
            ASSERT_EQ(t->GotoTop(), 0u);
            pos = 1, bBof = bEof = false, what = "top";
        } else if (op == 1) {
            ASSERT_EQ(t->GotoBottom(), 0u);
            pos = kRecords, bBof = bEof = false, what = "bottom";
        } else if (op == 2) {
            const int r = int(rng() % (kRecords + 3));
            ASSERT_EQ(t->GotoRecord(std::uint32_t(r)), 0u);
            if (r >= 1 && r <= kRecords) pos = r, bBof = bEof = false;
            else pos = kRecords + 1, bBof = bEof = true;
            what = "goto " + std::to_string(r);
        } else {
            const int n = int(rng() % 9) - 4;
            if (n == 0) continue;
            ASSERT_EQ(t->Skip(n), 0u);
            const int from = pos;
            const int to = from + n;
            if (to < 1) pos = 0, bBof = true, bEof = false;
            else if (to > kRecords) pos = kRecords + 1, bBof = false, bEof = true;
            else pos = to, bBof = bEof = false;
            what = "skip " + std::to_string(n) + " from " + std::to_string(from);
        }
        ASSERT_EQ(t->bBof, bBof) << what;
        ASSERT_EQ(t->bEof, bEof) << what;
        const bool bOn = pos >= 1 && pos <= kRecords;
        ASSERT_EQ(t->bRecordValid, bOn) << what;
        if (!bOn) continue;
        ASSERT_EQ(t->ulRecord, std::uint32_t(pos)) << what;
        ASSERT_EQ(Field(t, 0), std::to_string(pos)) << what;
        ASSERT_EQ(Field(t, 1), Memo(pos)) << what;
    }
    VukDeleteObject(t);
}

// Each rewrite of a memo replaces the record's copy, an emptied memo frees
// it, and destroying the table frees the rest (the leak check of the
// sanitizer build sees any copy that stayed).
TEST_P(MemTableObject, MemoCopiesAreReplacedAndFreed)
{
    CTABLE *t = Make("memos", 5);
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(t->AppendRecord(), 0u);
        const std::string memo = Memo(i);
        ASSERT_EQ(t->SetString(1, memo.c_str(), std::uint32_t(memo.size()), true), 0u);
        ASSERT_EQ(t->WriteRecord(), 0u);
    }
    EXPECT_EQ(t->memValues.size(), 5u);
    for (int round = 0; round < 3; ++round)
        for (std::uint32_t r = 1; r <= 5; ++r) {
            ASSERT_EQ(t->GotoRecord(r), 0u);
            const std::string memo = "round " + std::to_string(round) + " record " + std::to_string(r);
            ASSERT_EQ(t->SetString(1, memo.c_str(), std::uint32_t(memo.size()), true), 0u);
            ASSERT_EQ(t->WriteRecord(), 0u);
            ASSERT_EQ(Field(t, 1), memo);
        }
    EXPECT_EQ(t->memValues.size(), 5u) << "a rewrite replaces the copy";
    ASSERT_EQ(t->GotoRecord(2), 0u);
    ASSERT_EQ(t->SetEmpty(1, true), 0u);
    ASSERT_EQ(t->WriteRecord(), 0u);
    EXPECT_EQ(t->memValues.size(), 4u) << "an emptied memo frees its copy";
    ASSERT_EQ(t->GotoRecord(3), 0u);
    EXPECT_EQ(Field(t, 1), "round 2 record 3");
    ASSERT_EQ(t->GotoRecord(2), 0u);
    EXPECT_EQ(Field(t, 1), "");
    // A zap frees every copy and the records.
    ASSERT_EQ(t->Zap(), 0u);
    EXPECT_TRUE(t->memValues.empty());
    EXPECT_EQ(t->ulRecordCount, 0u);
    EXPECT_TRUE(t->bBof && t->bEof);
    ASSERT_EQ(t->AppendRecord(), 0u);
    ASSERT_EQ(t->SetString(1, "after", 5, true), 0u);
    ASSERT_EQ(t->WriteRecord(), 0u);
    ASSERT_EQ(t->GotoTop(), 0u);
    EXPECT_EQ(Field(t, 1), "after");
    VukDeleteObject(t);
}

// The connection's list holds the name while the table lives: a second
// table of the name is refused, and the name is free again after the first
// is destroyed; a table outside the list (a copy's) never takes the name.
TEST_P(MemTableObject, TheNameIsTheConnectionsWhileTheTableLives)
{
    CTABLE *a = Make("named", 1);
    auto *b = VukNewObject<CTABLE>(c_, "named", "", GetParam(), 1, 1, 2, VUK_OPEN_EXCLUSIVE | VUK_OPEN_IN_MEMORY);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ulResult, 5051u);
    VukDeleteObject(b);
    auto *u = VukNewObject<CTABLE>(c_, "named", "", GetParam(), 1, 1, 2,
                                   VUK_OPEN_EXCLUSIVE | VUK_OPEN_IN_MEMORY | VUK_OPEN_IN_MEMORY_UNLISTED);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->ulResult, 0u);
    VukDeleteObject(u);
    EXPECT_EQ(c_->memTables.Count(), 1u) << "the refused and unlisted tables leave the first one listed";
    VukDeleteObject(a);
    EXPECT_EQ(c_->memTables.Count(), 0u);
    JexClearLastError();
    CTABLE *again = Make("named", 1);
    EXPECT_EQ(again->ulResult, 0u);
    VukDeleteObject(again);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MemTableObject, testing::Values(VUK_TABLE_CDX, VUK_TABLE_JXB),
                         [](const testing::TestParamInfo<std::uint16_t> &i) {
                             return std::string(i.param == VUK_TABLE_JXB ? "jxb" : "cdx");
                         });

} // namespace
