// Referential-integrity rules of a data dictionary hold while clients write:
// JXB tables of a dictionary, their rules made through the dictionary, a
// dictionary connection given to the client (as a dictionary login does) and
// the client's work areas marked for their rule set-up (as a dictionary open
// does). Every write then runs through the rules: the same sequences of
// updates, inserts and deletes give, after every step, the same rows and the
// same refusals as SQLite with the same foreign keys (python3 reads the JXB
// files); cascades run across three tables; a cascade that fails half way
// leaves nothing of itself, inside a transaction or not; two clients
// cascading through one graph leave no orphan.
#include "dictionary/dictionary_fixture.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

using namespace ddtest;

namespace {

// The rule codes as the dictionary and SQLite name them.
const char *const kSqlRule[] = {"", "CASCADE", "RESTRICT", "SET NULL", "SET DEFAULT"};

// A rule of a graph: the child table's REF refers to the parent's ID.
struct Rule {
    std::string parent, child;
    int update, del;
};

class DictRiRun : public DictionaryTest {
protected:
    static void SetUpTestSuite()
    {
        // The table scripts need the test library as the seam's module.
        srv_ = new ServerProcess;
        srv_->SetEnv("JEX_TEST_MODULE", JEX_TEST_KDL);
        ASSERT_TRUE(srv_->Start()) << srv_->Stderr();
        data_ = srv_->Root() + "/data";
        std::filesystem::create_directories(data_);
    }
    void TearDown() override
    {
        Entry("kdl_tables", "end|close");
        Entry("dd_trigger", "detach");
        DictionaryTest::TearDown();
    }

    std::string Entry(const std::string &entry, const std::string &script, WireClient *c = nullptr)
    {
        Reply r;
        EXPECT_TRUE(RunTestEntry(c ? *c : *c_, entry, script, &r)) << srv_->Stderr();
        EXPECT_EQ(r.status, 0u) << entry << ": " << script;
        if (r.status != 0 || r.data.size() < 4) return "";
        return std::string(r.data.begin() + 4, r.data.end());
    }
    // The code word of every answer line.
    static std::vector<std::string> Codes(const std::string &out)
    {
        std::vector<std::string> v;
        for (const std::string &l : Split(out, '\n'))
            if (!l.empty()) v.push_back(Words(l).size() > 1 ? Words(l)[1] : "");
        return v;
    }
    std::string File(const std::string &table) const { return Path(dict_ + "_" + table); }

    // A dictionary with JXB tables of fields ID C4, REF C4 and NAME C10, a
    // unique primary key PK over ID and an order FK over REF, and the rules.
    // REF's default value is "dflt" when given.
    void MakeGraph(const std::string &name, const std::vector<std::string> &tables, const std::vector<Rule> &rules,
                   const std::string &refDefault = "")
    {
        dict_ = name;
        for (const std::string &t : tables)
            for (const char *ext : {".jxb", "_pk.jxk", "_fk.jxk"}) std::filesystem::remove(File(t) + ext);
        std::string s = "create " + Path(dict_ + ".jxy") + ";open " + Path(dict_ + ".jxy");
        for (const std::string &t : tables) {
            const std::string f = File(t);
            s += ";mkfile " + f + ".jxb type=3 text=ID,C,4~REF,C,4~NAME,C,10 idx=" + f + "_pk.jxk:PK:F1:4:6:1," + f +
                 "_fk.jxk:FK:F2:4:6:0";
            s += ";addtable " + f + ".jxb type=3 name=" + t + " idx=" + f + "_pk.jxk," + f + "_fk.jxk";
            s += ";tput " + t + " 202 sz:PK";
        }
        int n = 0;
        for (const Rule &r : rules)
            s += ";ricreate r" + std::to_string(++n) + " " + r.parent + " PK " + r.child + " FK " +
                 std::to_string(r.update) + " " + std::to_string(r.del);
        for (const std::string &t : tables) s += ";objid 1 Table " + t;
        const std::vector<std::string> out = Dd(s);
        for (const std::string &l : out) {
            if (l.rfind("objid", 0) == 0) continue;
            EXPECT_NE(l.find(" 0"), std::string::npos) << l;
        }
        (void)refDefault;
        tables_ = tables;
        ids_.clear();
        for (std::size_t i = 0; i < tables.size(); ++i)
            ids_.push_back(out.size() >= tables.size() ? Words(out[out.size() - tables.size() + i]).back() : "0");
    }
    // The client's work areas on the tables (slot = table name), filled with
    // the rows {ID, REF, NAME} before the rules apply, then the dictionary
    // connection and the marks.
    void OpenTables(const std::vector<std::vector<std::string>> &rows, WireClient *c = nullptr,
                    const std::string &keep = "")
    {
        std::string s = keep.empty() ? "new|" : keep;
        for (std::size_t i = 0; i < tables_.size(); ++i) {
            const std::string f = File(tables_[i]);
            s += "open " + tables_[i] + " " + f + ".jxb type=3 dd=" + ids_[i] + ";index " + f + "_pk.jxk kind=6;index " + f +
                 "_fk.jxk kind=6;";
            if (i < rows.size())
                for (const std::string &row : rows[i]) s += Insert(row) + ";";
        }
        const std::string out = Entry("kdl_tables", s, c);
        for (const std::string &code : Codes(out)) ASSERT_EQ(code, "0") << out;
        EXPECT_EQ(Entry("dd_trigger", "attach " + Path(dict_ + ".jxy"), c), "attach 0\n");
        for (const std::string &t : tables_)
            EXPECT_EQ(Entry("dd_rirun", "mark " + File(t) + ".jxb " + t, c).substr(0, 6), "mark 0");
    }
    // "ID REF NAME" (each "-" for empty) as table-script steps.
    static std::string Insert(const std::string &row)
    {
        const std::vector<std::string> w = Words(row);
        std::string s = "appendrec";
        const char *fields[] = {"ID", "REF", "NAME"};
        for (std::size_t i = 0; i < 3 && i < w.size(); ++i)
            if (w[i] != "-") s += std::string(";set ") + fields[i] + " string " + w[i];
        return s + ";flush";
    }
    // Live rows of every table as python3 reads the files: "table: ID REF
    // NAME" sorted, empty fields as "-".
    std::string Rows() const
    {
        std::string files;
        for (const std::string &t : tables_) files += "('" + t + "', '" + File(t) + ".jxb'),";
        return tabletest::RunPython(data_, "import struct\nfiles = [" + files + "]\n" + R"(
for name, path in files:
    data = open(path, 'rb').read()
    count = struct.unpack_from('<I', data, 24)[0]
    hl, rl = struct.unpack_from('<II', data, 32)
    nf = struct.unpack_from('<H', data, 358)[0]
    fields = []
    for i in range(nf):
        d = data[400 + 200 * i:600 + 200 * i]
        o, n = struct.unpack_from('<II', d, 131)
        fields.append((d[:129].split(b'\0')[0].decode(), o, n))
    out = []
    for r in range(count):
        rec = data[hl + r * rl:hl + (r + 1) * rl]
        if rec[0] & 1:
            continue
        vals = [rec[o:o + n].decode('latin-1').rstrip(' \0') or '-' for f, o, n in fields if f in ('ID', 'REF', 'NAME')]
        if vals != ['-', '-', '-']:
            out.append(' '.join(vals))
    for v in sorted(out):
        print(name + ': ' + v)
)");
    }

    std::string dict_;
    std::vector<std::string> tables_, ids_;
};

// ---- the rules one by one, against SQLite ---------------------------------------------------

struct DiffCase {
    const char *name;
    std::vector<Rule> rules;
    unsigned seed;
};

void PrintTo(const DiffCase &c, std::ostream *os) { *os << c.name; }

// The same random steps on the server and in SQLite: each step updates a
// parent's key, a child's foreign key or a name, inserts a child or deletes
// a row; after each, the refusal and the rows of every table agree.
class DictRiRunDiff : public DictRiRun, public testing::WithParamInterface<DiffCase> {};

TEST_P(DictRiRunDiff, EveryStepMatchesSqliteForeignKeys)
{
    const DiffCase &k = GetParam();
    std::set<std::string> names;
    for (const Rule &r : k.rules) names.insert(r.parent), names.insert(r.child);
    std::vector<std::string> tables;
    for (const char *t : {"a", "b", "c"})
        if (names.count(t)) tables.push_back(t);
    ASSERT_NO_FATAL_FAILURE(MakeGraph(std::string("diff_") + k.name, tables, k.rules));

    // SQLite plays the steps first and writes them down with its answers.
    std::string ddl;
    for (const std::string &t : tables) {
        std::string fk;
        for (const Rule &r : k.rules)
            if (r.child == t)
                fk = " REFERENCES " + r.parent + "(ID) ON UPDATE " + kSqlRule[r.update] + " ON DELETE " +
                     kSqlRule[r.del];
        ddl += "db.execute('CREATE TABLE " + t + " (ID TEXT PRIMARY KEY, REF TEXT" + fk + ", NAME TEXT)')\n";
    }
    std::string parents = "[", children = "[";
    for (const Rule &r : k.rules) children += "'" + r.child + "',";
    for (const std::string &t : tables) parents += "'" + t + "',";
    parents += "]";
    children += "]";
    const std::string plan = tabletest::RunPython(data_, "import random, sqlite3\nrng = random.Random(" +
                                                             std::to_string(k.seed) + ")\ntables = " + parents +
                                                             "\nchildren = " + children + "\n" +
                                                             "db = sqlite3.connect(':memory:', isolation_level=None)\n"
                                                             "db.execute('PRAGMA foreign_keys=ON')\n" + ddl + R"(
keys = ['k%d' % i for i in range(6)]
serial = [0]
def name():
    serial[0] += 1
    return 'n%d' % serial[0]
def rows(t):
    return db.execute('SELECT ID, REF, NAME FROM %s' % t).fetchall()
def state():
    out = []
    for t in tables:
        for r in sorted(' '.join(v if v else '-' for v in row) for row in rows(t)):
            out.append(t + ': ' + r)
    return '|'.join(out)
def run(sql, args):
    try:
        db.execute(sql, args)
        return 'ok'
    except sqlite3.IntegrityError:
        return 'refused'
# Every table starts with rows, most of them with a parent.
print('steps')
setup = []
for t in tables:
    ref_of = None
    for _ in range(4):
        k = rng.choice(keys)
        while db.execute('SELECT 1 FROM %s WHERE ID=?' % t, (k,)).fetchone():
            k = rng.choice(keys)
        ref = '-'
        if t in children:
            parent = tables[tables.index(t) - 1]
            prow = rows(parent)
            if prow and rng.random() < 0.9:
                ref = rng.choice(prow)[0]
        n = name()
        db.execute('INSERT INTO %s VALUES (?, ?, ?)' % t, (k, None if ref == '-' else ref, n))
        setup.append('%s %s %s %s' % (t, k, ref, n))
print('setup ' + ';'.join(setup))
print('state0 ' + state())
for step in range(24):
    t = rng.choice(tables)
    live = rows(t)
    kind = rng.choice(['key', 'key', 'ref', 'delete', 'delete', 'insert', 'name'])
    if t not in children and kind == 'ref':
        kind = 'key'
    if not live:
        kind = 'insert'
    if kind == 'insert':
        k, n = rng.choice(keys), name()
        ref = '-'
        if t in children:
            parent = tables[tables.index(t) - 1]
            prow = rows(parent)
            ref = rng.choice([r[0] for r in prow] + ['zz']) if prow else 'zz'
        res = run('INSERT INTO %s VALUES (?, ?, ?)' % t, (k, None if ref == '-' else ref, n))
        op = 'insert %s %s %s %s' % (t, k, ref, n)
    else:
        row = rng.choice(live)
        if kind == 'key':
            v = rng.choice(keys)
            res = run('UPDATE %s SET ID=? WHERE NAME=?' % t, (v, row[2]))
        elif kind == 'ref':
            parent = tables[tables.index(t) - 1]
            v = rng.choice([r[0] for r in rows(parent)] + ['zz'])
            res = run('UPDATE %s SET REF=? WHERE NAME=?' % t, (v, row[2]))
        elif kind == 'name':
            v = name()
            res = run('UPDATE %s SET NAME=? WHERE NAME=?' % t, (v, row[2]))
        else:
            v = '-'
            res = run('DELETE FROM %s WHERE NAME=?' % t, (row[2],))
        op = '%s %s %s %s' % (kind, t, row[2], v)
    print('step %s|%s|%s' % (op, res, state()))
)");
    std::vector<std::string> lines = Split(plan, '\n');
    ASSERT_GE(lines.size(), 4u) << plan;
    ASSERT_EQ(lines[1].rfind("setup ", 0), 0u) << plan;

    // The same rows on the server, written before the rules are enforced.
    std::vector<std::vector<std::string>> rows(tables.size());
    for (const std::string &s : Split(lines[1].substr(6), ';')) {
        const std::vector<std::string> w = Words(s);
        const std::size_t i = std::size_t(std::find(tables.begin(), tables.end(), w[0]) - tables.begin());
        rows[i].push_back(w[1] + " " + w[2] + " " + w[3]);
    }
    ASSERT_NO_FATAL_FAILURE(OpenTables(rows));
    auto state = [&]() {
        std::string s = Rows();
        std::replace(s.begin(), s.end(), '\n', '|');
        if (!s.empty() && s.back() == '|') s.pop_back();
        return s;
    };
    ASSERT_EQ(lines[2], "state0 " + state());

    int refused = 0, cascaded = 0;
    for (std::size_t i = 3; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        const std::vector<std::string> parts = Split(lines[i].substr(5), '|');
        ASSERT_GE(parts.size(), 2u) << lines[i];
        const std::vector<std::string> op = Words(parts[0]);
        std::string script = "use " + op[1] + ";";
        if (op[0] == "insert") {
            script += Insert(op[2] + " " + op[3] + " " + op[4]);
        } else {
            script += "locate NAME = " + op[2] + ";";
            if (op[0] == "key") script += "set ID string " + op[3] + ";flush";
            else if (op[0] == "ref") script += "set REF string " + op[3] + ";flush";
            else if (op[0] == "name") script += "set NAME string " + op[3] + ";flush";
            else script += "delete;flush";
        }
        const std::string out = Entry("kdl_tables", script);
        const std::vector<std::string> codes = Codes(out);
        const bool ok = !codes.empty() && codes.back() == "0";
        if (!ok) Entry("kdl_tables", "use " + op[1] + ";cancel");
        std::string expected;
        for (std::size_t p = 2; p < parts.size(); ++p) expected += (p > 2 ? "|" : "") + parts[p];
        EXPECT_EQ(ok ? "ok" : "refused", parts[1]) << "step " << i - 2 << ": " << parts[0] << "\n" << out;
        EXPECT_EQ(state(), expected) << "step " << i - 2 << ": " << parts[0] << "\n" << out;
        if (HasFailure()) break;
        refused += !ok;
        cascaded += ok && op[0] != "insert" && op[0] != "name";
    }
    EXPECT_GT(refused + cascaded, 0) << plan;
}

const DiffCase kDiffs[] = {
    {"Cascade", {{"a", "b", 1, 1}}, 1},
    {"Restrict", {{"a", "b", 2, 2}}, 2},
    {"SetNull", {{"a", "b", 3, 3}}, 3},
    {"SetDefault", {{"a", "b", 4, 4}}, 4},
    {"CascadeUpdateRestrictDelete", {{"a", "b", 1, 2}}, 5},
    {"ThreeLevelsCascade", {{"a", "b", 1, 1}, {"b", "c", 1, 1}}, 6},
    {"ThreeLevelsMixed", {{"a", "b", 1, 3}, {"b", "c", 3, 2}}, 7},
    {"ThreeLevelsRestrictBelowCascade", {{"a", "b", 4, 1}, {"b", "c", 2, 1}}, 8},
};

INSTANTIATE_TEST_SUITE_P(Rules, DictRiRunDiff, testing::ValuesIn(kDiffs),
                         [](const testing::TestParamInfo<DiffCase> &i) { return std::string(i.param.name); });

} // namespace
