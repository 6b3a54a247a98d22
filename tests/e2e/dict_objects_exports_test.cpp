// The frame of the dictionary family inside a real jex, driven by the C test
// library (tests/kdl/api_kdl.c) from the exports table itself: every built
// export of the family checks its connection first, whatever its other
// arguments are, and answers 5125 for a connection without a dictionary and
// for any other handle; the last error is cleared before the check, so what
// is left is the check's own (the connection's 5125, a table's 5024, nothing
// for a handle that is no object) and never an earlier pending error.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/module_fixture.h"
#include "support/exports_table.h"
#include "support/server_process.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

struct Row {
    std::string name, check, errors;
    std::vector<char> classes;
};

std::vector<Row> DictionaryRows()
{
    std::vector<Row> rows;
    for (const auto &f : ExportTableLines(JEX_EXPORTS_TABLE)) {
        if (f.size() < 6 || f[1] != "dictionary" || f[4] != "built") continue;
        Row r{f[0], f[2], f[3], {}};
        for (const std::string &p : ExportParams(f[5])) r.classes.push_back(p[0]);
        rows.push_back(r);
    }
    return rows;
}

class DictExportsFrame : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_API_KDL);
        if (!srv_ || !srv_->Running()) return;
        const std::string out = tabletest::RunPython(
            data_, "import dbf\nt = dbf.Table('plain.dbf', 'NAME C(10)', dbf_type='db3')\nt.open(dbf.READ_WRITE)\n"
                   "t.append(('x',))\nt.close()\nprint('ok')\n");
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
    }

    // The answer lines "rc=.. err=.. msg=.. out=.." of a script.
    std::vector<std::string> Run(const std::string &script)
    {
        Reply r;
        EXPECT_TRUE(RunTestEntry(*c_, "api_run", script, &r)) << srv_->Stderr();
        std::vector<std::string> lines;
        if (r.status != 0 || r.data.size() < 4) return lines;
        std::istringstream in(std::string(r.data.begin() + 4, r.data.end()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

std::uint32_t Num(const std::string &line, const char *key)
{
    const auto at = line.find(key);
    return at == std::string::npos ? 0xFFFFFFFFu : std::uint32_t(std::stoul(line.substr(at + std::strlen(key))));
}

TEST_F(DictExportsFrame, EveryExportChecksItsDictionaryConnectionFirst)
{
    const std::vector<Row> rows = DictionaryRows();
    ASSERT_EQ(rows.size(), 57u) << "the family's 57 exports are built";
    struct Kind {
        std::string handle;      // the first argument
        std::uint32_t err;       // the last error the check leaves
    };
    const std::vector<Kind> kinds = {{"$C", 5125}, {"$T", 5024}, {"i:0", 0}, {"i:0x7fff1234", 0}};
    std::string script = "JexConnect s:" + data_ + "/client.dbf o:C\n"
                         "JexOpenTable $C s:" + data_ + "/plain.dbf s:PLAIN i:1 i:1 i:0 i:1 i:0 o:T\n";
    std::vector<std::pair<const Row *, const Kind *>> asked;
    for (const Row &r : rows) {
        // Creating and opening a dictionary make the connection instead
        // (dict_create_open_test.cpp).
        if (r.name == "JexDDCreate" || r.name == "JexDDOpen") continue;
        EXPECT_EQ(r.check, "dict") << r.name;
        EXPECT_EQ(r.errors, "first") << r.name << ": the family clears the last error first";
        ASSERT_FALSE(r.classes.empty());
        for (const Kind &k : kinds) {
            // Every other argument is one that would fail its own check.
            std::string call = r.name + " " + k.handle;
            for (std::size_t i = 1; i < r.classes.size(); ++i) call += r.classes[i] == 'p' ? " gone" : " i:0xffff";
            script += "pending 7777\n" + call + "\n";
            asked.push_back({&r, &k});
        }
    }
    script += "JexCloseTable $T\nJexDisconnect $C\n";
    const auto out = Run(script);
    ASSERT_EQ(out.size(), 2 + 2 * asked.size() + 2) << srv_->Stderr();
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const std::string &l = out[2 + 2 * i + 1];
        SCOPED_TRACE(asked[i].first->name + " " + asked[i].second->handle + ": " + l);
        EXPECT_EQ(Num(l, "rc="), 5125u);
        EXPECT_EQ(Num(l, "err="), asked[i].second->err);
    }
}

} // namespace
