// Structural CDX files of other xBase programs end to end over the datagram
// protocol: the table opens with its CDX, whose tags are listed by name;
// walks in both directions and seeks on every tag follow the records as
// python3-dbfread reads them, sorted by (key, record number), and a FOR tag
// holds exactly the records that meet its condition. Appends and updates
// whose requests carry the key entries keep every tag current: afterwards
// the Perl XBase reader walks each tag with one key per qualifying record,
// and the server, opening the table again, walks the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/cdx_support.h"
#include "table/table_test_util.h"

using namespace jextest;
using namespace cdxe2e;

namespace {

struct TagCase {
    const char *name;
    char type;                 // 'C' text, 'N' number
    std::uint16_t keyLength;
    const char *pyKey;         // key of record r as python3-dbfread reads it
    const char *pyFor;         // condition, or "True"
    std::uint8_t pad;
};

// A generated record: its image and, per tag, its key (absent when the
// record does not meet the tag's condition).
struct Generated {
    Bytes image;
    std::vector<std::pair<bool, Bytes>> keys;
};

struct PeerCase {
    const char *label;
    const char *base;                  // table name without extension
    std::vector<const char *> files;   // copied into the data folder
    std::uint32_t recordLength;
    std::vector<TagCase> tags;
    std::function<Generated(std::uint32_t)> make;
};

std::string Fixed(const char *fmt, double v)
{
    char b[32];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

Generated TcdxRecord(std::uint32_t i)
{
    char name[24], date[16];
    std::snprintf(name, sizeof name, "%c%05u", "AQZ"[i % 3], (i * 7717) % 100000);
    std::snprintf(date, sizeof date, "20%02u%02u%02u", 10 + i % 40, 1 + i % 12, 1 + i % 28);
    const double amt = double(i % 400) * 0.75 - 100.0;
    const bool ok = i % 3 != 0;
    Generated g;
    g.image = Text(" ", 50);
    const Bytes n = Text(name, 20), a = Text(Fixed("%10.2f", amt), 10), d = Text(date, 8);
    std::copy(n.begin(), n.end(), g.image.begin() + 1);
    std::copy(a.begin(), a.end(), g.image.begin() + 21);
    std::copy(d.begin(), d.end(), g.image.begin() + 31);
    g.image[39] = ok ? 'T' : 'F';
    g.keys = {{true, n}, {true, d}, {ok, NumberKey(amt)}};
    return g;
}

Generated PyfoxRecord(std::uint32_t i)
{
    char code[16], qty[16];
    std::snprintf(code, sizeof code, "R%05u", (i * 313) % 100000);
    std::snprintf(qty, sizeof qty, "%6u", i % 1000);
    Generated g;
    g.image = Text(" ", 25);
    const Bytes c = Text(code, 8), q = Text(qty, 6);
    std::copy(c.begin(), c.end(), g.image.begin() + 1);
    std::copy(q.begin(), q.end(), g.image.begin() + 9);
    g.keys = {{true, c}};
    return g;
}

const PeerCase kCases[] = {
    {"tcdx", "tcdx", {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx"}, 50,
     {{"NAME", 'C', 20, "r['NAME'].rstrip()", "True", ' '},
      {"DT", 'C', 8, "r['DT'].strftime('%Y%m%d')", "True", ' '},
      {"AMT", 'N', 8, "float(r['AMT'])", "r['OK']", 0}},
     TcdxRecord},
    {"pyfox", "pyfox", {"pyfox.dbf", "pyfox.fpt", "pyfox.cdx"}, 25,
     {{"CODE", 'C', 8, "r['CODE'].rstrip()", "True", ' '}},
     PyfoxRecord},
};

void PrintTo(const PeerCase &c, std::ostream *os) { *os << c.label; }

struct Listed {
    std::string key;
    std::uint32_t rec;
};

class PeerCdx : public ServerProcessTest<::testing::TestWithParam<PeerCase>> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        for (const char *f : GetParam().files)
            std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/" + f, data_ + "/" + f);
    }
    std::string Table() const { return data_ + "/" + GetParam().base + ".dbf"; }
    // A tag's (key, record) pairs as the peer reads the table, sorted.
    std::vector<Listed> Listing(const TagCase &t)
    {
        const std::string out = tabletest::RunPython(data_,
            std::string("import dbfread\n"
                        "t = list(dbfread.DBF('") + GetParam().base + ".dbf', load=True))\n"
            "rows = sorted((" + t.pyKey + ", i + 1) for i, r in enumerate(t) if " + t.pyFor + ")\n"
            "print(''.join('%s|%d\\n' % (k, n) for k, n in rows), end='')\n");
        std::vector<Listed> v;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            const auto bar = line.rfind('|');
            v.push_back({line.substr(0, bar), std::uint32_t(std::stoul(line.substr(bar + 1)))});
        }
        return v;
    }
    static Bytes KeyBytes(const TagCase &t, const std::string &key)
    {
        return t.type == 'N' ? NumberKey(std::stod(key)) : Text(key, t.keyLength);
    }
    static std::vector<std::uint32_t> Records(const std::vector<Listed> &v)
    {
        std::vector<std::uint32_t> r;
        for (const Listed &l : v) r.push_back(l.rec);
        return r;
    }
    // Opens the table with its structural CDX; slot of every tag by name.
    void Open(WireClient &c, Opened *o, std::map<std::string, std::int16_t> *slots)
    {
        *o = OpenWithIndex(c, Table(), true);
        ASSERT_EQ(o->status, 0u);
        ASSERT_EQ(o->tags, GetParam().tags.size());
        slots->clear();
        for (std::int16_t t = 0; t < std::int16_t(o->tags); ++t) {
            const TagHeader th = ReadTag(c, o->handle, o->slot, t);
            ASSERT_EQ(th.status, 0u) << t;
            EXPECT_EQ(th.data.size(), 1024u);
            (*slots)[th.name] = t;
        }
    }
    // Both walks of every tag against the peer's listing.
    void ExpectWalks(WireClient &c, const Opened &o, const std::map<std::string, std::int16_t> &slots, const char *when)
    {
        for (const TagCase &t : GetParam().tags) {
            SCOPED_TRACE(std::string(when) + " " + t.name);
            const std::vector<std::uint32_t> want = Records(Listing(t));
            ASSERT_FALSE(want.empty());
            const std::int16_t tag = slots.at(t.name);
            EXPECT_EQ(Walk(c, o.handle, o.slot, tag, true, 41, GetParam().recordLength), want);
            EXPECT_EQ(Walk(c, o.handle, o.slot, tag, false, 64, GetParam().recordLength),
                      std::vector<std::uint32_t>(want.rbegin(), want.rend()));
        }
    }
};

TEST_P(PeerCdx, OpensWithItsTableAndEveryTagFollowsThePeersRecords)
{
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    Opened o;
    std::map<std::string, std::int16_t> slots;
    ASSERT_NO_FATAL_FAILURE(Open(c, &o, &slots));
    std::set<std::string> names, want;
    for (const auto &[n, s] : slots) names.insert(n);
    for (const TagCase &t : GetParam().tags) want.insert(t.name);
    EXPECT_EQ(names, want);
    // Tag slots past the tag count, and -1, are no tags.
    EXPECT_EQ(ReadTag(c, o.handle, o.slot, std::int16_t(o.tags)).status, kIllegalTag);
    EXPECT_EQ(ReadTag(c, o.handle, o.slot, -1).status, kIllegalTag);
    ASSERT_NO_FATAL_FAILURE(ExpectWalks(c, o, slots, "peer file"));
    // Seeks of every 23rd key find the first record of that key.
    for (const TagCase &t : GetParam().tags) {
        const std::vector<Listed> l = Listing(t);
        for (std::size_t i = 0; i < l.size(); i += 23) {
            std::size_t first = i;
            while (first > 0 && l[first - 1].key == l[i].key) --first;
            const SeekResult s = Seek(c, o.handle, o.slot, slots.at(t.name), KeyBytes(t, l[i].key));
            ASSERT_EQ(s.status, 0u) << t.name << " " << l[i].key;
            EXPECT_EQ(s.found, 1) << t.name << " " << l[i].key;
            EXPECT_EQ(s.record, l[first].rec) << t.name << " " << l[i].key;
        }
    }
    // A FOR tag holds only the records that meet its condition.
    if (GetParam().tags.size() == 3) {
        const std::vector<Listed> amt = Listing(GetParam().tags[2]);
        EXPECT_EQ(amt.size(), 500u);
        for (const Listed &l : amt) EXPECT_EQ(l.rec % 2, 0u) << l.rec;
    }
}

TEST_P(PeerCdx, AppendsAndUpdatesKeepEveryTagCurrentForThePerlReader)
{
    const PeerCase &pc = GetParam();
    // Old keys of the peer's records, per tag.
    std::vector<std::map<std::uint32_t, std::string>> oldKeys(pc.tags.size());
    for (std::size_t t = 0; t < pc.tags.size(); ++t)
        for (const Listed &l : Listing(pc.tags[t])) oldKeys[t][l.rec] = l.key;
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    Opened o;
    std::map<std::string, std::int16_t> slots;
    ASSERT_NO_FATAL_FAILURE(Open(c, &o, &slots));
    std::vector<std::int16_t> tagOf;
    for (const TagCase &t : pc.tags) tagOf.push_back(slots.at(t.name));
    // Appends: image and one key entry per qualifying tag.
    std::vector<std::pair<std::uint32_t, Generated>> added;
    for (std::uint32_t i = 0; i < 300; ++i) {
        const std::uint32_t rec = Append(c, o.handle);
        ASSERT_NE(rec, 0u);
        Generated g = pc.make(i);
        Bytes d;
        AddImage(d, rec, g.image);
        std::uint16_t n = 1;
        for (std::size_t t = 0; t < pc.tags.size(); ++t)
            if (g.keys[t].first) AddKey(d, 2, rec, o.slot, tagOf[t], pc.tags[t].pad, g.keys[t].second), ++n;
        ASSERT_EQ(Update(c, o.handle, d, n), 0u) << rec;
        added.emplace_back(rec, std::move(g));
    }
    // Updates of the peer's records: replace, or delete and insert where the
    // record leaves or enters a FOR tag.
    for (std::uint32_t rec = 1; rec <= 90; rec += 3) {
        const Generated g = pc.make(1000 + rec);
        Bytes d;
        AddImage(d, rec, g.image);
        std::uint16_t n = 1;
        for (std::size_t t = 0; t < pc.tags.size(); ++t) {
            const auto old = oldKeys[t].find(rec);
            const bool had = old != oldKeys[t].end();
            const std::int16_t tag = tagOf[t];
            const std::uint8_t pad = pc.tags[t].pad;
            if (had && g.keys[t].first) AddKey(d, 4, rec, o.slot, tag, pad, KeyBytes(pc.tags[t], old->second), g.keys[t].second);
            else if (had) AddKey(d, 3, rec, o.slot, tag, pad, KeyBytes(pc.tags[t], old->second));
            else if (g.keys[t].first) AddKey(d, 2, rec, o.slot, tag, pad, g.keys[t].second);
            else continue;
            ++n;
        }
        ASSERT_EQ(Update(c, o.handle, d, n), 0u) << rec;
    }
    // The server finds the appended keys.
    for (std::size_t i = 0; i < added.size(); i += 17)
        for (std::size_t t = 0; t < pc.tags.size(); ++t) {
            if (!added[i].second.keys[t].first) continue;
            const SeekResult s = Seek(c, o.handle, o.slot, tagOf[t], added[i].second.keys[t].second);
            EXPECT_EQ(s.found, 1) << pc.tags[t].name << " " << added[i].first;
        }
    ASSERT_NO_FATAL_FAILURE(ExpectWalks(c, o, slots, "after the changes"));
    Reply r;
    ASSERT_TRUE(c.Request(RequestHeader(3, o.handle), {}, &r));
    ASSERT_EQ(r.status, 0u);
    // The Perl reader walks every tag in order with one key per qualifying record.
    const std::string cdx = data_ + "/" + pc.base + ".cdx";
    for (const TagCase &t : pc.tags) {
        SCOPED_TRACE(t.name);
        const std::vector<Listed> want = Listing(t);
        const std::vector<std::string> got = PerlWalk(cdx, t.name, t.type == 'N' ? "N" : "C");
        ASSERT_EQ(got.size(), want.size()) << (got.empty() ? "" : got[0]);
        if (t.type == 'C') {
            std::string pairs;
            for (const Listed &l : want) pairs += l.key + "|" + std::to_string(l.rec) + "\n";
            EXPECT_EQ(PerlPairs(got), pairs);
        } else {
            std::vector<double> keys;
            for (const std::string &l : got) keys.push_back(std::stod(l.substr(0, l.rfind(' '))));
            EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
            std::multiset<std::uint32_t> seen, wanted;
            for (const std::string &l : got) seen.insert(std::uint32_t(std::stoul(l.substr(l.rfind(' ') + 1))));
            for (const Listed &l : want) wanted.insert(l.rec);
            EXPECT_EQ(seen, wanted);
        }
    }
    // Opened again, the server walks what it wrote.
    WireClient c2(srv_.UdpPort());
    ConnectOk(c2);
    ASSERT_NO_FATAL_FAILURE(Open(c2, &o, &slots));
    ASSERT_NO_FATAL_FAILURE(ExpectWalks(c2, o, slots, "opened again"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PeerCdx, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PeerCase> &i) { return std::string(i.param.label); });

} // namespace
