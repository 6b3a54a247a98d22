// Seeks answered from the pages, decoded leaves and records the server keeps
// for a file no other program writes (locking mode 1) must follow every
// change another connection makes between two seeks, exactly as seeks in
// the modes that keep nothing do. One reader and one writer connection on
// a NAME C(10) table of 3000 records with an NTX order or a CDX tag,
// ascending or descending: between the writer's key changes and appends the
// reader seeks the old and the new key, hard and soft, and the scope end of
// their prefix, and now and then a sample of every key; each answer (found
// flag, end of file, record, and the record image, which holds the key) is
// checked against a model of the keys in reading order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "e2e/cdx_support.h"
#include "e2e/name_orders.h"
#include "table/table_test_util.h"

using namespace jextest;
using namespace cdxe2e;

namespace {

constexpr std::uint32_t kRecords = 3000;
constexpr std::uint16_t kKeyLength = 10;
constexpr int kWriterOps = 120;

enum class Kind { Cdx, Ntx };

struct SeekCase {
    Kind kind;
    bool descending;
    std::uint8_t mode;   // 1 keeps pages, leaves and records; the other keeps none
};

std::string Label(const SeekCase &c)
{
    return std::string(c.kind == Kind::Cdx ? "Cdx" : "Ntx") + (c.descending ? "Descending" : "Ascending") + "Mode" +
           std::to_string(c.mode);
}
void PrintTo(const SeekCase &c, std::ostream *os) { *os << Label(c); }

// Base record r holds the even value 2 * kPerm[r - 1]: odd values are keys
// no record has until the writer gives them.
std::string KeyOf(std::uint32_t value)
{
    char b[16];
    std::snprintf(b, sizeof b, "K%05u", value);
    std::string s(b);
    s.resize(kKeyLength, ' ');
    return s;
}

const std::vector<std::uint32_t> &Perm()
{
    static const std::vector<std::uint32_t> v = [] {
        std::vector<std::uint32_t> p(kRecords);
        std::iota(p.begin(), p.end(), 0u);
        std::shuffle(p.begin(), p.end(), std::mt19937(53));
        return p;
    }();
    return v;
}

Bytes TableImage()
{
    Bytes t = DbfImage(3, {{"NAME", 'C', kKeyLength, 0}});
    PutLe32(t, 4, kRecords);
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        t.push_back(' ');
        const std::string k = KeyOf(2 * Perm()[i]);
        t.insert(t.end(), k.begin(), k.end());
    }
    t.push_back(0x1A);
    return t;
}

struct Answer {
    std::uint32_t status = 0xFFFFFFFFu, record = 0;
    std::uint16_t found = 0, eof = 0;
    std::string image;   // NAME of the record image sent with the answer
};

class SeekKeptPages : public ServerProcessTest<::testing::TestWithParam<SeekCase>> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        tabletest::WriteBytes(Table(), TableImage());
        for (std::uint32_t r = 1; r <= kRecords; ++r) keys_[KeyOf(2 * Perm()[r - 1])] = r;
        ASSERT_NO_FATAL_FAILURE(BuildOrder());
    }
    std::string Table() const { return data_ + "/names.dbf"; }
    std::string IndexFile() const { return data_ + (GetParam().kind == Kind::Cdx ? "/byname.cdx" : "/byname.ntx"); }
    std::uint8_t IndexKind() const { return GetParam().kind == Kind::Cdx ? 3 : 1; }
    std::int16_t Tag() const { return GetParam().kind == Kind::Cdx ? 0 : -1; }

    // The order, built on the table opened exclusively in the case's mode.
    void BuildOrder()
    {
        WireClient c(srv_.UdpPort());
        ConnectOk(c);
        Reply r;
        std::uint16_t h = 0;
        ASSERT_TRUE(OpenTable(c, Table(), false, GetParam().mode, 1, &r, &h)) << r.status;
        ASSERT_EQ(BuildNameOrder(c, h, IndexKind(), IndexFile(), GetParam().descending), "");
        ASSERT_EQ(Status(c, RequestHeader(3, h), {}), 0u);
    }

    struct Session {
        explicit Session(std::uint16_t port) : c(port) {}
        WireClient c;
        std::uint16_t h = 0;
        std::int16_t slot = -1;
    };
    void Open(Session &s)
    {
        ConnectOk(s.c);
        Reply r;
        ASSERT_TRUE(OpenShared(s.c, Table(), GetParam().mode, 1, &r, &s.h)) << r.status;
        Bytes hd = RequestHeader(8, s.h);
        PutLe16(hd, 3, 1);
        hd[7] = IndexKind();
        const std::string path = IndexFile();
        Bytes d(path.begin(), path.end());
        d.push_back(0);
        ASSERT_EQ(Status(s.c, hd, d, &r), 0u);
        s.slot = std::int16_t(GetLe16(r.header, 4));
    }

    // Request 24 (hard or soft) or 34 (scope end) with the record read.
    Answer Ask(Session &s, std::uint8_t code, const std::string &key, bool soft = false)
    {
        Bytes hd = OrderRequest(code, s.h, s.slot, Tag());
        hd[7] = ' ';
        PutLe16(hd, 8, soft ? 1 : 0);
        PutLe16(hd, 10, std::uint16_t(key.size()));
        hd[12] = 1;
        Reply r;
        Answer a;
        if (!s.c.Request(hd, Bytes(key.begin(), key.end()), &r)) return a;
        a.status = r.status;
        if (code == 24 && r.header.size() >= 12) {
            a.found = GetLe16(r.header, 4);
            a.eof = GetLe16(r.header, 6);
            a.record = GetLe32(r.header, 8);
        } else if (code == 34 && r.header.size() >= 8) {
            a.record = GetLe32(r.header, 4);
        }
        if (a.record && r.data.size() >= 1u + kKeyLength) a.image.assign(r.data.begin() + 1, r.data.begin() + 1 + kKeyLength);
        return a;
    }

    // The model's keys in reading order: the first at or after `key` that a
    // soft seek lands on (the next greater key ascending, the next smaller
    // descending), null at the end.
    const std::pair<const std::string, std::uint32_t> *SoftTarget(const std::string &key) const
    {
        if (!GetParam().descending) {
            auto it = keys_.lower_bound(key);
            return it == keys_.end() ? nullptr : &*it;
        }
        auto it = keys_.upper_bound(key);
        if (it == keys_.begin()) return nullptr;
        return &*std::prev(it);
    }
    // Where the scope end of a prefix lands: the last key in reading order
    // whose first bytes are not past the prefix (ascending the greatest key
    // whose start is not above it, descending the smallest whose start is
    // not below it); null when there is none.
    const std::pair<const std::string, std::uint32_t> *PrefixEnd(const std::string &prefix) const
    {
        const std::pair<const std::string, std::uint32_t> *p = nullptr;
        for (const auto &kv : keys_) {
            const int c = kv.first.compare(0, prefix.size(), prefix);
            if (GetParam().descending ? c >= 0 && !p : c <= 0) p = &kv;
        }
        return p;
    }

    // Every answer about `key` checked against the model; the failures say where.
    void CheckKey(Session &s, const std::string &key, const std::string &when)
    {
        const auto it = keys_.find(key);
        const Answer hard = Ask(s, 24, key);
        ASSERT_EQ(hard.status, 0u) << when << " hard seek " << key;
        if (it != keys_.end()) {
            EXPECT_EQ(hard.found, 1) << when << " hard seek " << key;
            EXPECT_EQ(hard.eof, 0) << when << " hard seek " << key;
            EXPECT_EQ(hard.record, it->second) << when << " hard seek " << key;
            EXPECT_EQ(hard.image, key) << when << " hard seek " << key;
        } else {
            EXPECT_EQ(hard.found, 0) << when << " hard seek " << key;
            EXPECT_EQ(hard.eof, 1) << when << " hard seek " << key;
            EXPECT_EQ(hard.record, 0u) << when << " hard seek " << key;
        }
        const Answer soft = Ask(s, 24, key, true);
        ASSERT_EQ(soft.status, 0u) << when << " soft seek " << key;
        const auto *t = SoftTarget(key);
        EXPECT_EQ(soft.found, it != keys_.end() ? 1 : 0) << when << " soft seek " << key;
        EXPECT_EQ(soft.record, t ? t->second : 0u) << when << " soft seek " << key;
        EXPECT_EQ(soft.eof, t ? 0 : 1) << when << " soft seek " << key;
        if (t) {
            EXPECT_EQ(soft.image, t->first) << when << " soft seek " << key;
        }
        const std::string prefix = key.substr(0, 5);
        const Answer end = Ask(s, 34, prefix);
        ASSERT_EQ(end.status, 0u) << when << " scope end " << prefix;
        const auto *e = PrefixEnd(prefix);
        EXPECT_EQ(end.record, e ? e->second : 0u) << when << " scope end " << prefix;
        if (e) {
            EXPECT_EQ(end.image, e->first) << when << " scope end " << prefix;
        }
    }

    std::map<std::string, std::uint32_t> keys_;   // key -> record, every key once
};

TEST_P(SeekKeptPages, EverySeekSeesTheOtherConnectionsLastChange)
{
    Session reader(srv_.UdpPort()), writer(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Open(reader));
    ASSERT_NO_FATAL_FAILURE(Open(writer));
    std::mt19937 rng(71);
    auto sample = [&](const std::string &when) {
        std::uniform_int_distribution<std::uint32_t> pick(0, 2 * kRecords + 1);
        for (int i = 0; i < 40 && !HasFailure(); ++i) CheckKey(reader, KeyOf(pick(rng)), when);
    };
    // Before any change, twice: the second round comes from what the first kept.
    sample("before the writer");
    sample("again before the writer");
    CheckKey(reader, KeyOf(2 * kRecords + 7), "past the last key");
    CheckKey(reader, std::string("A"), "before the first key");

    std::vector<std::uint32_t> odd(kRecords + 200);
    for (std::uint32_t i = 0; i < odd.size(); ++i) odd[i] = 2 * i + 1;
    std::shuffle(odd.begin(), odd.end(), rng);
    std::map<std::uint32_t, std::string> keyOfRecord;
    for (const auto &[k, r] : keys_) keyOfRecord[r] = k;
    for (int op = 0; op < kWriterOps && !HasFailure(); ++op) {
        const std::string key = KeyOf(odd.back());
        odd.pop_back();
        Bytes d, img(1, ' ');
        img.insert(img.end(), key.begin(), key.end());
        std::string old;
        std::uint32_t rec = 0;
        if (op % 4 == 3) {
            // A new record with its key (pages split as the order grows).
            rec = Append(writer.c, writer.h);
            ASSERT_NE(rec, 0u) << "append at op " << op;
            AddImage(d, rec, img);
            AddKey(d, 2, rec, writer.slot, Tag(), ' ', Bytes(key.begin(), key.end()));
        } else {
            // A record's key changes: the old key leaves one page, the new one enters another.
            std::uniform_int_distribution<std::uint32_t> pick(1, kRecords);
            rec = pick(rng);
            old = keyOfRecord[rec];
            AddImage(d, rec, img);
            AddKey(d, 4, rec, writer.slot, Tag(), ' ', Bytes(old.begin(), old.end()), Bytes(key.begin(), key.end()));
            keys_.erase(old);
        }
        ASSERT_EQ(Update(writer.c, writer.h, d, 2), 0u) << "write at op " << op;
        keys_[key] = rec;
        keyOfRecord[rec] = key;
        const std::string when = "after op " + std::to_string(op);
        CheckKey(reader, key, when);
        if (!old.empty()) CheckKey(reader, old, when);
        if (op % 30 == 29) sample(when);
    }
    // The writer's own view agrees at the end.
    for (const auto &[k, r] : keys_) {
        if (HasFailure()) break;
        const Answer a = Ask(writer, 24, k);
        EXPECT_EQ(a.found, 1) << k;
        EXPECT_EQ(a.record, r) << k;
    }
}

std::vector<SeekCase> Cases()
{
    std::vector<SeekCase> v;
    for (Kind k : {Kind::Ntx, Kind::Cdx})
        for (bool desc : {false, true})
            for (std::uint8_t m : {std::uint8_t(1), std::uint8_t(k == Kind::Ntx ? 2 : 3)}) v.push_back({k, desc, m});
    return v;
}

INSTANTIATE_TEST_SUITE_P(KindsOrdersModes, SeekKeptPages, ::testing::ValuesIn(Cases()),
                         [](const auto &i) { return Label(i.param); });

} // namespace
