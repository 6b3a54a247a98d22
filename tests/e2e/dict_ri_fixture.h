// The fixture of the rule-graph tests: a dictionary of JXB tables whose
// rules are made through the dictionary, the client's work areas on them
// marked for their rule set-up, the live rows as python3 reads the files.
#pragma once
#include "dictionary/dictionary_fixture.h"
#include "e2e/dict_ri_support.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace ddtest {

// The rule codes as the dictionary and SQLite name them.
inline const char *const kSqlRule[] = {"", "CASCADE", "RESTRICT", "SET NULL", "SET DEFAULT"};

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
        Entry("kdl_tables_of", "main|end|close");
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
    // The client-API text the server relayed with the last failure (set
    // command 26).
    std::string ApiText()
    {
        Bytes h = RequestHeader(38, 1);
        h[3] = 26;
        Reply r;
        EXPECT_TRUE(c_->Request(h, {}, &r));
        return std::string(reinterpret_cast<const char *>(r.data.data()),
                           strnlen(reinterpret_cast<const char *>(r.data.data()), r.data.size()));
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
        if (!refDefault.empty())
            for (const Rule &r : rules) s += ";fput " + r.child + " REF 300 sz:" + refDefault;
        for (const std::string &t : tables) s += ";objid 1 Table " + t;
        const std::vector<std::string> out = Dd(s);
        for (const std::string &l : out) {
            if (l.rfind("objid", 0) == 0) continue;
            EXPECT_NE(l.find(" 0"), std::string::npos) << l;
        }
        tables_ = tables;
        ids_.clear();
        for (std::size_t i = 0; i < tables.size(); ++i)
            ids_.push_back(out.size() >= tables.size() ? Words(out[out.size() - tables.size() + i]).back() : "0");
    }
    // The client's work areas on the tables (slot = table name), filled with
    // the rows {ID, REF, NAME} before the rules apply, then the dictionary
    // connection and the marks.
    void OpenTables(const std::vector<std::vector<std::string>> &rows, WireClient *c = nullptr,
                    const std::string &tag = "")
    {
        std::string s = "new|";
        for (std::size_t i = 0; i < tables_.size(); ++i) {
            const std::string f = File(tables_[i]);
            s += "open " + tables_[i] + tag + " " + f + ".jxb type=3 dd=" + ids_[i] + ";index " + f + "_pk.jxk kind=6;index " + f +
                 "_fk.jxk kind=6;";
            if (i < rows.size())
                for (const std::string &row : rows[i]) s += Insert(row) + ";";
        }
        const std::string out = Entry("kdl_tables_of", (tag.empty() ? std::string(c ? "other" : "main") : tag) + "|" + s, c);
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
        std::vector<std::pair<std::string, std::string>> files;
        for (const std::string &t : tables_) files.emplace_back(t, File(t) + ".jxb");
        return JxbRuleRows(data_, files);
    }

    // The live rows as Rows() gives them, on one line joined by sep.
    std::string State(char sep) const
    {
        std::string s = Rows();
        std::replace(s.begin(), s.end(), '\n', sep);
        if (!s.empty() && s.back() == sep) s.pop_back();
        return s;
    }
    // The tables a, b, c that the rules name.
    static std::vector<std::string> TablesOf(const std::vector<Rule> &rules)
    {
        std::set<std::string> names;
        for (const Rule &r : rules) names.insert(r.parent), names.insert(r.child);
        std::vector<std::string> tables;
        for (const char *t : {"a", "b", "c"})
            if (names.count(t)) tables.push_back(t);
        return tables;
    }
    // A python3 program run against SQLite with the same tables and foreign
    // keys (REF's default refDefault when given): its rng, the tables, the
    // children's parents, db, keys, name(), rows(t), state() (the rows
    // joined by sep), run(sql, args) ('ok' or 'refused'); it first fills
    // every table with four rows, most with a parent, and prints them as
    // "setup T ID REF NAME;...". Then steps runs; what it prints is answered.
    std::string SqlitePlan(const std::vector<Rule> &rules, unsigned seed, const std::string &refDefault, char sep,
                           const std::string &steps)
    {
        const std::vector<std::string> tables = TablesOf(rules);
        std::string ddl, parents = "[", children = "{";
        for (const std::string &t : tables) {
            std::string fk;
            for (const Rule &r : rules)
                if (r.child == t)
                    fk = " REFERENCES " + r.parent + "(ID) ON UPDATE " + kSqlRule[r.update] + " ON DELETE " +
                         kSqlRule[r.del];
            const std::string dflt = refDefault.empty() ? "" : " DEFAULT '" + refDefault + "'";
            ddl += "db.execute(\"CREATE TABLE " + t + " (ID TEXT PRIMARY KEY, REF TEXT" + dflt + fk + ", NAME TEXT)\")\n";
            parents += "'" + t + "',";
        }
        for (const Rule &r : rules) children += "'" + r.child + "': '" + r.parent + "',";
        return tabletest::RunPython(data_, "import random, sqlite3\nrng = random.Random(" + std::to_string(seed) +
                                               ")\ntables = " + parents + "]\nchildren = " + children + "}\nsep = '" +
                                               std::string(1, sep) + "'\n" +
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
    return sep.join(out)
def run(sql, args):
    try:
        db.execute(sql, args)
        return 'ok'
    except sqlite3.IntegrityError:
        return 'refused'
setup = []
for t in tables:
    for _ in range(4):
        k = rng.choice(keys)
        while db.execute('SELECT 1 FROM %s WHERE ID=?' % t, (k,)).fetchone():
            k = rng.choice(keys)
        ref = '-'
        if t in children:
            prow = rows(children[t])
            if prow and rng.random() < 0.9:
                ref = rng.choice(prow)[0]
        n = name()
        db.execute('INSERT INTO %s VALUES (?, ?, ?)' % t, (k, None if ref == '-' else ref, n))
        setup.append('%s %s %s %s' % (t, k, ref, n))
print('setup ' + ';'.join(setup))
)" + steps);
    }
    // The rows of a plan's setup line, by table, as OpenTables takes them.
    static std::vector<std::vector<std::string>> SetupRows(const std::vector<std::string> &tables,
                                                           const std::string &line)
    {
        std::vector<std::vector<std::string>> rows(tables.size());
        for (const std::string &s : Split(line.substr(6), ';')) {
            const std::vector<std::string> w = Words(s);
            const std::size_t i = std::size_t(std::find(tables.begin(), tables.end(), w[0]) - tables.begin());
            if (w.size() == 4 && i < rows.size()) rows[i].push_back(w[1] + " " + w[2] + " " + w[3]);
        }
        return rows;
    }

    std::string dict_;
    std::vector<std::string> tables_, ids_;
};

} // namespace ddtest
