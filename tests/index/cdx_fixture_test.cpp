// CDX files written by other xBase programs: the tag directory, every tag's
// keys in both directions and seeks, checked against the records as
// python3-dbfread reads them from the table.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compact_check.h"
#include "index/cdx_tags.h"
#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/compact_tree.h"
#include "platform/byteorder.h"
#include "platform/file.h"
#include "table/table_test_util.h"

namespace {

// One table record as text, by field name.
struct Rec {
    std::map<std::string, std::string> fields;
};

// recno -> field texts, by dbfread (dates as YYYYMMDD, logicals T/F).
std::vector<Rec> ReadWithDbfread(const std::string &dbf)
{
    // The script prints one line per record, with name=value pairs separated by tabs. The parser
    // below relies on this, so no printed value may contain a tab or a line break.
    const std::string cmd =
        "/usr/bin/python3 -c \"import dbfread,sys\n"
        "t=dbfread.DBF(sys.argv[1],ignore_missing_memofile=True)\n"
        "for r in t:\n"
        " print('\\t'.join(k+'='+(v.strftime('%Y%m%d') if hasattr(v,'strftime') else ('T' if v is True else 'F' if v is False else str(v))) for k,v in r.items() if k!='NOTE'))\" " +
        dbf;
    std::vector<Rec> out;
    FILE *p = popen(cmd.c_str(), "r");
    // If the command cannot start, the list is empty, and the callers notice because they compare
    // its size.
    if (!p) return out;
    std::array<char, 4096> line;
    // fgets takes at most 4095 characters here, so a longer line would arrive as two records.
    while (fgets(line.data(), int(line.size()), p)) {
        Rec r;
        std::stringstream ss(std::string(line.data(), strcspn(line.data(), "\n")));
        std::string kv;
        while (std::getline(ss, kv, '\t')) {
            // Splits at the first equals sign, so a value may contain more of them.
            const auto eq = kv.find('=');
            r.fields[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        out.push_back(r);
    }
    pclose(p);
    return out;
}

// A numeric key of the FoxPro kinds: big-endian double, sign bit flipped for
// positive values, every bit inverted for negative ones.
double DecodeNumberKey(const std::uint8_t *k)
{
    // A set top bit marks a positive number: 1.0 is 3FF0... as a double and BFF0... as a key, so
    // flipping the bit restores it. -1.0 is BFF0... and its key 400F FF..., which is restored by
    // inverting all bits. This form makes plain byte comparison sort keys by value.
    std::uint8_t b[8];
    std::memcpy(b, k, 8);
    if (b[0] & 0x80) b[0] ^= 0x80;
    else for (auto &c : b) c = std::uint8_t(~c);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

// An opened CDX with its tags loaded. The constructor stops at the first failing step and leaves
// ok false, so a test must check ok before it touches the other members. Orders handed out refer
// to the store in here and must not outlive it.
class CdxFixture {
public:
    explicit CdxFixture(const std::string &path, bool write = false) : name_(path)
    {
        const std::uint32_t access = write ? plat::kGenericRead | plat::kGenericWrite : plat::kGenericRead;
        ok = plat::CreateFile(path, access, plat::kFileShareRead | plat::kFileShareWrite,
                              plat::kOpenExisting, plat::kFileAttributeNormal, file_);
        if (!ok) return;
        store = std::make_unique<CIDX_FILE_STORE>(&file_, 512, false, path);
        std::uint8_t hdr[CIDX_HEADER_SIZE];
        // The last condition refuses a compact index without a tag directory, since everything
        // below reads one.
        ok = CdxReadHeaderAt(store.get(), 0, hdr) == 0 &&
             CidxCheckHeader(hdr, store->Size(), 3, &fileHeader) == 0 && (fileHeader.ulFlags & CIDX_OPT_COMPOUND);
        if (!ok) return;
        CdxDirectoryOrder(store.get(), fileHeader, false, name_.c_str(), &dir);
        ok = CdxLoadTags(&dir, false, &tags) == 0;
    }
    std::string TagName(std::size_t slot)
    {
        std::string n;
        EXPECT_EQ(CdxGetTagName(&dir, tags[slot].ulHeaderPos, &n), 0u);
        // The explicit length 2 keeps the zero byte in the set of characters; without it the
        // string would end after the blank. A name without padding is returned whole.
        return n.substr(0, n.find_first_of(std::string(" \0", 2)));
    }
    // Each call makes a new order from the tag as it was loaded, so changes made through one order
    // do not show in another. pad is a blank for character keys and 0 for the numeric tag.
    CIDX_ORDER Order(std::size_t slot, std::uint8_t pad)
    {
        CIDX_ORDER o;
        CdxTagOrder(store.get(), tags[slot], false, 0, pad, name_.c_str(), &o);
        return o;
    }
    bool ok = false;
    std::unique_ptr<CIDX_FILE_STORE> store;
    CIDX_HEADER_INFO fileHeader;
    CIDX_ORDER dir;
    std::vector<CDX_TAG> tags;

private:
    std::string name_;
    plat::File file_;
};

// Walks a tag both ways; returns (key, recno) in order.
std::vector<cidxtest::Entry> Walk(CIDX_ORDER *o)
{
    // Three views of the tag must agree: the forward walk that is returned, a backward walk that
    // has to give the same records in reverse, and the checker's own run, which reports trouble as
    // text.
    std::vector<cidxtest::Entry> fwd;
    CIDX_PATH p;
    std::uint32_t r = 0;
    EXPECT_EQ(CidxGoTop(o, &p, &r), 0u);
    while (r) {
        std::string k(o->ulKeyLength, '\0');
        std::uint32_t r2;
        EXPECT_EQ(CidxPathKey(o, p, reinterpret_cast<std::uint8_t *>(k.data()), &r2), 0u);
        fwd.push_back({k, r});
        EXPECT_EQ(CidxNextKey(o, &p, &r), 0u);
    }
    std::vector<std::uint32_t> back;
    EXPECT_EQ(CidxGoBottom(o, &p, &r), 0u);
    while (r) {
        back.push_back(r);
        EXPECT_EQ(CidxPrevKey(o, &p, &r), 0u);
    }
    EXPECT_EQ(back.size(), fwd.size());
    // The first record from the bottom pairs with the last from the top. Both bounds are tested
    // because the size check above does not stop the test.
    for (std::size_t i = 0; i < back.size() && i < fwd.size(); ++i) EXPECT_EQ(back[i], fwd[fwd.size() - 1 - i].recno);
    cidxtest::Checker chk(o);
    std::vector<cidxtest::Entry> all;
    EXPECT_EQ(chk.Run(&all), "");
    return fwd;
}

void ExpectSeeks(CIDX_ORDER *o, const std::vector<cidxtest::Entry> &keys)
{
    // Seeks every 37th key, which is 28 of 1000. The record number must match too, so if a sampled
    // key has duplicates, the seek has to land on the sampled one.
    for (std::size_t i = 0; i < keys.size(); i += 37) {
        CIDX_PATH p;
        std::uint32_t r = 0;
        bool exact = false;
        ASSERT_EQ(CidxSeek(o, reinterpret_cast<const std::uint8_t *>(keys[i].key.data()), o->ulKeyLength, false, &p,
                           &r, &exact),
                  0u);
        EXPECT_TRUE(exact);
        EXPECT_EQ(r, keys[i].recno);
    }
}

TEST(CdxFixture, TcdxTagsMatchTheTableRecords)
{
    CdxFixture f(std::string(JEX_FIXTURES_DIR) + "/tcdx.cdx");
    ASSERT_TRUE(f.ok);
    const std::vector<Rec> recs = ReadWithDbfread(std::string(JEX_FIXTURES_DIR) + "/tcdx.dbf");
    ASSERT_EQ(recs.size(), 1000u);
    ASSERT_EQ(f.tags.size(), 3u);
    // Slots follow directory (name) order.
    EXPECT_EQ(f.TagName(0), "AMT");
    EXPECT_EQ(f.TagName(1), "DT");
    EXPECT_EQ(f.TagName(2), "NAME");
    EXPECT_EQ(f.tags[0].strForExpr, "OK");
    EXPECT_NE(f.tags[0].stHeader.ulFlags & CIDX_OPT_FOR, 0u);

    // NAME: every record, in name order.
    CIDX_ORDER name = f.Order(2, ' ');
    std::vector<cidxtest::Entry> keys = Walk(&name);
    ASSERT_EQ(keys.size(), 1000u);
    // A multimap keeps equal names in the order they were put in, here by record number, so it can
    // be compared with the index entry by entry.
    std::multimap<std::string, std::uint32_t> want;
    for (std::uint32_t i = 0; i < recs.size(); ++i) {
        std::string n = recs[i].fields.at("NAME");
        n.resize(20, ' ');
        // Position plus one is the record number only while the table has no deleted records,
        // because dbfread leaves those out.
        want.emplace(n, i + 1);
    }
    auto it = want.begin();
    for (const auto &k : keys) {
        EXPECT_EQ(k.key, it->first);
        EXPECT_EQ(k.recno, it->second);
        ++it;
    }
    ExpectSeeks(&name, keys);

    // DT: DTOS(DT), eight digits.
    CIDX_ORDER dt = f.Order(1, ' ');
    keys = Walk(&dt);
    ASSERT_EQ(keys.size(), 1000u);
    for (const auto &k : keys) EXPECT_EQ(k.key, recs[k.recno - 1].fields.at("DT"));
    // Strictly less: the dates in this fixture do not repeat.
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1].key, keys[i].key);
    ExpectSeeks(&dt, keys);

    // AMT FOR OK: exactly the records whose OK is true, in amount order.
    CIDX_ORDER amt = f.Order(0, 0);
    keys = Walk(&amt);
    std::size_t qualifying = 0;
    for (const Rec &r : recs) qualifying += r.fields.at("OK") == "T";
    EXPECT_EQ(keys.size(), qualifying);
    // Starts below any amount in the table, so the first key passes the order check as well.
    double prev = -1e300;
    for (const auto &k : keys) {
        EXPECT_EQ(recs[k.recno - 1].fields.at("OK"), "T");
        const double v = DecodeNumberKey(reinterpret_cast<const std::uint8_t *>(k.key.data()));
        EXPECT_DOUBLE_EQ(v, std::stod(recs[k.recno - 1].fields.at("AMT")));
        EXPECT_GT(v, prev);
        prev = v;
    }
    ExpectSeeks(&amt, keys);
}

TEST(CdxFixture, PyfoxCodeTagMatchesTheTableRecords)
{
    CdxFixture f(std::string(JEX_FIXTURES_DIR) + "/pyfox.cdx");
    ASSERT_TRUE(f.ok);
    const std::vector<Rec> recs = ReadWithDbfread(std::string(JEX_FIXTURES_DIR) + "/pyfox.dbf");
    ASSERT_EQ(f.tags.size(), 1u);
    EXPECT_EQ(f.TagName(0), "CODE");
    CIDX_ORDER code = f.Order(0, ' ');
    std::vector<cidxtest::Entry> keys = Walk(&code);
    // The loop looks up records by the numbers in the keys, so a differing count must end the test
    // first.
    ASSERT_EQ(keys.size(), recs.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::string c = recs[keys[i].recno - 1].fields.at("CODE");
        c.resize(8, ' ');
        EXPECT_EQ(keys[i].key, c);
        if (i) {
            EXPECT_LE(keys[i - 1].key, keys[i].key);
        }
    }
    ExpectSeeks(&code, keys);
}

// Lines "key recno" of one tag as the Perl XBase reader walks it.
std::vector<std::string> PerlWalk(const std::string &file, const std::string &tag, const char *type)
{
    // Error output is merged into the result, so a failing reader shows up as lines of text, and
    // the size check in the caller prints the first of them.
    const std::string cmd = "perl -MXBase::Index -e 'my $i = XBase::Index->new($ARGV[0], tag => $ARGV[1], type => "
                            "$ARGV[2]) or die XBase::Index->errstr; $i->prepare_select; while (my @r = $i->fetch) "
                            "{ print \"@r\\n\" }' " +
                            file + " " + tag + " " + type + " 2>&1";
    std::vector<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 512> line;
    while (fgets(line.data(), int(line.size()), p)) out.emplace_back(line.data(), strcspn(line.data(), "\n"));
    pclose(p);
    return out;
}

// Keys come back padded to the key length, while the expected texts are not, so both blanks and
// zero bytes are cut from the end.
std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

TEST(CdxFixture, KeysWeMaintainInAPeerFileReadBackInThePerlReader)
{
    tabletest::TempDir dir;
    // The test writes to the index, so it works on a copy and leaves the shared fixture alone.
    const std::string path = dir.File("tcdx.cdx");
    {
        const std::vector<std::uint8_t> bytes = tabletest::ReadBytes(std::string(JEX_FIXTURES_DIR) + "/tcdx.cdx");
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    const std::vector<Rec> recs = ReadWithDbfread(std::string(JEX_FIXTURES_DIR) + "/tcdx.dbf");
    ASSERT_EQ(recs.size(), 1000u);
    // These maps follow each change made to the file and are what the other reader must find at
    // the end.
    std::multimap<std::string, std::uint32_t> names, dates;
    for (std::uint32_t i = 0; i < recs.size(); ++i) {
        names.emplace(recs[i].fields.at("NAME"), i + 1);
        dates.emplace(recs[i].fields.at("DT"), i + 1);
    }
    {
        // The inner block closes the file before the Perl reader opens it.
        CdxFixture f(path, true);
        ASSERT_TRUE(f.ok);
        CIDX_ORDER name = f.Order(2, ' '), dt = f.Order(1, ' ');
        // Appended records 1001..1300 and updates of records 1..120 (old key
        // out, new key in), as the update path sends them.
        auto put = [](CIDX_ORDER *o, const std::string &k, std::uint32_t r) {
            std::string key = k;
            key.resize(o->ulKeyLength, ' ');
            bool added = false;
            ASSERT_EQ(CidxInsertKey(o, reinterpret_cast<const std::uint8_t *>(key.data()), r, 0, &added), 0u);
            ASSERT_TRUE(added);
        };
        auto del = [](CIDX_ORDER *o, const std::string &k, std::uint32_t r) {
            std::string key = k;
            key.resize(o->ulKeyLength, ' ');
            bool deleted = false;
            ASSERT_EQ(CidxDeleteKey(o, reinterpret_cast<const std::uint8_t *>(key.data()), r, &deleted), 0u);
            ASSERT_TRUE(deleted);
        };
        for (std::uint32_t r = 1001; r <= 1300; ++r) {
            char n[16], d[16];
            // Record 1001 gets name A31031 and date 20300622. Days stay within 1 to 28, so each
            // date exists. Dates repeat every 84 records, so the DT tag also has to take equal
            // keys that differ only in record number.
            std::snprintf(n, sizeof n, "%c%05u", r % 2 ? 'A' : 'N', (r * 31) % 100000);
            std::snprintf(d, sizeof d, "2030%02u%02u", 1 + r % 12, 1 + r % 28);
            put(&name, n, r);
            put(&dt, d, r);
            names.emplace(n, r);
            dates.emplace(d, r);
        }
        for (std::uint32_t r = 1; r <= 120; ++r) {
            const std::string oldName = recs[r - 1].fields.at("NAME");
            del(&name, oldName, r);
            // Erasing by name would drop other records of the same name too, so the pair is looked
            // up. The loop must end after the erase, which invalidates the iterator.
            for (auto it = names.begin(); it != names.end(); ++it)
                if (it->first == oldName && it->second == r) { names.erase(it); break; }
            char n[16];
            std::snprintf(n, sizeof n, "M%05u", r * 7);
            put(&name, n, r);
            names.emplace(n, r);
        }
        // The orders may hold a new root and free head after the splits; a reader that starts from
        // the file needs them in the tag headers.
        ASSERT_EQ(CdxWriteOrderHeader(&name, f.tags[2].ulHeaderPos, false, 0), 0u);
        ASSERT_EQ(CdxWriteOrderHeader(&dt, f.tags[1].ulHeaderPos, false, 0), 0u);
        // The cast lets the 16-bit counter go from 65535 back to 0.
        ASSERT_EQ(CdxWriteFileCounter(f.store.get(), 3, std::uint16_t(f.fileHeader.usCounter + 1)), 0u);
    }
    auto expect = [&](const std::string &tag, const std::multimap<std::string, std::uint32_t> &want) {
        const std::vector<std::string> got = PerlWalk(path, tag, "C");
        ASSERT_EQ(got.size(), want.size()) << tag << ": " << (got.empty() ? "" : got[0]);
        std::multimap<std::string, std::uint32_t> seen;
        for (const std::string &line : got) {
            // The record number follows the last blank, because the key itself can contain blanks.
            const auto sp = line.rfind(' ');
            seen.emplace(Trim(line.substr(0, sp)), std::uint32_t(std::stoul(line.substr(sp + 1))));
        }
        // This compares the order of equal keys as well: equal dates were added by rising record
        // number, so the file has to list them that way.
        EXPECT_EQ(seen, want) << tag;
        // seen sorts its entries itself and would hide a wrong sequence, so the order of the lines
        // is checked separately.
        for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LE(Trim(got[i - 1].substr(0, got[i - 1].rfind(' '))),
                                                               Trim(got[i].substr(0, got[i].rfind(' '))));
    };
    expect("NAME", names);
    expect("DT", dates);
    // The untouched FOR tag still reads.
    EXPECT_EQ(PerlWalk(path, "AMT", "N").size(), 500u);
}

} // namespace
