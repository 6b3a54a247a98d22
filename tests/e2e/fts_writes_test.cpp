// Content orders kept current by the memo requests outside transactions,
// end to end over UDP, on DBT, FPT and JXV tables (the JXV case is a JXB
// table, whose keys go through the character map):
// - memo values written whole (47) and in pieces (54 reserves the value,
//   55 fills it, in order or not): after every round, CONTAINS filters
//   select exactly what a brute-force word match of the texts selects, the
//   optimized filter answers them in full from the order, request 101
//   counts what the texts count, and set command 47 passes;
// - varchar values (61 for the part in the memo file, record writes for the
//   part in the record) on a JXB table: the order follows the stored record
//   after each request.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/fts_support.h"
#include "e2e/memo_support.h"
#include "e2e/txn_support.h"

using namespace jextest;

namespace {

const char *const kVocab[] = {"apple", "Banana", "cherry", "date", "elder", "fig",   "grape", "hazel", "iris",
                              "juniper", "kiwi", "lemon", "mango", "nut",   "olive", "pear",  "quince", "rowan",
                              "sloe",  "TEXT",   "a",     "plum",  "pomegranates"};
constexpr std::size_t kVocabSize = sizeof kVocab / sizeof kVocab[0];

// n words of the vocabulary for a seed, blank-separated.
std::string Words(std::uint32_t n, std::uint32_t seed)
{
    std::string s;
    for (std::uint32_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s += kVocab[(seed >> 16) % kVocabSize];
        s += ' ';
    }
    return s;
}

// The words of a text by the orders' rules here (FtsBuildSpec defaults):
// blanks delimit, lower case, at least 2 letters, "text" is noise, cut to 16.
std::map<std::string, std::uint32_t> Model(const std::string &text)
{
    std::map<std::string, std::uint32_t> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        for (char &c : w) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (w.size() < 2 || w == "text") continue;
        ++out[w.substr(0, 16)];
    }
    return out;
}

class FtsWritesBase : public FtsE2eBase {
protected:
    void Connect(WireClient &c)
    {
        ConnectOptions o;
        o.path = data_;
        ConnectReply cr;
        ASSERT_TRUE(c.Connect(o, &cr));
        ASSERT_EQ(cr.status, 0u);
    }

    // A content order (CDX tag, JXK for a JXB table) on the memo column,
    // built from what the records hold; its slot.
    std::int16_t BuildMemoOrder(WireClient &c, std::uint16_t h, const MemoTable &t, const std::string &column)
    {
        std::int16_t slot = -1;
        const std::uint8_t kind = t.jxb() ? 6 : 3;
        EXPECT_EQ(CreateIndex(c, h, data_ + (t.jxb() ? "/notes.jxk" : "/notes.cdx"), kind, &slot), 0u);
        FtsBuildSpec spec;
        spec.kind = kind;
        spec.field = column;
        EXPECT_EQ(BuildContent(c, h, slot, spec), 0u);
        return slot;
    }

    // Request 101, which must succeed.
    static std::uint32_t Score(WireClient &c, std::uint16_t h, std::int16_t slot, std::int16_t tag,
                               const std::string &word, std::uint16_t mode, std::uint32_t rec)
    {
        std::uint32_t st = 1;
        const std::uint32_t n = FtsE2eBase::Score(c, h, slot, tag, word, mode, rec, &st);
        EXPECT_EQ(st, 0u) << word;
        return n;
    }

    // Every check against the texts the records hold now (records 1..n).
    // recordByRecord off: only what the order answers (a deleted JXB record
    // keeps its text, which CONTAINS on the record still sees).
    void ExpectOrderFollows(WireClient &c, std::uint16_t h, std::int16_t slot, std::int16_t tag,
                            const std::string &column, const std::vector<std::string> &texts,
                            bool recordByRecord = true)
    {
        std::vector<std::map<std::string, std::uint32_t>> words;
        for (const std::string &t : texts) words.push_back(Model(t));
        const auto holds = [&](std::uint32_t r, const std::string &w) { return words[r - 1].count(w) != 0; };
        const auto n = std::uint32_t(texts.size());
        struct Q {
            std::string text;
            std::function<bool(std::uint32_t)> pred;
        };
        const std::vector<Q> queries = {
            {"banana", [&](std::uint32_t r) { return holds(r, "banana"); }},
            {"kiwi", [&](std::uint32_t r) { return holds(r, "kiwi"); }},
            {"pomegranates", [&](std::uint32_t r) { return holds(r, "pomegranates"); }},
            {"fig and not nut", [&](std::uint32_t r) { return holds(r, "fig") && !holds(r, "nut"); }},
            {"sloe or zebra", [&](std::uint32_t r) { return holds(r, "sloe"); }},
            {"po*",
             [&](std::uint32_t r) {
                 return std::any_of(words[r - 1].begin(), words[r - 1].end(),
                                    [](const auto &x) { return x.first.rfind("po", 0) == 0; });
             }},
        };
        for (const Q &q : queries) {
            // Record by record (set command 6), then from the order's keys
            // alone (an optimized filter the order answers in full).
            const std::string filter = "CONTAINS(" + column + ", '" + q.text + "')";
            if (recordByRecord) {
                ExpectFilter(c, h, filter, n, q.pred);
                ASSERT_EQ(Set(c, h, 8, ""), 0u);
            }
            std::vector<std::uint32_t> want;
            for (std::uint32_t r = 1; r <= n; ++r)
                if (q.pred(r)) want.push_back(r);
            const WyxAnswer a = SetOptimized(c, h, filter, 1);
            ASSERT_EQ(a.status, 0u) << filter;
            EXPECT_EQ(a.level, 3) << filter;
            std::uint32_t st = 0;
            EXPECT_EQ(Walk(c, h, &st), want) << filter;
            EXPECT_EQ(st, 0u);
            ASSERT_EQ(Set(c, h, 14, ""), 0u);
        }
        EXPECT_EQ(Set(c, h, 47, ""), 0u) << "set command 47 verifies the order";
        for (const char *w : {"banana", "kiwi", "plum"}) {
            std::uint32_t total = 0;
            for (const auto &m : words) total += m.count(w) ? m.at(w) : 0;
            EXPECT_EQ(Score(c, h, slot, tag, w, 0, 0), total) << w;
        }
        EXPECT_EQ(Score(c, h, slot, tag, "plum", 0, 2), words[1].count("plum") ? words[1].at("plum") : 0u);
    }
};

class FtsMemoWrites : public FtsWritesBase, public ::testing::WithParamInterface<MemoKind> {};

std::string KindName(const ::testing::TestParamInfo<MemoKind> &i) { return MemoKindName(i.param); }

TEST_P(FtsMemoWrites, WholeValuesAndValuesInPiecesKeepTheOrderCurrent)
{
    WireClient c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Connect(c));
    const MemoTable t = CreateMemoTable(c, data_, "notes", GetParam());
    Reply r;
    std::uint16_t h = 0;
    ASSERT_TRUE(OpenShared(c, t.path, t.mode(), t.tableKind(), &r, &h)) << r.status;
    MemoClient m(c, h);
    const std::string column = t.jxb() ? "F2" : "NOTE";
    constexpr std::uint32_t kRecords = 12;
    std::vector<std::string> texts;
    std::vector<std::uint32_t> lengths;   // of the value each record refers to (JXB: its old length)
    for (std::uint32_t i = 1; i <= kRecords; ++i) {
        ASSERT_EQ(m.Append(), i);
        if (t.jxb()) {
            ASSERT_NO_FATAL_FAILURE(m.WriteBackJxb(i));
        }
        texts.push_back(i == kRecords ? "" : Words(5 + i * 3, i));
        if (texts.back().empty()) {
            lengths.push_back(0);
            continue;
        }
        ASSERT_EQ(m.Write(0, i, t.noteOffset(), MemoText(t, texts.back()), 1, t.jxb()).status, 0u) << i;
        lengths.push_back(std::uint32_t(texts.back().size()));
    }
    const std::int16_t slot = BuildMemoOrder(c, h, t, column);
    ASSERT_FALSE(HasFailure());
    {
        SCOPED_TRACE("built");
        ExpectOrderFollows(c, h, slot, 0, column, texts);
    }

    // Whole values (47) replace texts: the old words leave, the new come.
    for (std::uint32_t rec : {1u, 4u, 12u}) {
        const std::uint32_t block = NoteBlock(t, m.GoTo(rec));
        texts[rec - 1] = Words(9, rec + 100) + "kiwi kiwi";
        ASSERT_EQ(m.Write(block, rec, t.noteOffset(), MemoText(t, texts[rec - 1]), 1, t.jxb(), lengths[rec - 1]).status, 0u);
        lengths[rec - 1] = std::uint32_t(texts[rec - 1].size());
    }
    {
        SCOPED_TRACE("after whole values");
        ExpectOrderFollows(c, h, slot, 0, column, texts);
    }

    // Values in pieces: 54 reserves the value (a DBF value with its binary
    // header), 55 writes the text in pieces of 97 bytes; record 7's pieces
    // come last to first.
    const auto inPieces = [&](std::uint32_t rec, const std::string &text, bool backwards) {
        const auto n = std::uint32_t(text.size());
        const std::uint32_t block = NoteBlock(t, m.GoTo(rec));
        Bytes first = t.jxb() ? Bytes(4, 0) : BlobHeader(n);
        if (t.jxb()) PutLe32(first, 0, lengths[rec - 1]);
        const std::uint32_t total = t.jxb() ? n : n + 16 + 1;
        Reply init = m.InitBlob(54, block, total, rec, t.noteOffset(), t.jxb() ? 2 : 0, first);
        ASSERT_EQ(init.status, 0u) << rec;
        const std::uint32_t b = GetLe32(init.header, 4);
        const std::uint32_t base = GetParam() == MemoKind::Dbt ? 16 : GetParam() == MemoKind::Fpt ? 8 + 16 : 0;
        std::vector<std::uint32_t> starts;
        for (std::uint32_t ofs = 0; ofs < n; ofs += 97) starts.push_back(ofs);
        if (backwards) std::reverse(starts.begin(), starts.end());
        for (std::uint32_t ofs : starts) {
            const std::uint32_t len = std::min<std::uint32_t>(97, n - ofs);
            ASSERT_EQ(m.Piece(55, b, base + ofs, len, Bytes(text.begin() + ofs, text.begin() + ofs + len)).status, 0u)
                << "record " << rec << " piece at " << ofs;
        }
        EXPECT_EQ(NoteBlock(t, m.GoTo(rec)), b) << "the record refers to the value";
        lengths[rec - 1] = n;
    };
    for (std::uint32_t rec : {2u, 7u, 11u, 12u}) {
        texts[rec - 1] = Words(40 + rec, rec + 200) + " pomegranates sloe";
        ASSERT_NO_FATAL_FAILURE(inPieces(rec, texts[rec - 1], rec == 7));
    }
    {
        SCOPED_TRACE("after values in pieces");
        ExpectOrderFollows(c, h, slot, 0, column, texts);
    }
    // A whole value again over a value written in pieces.
    texts[6] = "banana split";
    ASSERT_EQ(m.Write(NoteBlock(t, m.GoTo(7)), 7, t.noteOffset(), MemoText(t, texts[6]), 1, t.jxb(), lengths[6]).status, 0u);
    {
        SCOPED_TRACE("after a whole value over pieces");
        ExpectOrderFollows(c, h, slot, 0, column, texts);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FtsMemoWrites, ::testing::Values(MemoKind::Dbt, MemoKind::Fpt, MemoKind::Jxv),
                         KindName);

// A memo's text changes by the record as well: a record written back with a
// blank reference (block 0, an empty text), a new reference, or deleted and
// recalled; inside a transaction too (the change reaches the order at the
// commit). After each the content order holds exactly the words of the
// stored texts and set command 47 passes.
struct FtsRecordCase {
    MemoKind kind;
    bool inTransaction;
};

void PrintTo(const FtsRecordCase &c, std::ostream *os)
{
    *os << MemoKindName(c.kind) << (c.inTransaction ? "_InTransaction" : "_Outside");
}

class FtsMemoByRecord : public FtsWritesBase, public ::testing::WithParamInterface<FtsRecordCase> {
protected:
    // The record image with its NOTE reference set (block 0: blank).
    static Bytes WithReference(const MemoTable &t, Bytes img, std::uint32_t block, std::uint32_t length)
    {
        if (t.jxb()) {
            PutLe32(img, t.noteOffset(), block);
            PutLe32(img, t.noteOffset() + 4, block ? length : 0);
        } else {
            std::string digits(10, ' ');
            if (block) {
                digits = std::to_string(block);
                digits.insert(0, 10 - digits.size(), ' ');
            }
            std::copy(digits.begin(), digits.end(), img.begin() + t.noteOffset());
        }
        return img;
    }
};

TEST_P(FtsMemoByRecord, RecordWritesKeepTheOrderOnTheStoredTexts)
{
    const FtsRecordCase p = GetParam();
    WireClient c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Connect(c));
    const MemoTable t = CreateMemoTable(c, data_, "notes", p.kind);
    Reply r;
    std::uint16_t h = 0;
    ASSERT_TRUE(OpenShared(c, t.path, t.mode(), t.tableKind(), &r, &h)) << r.status;
    MemoClient m(c, h);
    const std::string column = t.jxb() ? "F2" : "NOTE";
    std::vector<std::string> texts = {"apple banana", "cherry apple", "kiwi plum"};
    ASSERT_NO_FATAL_FAILURE(AppendRecords(m, t, std::uint32_t(texts.size())));
    for (std::uint32_t i = 1; i <= texts.size(); ++i)
        ASSERT_EQ(m.Write(0, i, t.noteOffset(), MemoText(t, texts[i - 1]), 1, t.jxb()).status, 0u) << i;
    const std::int16_t slot = BuildMemoOrder(c, h, t, column);
    ASSERT_FALSE(HasFailure());
    const auto begin = [&] {
        if (p.inTransaction) {
            ASSERT_EQ(txn::Txn(c, 1), 0u);
        }
    };
    const auto commit = [&] {
        if (p.inTransaction) {
            ASSERT_EQ(txn::Txn(c, 2), 0u);
        }
    };
    const auto contains = [&](const std::string &word) {
        const WyxAnswer a = SetOptimized(c, h, "CONTAINS(" + column + ", '" + word + "')", 1);
        EXPECT_EQ(a.status, 0u) << word;
        std::uint32_t st = 0;
        const std::size_t n = Walk(c, h, &st).size();
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(Set(c, h, 14, ""), 0u);
        return n;
    };

    // Record 1 written back with a blank reference: its text is empty.
    begin();
    ASSERT_EQ(UpdateRecord(c, h, 1, WithReference(t, m.GoTo(1), 0, 0)), 0u);
    commit();
    texts[0].clear();
    EXPECT_EQ(contains("apple"), 1u) << "only record 2 holds apple";
    EXPECT_EQ(contains("banana"), 0u);
    EXPECT_EQ(Set(c, h, 47, ""), 0u);
    {
        SCOPED_TRACE("after a blank reference");
        ExpectOrderFollows(c, h, slot, 0, column, texts);
    }

    // Record 2 takes record 3's value and record 3 a blank reference: both
    // move their words by the reference alone.
    const Bytes img3 = m.GoTo(3);
    const std::uint32_t b3 = NoteBlock(t, img3);
    begin();
    ASSERT_EQ(UpdateRecord(c, h, 3, WithReference(t, img3, 0, 0)), 0u);
    ASSERT_EQ(UpdateRecord(c, h, 2, WithReference(t, m.GoTo(2), b3, std::uint32_t(texts[2].size()))), 0u);
    commit();
    texts[1] = texts[2];
    texts[2].clear();
    {
        SCOPED_TRACE("after a reference moved to another record");
        ExpectOrderFollows(c, h, slot, 0, column, texts);
    }

    // A new value for record 1 (47, then the record takes its reference).
    begin();
    texts[0] = "banana kiwi banana";
    Reply w = m.Write(0, 1, t.noteOffset(), MemoText(t, texts[0]), 1, t.jxb());
    ASSERT_EQ(w.status, 0u);
    ASSERT_EQ(UpdateRecord(c, h, 1, WithReference(t, m.GoTo(1), GetLe32(w.header, 4), std::uint32_t(texts[0].size()))), 0u);
    commit();
    {
        SCOPED_TRACE("after a new value");
        ExpectOrderFollows(c, h, slot, 0, column, texts);
    }

    // Deleted and recalled (a DBF record keeps its words; a deleted JXB
    // record leaves the order).
    if (!t.jxb()) {
        begin();
        Bytes img = m.GoTo(1);
        img[0] = '*';
        ASSERT_EQ(UpdateRecord(c, h, 1, img), 0u);
        EXPECT_EQ(Set(c, h, 47, ""), 0u) << "deleted";
        img[0] = ' ';
        ASSERT_EQ(UpdateRecord(c, h, 1, img), 0u);
        commit();
        SCOPED_TRACE("after delete and recall");
        ExpectOrderFollows(c, h, slot, 0, column, texts);
    } else {
        begin();
        Bytes img = m.GoTo(2);
        img[0] = 0x01;
        ASSERT_EQ(UpdateRecord(c, h, 2, img), 0u);
        commit();
        texts[1].clear();
        SCOPED_TRACE("after a deletion");
        ExpectOrderFollows(c, h, slot, 0, column, texts, false);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FtsMemoByRecord,
                         ::testing::Values(FtsRecordCase{MemoKind::Dbt, false}, FtsRecordCase{MemoKind::Dbt, true},
                                           FtsRecordCase{MemoKind::Fpt, false}, FtsRecordCase{MemoKind::Fpt, true},
                                           FtsRecordCase{MemoKind::Jxv, false}, FtsRecordCase{MemoKind::Jxv, true}),
                         [](const auto &i) { return ::testing::PrintToString(i.param); });

// Varchar values of a JXB table: a text that fits the field less two bytes
// lives in the record; a longer one keeps the field less six bytes there
// and the rest in the memo file (request 61), its reference in the field's
// last six bytes. The order follows the stored record after the 61 alone
// and after the record write (request 92; request 20 does no full-text work).
using FtsVarcharWrites = FtsWritesBase;

TEST_F(FtsVarcharWrites, VarcharValuesAndRecordWritesKeepTheOrderCurrent)
{
    WireClient c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Connect(c));
    const std::string path = data_ + "/var.jxb";
    Reply cr = CreateTable(c, path, JxbImage({{4, 10, 0, "name"}, {8, 20, 0, "text"}}, 1), 2, 1, 16);
    ASSERT_EQ(cr.status, 0u);
    Reply x;
    c.Request(RequestHeader(3, GetLe16(cr.header, 4)), {}, &x);
    std::uint16_t h = 0;
    ASSERT_TRUE(OpenShared(c, path, 1, 2, &x, &h));
    MemoClient m(c, h);
    constexpr std::uint16_t kField = 15, kWidth = 20, kInline = kWidth - 6;
    constexpr std::uint32_t kRecords = 10;
    std::vector<std::string> texts(kRecords);
    for (std::uint32_t i = 1; i <= kRecords; ++i) {
        ASSERT_EQ(m.Append(), i);
        ASSERT_NO_FATAL_FAILURE(m.WriteBackJxb(i));
    }
    std::int16_t slot = -1;
    ASSERT_EQ(CreateIndex(c, h, data_ + "/var.jxk", 6, &slot), 0u);
    FtsBuildSpec spec;
    spec.kind = 6;
    spec.field = "F2";
    ASSERT_EQ(BuildContent(c, h, slot, spec), 0u);

    // Writes one record's text the way a client does: the memo part by 61,
    // then the record with the part in the field.
    const auto write = [&](std::uint32_t rec, const std::string &s) {
        Bytes img = m.GoTo(rec);
        ASSERT_GE(img.size(), std::size_t(kField + kWidth));
        const std::uint16_t oldLength = GetLe16(img, kField + kWidth - 2);
        const std::uint32_t oldBlock = oldLength > kWidth - 2 ? GetLe32(img, kField + kWidth - 6) : 0;
        if (s.size() <= kWidth - 2u) {
            std::fill(img.begin() + kField, img.begin() + kField + kWidth, 0);
            std::copy(s.begin(), s.end(), img.begin() + kField);
            PutLe16(img, kField + kWidth - 2, std::uint16_t(s.size()));
        } else {
            const std::string rest = s.substr(kInline);
            Bytes d(rest.begin(), rest.end());
            d.resize(d.size() + 4);
            PutLe32(d, rest.size(), oldBlock ? oldLength - kInline : 0);
            ASSERT_EQ(m.Varchar(oldBlock, rec, kField, kWidth, d, std::uint16_t(rest.size())).status, 0u) << rec;
            // The stored record now holds its old part and the new rest: the order agrees.
            EXPECT_EQ(Set(c, h, 47, ""), 0u) << "after 61 for record " << rec;
            img = m.GoTo(rec);
            std::copy(s.begin(), s.begin() + kInline, img.begin() + kField);
        }
        ASSERT_EQ(UpdateRecord(c, h, rec, img), 0u) << rec;
        EXPECT_EQ(Set(c, h, 47, ""), 0u) << "after the record write of record " << rec;
        texts[rec - 1] = s;
    };
    // Words run across the boundary between the field and the memo part.
    for (std::uint32_t rec = 1; rec <= kRecords; ++rec)
        ASSERT_NO_FATAL_FAILURE(write(rec, rec % 3 == 0 ? "fig kiwi plum" : Words(6 + rec * 4, rec)));
    {
        SCOPED_TRACE("first texts");
        ExpectOrderFollows(c, h, slot, 0, "F2", texts);
    }
    // Longer, shorter, from the memo file back into the field, and emptied.
    ASSERT_NO_FATAL_FAILURE(write(1, Words(60, 301) + "banana"));
    ASSERT_NO_FATAL_FAILURE(write(2, "kiwi plum banana"));
    ASSERT_NO_FATAL_FAILURE(write(3, Words(30, 303) + "pomegranates"));
    ASSERT_NO_FATAL_FAILURE(write(5, ""));
    {
        SCOPED_TRACE("rewritten texts");
        ExpectOrderFollows(c, h, slot, 0, "F2", texts);
    }
    // A JXB record written as deleted leaves the order.
    Bytes img = m.GoTo(4);
    img[0] = 0x01;
    ASSERT_EQ(UpdateRecord(c, h, 4, img), 0u);
    texts[3].clear();
    {
        SCOPED_TRACE("record 4 deleted");
        ExpectOrderFollows(c, h, slot, 0, "F2", texts, false);
    }
}

} // namespace
