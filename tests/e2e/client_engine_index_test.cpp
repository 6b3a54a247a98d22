// The client engine's index file and order objects and the table object's
// filters inside the real jex (JexTestTable scripts through the test seam).
// Orders of files other programs wrote (the CDX and NTX fixtures) and
// orders the server built answer exact, soft and last seeks, skips both
// ways, top and bottom scopes, key counts and key numbers as a bisect
// model over python3-dbfread's records sorted by (key, record number)
// answers; relative positions follow the order; the keys the engine builds
// are the keys the Perl XBase reader reads from the files; callers' values
// of every key type become the key bytes the order holds; descending and
// unique orders read as such. Plain and optimized filters show the records
// a brute-force selection over dbfread's rows shows, at the level the
// optimizer gives each filter, also after a remote client changed records.
// Bad order names and numbers, closed index files and wrong kinds answer
// the engine's codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/cdx_support.h"
#include "e2e/command_output.h"
#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

std::vector<std::string> Split(const std::string &s, char c)
{
    std::vector<std::string> v;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, c)) v.push_back(cur);
    return v;
}

std::string Rstrip(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
    return s;
}

// The bisect model of one order, in Python over dbfread's rows: the rows'
// keys as the order stores them (text keys blank-padded, FoxPro numbers
// and dates as sortable doubles), sorted by key and record number (read
// backward for a descending compact order), and a cursor that answers the
// driver's order operations line for line.
const char *const kModel = R"PY(
import bisect, struct, sys, dbfread
rows = list(dbfread.DBF(FILE, load=True))
N = len(rows)
def dkey(x):
    b = bytearray(struct.pack('>d', float(x)))
    if x >= 0: b[0] |= 0x80
    else: b = bytearray(255 - c for c in b)
    return bytes(b)
def jul(d): return d.toordinal() + 1721425
keyf = eval('lambda r: ' + KEY)
cond = eval('lambda r: ' + COND)
L = sorted((keyf(r), i + 1) for i, r in enumerate(rows) if cond(r))
if DESC: L.reverse()
def cmp(a, b):
    c = (a > b) - (a < b)
    return -c if DESC else c
import datetime
def val(w):
    if w.startswith('t:') and DATES:
        m, d, y = w[2:].split('/')
        return dkey(jul(datetime.date(int(y), int(m), int(d))))
    if w.startswith('t:'): return w[2:].replace('~', ' ').encode('latin-1')
    if w.startswith('d:'): return dkey(float(w[2:]))
    if w.startswith('x:'): return bytes.fromhex(w[2:])
    return b''
top = bottom = None
pos = 'both'
found = 0
def rec(): return L[pos][1] if isinstance(pos, int) else (0 if pos == 'bof' else N + 1)
def where(): return '%d %d %d' % (rec(), 1 if pos in ('bof', 'both') else 0, 1 if pos in ('eof', 'both') else 0)
def outside(k):
    if top is not None and cmp(k[:len(top)], top) < 0: return -1
    if bottom is not None and cmp(k[:len(bottom)], bottom) > 0: return 1
    return 0
def scoped(): return [p for p in L if outside(p[0]) == 0]
def first_at(k):
    m = len(k)
    for i, p in enumerate(L):
        if cmp(p[0][:m], k) >= 0: return i
    return None
def last_at(k):
    m = len(k); j = None
    for i, p in enumerate(L):
        if cmp(p[0][:m], k) <= 0: j = i
    return j
def nextkey(k):
    b = bytearray(k)
    for i in range(len(b) - 1, -1, -1):
        if b[i] != 255: b[i] += 1; return bytes(b)
        b[i] = 0
    return b'\xff' * len(b)
def gotop():
    global pos
    if top is not None: return seekkey(top, 'soft', True)
    pos = 0 if L else 'both'
    if bottom is not None and isinstance(pos, int) and outside(L[pos][0]) > 0: pos = 'eof'
    return 0
def gobottom():
    global pos
    if bottom is not None:
        j = last_at(bottom); pos = j if j is not None else 'both'
    else: pos = len(L) - 1 if L else 'both'
    if isinstance(pos, int) and outside(L[pos][0]) != 0: pos = 'both'
    return 0
def seekkey(k, mode, fromtop=False):
    global pos, found
    if bottom is not None and k:
        n = min(len(k), len(bottom))
        if cmp(k[:n], bottom[:n]) > 0: pos = 'eof'; found = 0; return 0
    if mode == 'after': k = nextkey(k)
    hard = mode == 'hard'
    if hard and top is not None and k:
        n = min(len(k), len(top))
        if cmp(k[:n], top[:n]) < 0: pos = 'eof'; found = 0; return 0
    if not k: return gotop()
    i = first_at(k)
    found = 1 if i is not None and L[i][0][:len(k)] == k else 0
    pos = i if i is not None and (found or not hard) else 'eof'
    if (top is not None or bottom is not None) and isinstance(pos, int):
        o = outside(L[pos][0])
        if o > 0: pos = 'eof'; found = 0
        elif o < 0:
            if fromtop: pos = 'eof'; return 5088
            if hard: pos = 'eof'; found = 0
            else:
                f = found; gotop(); found = f
    if mode == 'after': found = 0 if pos == 'eof' else 1
    return 0
def skip(n):
    global pos
    if n < 0 and pos in ('eof', 'both'):
        gobottom(); n += 1
        if n == 0 or not isinstance(pos, int): return 0
    elif n > 0 and pos in ('bof', 'both'):
        gotop(); n -= 1
        if n == 0 or not isinstance(pos, int): return 0
    elif (n > 0 and pos == 'eof') or (n < 0 and pos == 'bof'): return 0
    j = pos + n
    pos = 'eof' if j >= len(L) else ('bof' if j < 0 else j)
    if isinstance(pos, int):
        o = outside(L[pos][0])
        if n > 0 and o > 0: pos = 'eof'
        elif n < 0 and o < 0: pos = 'bof'
    return 0
out = []
for line in OPS.split(';'):
    w = line.split()
    op, a = w[0], w[1:]
    if op == 'ixscope':
        v = val(a[1])
        if a[0] == '1': top = v
        else: bottom = v
        out.append('scope 0')
    elif op == 'ixclearscope':
        if a[0] == '1': top = None
        else: bottom = None
        out.append('clearscope 0')
    elif op in ('ixtop', 'ixbottom', 'ixskip'):
        e = gotop() if op == 'ixtop' else gobottom() if op == 'ixbottom' else skip(int(a[0]))
        out.append('pos %d %s' % (e, where()))
    elif op == 'ixseek':
        mode = 'soft' if 'soft' in a else 'after' if 'after' in a else 'hard'
        e = seekkey(val(a[0]), mode)
        out.append('seek %d %d %s' % (e, found, where()))
    elif op == 'ixseeklast':
        k = val(a[0])
        if not k: gobottom(); found = 1 if isinstance(pos, int) else 0
        else:
            j = last_at(k)
            if j is None: pos = 'both'; found = 0
            elif L[j][0][:len(k)] != k or outside(L[j][0]) != 0: pos = 'eof'; found = 0
            else: pos = j; found = 1
        out.append('seek 0 %d %s' % (found, where()))
    elif op == 'ixkeycount':
        out.append('keycount 0 %d %s' % (len(scoped()), where()))
    elif op == 'ixkeynum':
        if pos in ('bof', 'both'): n = 0
        elif pos == 'eof': n = len(scoped()) + 1
        else: n = 0 if outside(L[pos][0]) else scoped().index(L[pos]) + 1
        out.append('keynum 0 %d %s' % (n, where()))
    elif op == 'ixwalk':
        s = int(a[0]); recs = []
        gobottom() if s < 0 else gotop()
        while isinstance(pos, int):
            recs.append(str(L[pos][1])); skip(s)
        out.append(' '.join(['ixwalk 0'] + recs)); out.append('end ' + where())
    else:
        out.append('?' + op)
print('\n'.join(out))
)PY";

class ClientEngineIndex : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_TEST_KDL, {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx", "tntx.dbf", "tntx.dbt", "tntx_name.ntx",
                                       "tntx_dt.ntx", "pyfox.dbf", "pyfox.fpt", "pyfox.cdx"});
    }
    void TearDown() override
    {
        Script("end|");
        ModuleServerTest::TearDown();
    }

    // The last answer line of a script.
    std::string Last(const std::string &script)
    {
        const auto lines = Split(Rstrip(Script(script)), '\n');
        return lines.empty() ? "" : Rstrip(lines.back());
    }

    // Copies a fixture table (and its files) under a new base name, so a
    // case may change or index it.
    static std::string CopyOf(const std::string &base, const std::string &to, const std::vector<std::string> &exts)
    {
        for (const std::string &e : exts) {
            std::filesystem::remove(data_ + "/" + to + e);
            std::filesystem::copy_file(data_ + "/" + base + e, data_ + "/" + to + e);
        }
        return data_ + "/" + to + ".dbf";
    }

    // "@/" in a script names the data folder.
    static std::string InData(std::string s)
    {
        for (std::size_t at = s.find("@/"); at != std::string::npos; at = s.find("@/", at))
            s.replace(at, 1, data_);
        return s;
    }
};

// ---- orders against the bisect model ----------------------------------------------------

struct OrderModelCase {
    const char *pszName;
    const char *pszOpen;   // the script that opens the table and selects the order
    const char *pszFile;   // the table dbfread reads
    const char *pszKey;    // Python: the key bytes of row r
    const char *pszFor;    // Python condition
    bool bDescending;
    const char *pszOps;    // order operations, ';'-separated
};

// Keys and probes of the fixture data: NAME is "N" and five digits of
// (i * 7919) mod 1000, so every name is there once; DT runs from
// 2024-01-02; AMT is i * 1.25 (keys only where OK).
const char *const kNameOps =
    "ixwalk 1;ixwalk -1;ixwalk 7;ixwalk -13;"
    "ixseek t:N00500;ixkeynum;ixseek t:N00500~~~~~~~~~~~~~~;ixseek t:N005;ixseek t:N005 soft;ixkeynum;"
    "ixseek t:N0050;ixskip 1;ixskip -3;ixkeynum;ixseek t:N00500 soft;ixseek t:N00500 after;ixseek t:N0099 after;"
    "ixseek t:A soft;ixkeynum;ixseek t:Z soft;ixkeynum;ixseek t:Z;ixskip -1;ixkeynum;ixseek t:A;ixskip 1;"
    "ixseeklast t:N001;ixseeklast t:N0012;ixseeklast t:N00999;ixseeklast t:A;ixseeklast t:N00999x;ixkeycount;"
    "ixscope 1 t:N001;ixscope 2 t:N003;ixtop;ixkeynum;ixbottom;ixkeynum;ixkeycount;ixwalk 1;ixwalk -1;ixwalk 9;"
    "ixseek t:N002 soft;ixkeynum;ixseek t:N000 soft;ixseek t:N000;ixseek t:N005 soft;ixseek t:N0025;ixskip 200;"
    "ixskip -1;ixkeynum;ixseeklast t:N002;ixseeklast t:N0009;ixseeklast t:N009;"
    "ixclearscope 1;ixtop;ixkeycount;ixwalk -3;ixclearscope 2;ixscope 2 t:N0000;ixtop;ixbottom;ixkeycount;"
    "ixclearscope 2;ixscope 1 t:N0099;ixtop;ixskip -1;ixskip 1;ixbottom;ixkeycount;ixwalk 1;ixscope 2 t:N00995;"
    "ixkeycount;ixwalk -1;ixscope 1 t:N006;ixkeycount;ixtop;ixbottom;ixwalk 1";
// The same with scopes the way a descending order reads (top above bottom).
const char *const kDescendingNameOps =
    "ixwalk 1;ixwalk -3;ixseek t:N005;ixkeynum;ixseek t:N005 soft;ixseek t:N0055 after;ixseeklast t:N005;ixkeycount;"
    "ixscope 1 t:N003;ixscope 2 t:N001;ixtop;ixkeynum;ixbottom;ixkeynum;ixkeycount;ixwalk 1;ixwalk -1;ixwalk 7;"
    "ixseek t:N002 soft;ixkeynum;ixseek t:N004 soft;ixseek t:N0005 soft;ixseek t:N0005;ixseeklast t:N002;ixskip 5;"
    "ixkeynum;ixskip -200;ixskip 1;ixkeynum;ixclearscope 2;ixbottom;ixkeycount;ixclearscope 1;ixscope 2 t:N009;"
    "ixtop;ixkeycount;ixwalk -5";
const char *const kDateOps =
    "ixwalk 11;ixseek t:20240315;ixkeynum;ixseek t:202403 soft;ixkeynum;ixseeklast t:202403;ixkeynum;"
    "ixseek t:2026 soft;ixskip -1;ixkeynum;ixscope 1 t:202405;ixscope 2 t:20240601;ixkeycount;ixwalk 1;ixwalk -1;"
    "ixseek t:20240101 soft;ixkeynum;ixseek t:2025 soft;ixseeklast t:202406;ixseeklast t:20240531;ixkeynum";
const char *const kAmountOps =
    "ixwalk 1;ixwalk -5;ixseek d:12.5;ixkeynum;ixseek d:13.75;ixseek d:13.75 soft;ixkeynum;ixseek d:13.75 after;"
    "ixseek d:-1 soft;ixseek d:99999 soft;ixkeycount;ixseeklast d:600;ixseeklast d:602.5;ixkeynum;"
    "ixscope 1 d:100;ixscope 2 d:200;ixkeycount;ixtop;ixkeynum;ixbottom;ixkeynum;ixwalk 3;ixseek d:50 soft;"
    "ixseek d:150;ixkeynum;ixseek d:250 soft";

const OrderModelCase kOrderModels[] = {
    {"CdxName", "open t @/tcdx.dbf type=2;ixorder NAME", "tcdx.dbf", "r['NAME'].encode().ljust(20)", "True", false,
     kNameOps},
    {"CdxDate", "open t @/tcdx.dbf type=2;ixorder DT", "tcdx.dbf", "r['DT'].strftime('%Y%m%d').encode()", "True", false,
     kDateOps},
    {"CdxAmountForOk", "open t @/tcdx.dbf type=2;ixorder AMT", "tcdx.dbf", "dkey(r['AMT'])", "r['OK']", false,
     kAmountOps},
    {"NtxName", "open t @/tntx.dbf type=1;ixopen @/tntx_name.ntx", "tntx.dbf", "r['NAME'].encode().ljust(20)", "True",
     false, kNameOps},
    {"NtxDate", "open t @/tntx.dbf type=1;ixopen @/tntx_dt.ntx", "tntx.dbf", "r['DT'].strftime('%Y%m%d').encode()", "True",
     false, kDateOps},
    {"FoxCode", "open t @/pyfox.dbf type=2;ixorder CODE", "pyfox.dbf", "r['CODE'].encode().ljust(8)",
     "True", false, "ixwalk 1;ixwalk -1;ixkeycount;ixtop;ixkeynum;ixbottom;ixkeynum;ixskip 1;ixkeynum;ixskip -1"},
    // Orders the server built on a copy of the CDX table: descending,
    // descending with a condition, and a date key.
    {"BuiltDescendingName",
     "open t @/ixd.dbf type=2;ixbuild @/ixd_name.cdx DNAME NAME 20 kind=3 opts=2;ixopen @/ixd_name.cdx;ixorder DNAME",
     "ixd.dbf", "r['NAME'].encode().ljust(20)", "True", true, kNameOps},
    {"BuiltDescendingAmountForNotOk",
     "open t @/ixd.dbf type=2;ixbuild @/ixd_amt.cdx DAMT AMT 8 kind=3 opts=2 for=.NOT.OK;ixopen @/ixd_amt.cdx;ixorder DAMT",
     "ixd.dbf", "dkey(r['AMT'])", "not r['OK']", true, kAmountOps},
    {"BuiltDateKey", "open t @/ixd.dbf type=2;ixbuild @/ixd_dt.cdx DDT DT 8 kind=3;ixopen @/ixd_dt.cdx;ixorder DDT",
     "ixd.dbf", "dkey(jul(r['DT']))", "True", false,
     "ixwalk 1;ixseek d:2460400;ixkeynum;ixseek t:04/01/2024;ixkeynum;ixseek d:2460400.5 soft;ixseeklast "
     "d:2460401;ixscope 1 t:03/01/2024;ixscope 2 d:2460400;ixkeycount;ixwalk -1"},
    {"BuiltDescendingNameScopes",
     "open t @/ixd.dbf type=2;ixbuild @/ixd_name.cdx DNAME NAME 20 kind=3 opts=2;ixopen @/ixd_name.cdx;ixorder DNAME",
     "ixd.dbf", "r['NAME'].encode().ljust(20)", "True", true, kDescendingNameOps},
    {"BuiltNtxDescendingScopes",
     "open t @/ixn.dbf type=1;ixbuild @/ixn_name.ntx NAME NAME 20 kind=1 opts=2;ixopen @/ixn_name.ntx",
     "ixn.dbf", "r['NAME'].encode().ljust(20)", "True", true, kDescendingNameOps},
    {"BuiltNtxDescending",
     "open t @/ixn.dbf type=1;ixbuild @/ixn_name.ntx NAME NAME 20 kind=1 opts=2;ixopen @/ixn_name.ntx",
     "ixn.dbf", "r['NAME'].encode().ljust(20)", "True", true, "ixwalk 1;ixwalk -1;ixkeycount;ixtop;ixkeynum;ixskip 5;ixkeynum"},
};

void PrintTo(const OrderModelCase &c, std::ostream *os) { *os << c.pszName; }

class OrderModel : public ClientEngineIndex, public testing::WithParamInterface<OrderModelCase> {
protected:
    static void SetUpTestSuite()
    {
        ClientEngineIndex::SetUpTestSuite();
        CopyOf("tcdx", "ixd", {".dbf", ".fpt", ".cdx"});
        CopyOf("tntx", "ixn", {".dbf", ".dbt"});
    }
};

TEST_P(OrderModel, AnswersAsTheBisectModelOverDbfreadsRows)
{
    const OrderModelCase &c = GetParam();
    const std::string opened = Script("new|" + InData(c.pszOpen));
    for (const std::string &line : Split(Rstrip(opened), '\n'))
        ASSERT_EQ(line.find(' '), line.find(" 0")) << opened;
    const std::string py = std::string("FILE = '") + c.pszFile + "'\nKEY = \"" + c.pszKey + "\"\nCOND = \"" +
                           c.pszFor + "\"\nDESC = " + (c.bDescending ? "True" : "False") +
                           "\nDATES = " + (std::strstr(c.pszKey, "jul(") ? "True" : "False") + "\nOPS = '" + c.pszOps +
                           "'\n" + kModel;
    const std::string want = Python(py);
    ASSERT_FALSE(want.empty()) << "the model failed";
    const std::string got = Script(c.pszOps);
    const auto w = Split(Rstrip(want), '\n'), g = Split(Rstrip(got), '\n');
    const auto ops = Split(c.pszOps, ';');
    ASSERT_EQ(g.size(), w.size()) << got;
    // Walks answer two lines; the others one.
    std::size_t op = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(Rstrip(g[i]), Rstrip(w[i])) << "after: " << (op < ops.size() ? ops[op] : "?");
        if (w[i].compare(0, 7, "ixwalk ") != 0) ++op;
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, OrderModel, testing::ValuesIn(kOrderModels),
                         [](const auto &i) { return std::string(i.param.pszName); });

} // namespace

namespace {

// ---- the keys the engine builds are the keys in the files --------------------------------

// "rec:hex" pairs with trailing blanks and zeros dropped from the keys
// (compact files keep no trailing blanks).
std::vector<std::string> KeyPairs(const std::vector<std::string> &words)
{
    std::vector<std::string> v;
    for (const std::string &w : words) {
        const auto colon = w.find(':');
        if (colon == std::string::npos) continue;
        std::string hex = w.substr(colon + 1);
        while (hex.size() >= 2 && (hex.compare(hex.size() - 2, 2, "20") == 0 || hex.compare(hex.size() - 2, 2, "00") == 0))
            hex.resize(hex.size() - 2);
        v.push_back(w.substr(0, colon) + ":" + hex);
    }
    return v;
}

// The Perl XBase reader's walk of a tag (or a single-order file) as
// "rec:hex" pairs.
std::vector<std::string> PerlKeys(const std::string &file, const char *type, const std::string &tag)
{
    const std::string cmd = "perl -MXBase::Index -e 'my $i = XBase::Index->new($ARGV[0], " +
                            std::string(tag.empty() ? "" : "tag => $ARGV[2], ") +
                            "type => $ARGV[1]) or die XBase::Index->errstr; $i->prepare_select; "
                            "while (my @r = $i->fetch) { print $r[1], \":\", unpack(\"H*\", $r[0]), \" \" }' " +
                            file + " " + type + " " + tag + " 2>&1";
    return KeyPairs(Split(CommandOutput(cmd), ' '));
}

struct PerlCase {
    const char *pszName;
    const char *pszOpen;
    const char *pszIndex;   // the file Perl reads
    const char *pszType;
    const char *pszTag;
    const char *pszEveryKeyHas = nullptr;   // hex bytes each key must hold
    bool bReadBackward = false;             // the order reads the stored keys last first
};
void PrintTo(const PerlCase &c, std::ostream *os) { *os << c.pszName; }

const PerlCase kPerlCases[] = {
    {"CdxName", "open t @/tcdx.dbf type=2;ixorder NAME", "tcdx.cdx", "cdx", "NAME"},
    {"CdxDate", "open t @/tcdx.dbf type=2;ixorder DT", "tcdx.cdx", "cdx", "DT"},
    {"CdxAmountForOk", "open t @/tcdx.dbf type=2;ixorder AMT", "tcdx.cdx", "cdx", "AMT"},
    {"FoxCode", "open t @/pyfox.dbf type=2;ixorder CODE", "pyfox.cdx", "cdx", "CODE"},
    {"NtxName", "open t @/tntx.dbf type=1;ixopen @/tntx_name.ntx", "tntx_name.ntx", "ntx", ""},
    {"NtxDate", "open t @/tntx.dbf type=1;ixopen @/tntx_dt.ntx", "tntx_dt.ntx", "ntx", ""},
    {"BuiltCdxLogicalAndName",
     "open t @/ixp.dbf type=2;ixbuild @/ixp_ok.cdx POK IIF(OK,'Y','N')+NAME 21 kind=3;ixopen @/ixp_ok.cdx;ixorder POK",
     "ixp_ok.cdx", "cdx", "POK"},
    {"BuiltNtxNumber", "open t @/ixq.dbf type=1;ixbuild @/ixq_amt.ntx AMT VAL(SUBSTR(NAME,2,5)) 10 kind=1;ixopen @/ixq_amt.ntx",
     "ixq_amt.ntx", "ntx", ""},
    // An NTX number key keeps the field's decimals, so fractions sort as numbers.
    {"BuiltNtxNumberDecimals",
     "open t @/ixq.dbf type=1;ixbuild @/ixq_amt2.ntx AMT2 AMT 10 kind=1 dec=2;ixopen @/ixq_amt2.ntx",
     "ixq_amt2.ntx", "ntx", "", "2e"},
    // Descending and unique orders the server built. The Perl reader walks a
    // descending tag in the order its keys are stored, the order reads it
    // from the other end.
    {"BuiltCdxDescendingName",
     "open t @/ixp.dbf type=2;ixbuild @/ixp_dn.cdx PDN NAME 20 kind=3 opts=2;ixopen @/ixp_dn.cdx;ixorder PDN",
     "ixp_dn.cdx", "cdx", "PDN", nullptr, true},
    {"BuiltCdxUniquePrefix",
     "open t @/ixp.dbf type=2;ixbuild @/ixp_u.cdx PU LEFT(NAME,4) 4 kind=3 opts=1;ixopen @/ixp_u.cdx;ixorder PU",
     "ixp_u.cdx", "cdx", "PU"},
};

class PerlKeysAgree : public ClientEngineIndex, public testing::WithParamInterface<PerlCase> {
protected:
    static void SetUpTestSuite()
    {
        ClientEngineIndex::SetUpTestSuite();
        CopyOf("tcdx", "ixp", {".dbf", ".fpt", ".cdx"});
        CopyOf("tntx", "ixq", {".dbf", ".dbt"});
    }
};

TEST_P(PerlKeysAgree, OnEveryKeyInOrder)
{
    const PerlCase &c = GetParam();
    const std::string opened = Script("new|" + InData(c.pszOpen));
    for (const std::string &line : Split(Rstrip(opened), '\n')) ASSERT_EQ(line.find(" 0"), line.find(' ')) << opened;
    const auto m = Split(Rstrip(Script("ixkeys")), ' ');
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[1], "0");
    const std::vector<std::string> got = KeyPairs(m);
    std::vector<std::string> perl = PerlKeys(data_ + "/" + c.pszIndex, c.pszType, c.pszTag);
    if (c.bReadBackward) std::reverse(perl.begin(), perl.end());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got, perl);
    if (c.pszEveryKeyHas) {
        for (const std::string &k : perl) {
            EXPECT_NE(k.find(c.pszEveryKeyHas, k.find(':')), std::string::npos) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PerlKeysAgree, testing::ValuesIn(kPerlCases),
                         [](const auto &i) { return std::string(i.param.pszName); });

} // namespace

namespace {

// ---- callers' values and records as key bytes of every key type ------------------------------

// Orders of each key type on a CDX and an NTX copy of the fixture data.
const char *const kCdxKeyOrders =
    "open t @/ixk.dbf type=2;"
    "ixbuild @/ixk_l.cdx KL OK 1 kind=3;ixbuild @/ixk_n.cdx KN AMT 8 kind=3;ixbuild @/ixk_d.cdx KD DT 8 kind=3;"
    "ixbuild @/ixk_c.cdx KC NAME 20 kind=3;ixbuild @/ixk_u.cdx KU LEFT(NAME,4) 4 kind=3 opts=1;"
    "ixbuild @/ixk_m.cdx KM NAME+DTOS(DT) 28 kind=3;"
    "ixopen @/ixk_l.cdx;ixopen @/ixk_n.cdx;ixopen @/ixk_d.cdx;ixopen @/ixk_c.cdx;ixopen @/ixk_u.cdx;ixopen @/ixk_m.cdx";
const char *const kNtxKeyOrders =
    "open t @/ixm.dbf type=1;ixbuild @/ixm_u.ntx KU LEFT(NAME,4) 4 kind=1 opts=1;"
    "ixbuild @/ixm_l.ntx KL OK 1 kind=1;ixbuild @/ixm_n.ntx KN AMT 10 kind=1 dec=2;ixbuild @/ixm_d.ntx KD DT 8 kind=1;"
    "ixbuild @/ixm_c.ntx KC NAME 20 kind=1;"
    "ixopen @/ixm_l.ntx;ixopen @/ixm_n.ntx;ixopen @/ixm_d.ntx;ixopen @/ixm_c.ntx;ixopen @/ixm_u.ntx";

// Python helpers of the expected keys: FoxPro sortable doubles, NTX
// number texts (blanks as '0'; a negative number's leading zeros and '-'
// as ',' and each later character c as 92 - c), Julian days.
const char *const kKeyHelpers = R"PY(
import struct, datetime, dbfread
def dkey(x):
    b = bytearray(struct.pack('>d', float(x)))
    if x >= 0: b[0] |= 0x80
    else: b = bytearray(255 - c for c in b)
    return b.hex()
def jul(d): return d.toordinal() + 1721425
def ntxnum(x, w, d):
    s = ('%*.*f' % (w, d, x)).replace(' ', '0')
    if x < 0:
        s = s.replace('-', '0')
        i = 0
        while s[i] == '0': i += 1
        s = ',' * i + ''.join(chr(92 - ord(c)) for c in s[i:])
    return s.encode().hex()
def txt(s): return s.encode('latin-1').hex()
rows = list(dbfread.DBF('ixk.dbf', load=True))
)PY";

struct KeyCase {
    const char *pszName;
    bool bNtx;
    const char *pszOps;    // after the orders are open
    const char *pszWant;   // Python expression of the last answer line
};
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.pszName; }

const KeyCase kKeyCases[] = {
    // What each order is (a function other than STR, STRZERO, DTOS, VAL and
    // DESCEND in the key marks it composed, 0xC000).
    {"CdxLogicalOrder", false, "ixorder KL;ixinfo", "'ixinfo 0 name=KL|key=OK|for=|len=1|type=L|api=1|flags=2|pad=20'"},
    {"CdxNumericOrder", false, "ixorder KN;ixinfo", "'ixinfo 0 name=KN|key=AMT|for=|len=8|type=n|api=2|flags=2|pad=00'"},
    {"CdxDateOrder", false, "ixorder KD;ixinfo", "'ixinfo 0 name=KD|key=DT|for=|len=8|type=D|api=3|flags=2|pad=00'"},
    {"CdxCharacterOrder", false, "ixorder KC;ixinfo", "'ixinfo 0 name=KC|key=NAME|for=|len=20|type=C|api=4|flags=2|pad=20'"},
    {"CdxUniqueOrder", false, "ixorder KU;ixinfo", "'ixinfo 0 name=KU|key=LEFT(NAME,4)|for=|len=4|type=C|api=4|flags=c003|pad=20'"},
    {"NtxNumericOrder", true, "ixorder IXM_N;ixinfo", "'ixinfo 0 name=IXM_N|key=AMT|for=|len=10|type=n|api=2|flags=0|pad=20'"},
    {"NtxDateOrder", true, "ixorder IXM_D;ixinfo", "'ixinfo 0 name=IXM_D|key=DT|for=|len=8|type=D|api=3|flags=0|pad=20'"},
    {"NtxUniqueOrder", true, "ixorder IXM_U;ixinfo", "'ixinfo 0 name=IXM_U|key=LEFT(NAME,4)|for=|len=4|type=C|api=4|flags=c001|pad=20'"},
    // Callers' values as key bytes.
    {"CdxLogicalFromLetters", false, "ixorder KL;ixconvert t:y", "'convert 0 54'"},
    {"CdxLogicalFromN", false, "ixorder KL;ixconvert t:n", "'convert 0 46'"},
    {"CdxLogicalFromDouble", false, "ixorder KL;ixconvert d:2", "'convert 0 54'"},
    {"CdxLogicalFromZeroDouble", false, "ixorder KL;ixconvert d:0", "'convert 0 46'"},
    {"CdxLogicalBadLetter", false, "ixorder KL;ixconvert t:X", "'convert 5011 '"},
    {"CdxNumberFromDouble", false, "ixorder KN;ixconvert d:12.5", "'convert 0 ' + dkey(12.5)"},
    {"CdxNumberFromText", false, "ixorder KN;ixconvert t:-3.25", "'convert 0 ' + dkey(-3.25)"},
    {"CdxNumberShortDouble", false, "ixorder KN;ixconvert d7:", "'convert 5031 '"},
    {"CdxDateFromJulian", false, "ixorder KD;ixconvert d:2460402", "'convert 0 ' + dkey(2460402)"},
    {"CdxDateFromText", false, "ixorder KD;ixconvert t:04/01/2024", "'convert 0 ' + dkey(jul(datetime.date(2024, 4, 1)))"},
    {"CdxCharacterFromText", false, "ixorder KC;ixconvert t:N001", "'convert 0 ' + txt('N001')"},
    {"CdxCharacterTextCutToKey", false, "ixorder KU;ixconvert t:N0012345", "'convert 0 ' + txt('N001')"},
    {"CdxRawBytes", false, "ixorder KN;ixconvert x:4e30ff", "'convert 0 4e30ff'"},
    {"NtxLogicalFromDigit", true, "ixorder IXM_L;ixconvert t:1", "'convert 0 54'"},
    {"NtxLogicalFromF", true, "ixorder IXM_L;ixconvert t:F", "'convert 0 46'"},
    {"NtxLogicalRefusesY", true, "ixorder IXM_L;ixconvert t:y", "'convert 5011 '"},
    {"NtxNumberFromDouble", true, "ixorder IXM_N;ixconvert d:12.75", "'convert 0 ' + ntxnum(12.75, 10, 2)"},
    {"NtxNegativeNumberFromText", true, "ixorder IXM_N;ixconvert t:-3.25", "'convert 0 ' + ntxnum(-3.25, 10, 2)"},
    {"NtxNumberShortDouble", true, "ixorder IXM_N;ixconvert d7:", "'convert 5031 '"},
    {"NtxDateFromJulian", true, "ixorder IXM_D;ixconvert d:2460402", "'convert 0 ' + txt('20240401')"},
    {"NtxDateFromText", true, "ixorder IXM_D;ixconvert t:04/01/2024", "'convert 0 ' + txt('20240401')"},
    {"NtxDateFromEmptyText", true, "ixorder IXM_D;ixconvert e:", "'convert 0 ' + txt('        ')"},
    {"NtxDateShortDouble", true, "ixorder IXM_D;ixconvert d7:", "'convert 5031 '"},
    {"NtxCharacterFromText", true, "ixorder IXM_C;ixconvert t:N001", "'convert 0 ' + txt('N001')"},
    // Keys of records as the engine builds them.
    {"CdxLogicalKeyOfRecord", false, "ixorder KL;goto 8;ixkey", "'key 0 54 1'"},
    {"CdxNumberKeyOfRecord", false, "ixorder KN;goto 7;ixkey", "'key 0 %s 8' % dkey(rows[6]['AMT'])"},
    {"CdxDateKeyOfRecord", false, "ixorder KD;goto 7;ixkey", "'key 0 %s 8' % dkey(jul(rows[6]['DT']))"},
    {"CdxCharacterKeyOfRecord", false, "ixorder KC;goto 7;ixkey", "'key 0 %s 20' % txt(rows[6]['NAME'].ljust(20))"},
    {"NtxNumberKeyOfRecord", true, "ixorder IXM_N;goto 7;ixkey", "'key 0 %s 10' % ntxnum(rows[6]['AMT'], 10, 2)"},
    {"NtxDateKeyOfRecord", true, "ixorder IXM_D;goto 7;ixkey", "'key 0 %s 8' % txt(rows[6]['DT'].strftime('%Y%m%d'))"},
    {"NtxLogicalKeyOfRecord", true, "ixorder IXM_L;goto 7;ixkey", "'key 0 46 1'"},
    {"ShortKeyBuffer", false, "ixorder KC;goto 7;ixkey 4", "'key 5005  20'"},
    // The successor and predecessor of keys.
    {"NextKeyCarries", false, "ixorder KC;ixnext 41ff", "'next 0 4200'"},
    {"NextKeyOfAllOnes", false, "ixorder KC;ixnext ffff", "'next 0 ffff'"},
    {"PreviousKeyBorrows", false, "ixorder KC;ixprev 4200", "'prev 0 41ff'"},
    {"PreviousKeyOfZeros", false, "ixorder KC;ixprev 0000", "'prev 0 0000'"},
    // Key columns of the expressions.
    {"ColumnsOfTwoFieldKey", false, "ixorder KM;ixsegments", "'segments 0 2 NAME@0 DT@10 !5030 #1,3'"},
    {"ColumnOfOneFieldKey", false, "ixorder KN;ixsegments", "'segments 0 1 AMT@0 !5030 #2'"},
    {"ColumnInsideAFunction", false, "ixorder KU;ixsegments", "'segments 0 1 NAME@5 !5030 #1'"},
    // Raw keys built column by column, with the length the set columns decide.
    {"RawKeyOfNothingSet", false, "ixorder KM;ixkeyinit;ixrawkey", "'rawkey 0 %s 0' % txt(' ' * 28)"},
    {"RawKeyOfTheFirstColumn", false, "ixorder KM;ixkeyinit;ixkeyset NAME t:N001;ixrawkey",
     "'rawkey 0 %s 4' % txt('N001'.ljust(28))"},
    {"RawKeyOfBothColumns", false, "ixorder KM;ixkeyinit;ixkeyset NAME t:N001;ixkeyset DT t:20240315;ixrawkey",
     "'rawkey 0 %s 28' % txt('N001'.ljust(20) + '20240315')"},
    {"RawKeyAfterANewStart", false, "ixorder KM;ixkeyset NAME t:N00100;ixkeyinit;ixrawkey",
     "'rawkey 0 %s 0' % txt(' ' * 28)"},
    {"RawKeyOfANumber", false, "ixorder KN;ixkeyinit;ixkeyset AMT t:~~~~~12.50;ixrawkey", "'rawkey 0 %s 8' % dkey(12.5)"},
    {"RawKeyOfAnNtxNumber", true, "ixorder IXM_N;ixkeyinit;ixkeyset AMT t:~~~~~12.50;ixrawkey",
     "'rawkey 0 %s 10' % ntxnum(12.5, 10, 2)"},
    {"RawKeyShortBuffer", false, "ixorder KM;ixkeyinit;ixkeyset NAME t:N;ixrawkey 4", "'rawkey 5005  28'"},
    {"RawKeyWithoutAKeyRecord", false, "ixorder KM;ixrawkey", "'rawkey 0 %s 0' % ('00' * 28)"},
    {"SeekOfTheWholeKeyRecord", false, "ixorder KC;ixkeyinit;ixkeyset NAME t:N00500;ixseek null 65535", "'seek 0 1 500 0 0'"},
    {"SeekOfTheSignificantPart", false, "ixorder KC;ixkeyinit;ixkeyset NAME t:N005;ixseek null 65534", "'seek 0 1 500 0 0'"},
    {"SeekOfThePaddedKeyRecord", false, "ixorder KC;ixkeyinit;ixkeyset NAME t:N005;ixseek null 65535", "'seek 0 0 1001 0 1'"},
    // Unique orders: one record a key, the first of each.
    {"CdxUniqueWalk", false, "ixorder KU;ixwalk 1",
     "'ixwalk 0 ' + ' '.join(str(r) for k, r in sorted({rows[i]['NAME'][:4]: i + 1 for i in reversed(range(len(rows)))}.items()))"},
    {"NtxUniqueWalk", true, "ixorder IXM_U;ixwalk 1",
     "'ixwalk 0 ' + ' '.join(str(r) for k, r in sorted({rows[i]['NAME'][:4]: i + 1 for i in reversed(range(len(rows)))}.items()))"},
};

class KeyBytes : public ClientEngineIndex, public testing::WithParamInterface<KeyCase> {
protected:
    static void SetUpTestSuite()
    {
        ClientEngineIndex::SetUpTestSuite();
        CopyOf("tcdx", "ixk", {".dbf", ".fpt", ".cdx"});
        CopyOf("tntx", "ixm", {".dbf", ".dbt"});
        // The orders are built once; each case opens them again.
        WireClient c(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(c, data_ + "/builder.dbf"));
        for (const char *s : {kNtxKeyOrders, kCdxKeyOrders}) {
            Reply r;
            ASSERT_TRUE(RunTestEntry(c, "kdl_tables", std::string("new|") + InData(s), &r));
            const std::string out(r.data.begin() + 4, r.data.end());
            for (const std::string &line : Split(Rstrip(out), '\n'))
                ASSERT_EQ(line.find(" 0"), line.find(' ')) << out;
            ASSERT_TRUE(RunTestEntry(c, "kdl_tables", "end|", &r));
        }
        c.Disconnect();
    }
};

TEST_P(KeyBytes, AreTheBytesTheFileFormatGives)
{
    const KeyCase &c = GetParam();
    std::string open = c.bNtx ? kNtxKeyOrders : kCdxKeyOrders;
    // Open the built files only.
    std::string script;
    for (const std::string &op : Split(open, ';'))
        if (op.compare(0, 8, "ixbuild ") != 0) script += op + ";";
    Script("new|" + InData(script));
    std::string got = Last(c.pszOps);
    // A walk answers its records, then where it ended.
    if (got.compare(0, 4, "end ") == 0) {
        const auto lines = Split(Rstrip(Script(c.pszOps)), '\n');
        got = lines.size() >= 2 ? Rstrip(lines[lines.size() - 2]) : got;
    }
    // The order's handle is no part of the comparison.
    if (const auto at = got.find("|compound="); at != std::string::npos) got.resize(at);
    const std::string want = Rstrip(Python(std::string(kKeyHelpers) + "print(" + c.pszWant + ")\n"));
    ASSERT_FALSE(want.empty()) << "the expectation failed: " << c.pszWant;
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Types, KeyBytes, testing::ValuesIn(kKeyCases),
                         [](const auto &i) { return std::string(i.param.pszName); });

} // namespace

namespace {

// ---- refusals ------------------------------------------------------------------------------

struct CodeCase {
    const char *pszName;
    const char *pszScript;   // after "new|"
    const char *pszAnswer;   // the start of the last answer line
};
void PrintTo(const CodeCase &c, std::ostream *os) { *os << c.pszName; }

const CodeCase kCodes[] = {
    {"OrderNameNotThere", "open t @/tcdx.dbf type=2;ixorder NOSUCH", "ixorder 5016"},
    {"OrderNumberZero", "open t @/tcdx.dbf type=2;ixorder #0", "ixorder 5093"},
    {"OrderNumberPastTheOrders", "open t @/tcdx.dbf type=2;ixorder #4", "ixorder 5093"},
    {"OrderNumberInRange", "open t @/tcdx.dbf type=2;ixorder #3", "ixorder 0 "},
    {"OrderOfAClosedIndexFile", "open t @/tntx.dbf type=1;ixopen @/tntx_name.ntx;ixclosefile;ixinfo", "ixinfo 5018"},
    {"OrderNameOfAClosedIndexFile", "open t @/tntx.dbf type=1;ixopen @/tntx_name.ntx;ixclosefile;ixorder TNTX_NAME",
     "ixorder 5016"},
    {"ClosedFileLeavesTheOthers",
     "open t @/tntx.dbf type=1;ixopen @/tntx_name.ntx;ixopen @/tntx_dt.ntx;ixclosefile;ixorder TNTX_NAME;ixtop",
     "pos 0 1000 0 0"},
    // The table engine opens index files of the table's kind only.
    {"IndexFileOfAnotherKind", "open t @/tcdx.dbf type=2;ixopen @/tntx_name.ntx", "ixopen 7017"},
    {"NtxDateSeekOfAShortDouble", "open t @/tntx.dbf type=1;ixopen @/tntx_dt.ntx;ixseek d7:", "seek 5031"},
    {"CdxSeekOfAShortDouble", "open t @/tcdx.dbf type=2;ixorder AMT;ixseek d7:", "seek 5031"},
    {"SeekOfTheKeyRecordWithoutOne", "open t @/tcdx.dbf type=2;ixorder NAME;ixseek null 65535", "seek 5093"},
    {"SeekOfANullValue", "open t @/tcdx.dbf type=2;ixorder NAME;ixseek null 12", "seek 5031"},
    {"ClearingAnUnsetBottomScope", "open t @/tcdx.dbf type=2;ixorder NAME;ixclearscope 2", "clearscope 5038 Bottom"},
    {"ClearingAnUnsetTopScope", "open t @/tcdx.dbf type=2;ixorder NAME;ixscope 2 t:N5;ixclearscope 1",
     "clearscope 5038 Top"},
    {"ClearingASetScope", "open t @/tcdx.dbf type=2;ixorder NAME;ixscope 2 t:N5;ixclearscope 2", "clearscope 0"},
    {"ReadingAnUnsetScope", "open t @/tcdx.dbf type=2;ixorder NAME;ixgetscope 1", "getscope 5038  0"},
    {"ReadingASetScope", "open t @/tcdx.dbf type=2;ixorder AMT;ixscope 1 d:2;ixgetscope 1", "getscope 0 c000000000000000 8"},
    {"ClearAllScopes", "open t @/tcdx.dbf type=2;ixorder NAME;ixscope 1 t:N5;clearscopes;ixgetscope 1", "getscope 5038"},
    {"LookupOfAnEmptyKey", "open t @/tcdx.dbf type=2;ixorder NAME;ixlookup e:", "lookup 5031"},
    {"LookupOfAKeyThere", "open t @/tcdx.dbf type=2;ixorder NAME;ixlookup t:N00500", "lookup 0 1"},
    {"LookupPadsWithBlanks", "open t @/tcdx.dbf type=2;ixorder NAME;ixlookup t:N005", "lookup 0 0"},
    {"LookupMovesNothing", "open t @/tcdx.dbf type=2;ixorder NAME;goto 9;ixlookup t:N00500;pos", "pos 0 9 0 0"},
    {"RelativePositionPastTheEnd", "open t @/tcdx.dbf type=2;ixorder NAME;ixbottom;ixskip 1;ixrelpos", "relpos 5068"},
    {"KeyPastTheEnd", "open t @/tcdx.dbf type=2;ixorder NAME;ixbottom;ixskip 1;ixkey", "key 5068"},
    {"KeyOutsideTheScope", "open t @/tcdx.dbf type=2;ixorder NAME;goto 1;ixscope 1 t:N5;ixkey", "key 5041"},
    {"RecordInOrderOutsideTheScope", "open t @/tcdx.dbf type=2;ixorder NAME;goto 1;ixscope 1 t:N5;ixinorder",
     "inorder 0 0"},
    {"RecordNotPassingTheCondition", "open t @/tcdx.dbf type=2;ixorder AMT;goto 1;ixinorder", "inorder 0 0"},
    {"RecordPassingTheCondition", "open t @/tcdx.dbf type=2;ixorder AMT;goto 2;ixinorder", "inorder 0 1"},
    // Custom orders hold the keys added to them, one record at a time.
    {"CustomOrderTakesAddedKeys",
     "open t @/ixc.dbf type=2;ixbuild @/ixc_cu.cdx CU NAME 20 kind=3 opts=16;ixopen @/ixc_cu.cdx;ixorder CU;"
     "ixkeycount;goto 5;ixaddkey;goto 2;ixaddkey;ixkeycount",
     "keycount 0 2"},
    {"CustomOrderInKeyOrder",
     "open t @/ixc.dbf type=2;ixbuild @/ixc_cu.cdx CU NAME 20 kind=3 opts=16;ixopen @/ixc_cu.cdx;ixorder CU;"
     "goto 2;ixaddkey;goto 5;ixaddkey;ixtop",
     "pos 0 5 0 0"},
    {"CustomOrderLosesADeletedKey",
     "open t @/ixc.dbf type=2;ixbuild @/ixc_cu.cdx CU NAME 20 kind=3 opts=16;ixopen @/ixc_cu.cdx;ixorder CU;"
     "goto 5;ixaddkey;goto 2;ixaddkey;goto 5;ixdelkey;ixtop;ixskip 1",
     "pos 0 1001 0 1"},
    {"CustomOrderFlags",
     "open t @/ixc.dbf type=2;ixbuild @/ixc_cu.cdx CU NAME 20 kind=3 opts=16;ixopen @/ixc_cu.cdx;ixorder CU;ixinfo",
     "ixinfo 0 name=CU|key=NAME|for=|len=20|type=C|api=4|flags=6|"},
    {"CustomKeyWithoutARecord",
     "open t @/ixc.dbf type=2;ixbuild @/ixc_cu.cdx CU NAME 20 kind=3 opts=16;ixopen @/ixc_cu.cdx;ixorder CU;ixtop;"
     "ixaddkey",
     "addkey 5068"},
    {"CustomKeyOfAnOrdinaryOrder", "open t @/tcdx.dbf type=2;ixorder NAME;ixaddkey", "addkey 5017"},
    {"CustomKeyOfAnNtxOrder", "open t @/tntx.dbf type=1;ixopen @/tntx_name.ntx;ixdelkey", "delkey 5017"},
    // Deleting orders: the last tag of a compound file takes the file with it.
    {"DeletedOrderIsGone",
     "open t @/ixc.dbf type=2 excl;ixbuild @/ixc_del.cdx DEL NAME 20 kind=3;ixopen @/ixc_del.cdx excl;ixorder DEL;"
     "ixdelorder;ixorder DEL",
     "ixorder 5016"},
    // Which key entry a record write needs (the record is written by a
    // request of its own between the two steps).
    {"UnchangedKeyNeedsNoEntry", "open t @/ixc.dbf type=2;ixorder NAME;goto 3;ixsavekey;write NAME N00757;ixkeychange",
     "keychange 0 0"},
    {"ChangedKeyIsReplaced", "open t @/ixc.dbf type=2;ixorder NAME;goto 3;ixsavekey;write NAME ZZZ;ixkeychange",
     "keychange 0 4"},
    {"AppendedRecordIsAdded", "open t @/ixc.dbf type=2;ixorder NAME;goto 3;ixsavekey;ixkeychange appended",
     "keychange 0 2"},
    {"RecordWithoutAKeyStaysWithout", "open t @/ixc.dbf type=2;ixorder AMT;goto 1;ixsavekey;ixkeychange",
     "keychange 0 0"},
    {"KeyOfAConditionThatNoLongerHoldsIsDeleted",
     "open t @/ixc.dbf type=2;ixorder AMT;goto 2;ixsavekey;goto 1;ixkeychange", "keychange 0 3"},
    {"KeyOfAConditionThatNowHoldsIsAdded", "open t @/ixc.dbf type=2;ixorder AMT;goto 1;ixsavekey;goto 2;ixkeychange",
     "keychange 0 2"},
    {"NtxLogicalOfAWrongLetter", "open t @/ixc.dbf type=2;ixorder NAME;ixconvert t:N;ixorder DT;ixconvert d7:",
     "convert 5031"},
    {"StructuralIndexOfTheTable", "open t @/tcdx.dbf type=2;ixfiles", "ixfiles 0 1 "},
    {"OtherCompoundFileIsNotStructural",
     "open t @/ixc.dbf type=2;ixbuild @/ixc_more.cdx MORE NAME 20 kind=3;ixopen @/ixc_more.cdx",
     "ixopen 0 kind=3 page=512 orders=1 structural=0 shared=1 maxkey=240 free=1 tags=MORE,"},
    {"NtxFileGeometry", "open t @/tntx.dbf type=1;ixopen @/tntx_dt.ntx",
     "ixopen 0 kind=1 page=1024 orders=1 structural=0 shared=1 maxkey=256 free=65535 tags=TNTX_DT,"},
    {"ExclusiveOpenIsNotShared", "open t @/tntx.dbf type=1;ixopen @/tntx_dt.ntx excl", "ixopen 0 kind=1 page=1024 orders=1 structural=0 shared=0"},
    // Filters and optimized filters without one set.
    {"ClearingNoFilter", "open t @/tcdx.dbf type=2;clearfilter", "clearfilter 5037"},
    {"RefusedFilterLeavesNoText", "open t @/tcdx.dbf type=2;filter NOSUCHFIELD = 1;getfilter;clearfilter",
     "clearfilter 5037"},
    {"ClearedFilter", "open t @/tcdx.dbf type=2;filter OK;clearfilter;clearfilter", "clearfilter 5037"},
    {"OptimizedFilterCount", "open t @/tcdx.dbf type=2;wyx 1 0 NAME = 'N001';wyxcount", "wyxcount 0 100"},
    {"OptimizedFilterText", "open t @/tcdx.dbf type=2;wyx 1 0 NAME = 'N001';wyxget", "wyxget 0 NAME = 'N001'"},
    {"OptimizedFilterOrAdded", "open t @/tcdx.dbf type=2;wyx 1 0 NAME = 'N001';wyxadd 2 1 NAME = 'N002';wyxcount",
     "wyxcount 0 200"},
    {"OptimizedFilterAndAdded", "open t @/tcdx.dbf type=2;wyx 1 0 NAME = 'N001';wyxadd 1 1 OK;wyxcount",
     "wyxcount 0 50"},
    {"OptimizedFilterRefreshed", "open t @/tcdx.dbf type=2;wyx 1 0 NAME = 'N001';wyxrefresh", "wyxrefresh 0 count=100"},
    {"OptimizedFilterCleared", "open t @/tcdx.dbf type=2;wyx 1 0 NAME = 'N001';wyxclear 1;wyxcount", "wyxcount 5037"},
    {"OptimizedFilterMergedIntoTheCursorFilter",
     "open t @/tcdx.dbf type=2;wyx 1 0 NAME = 'N001';wyxmerge;wyxcount 0x8000", "wyxcount 0 100"},
    {"CursorFilterCount", "open t @/tcdx.dbf type=2;cwyx 1 0 OK;wyxcount 0x8000", "wyxcount 0 500"},
    {"RecordInTheOptimizedFilter", "open t @/tcdx.dbf type=2;wyx 1 0 NAME = 'N00919';wyxin 1", "wyxin 0 1"},
    {"RecordNotInTheOptimizedFilter", "open t @/tcdx.dbf type=2;wyx 1 0 NAME = 'N00919';wyxin 2", "wyxin 0 0"},
    // A customized filter answers the record test through the server: a
    // record added to it passes although the expression rejects it.
    {"CustomizedFilterAsksTheServer", "open t @/tcdx.dbf type=2;wyx 1 0 NAME = 'N001';wyxcustom 1 2;goto 2;passes",
     "passes 0 1"},
    {"FilterExpressionTestedHere", "open t @/tcdx.dbf type=2;wyx 1 0 NAME = 'N001';goto 2;passes", "passes 0 0"},
    {"CustomizedRemovalAsksTheServer",
     "open t @/tcdx.dbf type=2;wyx 1 0 NAME = 'N00919';wyxcustom 2 1;wyxin 1", "wyxin 0 0"},
    {"FilterTextKept", "open t @/tcdx.dbf type=2;filter AMT > 5;getfilter", "getfilter 0 AMT > 5"},
    {"NoOptimizedFilterText", "open t @/tcdx.dbf type=2;wyxget", "wyxget 5037"},
    {"NoOptimizedFilterToActivate", "open t @/tcdx.dbf type=2;wyxactive 1", "wyxactive 5037"},
    {"NoOptimizedFilterToClear", "open t @/tcdx.dbf type=2;wyxclear 1", "wyxclear 5037"},
    {"NoOptimizedFilterCount", "open t @/tcdx.dbf type=2;wyxcount", "wyxcount 5037"},
    {"NoCursorFilterCount", "open t @/tcdx.dbf type=2;wyxcount 0x8000", "wyxcount 5037"},
    {"NoOptimizedFilterToRefresh", "open t @/tcdx.dbf type=2;wyxrefresh", "wyxrefresh 5037"},
    {"NoOptimizedFilterToMerge", "open t @/tcdx.dbf type=2;wyxmerge", "wyxmerge 5037"},
    {"EmptyOptimizedFilterText", "open t @/tcdx.dbf type=2;wyxeval", "wyxeval 5011 3"},
    {"MergedFilterIsGone", "open t @/tcdx.dbf type=2;wyx 1 0 OK;wyxmerge;wyxget", "wyxget 5037"},
    // An optimized filter is built, and built again, over the record
    // changes not yet written.
    {"OptimizedFilterSeesAPendingChange",
     "open t @/ixc.dbf type=2;goto 7;set NAME string QB;goto 6;set NAME string QA;wyx 1 0 NAME = 'QA';wyxcount",
     "wyxcount 0 1"},
    {"RefreshedOptimizedFilterSeesAPendingChange",
     "open t @/ixc.dbf type=2;goto 7;set NAME string QB;goto 6;set NAME string QA;wyx 1 0 NAME = 'QA';goto 7;"
     "set NAME string QA;wyxrefresh",
     "wyxrefresh 0 count=2"},
    // The texts of an order replaced, under the limits of its file's kind:
    // one pool of 512 bytes for both texts of a compact tag, 256 bytes for
    // each of an NTX header.
    {"ExpressionReplaced", "open t @/tcdx.dbf type=2;ixorder AMT;ixsetexpr UPPER(NAME)", "ixsetexpr 0 key=UPPER(NAME)|for=OK"},
    {"ConditionReplaced", "open t @/tcdx.dbf type=2;ixorder AMT;ixsetcond .NOT. OK", "ixsetcond 0 key=AMT|for=.NOT. OK"},
    {"ConditionRemoved", "open t @/tcdx.dbf type=2;ixorder AMT;ixsetcond", "ixsetcond 0 key=AMT|for="},
    {"CompactExpressionFillsThePool", "open t @/tcdx.dbf type=2;ixorder AMT;ixsetexpr x:508", "ixsetexpr 0 "},
    {"CompactExpressionAndConditionOverflowThePool", "open t @/tcdx.dbf type=2;ixorder AMT;ixsetexpr x:509",
     "ixsetexpr 5011 Index expression too long. key=AMT|for=OK"},
    {"CompactExpressionAloneTooLong", "open t @/tcdx.dbf type=2;ixorder NAME;ixsetexpr x:511",
     "ixsetexpr 5011 Index expression too long."},
    {"CompactConditionTooLong", "open t @/tcdx.dbf type=2;ixorder AMT;ixsetcond x:508",
     "ixsetcond 5011 Condition expression too long. key=AMT|for=OK"},
    {"NtxExpressionOfTheHeaderField", "open t @/tntx.dbf type=1;ixopen @/tntx_name.ntx;ixsetexpr x:256", "ixsetexpr 0 "},
    {"NtxExpressionTooLong", "open t @/tntx.dbf type=1;ixopen @/tntx_name.ntx;ixsetexpr x:257",
     "ixsetexpr 5011 Index expression too long."},
    {"NtxConditionTooLong", "open t @/tntx.dbf type=1;ixopen @/tntx_name.ntx;ixsetcond x:257",
     "ixsetcond 5011 Condition expression too long."},
    // A user-defined order's keys come from a registered routine, which
    // the server never calls: without one 5123, with one all 0xFF.
    {"UserDefinedKeyWithoutARoutine", "open t @/tcdx.dbf type=2;ixorder NAME;goto 1;ixuserdefined", "userkey 5123"},
    {"UserDefinedKeyWithARoutine", "open t @/tcdx.dbf type=2;ixorder NAME;goto 1;ixuserdefined routine",
     "userkey 0 ffffffffffffffffffffffffffffffffffffffff"},
};

class Refusal : public ClientEngineIndex, public testing::WithParamInterface<CodeCase> {
protected:
    static void SetUpTestSuite()
    {
        ClientEngineIndex::SetUpTestSuite();
        CopyOf("tcdx", "ixc", {".dbf", ".fpt", ".cdx"});
    }
};

TEST_P(Refusal, AnswersTheCode)
{
    const std::string out = Script("new|" + InData(GetParam().pszScript));
    const auto lines = Split(Rstrip(out), '\n');
    ASSERT_FALSE(lines.empty());
    const std::string want = GetParam().pszAnswer;
    EXPECT_EQ(lines.back().substr(0, want.size()), want) << out;
}

// Deactivating an inactive optimized filter sends nothing; activating it
// again sends one set command.
TEST_F(ClientEngineIndex, OptimizedFilterActivationSendsOnlyChanges)
{
    Script("new|" + InData("open t @/tcdx.dbf type=2;wyx 1 0 OK"));
    auto count = [&](const std::string &s) { return std::stoull(Split(Last(s + ";requests"), ' ').at(1)); };
    const auto r0 = count("wyxactive 0");
    EXPECT_EQ(count("wyxactive 0"), r0);
    EXPECT_EQ(count("wyxactive 1"), r0 + 1);
    EXPECT_EQ(count("wyxactive 1"), r0 + 1);
}

// The last tag of a compound file deleted through its order takes the
// file with it; the table's other orders stay.
TEST_F(ClientEngineIndex, DeletingTheLastTagRemovesTheCompoundFile)
{
    CopyOf("tcdx", "ixe", {".dbf", ".fpt", ".cdx"});
    const std::string out = Script("new|" + InData("open t @/ixe.dbf type=2 excl;ixbuild @/ixe_del.cdx DEL NAME 20 "
                                                   "kind=3;ixopen @/ixe_del.cdx excl;ixorder DEL;ixdelorder;ixfiles;"
                                                   "ixorder NAME;ixtop"));
    EXPECT_NE(out.find("delorder 0"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(data_ + "/ixe_del.cdx")) << out;
    EXPECT_EQ(Rstrip(Split(Rstrip(out), '\n').back()), "pos 0 1000 0 0") << out;
}

INSTANTIATE_TEST_SUITE_P(Codes, Refusal, testing::ValuesIn(kCodes),
                         [](const auto &i) { return std::string(i.param.pszName); });

} // namespace

namespace {

// ---- relative positions ------------------------------------------------------------------

struct RelCase {
    const char *pszName;
    const char *pszOpen;
};
void PrintTo(const RelCase &c, std::ostream *os) { *os << c.pszName; }

const RelCase kRelCases[] = {
    {"CdxName", "open t @/tcdx.dbf type=2;ixorder NAME"},
    {"NtxName", "open t @/tntx.dbf type=1;ixopen @/tntx_name.ntx"},
    {"BuiltDescendingName", "open t @/ixr.dbf type=2;ixbuild @/ixr_d.cdx RDESC NAME 20 kind=3 opts=2;ixopen @/ixr_d.cdx;ixorder RDESC"},
};

class RelativePosition : public ClientEngineIndex, public testing::WithParamInterface<RelCase> {
protected:
    static void SetUpTestSuite()
    {
        ClientEngineIndex::SetUpTestSuite();
        CopyOf("tcdx", "ixr", {".dbf", ".fpt", ".cdx"});
    }
    // The number of an answer line's word.
    static double Word(const std::string &line, std::size_t i) { return std::stod(Split(line, ' ').at(i)); }
};

// The table engine estimates a key's position from its place in the
// pages of the tree, so positions follow the order within a tolerance;
// the ends of a scope are exactly 0 and 1.
TEST_P(RelativePosition, FollowsTheOrderAndTheScope)
{
    Script("new|" + InData(GetParam().pszOpen));
    std::string walk = "ixtop";
    for (int i = 0; i < 1000; ++i) walk += ";ixrelpos;ixskip 1";
    std::vector<double> v;
    for (const std::string &line : Split(Rstrip(Script(walk)), '\n'))
        if (line.compare(0, 7, "relpos ") == 0) {
            ASSERT_EQ(line.compare(0, 9, "relpos 0 "), 0) << line;
            v.push_back(Word(line, 2));
        }
    ASSERT_EQ(v.size(), 1000u);
    for (std::size_t i = 0; i < v.size(); ++i) {
        EXPECT_NEAR(v[i], double(i) / 999.0, 0.1) << "key " << i + 1;
        if (i) {
            EXPECT_GE(v[i], v[i - 1]) << "key " << i + 1;
        }
    }
    // Going to a position lands near it.
    for (const double x : {0.0, 0.25, 0.5, 0.9, 1.0}) {
        const std::string k = Last("ixsetrelpos " + std::to_string(x) + ";ixkeynum");
        EXPECT_NEAR(Word(k, 2) / 1000.0, x, 0.1) << k;
    }
    // Inside a scope of the keys N001.. to N003.. (300 keys; the other
    // way round for the descending order).
    const bool bDesc = std::string(GetParam().pszName).find("Descending") != std::string::npos;
    Script(bDesc ? "ixscope 1 t:N003;ixscope 2 t:N001" : "ixscope 1 t:N001;ixscope 2 t:N003");
    EXPECT_EQ(Last("ixtop;ixrelpos").substr(0, 17), "relpos 0 0.000000");
    EXPECT_EQ(Last("ixbottom;ixrelpos").substr(0, 17), "relpos 0 1.000000");
    EXPECT_NEAR(Word(Last("ixtop;ixskip 150;ixrelpos"), 2), 0.5, 0.15);
    const std::string mid = Last("ixsetrelpos 0.5;ixkeynum");
    EXPECT_NEAR(Word(mid, 2), 150, 45) << mid;
    EXPECT_EQ(Last("ixsetrelpos 0;ixkeynum").substr(0, 10), "keynum 0 1");
}

INSTANTIATE_TEST_SUITE_P(Orders, RelativePosition, testing::ValuesIn(kRelCases),
                         [](const auto &i) { return std::string(i.param.pszName); });

} // namespace

namespace {

// ---- filters and optimized filters ---------------------------------------------------------

struct FilterCase {
    const char *pszName;
    const char *pszTable;   // a fixture table (tcdx: structural orders NAME, DT and AMT)
    const char *pszSet;     // "filter TEXT" or "wyx RESOLVE OPTIONS TEXT"
    const char *pszRows;    // Python condition over the dbfread row r
    int iLevel;             // the optimization level of an optimized filter (0: a plain filter)
};
void PrintTo(const FilterCase &c, std::ostream *os) { *os << c.pszName; }

const FilterCase kFilters[] = {
    {"PlainOnTwoFields", "tcdx", "filter OK .AND. AMT < 100", "r['OK'] and r['AMT'] < 100", 0},
    {"PlainOnAPrefix", "tcdx", "filter NAME = 'N00'", "r['NAME'].startswith('N00')", 0},
    {"PlainOnADate", "tcdx", "filter DTOS(DT) >= '20240901' .AND. .NOT. OK",
     "r['DT'].strftime('%Y%m%d') >= '20240901' and not r['OK']", 0},
    {"PlainOnAnNtxTable", "tntx", "filter AMT >= 1200 .OR. NAME = 'N0001'", "r['AMT'] >= 1200 or r['NAME'].startswith('N0001')", 0},
    {"OptimizedOnAnOrderIsFull", "tcdx", "wyx 1 0 NAME = 'N001'", "r['NAME'].startswith('N001')", 1},
    {"OptimizedOnTwoOrdersIsFull", "tcdx", "wyx 1 0 NAME = 'N001' .OR. DTOS(DT) < '20240110'",
     "r['NAME'].startswith('N001') or r['DT'].strftime('%Y%m%d') < '20240110'", 1},
    {"OptimizedWithAnUnorderedPartIsPartial", "tcdx", "wyx 1 0 NAME = 'N001' .AND. OK",
     "r['NAME'].startswith('N001') and r['OK']", 2},
    {"OptimizedWithoutAnOrderIsNone", "tcdx", "wyx 1 0 OK", "r['OK']", 3},
    {"OptimizedOnAnNtxTableIsNone", "tntx", "wyx 1 0 NAME = 'N001'", "r['NAME'].startswith('N001')", 3},
    // With the table's exactness setting on, texts compare whole.
    {"PlainExact", "tcdx", "exact 1;filter NAME = 'N0010' .OR. NAME = 'N00100'", "r['NAME'] == 'N00100'", 0},
    {"PlainNotExact", "tcdx", "exact 0;filter NAME = 'N0010' .OR. NAME = 'N00100'", "r['NAME'].startswith('N0010')", 0},
    {"OptimizedExact", "tcdx", "exact 1;wyx 1 0 NAME = 'N0010' .OR. NAME = 'N00100'", "r['NAME'] == 'N00100'", 1},
    {"OptimizedResolvedLater", "tcdx", "wyx 2 0 NAME = 'N002' .AND. .NOT. OK",
     "r['NAME'].startswith('N002') and not r['OK']", 2},
};

// The record numbers of a walk line ("WORD CODE rec rec ...").
std::vector<std::string> Records(const std::string &line)
{
    auto w = Split(Rstrip(line), ' ');
    return w.size() > 2 ? std::vector<std::string>(w.begin() + 2, w.end()) : std::vector<std::string>{};
}

class FilterModel : public ClientEngineIndex, public testing::WithParamInterface<FilterCase> {
protected:
    // Natural order and NAME order of the rows the condition selects.
    std::pair<std::vector<std::string>, std::vector<std::string>> Expected(const std::string &table,
                                                                           const std::string &cond)
    {
        const std::string py = "import dbfread\nrows = list(dbfread.DBF('" + table + ".dbf', load=True))\n"
                               "sel = [(r['NAME'], i + 1) for i, r in enumerate(rows) if (" + cond + ")]\n"
                               "print(' '.join(str(n) for k, n in sel))\n"
                               "print(' '.join(str(n) for k, n in sorted(sel)))\n";
        const auto lines = Split(Python(py), '\n');
        return {lines.size() > 0 ? Split(lines[0], ' ') : std::vector<std::string>{},
                lines.size() > 1 ? Split(lines[1], ' ') : std::vector<std::string>{}};
    }
};

TEST_P(FilterModel, ShowsWhatABruteForceSelectionSelects)
{
    const FilterCase &c = GetParam();
    const auto want = Expected(c.pszTable, c.pszRows);
    ASSERT_FALSE(want.first.empty());
    const std::string set = Last("new|" + InData(std::string("open t @/") + c.pszTable + ".dbf type=" +
                                                 (std::string(c.pszTable) == "tcdx" ? "2" : "1")) +
                                 ";" + c.pszSet);
    const std::string last = Split(c.pszSet, ';').back();
    ASSERT_EQ(set.substr(0, set.find(' ', set.find(' ') + 1)), Split(last, ' ')[0] + " 0") << set;
    if (c.iLevel) {
        EXPECT_NE(set.find(" level=" + std::to_string(c.iLevel) + " "), std::string::npos) << set;
        if (c.iLevel == 1) {
            EXPECT_NE(set.find(" count=" + std::to_string(want.first.size())), std::string::npos) << set;
        }
        const std::string level = Last("wyxlevel");
        EXPECT_EQ(level.substr(0, 12), "wyxlevel 0 " + std::to_string(c.iLevel)) << level;
        // The text alone: what follows "wyx RESOLVE OPTIONS ".
        std::string text = last;
        for (int i = 0; i < 3; ++i) text.erase(0, text.find(' ') + 1);
        EXPECT_EQ(Last("wyxeval " + text), "wyxeval 0 " + std::to_string(c.iLevel));
    }
    // The count of the records shown: an optimized filter that is full, or
    // that the table engine was asked to resolve (resolve mode 1), answers
    // it without a request; any other filter is counted by a walk. The
    // position stays where it was.
    const bool bOwnCount = c.iLevel == 1 || (c.iLevel && std::string(c.pszSet).find("wyx 1 ") != std::string::npos);
    const std::string before = Last("goto 7;pos");
    const std::string count = Last("fcount");
    EXPECT_EQ(count.substr(0, count.find(" requests=")), "fcount 0 " + std::to_string(want.first.size())) << count;
    EXPECT_EQ(count.find(" requests=0 ") != std::string::npos, bOwnCount) << count;
    const std::string where = before.substr(before.find(' ', 4) + 1);   // "pos 0 REC BOF EOF"
    EXPECT_EQ(count.substr(count.size() - std::min(count.size(), where.size())), where) << count << " / " << before;
    if (bOwnCount) {
        const std::string walked = Last("fcount ignore");
        EXPECT_EQ(walked.substr(0, walked.find(" requests=")), "fcount 0 " + std::to_string(want.first.size()));
        EXPECT_EQ(walked.find(" requests=0 "), std::string::npos) << walked;
    }
    const auto walk = Split(Rstrip(Script("fwalk")), '\n');
    ASSERT_EQ(walk.size(), 2u);
    EXPECT_EQ(Records(walk[0]), want.first);
    // Every record the table engine shows passes the record test here too.
    EXPECT_EQ(Rstrip(walk[1]), "rejected");
    if (std::string(c.pszTable) == "tcdx") {
        const auto ordered = Split(Rstrip(Script("ixorder NAME;ixwalk 1")), '\n');
        ASSERT_GE(ordered.size(), 2u);
        EXPECT_EQ(Records(ordered[1]), want.second);
    }
}

INSTANTIATE_TEST_SUITE_P(Filters, FilterModel, testing::ValuesIn(kFilters),
                         [](const auto &i) { return std::string(i.param.pszName); });

} // namespace

namespace {

// A remote client changes records under a plain and an optimized filter:
// the records shown afterwards are those a brute-force selection over the
// changed file selects.
class FilterUnderChanges : public ClientEngineIndex {
protected:
    // A remote client writes NAME of record rec (blank-padded to 20).
    void RemoteRename(const std::string &path, std::uint32_t rec, const std::string &name)
    {
        WireClient w(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(w, data_ + "/writer.dbf"));
        Reply r;
        std::uint16_t h = 0;
        ASSERT_TRUE(OpenShared(w, path, 2, 1, &r, &h)) << r.status;
        Bytes g = RequestHeader(19, h);
        PutLe32(g, 3, rec);
        ASSERT_TRUE(w.Request(g, {}, &r));
        ASSERT_EQ(r.status, 0u);
        Bytes img = r.data;
        const std::string padded = (name + std::string(20, ' ')).substr(0, 20);
        std::copy(padded.begin(), padded.end(), img.begin() + 1);
        Bytes wh = RequestHeader(20, h);
        PutLe32(wh, 3, rec);
        ASSERT_TRUE(w.Request(wh, img, &r));
        ASSERT_EQ(r.status, 0u);
        w.Request(RequestHeader(3, h), {}, &r);
        w.Disconnect();
    }
    std::vector<std::string> Selected(const std::string &table)
    {
        return Split(Rstrip(Python("import dbfread\nrows = list(dbfread.DBF('" + table +
                                   "', load=True))\nprint(' '.join(str(i + 1) for i, r in enumerate(rows) "
                                   "if r['NAME'].startswith('N001')))\n")),
                     ' ');
    }
    std::vector<std::string> Shown()
    {
        const auto walk = Split(Rstrip(Script("fwalk")), '\n');
        EXPECT_EQ(walk.size(), 2u);
        if (walk.size() == 2) {
            EXPECT_EQ(Rstrip(walk[1]), "rejected");
        }
        return walk.empty() ? std::vector<std::string>{} : Records(walk[0]);
    }
};

TEST_F(FilterUnderChanges, StillShowWhatTheChangedRecordsSelect)
{
    for (const char *set : {"filter NAME = 'N001'", "wyx 1 0 NAME = 'N001'"}) {
        const std::string path = CopyOf("tntx", "ixw", {".dbf", ".dbt"});
        ASSERT_EQ(Split(Last("new|open t " + path + " type=1;" + set), ' ').at(1), "0") << set;
        const auto before = Selected("ixw.dbf");
        ASSERT_GE(before.size(), 3u);
        EXPECT_EQ(Shown(), before) << set;
        // One record leaves the selection, two enter it (one before the
        // first selected record, one after the last).
        ASSERT_NO_FATAL_FAILURE(RemoteRename(path, std::uint32_t(std::stoul(before[1])), "Q00100"));
        ASSERT_NO_FATAL_FAILURE(RemoteRename(path, 1, "N00199X"));
        ASSERT_NO_FATAL_FAILURE(RemoteRename(path, 1000, "N001"));
        const auto after = Selected("ixw.dbf");
        ASSERT_EQ(after.size(), before.size() + 1);
        EXPECT_EQ(Shown(), after) << set;
        Script("end|");
    }
}

} // namespace

namespace {

// A JXK order the table engine built on a JXB table a remote client wrote:
// its file reads as a compound file of the JXB page size, its order walks
// and seeks in key order.
// A JXB table a remote client wrote: its fields and one record image (the
// field bytes after the record header) for each row.
void WriteJxbRows(ServerProcess &srv, const std::string &data, const std::string &path,
                  const std::vector<JxbField> &fields, const std::vector<Bytes> &rows)
{
    WireClient c(srv.UdpPort());
    ASSERT_TRUE(ConnectTo(c, data + "/maker.dbf"));
    Reply r = CreateTable(c, path, JxbImage(fields, 0), 2, 1);
    ASSERT_EQ(r.status, 0u) << srv.Stderr();
    c.Request(RequestHeader(3, GetLe16(r.header, 4)), {}, &r);
    std::uint16_t h = 0;
    ASSERT_TRUE(OpenShared(c, path, 1, 2, &r, &h)) << r.status;
    for (const Bytes &row : rows) {
        Reply a;
        ASSERT_TRUE(c.Request(RequestHeader(76, h), {}, &a));
        ASSERT_EQ(a.status, 0u);
        Bytes img(5, 0);
        img.insert(img.end(), row.begin(), row.end());
        Bytes wh = RequestHeader(20, h);
        PutLe32(wh, 3, GetLe32(a.data, 4));
        Reply w;
        ASSERT_TRUE(c.Request(wh, img, &w));
        ASSERT_EQ(w.status, 0u);
    }
    c.Request(RequestHeader(3, h), {}, &r);
    c.Disconnect();
}

Bytes Padded(const std::string &s, std::size_t n)
{
    Bytes b(n, ' ');
    std::copy(s.begin(), s.begin() + std::min(n, s.size()), b.begin());
    return b;
}

// A JXB table of one 10-character column, one record per name.
void WriteJxbNames(ServerProcess &srv, const std::string &data, const std::string &path,
                   const std::vector<std::string> &names)
{
    std::vector<Bytes> rows;
    for (const std::string &n : names) rows.push_back(Padded(n, 10));
    WriteJxbRows(srv, data, path, {{4, 10, 0, "name"}}, rows);
}

TEST_F(ClientEngineIndex, JxkOrderOfAJxbTableWalksAndSeeksInKeyOrder)
{
    const std::string path = data_ + "/ixj.jxb";
    const std::vector<std::string> names = {"pear", "apple", "fig", "kiwi", "date", "lime", "plum", "apple", "cherry"};
    ASSERT_NO_FATAL_FAILURE(WriteJxbNames(*srv_, data_, path, names));
    const std::string opened =
        Script("new|open t " + path + " type=3;ixbuild " + data_ + "/ixj_n.jxk JNAME F1 10 kind=6;ixopen " + data_ +
               "/ixj_n.jxk;ixorder JNAME;ixinfo");
    for (const std::string &line : Split(Rstrip(opened), '\n')) ASSERT_EQ(line.find(" 0"), line.find(' ')) << opened;
    EXPECT_NE(opened.find("ixopen 0 kind=6 page=512 orders=1"), std::string::npos) << opened;
    EXPECT_NE(opened.find("name=JNAME|key=F1|"), std::string::npos) << opened;
    // The short column name of the key is the table's first column.
    EXPECT_EQ(Last("ixsegments"), "segments 0 1 name@0 !5030 #1");
    // Key order, equal keys by record number.
    std::vector<std::pair<std::string, int>> sorted;
    for (std::size_t i = 0; i < names.size(); ++i) sorted.emplace_back(names[i], int(i + 1));
    std::sort(sorted.begin(), sorted.end());
    std::string want = "ixwalk 0";
    for (const auto &p : sorted) want += " " + std::to_string(p.second);
    EXPECT_EQ(Rstrip(Split(Script("ixwalk 1"), '\n').at(0)), want);
    EXPECT_EQ(Last("ixseek t:kiwi"), "seek 0 1 4 0 0");
    EXPECT_EQ(Last("ixseek t:b soft"), "seek 0 0 9 0 0");
    EXPECT_EQ(Last("ixseeklast t:apple"), "seek 0 1 8 0 0");
    EXPECT_EQ(Last("ixkeycount").substr(0, 12), "keycount 0 9");
    EXPECT_EQ(Last("ixseek t:fig;ixkeynum").substr(0, 10), "keynum 0 5");
}

} // namespace

namespace {

// Callers' values on JXK orders of one JXB column take the key form the
// table engine builds: text of a case-insensitive column lower-cased (a
// seek in any case finds it), money as an integer key of its 1/10000
// units, from a double or from number text.
TEST_F(ClientEngineIndex, JxkKeysOfCaseInsensitiveAndMoneyColumns)
{
    const std::string path = data_ + "/ixm.jxb";
    const std::vector<std::pair<std::string, std::int64_t>> rows = {
        {"Pear", 12500}, {"apple", -30000}, {"FIG", 0}, {"Kiwi", 987654321}, {"date", 12345}};
    std::vector<Bytes> images;
    for (const auto &[name, money] : rows) {
        Bytes b = Padded(name, 10);
        for (int i = 0; i < 8; ++i) b.push_back(std::uint8_t(std::uint64_t(money) >> (8 * i)));
        images.push_back(b);
    }
    ASSERT_NO_FATAL_FAILURE(WriteJxbRows(*srv_, data_, path, {{20, 10, 0, "name"}, {18, 8, 4, "amt"}}, images));
    const std::string built = Script("new|open t " + path + " type=3;ixbuild " + data_ + "/ixm_n.jxk MNAME F1 10 kind=6;" +
                                     "ixbuild " + data_ + "/ixm_a.jxk MAMT F2 8 kind=6;ixopen " + data_ +
                                     "/ixm_n.jxk;ixopen " + data_ + "/ixm_a.jxk");
    for (const std::string &line : Split(Rstrip(built), '\n')) ASSERT_EQ(line.find(" 0"), line.find(' ')) << built;
    struct Probe {
        const char *pszOrder, *pszSeek, *pszWant;
    };
    const Probe probes[] = {
        {"MNAME", "t:KIWI", "seek 0 1 4 0 0"},   {"MNAME", "t:kiwi", "seek 0 1 4 0 0"},
        {"MNAME", "t:fig", "seek 0 1 3 0 0"},    {"MNAME", "t:APPLE", "seek 0 1 2 0 0"},
        {"MNAME", "t:Pe", "seek 0 1 1 0 0"},     {"MNAME", "t:b soft", "seek 0 0 5 0 0"},
        {"MAMT", "d:1.25", "seek 0 1 1 0 0"},    {"MAMT", "t:1.25", "seek 0 1 1 0 0"},
        {"MAMT", "d:-3", "seek 0 1 2 0 0"},      {"MAMT", "t:98765.4321", "seek 0 1 4 0 0"},
        {"MAMT", "d:1.2345", "seek 0 1 5 0 0"},  {"MAMT", "d:1.3 soft", "seek 0 0 4 0 0"},
        {"MAMT", "t:0", "seek 0 1 3 0 0"},
    };
    for (const Probe &p : probes) {
        EXPECT_EQ(Last(std::string("ixorder ") + p.pszOrder + ";ixseek " + p.pszSeek), p.pszWant)
            << p.pszOrder << " " << p.pszSeek;
    }
    // The key bytes themselves: the money key of 1.25 is the integer 12500
    // with its sign bit flipped, big-endian.
    EXPECT_EQ(Last("ixorder MAMT;ixconvert d:1.25"), "convert 0 80000000000030d4");
    EXPECT_EQ(Last("ixorder MNAME;ixconvert t:KiWi"), "convert 0 6b697769");
}

// Filter texts and seek values reach the table engine in the table's
// characters: on a table of OEM characters the caller's ANSI text is sent
// as OEM, so a literal with a character outside ASCII selects (and a seek
// finds) the records that hold that character in OEM form; the table keeps
// the caller's text.
TEST_F(ClientEngineIndex, TextsOfAnOemTableReachTheTableEngineAsOem)
{
    // NAME C(10): OEM u-umlaut, plain u, the ANSI byte of u-umlaut, OEM A-umlaut.
    const std::string made = Rstrip(Python(R"PY(
import struct
rows = [b'M\x81LLER', b'MULLER', b'M\xfcLLER', b'\x8eRGER']
h = struct.pack('<BBBBIHH20x', 3, 124, 1, 1, len(rows), 65, 11)
f = struct.pack('<11sc4xBB14x', b'NAME', b'C', 10, 0)
body = b''.join(b' ' + r.ljust(10) for r in rows)
open('ixoem.dbf', 'wb').write(h + f + b'\r' + body + b'\x1a')
print('made')
)PY"));
    ASSERT_EQ(made, "made");
    const std::string ansiUmlaut = "M\xfcLLER";
    struct Case {
        const char *pszOpen, *pszSet, *pszWant;
    };
    const Case cases[] = {
        {" oem", "filter NAME = '", "fwalk 0 1"},
        {"", "filter NAME = '", "fwalk 0 3"},
        {" oem", "wyx 1 0 NAME = '", "fwalk 0 1"},
        {"", "wyx 1 0 NAME = '", "fwalk 0 3"},
    };
    for (const Case &c : cases) {
        const std::string set = Last("new|" + InData(std::string("open t @/ixoem.dbf type=2") + c.pszOpen) + ";" +
                                     c.pszSet + ansiUmlaut + "'");
        ASSERT_EQ(set.substr(0, set.find(' ', set.find(' ') + 1)), Split(c.pszSet, ' ')[0] + " 0") << set;
        const auto walk = Split(Rstrip(Script("fwalk")), '\n');
        ASSERT_EQ(walk.size(), 2u);
        EXPECT_EQ(Rstrip(walk[0]), c.pszWant) << c.pszOpen << " " << c.pszSet;
        // The record test here compiles the same text the same way.
        EXPECT_EQ(Rstrip(walk[1]), "rejected") << c.pszOpen << " " << c.pszSet;
    }
    EXPECT_EQ(Last("new|" + InData("open t @/ixoem.dbf type=2 oem") + ";filter NAME = '" + ansiUmlaut + "';getfilter"),
              "getfilter 0 NAME = '" + ansiUmlaut + "'");
    // Seek values of a text order are OEM text too, on both index kinds.
    const std::string built = Script("new|" + InData("open t @/ixoem.dbf type=2 oem;ixbuild @/ixoem.cdx ONAME NAME 10 "
                                                     "kind=3;ixopen @/ixoem.cdx;ixorder ONAME;ixseek t:") +
                                     ansiUmlaut);
    EXPECT_NE(built.find("seek 0 1 1 0 0"), std::string::npos) << built;
    EXPECT_EQ(Last("new|" + InData("open t @/ixoem.dbf type=2;ixopen @/ixoem.cdx;ixorder ONAME;ixseek t:") + ansiUmlaut),
              "seek 0 1 3 0 0");
    CopyOf("ixoem", "ixoemn", {".dbf"});
    const std::string ntx = Script("new|" + InData("open t @/ixoemn.dbf type=1 oem;ixbuild @/ixoemn.ntx ONAME NAME 10 "
                                                   "kind=1;ixopen @/ixoemn.ntx;ixseek t:") +
                                   ansiUmlaut);
    EXPECT_NE(ntx.find("seek 0 1 1 0 0"), std::string::npos) << ntx;
}

// The index file of a CDX table must be compound or compact: a single-order
// file whose header has neither bit is refused with 5017 before any order
// is made of it.
TEST_F(ClientEngineIndex, NoncompactIndexFileOfACdxTableIsRefused)
{
    CopyOf("tcdx", "ixnc", {".dbf", ".fpt", ".cdx"});
    const std::string built = Script("new|" + InData("open t @/ixnc.dbf type=2;ixbuild @/ixnc_n.idx NAME NAME 20 kind=4;"
                                                     "ixopen @/ixnc_n.idx"));
    ASSERT_NE(built.find("ixopen 0 kind=4 "), std::string::npos) << built;
    Script("new|");
    ASSERT_EQ(Rstrip(Python("f = open('ixnc_n.idx', 'r+b')\nf.seek(14)\nb = f.read(1)[0]\nf.seek(14)\n"
                            "f.write(bytes([b & ~0x60]))\nf.close()\nprint(b & 0x60)\n")),
              "32");
    EXPECT_EQ(Last("new|" + InData("open t @/ixnc.dbf type=2;ixopen @/ixnc_n.idx")), "ixopen 5017 Noncompact index.");
}

// A JXK file records the collation it was built under. Opened under
// another one it is refused, used as it is when the table was opened to
// ignore that, or emptied and built again (and then records the current
// collation) when the table was opened to reindex; a rebuild inside a
// transaction is refused.
TEST_F(ClientEngineIndex, JxkFileOfAnotherCollationIsRefusedIgnoredOrRebuilt)
{
    const std::string path = data_ + "/ixk.jxb", jxk = data_ + "/ixk_n.jxk";
    const std::vector<std::string> names = {"pear", "apple", "fig", "kiwi", "date", "apple", "cherry"};
    ASSERT_NO_FATAL_FAILURE(WriteJxbNames(*srv_, data_, path, names));
    const std::string built = Last("new|open t " + path + " type=3;ixbuild " + jxk + " JNAME F1 10 kind=6");
    ASSERT_EQ(built.substr(0, built.find(' ', built.find(' ') + 1)), "ixbuild 0") << built;
    Script("new|");
    // The collation word of the header, read or replaced by Python.
    auto collation = [&](const std::string &file, const char *pszSet) {
        return Rstrip(Python("import struct\nf = open('" + file + "', 'r+b')\nf.seek(20)\n" +
                             (pszSet ? std::string("f.write(struct.pack('<I', ") + pszSet + "))\nf.seek(20)\n" : "") +
                             "print(struct.unpack('<I', f.read(4))[0])\n"));
    };
    const std::string foreign = collation(jxk, "0x12345678");
    ASSERT_EQ(foreign, std::to_string(0x12345678));
    const std::string open = "new|open t " + path + " type=3";
    EXPECT_EQ(Last(open + ";ixopen " + jxk), "ixopen 5175 The index file was created with a different collation "
                                              "sequence than is currently being used.");
    EXPECT_EQ(Last(open + " opts=0x200;ixopen " + jxk).substr(0, 8), "ixopen 0");
    EXPECT_EQ(collation(jxk, nullptr), foreign);
    const std::string inTx = Script(open + " opts=0x100;begin;ixopen " + jxk);
    EXPECT_NE(inTx.find("ixopen 5175 Cannot auto-reindex in a transaction."), std::string::npos) << inTx;
    Script("rollback;new|");
    EXPECT_EQ(collation(jxk, nullptr), foreign);
    // The rebuild: the header records the engine's collation, and the
    // order reads in key order.
    const std::string rebuilt = Script(open + " opts=0x100;ixopen " + jxk + ";ixorder JNAME;ixwalk 1");
    EXPECT_NE(rebuilt.find("ixopen 0 kind=6"), std::string::npos) << rebuilt;
    std::vector<std::pair<std::string, int>> sorted;
    for (std::size_t i = 0; i < names.size(); ++i) sorted.emplace_back(names[i], int(i + 1));
    std::sort(sorted.begin(), sorted.end());
    std::string want = "ixwalk 0";
    for (const auto &p : sorted) want += " " + std::to_string(p.second);
    EXPECT_NE(rebuilt.find(want + "\n"), std::string::npos) << rebuilt;
    EXPECT_EQ(Last("ixseek t:kiwi"), "seek 0 1 4 0 0");
    Script("new|");
    const std::string now = collation(jxk, nullptr);
    EXPECT_NE(now, foreign);
    EXPECT_NE(now, "0");
    // Now it opens without any option, and the table engine agrees.
    EXPECT_EQ(Last(open + ";ixopen " + jxk + ";ixorder JNAME;ixkeycount").substr(0, 12), "keycount 0 7");
    Script("new|");
    // The table's structural file, opened with the table, the same way.
    const std::string structural = data_ + "/ixk.jxk";
    std::filesystem::rename(jxk, structural);
    ASSERT_EQ(collation(structural, "0x12345678"), foreign);
    EXPECT_EQ(Last(open), "open 5175");
    const std::string reopened = Script(open + " opts=0x100;ixorder JNAME;ixwalk 1");
    EXPECT_NE(reopened.find("tags=JNAME,"), std::string::npos) << reopened;
    EXPECT_NE(reopened.find(want + "\n"), std::string::npos) << reopened;
    Script("new|");
    EXPECT_EQ(collation(structural, nullptr), now);
    // A file holding a custom order cannot be rebuilt from the records.
    const std::string custom = data_ + "/ixk_c.jxk";
    const std::string made = Last(open + ";ixbuild " + custom + " JCU F1 10 kind=6 opts=16");
    ASSERT_EQ(made.substr(0, 9), "ixbuild 0") << made;
    Script("new|");
    collation(custom, "0x12345678");
    EXPECT_EQ(Last(open + " opts=0x100;ixopen " + custom),
              "ixopen 5175 Index file contains a custom index.  Cannot auto-reindex.");
    EXPECT_EQ(collation(custom, nullptr), foreign);
}

// The table's structural index is marked so: the one the table's open
// brought, and a compound file of the table's base name opened later
// whatever the case of the names.
TEST_F(ClientEngineIndex, StructuralIndexIsTheCompoundFileOfTheTablesName)
{
    const std::string files = Last("new|" + InData("open t @/tcdx.dbf type=2;ixfiles"));
    EXPECT_EQ(files.substr(files.size() - 15), "/tcdx.cdx:3:3:s") << files;
    for (const char *e : {".DBF", ".FPT"})
        std::filesystem::copy_file(data_ + "/tcdx" + (std::string(e) == ".DBF" ? ".dbf" : ".fpt"), data_ + "/IXS" + e,
                                   std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(data_ + "/tcdx.cdx", data_ + "/ixs.cdx", std::filesystem::copy_options::overwrite_existing);
    const std::string out = Script("new|" + InData("open t @/IXS.DBF type=2;ixopen @/ixs.cdx"));
    EXPECT_NE(out.find("structural=1"), std::string::npos) << out;
}

} // namespace

namespace {

// A set command's data arrive whole whatever their length: the text
// terminator the server adds never takes the place of the last byte, as
// it did when the data filled the connection's buffer (a script, and the
// file name at its end, lost its last bytes).
TEST_F(ClientEngineIndex, SetCommandDataOfEveryLengthArriveWhole)
{
    Script("new|open t " + data_ + "/tcdx.dbf type=2");
    for (std::size_t total = 560; total <= 720; ++total) {
        std::string text = "AMT > 1 .OR. NAME = '";
        while (std::strlen("kdl_tables") + 1 + std::strlen("filter ") + text.size() + 1 < total) text += "x";
        text += "'";
        Script("filter " + text);
        ASSERT_EQ(Last("getfilter"), "getfilter 0 " + text) << "data of " << total << " bytes";
    }
}

} // namespace
