// The fixture of the rule-graph tests: a dictionary of JXB tables whose
// rules are made through the dictionary, the client's work areas on them
// marked for their rule set-up, the live rows as python3 reads the files.
#pragma once
#include "dictionary/dictionary_fixture.h"
#include "e2e/dict_ri_support.h"

#include <filesystem>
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

    std::string dict_;
    std::vector<std::string> tables_, ids_;
};

} // namespace ddtest
