// Shared set-up of the full-text end-to-end tests: the NTX fixture table of
// another xBase program (NAME C20 "N00001".., NOTE M "memo text for record
// i" in a DBT) copied into the server's data folder, its texts as an outside
// reader (python3-dbfread) sees them, and the requests the tests send:
// filters (set command 6, optimized filters of request 65), set commands,
// index open / close / create,
// content-order builds (request 79) and walks of the filtered table.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "index/cdx_tags.h"
#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/fts_maint.h"
#include "index/fts_test_util.h"
#include "table/table_test_util.h"

namespace jextest {

// (word, record, count) of every entry of a content order.
using FtsEntries = std::set<std::tuple<std::string, std::uint32_t, std::uint16_t>>;

// The word rules of the character-field orders the tests build: words run
// between blanks and are folded to lower case, "the" is noise, words below 3
// letters are skipped, longer ones cut to ulMaxWord; one entry per (word,
// record) with its count.
inline FtsEntries FtsWordModel(const std::vector<std::string> &texts, std::size_t ulMaxWord)
{
    FtsEntries out;
    for (std::uint32_t r = 1; r <= texts.size(); ++r) {
        std::map<std::string, std::uint16_t> count;
        std::istringstream in(texts[r - 1]);
        for (std::string w; in >> w;) {
            for (char &c : w) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (w.size() < 3 || w == "the") continue;
            ++count[w.substr(0, ulMaxWord)];
        }
        for (const auto &[w, n] : count) out.emplace(w, r, n);
    }
    return out;
}

// The entries of the first tag of a CDX (kind 3) or JXK (6) file, or of
// the order of a compact IDX (4), read from a copy of the file's bytes.
inline FtsEntries FtsFileEntries(const std::string &path, std::uint8_t kind = 3)
{
    FtsEntries out;
    const bool jxk = kind == 6;
    const Bytes img = tabletest::ReadBytes(path);
    const std::uint32_t ps = jxk && img.size() > JXK_HOFS_PAGE_SIZE + 1 ? GetLe16(img, JXK_HOFS_PAGE_SIZE) : CIDX_PAGE_SIZE;
    CIDX_MEMORY_STORE store(ps, jxk);
    store.vImage = img;
    std::uint8_t fh[CIDX_HEADER_SIZE];
    EXPECT_EQ(CdxReadHeaderAt(&store, 0, fh), 0u);
    CIDX_HEADER_INFO fi;
    EXPECT_EQ(jxk ? CidxCheckJxkHeader(fh, store.Size(), &fi) : CidxCheckHeader(fh, store.Size(), 2, &fi), 0u);
    CIDX_ORDER o;
    if (kind == 4) {
        o.pStore = &store;
        o.pszName = path.c_str();
        o.ulRoot = fi.ulRoot;
        o.ulKeyLength = fi.ulKeyLength;
        o.ulFlags = fi.ulFlags;
        o.bOccurrences = (fi.ulFlags & CIDX_OPT_CONTENT) != 0;
        o.ucPad = ' ';
    } else {
        CIDX_ORDER dir;
        CdxDirectoryOrder(&store, fi, jxk, path.c_str(), &dir);
        std::vector<CDX_TAG> tags;
        EXPECT_EQ(CdxLoadTags(&dir, jxk, &tags), 0u);
        if (tags.size() != 1) return out;
        CdxTagOrder(&store, tags[0], jxk, 0, ' ', path.c_str(), &o);
    }
    EXPECT_NE(o.ulFlags & CIDX_OPT_CONTENT, 0u) << "not a content order";
    FTS_TREE_KEYS k(&o);
    for (const ftstest::Entry &x : ftstest::ScanEntries(k)) out.insert(x);
    return out;
}

// NAME and NOTE of each record, as dbfread reads them.
inline std::vector<std::pair<std::string, std::string>> FtsReadTexts(const std::string &path)
{
    std::vector<std::pair<std::string, std::string>> out;
    const std::string cmd = "/usr/bin/python3 -c \"import dbfread,sys\nfor r in dbfread.DBF(sys.argv[1], "
                            "load=True): print(r['NAME'] + '|' + r['NOTE'])\" " + path;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        const std::size_t bar = s.find('|');
        if (bar == std::string::npos) break;
        out.emplace_back(s.substr(0, bar), s.substr(bar + 1));
    }
    pclose(p);
    return out;
}

// The answer of an optimized filter: status and level (3 full, 1 partial, 5 none).
struct WyxAnswer {
    std::uint32_t status = 0xFFFFFFFFu;
    std::uint8_t level = 0;
};

// Options of a content-order build (request 79 with the content flag).
struct FtsBuildSpec {
    std::uint8_t kind = 3;          // 3 CDX tag, 4 compact IDX, 6 JXK tag
    std::int16_t tag = 0;
    std::string name = "WORDS";
    std::string field = "NOTE";
    std::uint16_t maxWord = 16;     // the key length
    std::uint16_t minWord = 2;
    std::uint16_t ftsFlags = 0x200; // request bits: 0x100 case, 0x80 not maintained, 0x200 keep score, 0x400 numbers
    std::string delimiters = " ", noise = "text", drop, conditional;
    std::string forCond;
};

class FtsE2eBase : public ServerProcessTest<> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        for (const char *f : {"tntx.dbf", "tntx.dbt"})
            tabletest::WriteBytes(data_ + "/" + f, tabletest::ReadBytes(std::string(JEX_FIXTURES_DIR) + "/" + f));
        path_ = data_ + "/tntx.dbf";
    }

    std::uint16_t Open(WireClient &c)
    {
        ConnectOptions o;
        o.path = data_;
        ConnectReply cr;
        if (!c.Connect(o, &cr) || cr.status != 0) return 0;
        Reply r;
        std::uint16_t h = 0;
        OpenShared(c, path_, 2, 1, &r, &h);
        return h;
    }

    // Request 38: a set command with a text.
    static std::uint32_t Set(WireClient &c, std::uint16_t h, std::uint8_t sub, const std::string &text)
    {
        Bytes hd = RequestHeader(38, h);
        hd[3] = sub;
        Bytes d(text.begin(), text.end());
        PutLe16(hd, 6, std::uint16_t(d.size()));
        Reply r;
        EXPECT_TRUE(c.Request(hd, d, &r));
        return r.status;
    }
    static std::uint32_t SetFilter(WireClient &c, std::uint16_t h, const std::string &text) { return Set(c, h, 6, text); }

    // Request 8: an index file opened into the next slot.
    static std::uint32_t OpenIndex(WireClient &c, std::uint16_t h, const std::string &path, std::int16_t *pSlot)
    {
        Bytes hd = RequestHeader(8, h);
        PutLe16(hd, 3, 0);
        PutLe16(hd, 5, 0);
        hd[7] = 3;
        Bytes d(path.begin(), path.end());
        d.push_back(0);
        Reply r;
        EXPECT_TRUE(c.Request(hd, d, &r));
        *pSlot = r.header.size() >= 6 ? std::int16_t(GetLe16(r.header, 4)) : -1;
        return r.status;
    }

    static std::uint32_t CloseIndex(WireClient &c, std::uint16_t h, std::int16_t slot)
    {
        Bytes hd = RequestHeader(9, h);
        PutLe16(hd, 3, std::uint16_t(slot));
        Reply r;
        EXPECT_TRUE(c.Request(hd, {}, &r));
        return r.status;
    }

    // Request 7: a new index file of a kind; its slot in *pSlot.
    static std::uint32_t CreateIndex(WireClient &c, std::uint16_t h, const std::string &path, std::uint8_t kind,
                                     std::int16_t *pSlot)
    {
        Bytes rq = RequestHeader(7, h);
        rq[3] = kind;
        Bytes d(path.begin(), path.end());
        d.push_back(0);
        Reply r;
        EXPECT_TRUE(c.Request(rq, d, &r));
        *pSlot = r.header.size() >= 6 ? std::int16_t(GetLe16(r.header, 4)) : -1;
        return r.status;
    }

    // Request 79 with the content flag: the key expression, the four
    // option texts, then the FOR condition.
    static std::uint32_t BuildContent(WireClient &c, std::uint16_t h, std::int16_t slot, const FtsBuildSpec &s)
    {
        Bytes hd = RequestHeader(79, h);
        hd[3] = s.kind;
        PutLe16(hd, 4, std::uint16_t(slot));
        PutLe16(hd, 6, std::uint16_t(s.kind == 4 ? -1 : s.tag));
        PutLe16(hd, 8, std::uint16_t(0x40 | s.ftsFlags | (s.forCond.empty() ? 0 : 0x04)));
        PutLe16(hd, 10, s.minWord);
        PutLe16(hd, 12, 0xFFFF);
        PutLe16(hd, 14, 0xFFFF);
        hd[17] = ' ';
        Bytes d(146, 0);
        std::memcpy(d.data(), s.name.data(), std::min<std::size_t>(s.name.size(), 128));
        PutLe16(d, 129, s.maxWord);
        for (const std::string *t : {&s.field, &s.delimiters, &s.noise, &s.drop, &s.conditional}) {
            d.insert(d.end(), t->begin(), t->end());
            d.push_back(0);
        }
        if (!s.forCond.empty()) {
            d.insert(d.end(), s.forCond.begin(), s.forCond.end());
            d.push_back(0);
        }
        Reply r;
        EXPECT_TRUE(c.Request(hd, d, &r));
        return r.status;
    }

    // Request 92: one record image written back.
    static std::uint32_t UpdateRecord(WireClient &c, std::uint16_t h, std::uint32_t rec, const Bytes &image)
    {
        Bytes d(5, 0);
        d[0] = 92;
        PutLe16(d, 1, h);
        PutLe16(d, 3, 1);
        d.push_back(1);
        for (int i = 0; i < 4; ++i) d.push_back(std::uint8_t(rec >> (8 * i)));
        d.insert(d.end(), image.begin(), image.end());
        Reply r;
        EXPECT_TRUE(c.Request(RequestHeader(92), d, &r));
        return r.status;
    }

    // Request 65 sub-command 3: the filter set and kept as the table's
    // optimized filter, its residual resolved now (1) or lazily (0).
    static WyxAnswer SetOptimized(WireClient &c, std::uint16_t h, const std::string &text, std::uint8_t resolve)
    {
        Bytes hd = RequestHeader(65, h);
        PutLe16(hd, 3, 3);
        hd[9] = 1;
        hd[10] = resolve;
        Bytes d(text.begin(), text.end());
        d.push_back(0);
        Reply r;
        WyxAnswer a;
        EXPECT_TRUE(c.Request(hd, d, &r));
        a.status = r.status;
        if (r.header.size() >= 5) a.level = r.header[4];
        return a;
    }

    // Request 101: the stored counts of a word (mode 0) or prefix (1) in the
    // content order at (slot, tag), for one record or all (0); the status in
    // *pStatus.
    static std::uint32_t Score(WireClient &c, std::uint16_t h, std::int16_t slot, std::int16_t tag,
                               const std::string &word, std::uint16_t mode, std::uint32_t rec, std::uint32_t *pStatus)
    {
        Bytes hd = RequestHeader(101, h);
        PutLe16(hd, 3, std::uint16_t(slot));
        PutLe16(hd, 5, std::uint16_t(tag));
        PutLe16(hd, 7, mode);
        PutLe16(hd, 9, std::uint16_t(word.size()));
        PutLe32(hd, 11, rec);
        Reply r;
        EXPECT_TRUE(c.Request(hd, Bytes(word.begin(), word.end()), &r));
        *pStatus = r.status;
        return r.header.size() >= 8 ? GetLe32(r.header, 4) : 0xFFFFFFFFu;
    }

    // A filter (set command 6) lets through exactly the records 1..n that pred selects.
    template <class Pred>
    static void ExpectFilter(WireClient &c, std::uint16_t h, const std::string &filter, std::uint32_t n, Pred pred)
    {
        SCOPED_TRACE(filter);
        std::vector<std::uint32_t> want;
        for (std::uint32_t r = 1; r <= n; ++r)
            if (pred(r)) want.push_back(r);
        ASSERT_EQ(SetFilter(c, h, filter), 0u);
        std::uint32_t st = 0;
        EXPECT_EQ(Walk(c, h, &st), want);
        EXPECT_EQ(st, 0u);
    }

    // Top, then skips of 50 records a reply: every record the filter lets
    // through in natural order, or up to the first error (*pStatus).
    static std::vector<std::uint32_t> Walk(WireClient &c, std::uint16_t h, std::uint32_t *pStatus)
    {
        std::vector<std::uint32_t> out;
        Bytes hd = RequestHeader(21, h);
        PutLe16(hd, 3, 0xFFFF);
        hd[5] = 1;
        PutLe16(hd, 6, 0xFFFF);
        hd[8] = ' ';
        Reply r;
        EXPECT_TRUE(c.Request(hd, {}, &r));
        *pStatus = r.status;
        if (r.status || r.header.size() < 8 || GetLe32(r.header, 4) == 0) return out;
        std::uint32_t cur = GetLe32(r.header, 4);
        out.push_back(cur);
        for (int guard = 0; guard < 200; ++guard) {
            const SkipRunRequest s = SkipRun(h, cur, 1, 50);
            Reply q;
            EXPECT_TRUE(c.Request(s.header, s.data, &q));
            *pStatus = q.status;
            if (q.status || q.header.size() < 10) break;
            const std::uint16_t got = GetLe16(q.header, 8);
            const std::size_t step = q.data.size() / (got ? got : 1);
            for (std::uint16_t i = 0; i < got; ++i) out.push_back(GetLe32(q.data, i * step));
            if (got == 0 || GetLe16(q.header, 4) != 0) break;
            cur = out.back();
        }
        return out;
    }

    std::string path_;
};

} // namespace jextest
