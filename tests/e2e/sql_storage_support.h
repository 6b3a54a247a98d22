// A started jex whose SQL storage layer and engine handles are driven
// through the test seam's built-in "qim_isam" entry (one script a call,
// run on the worker serving the client), with a data folder per test and
// the peer readers that check what the server wrote.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/cdx_support.h"
#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

namespace sqlstorage {

using namespace jextest;

inline std::vector<std::string> Lines(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

inline std::string Fixtures() { return JEX_FIXTURES_DIR; }

class StorageTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        srv_ = new ServerProcess;
        // The built-in entry needs the seam on, not a library.
        srv_->SetEnv("JEX_TEST_MODULE", "/nonexistent/none.kdl");
        ASSERT_TRUE(srv_->Start()) << srv_->Stderr();
    }
    static void TearDownTestSuite()
    {
        if (srv_ && srv_->Running()) {
            EXPECT_TRUE(srv_->Stop()) << srv_->Stderr();
        }
        delete srv_;
        srv_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(srv_, nullptr);
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        data_ = srv_->Root() + "/" + name;
        std::filesystem::remove_all(data_);
        std::filesystem::create_directories(data_);
        c_ = std::make_unique<WireClient>(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(*c_, data_ + "/client.dbf"));
    }
    void TearDown() override
    {
        if (c_) c_->Disconnect();
    }

    // Runs a script; its answer lines.
    std::vector<std::string> Run(const std::string &script)
    {
        Reply r;
        EXPECT_TRUE(RunTestEntry(*c_, "qim_isam", script, &r)) << srv_->Stderr();
        EXPECT_EQ(r.status, 0u);
        if (r.data.size() < 4) return {};
        return Lines(std::string(r.data.begin() + 4, r.data.end()));
    }
    // The answer of a one-line operation after a connect to the data folder.
    std::string Connected(const std::string &script, const std::string &connect = "")
    {
        const auto v = Run("connect " + data_ + " " + connect + ";" + script);
        std::string s;
        for (std::size_t i = 1; i < v.size(); ++i) s += v[i] + "\n";
        return s;
    }

    void CopyFixture(const std::string &name)
    {
        std::filesystem::copy_file(Fixtures() + "/" + name, data_ + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    std::string Python(const std::string &script) { return tabletest::RunPython(data_, script); }

    static inline ServerProcess *srv_ = nullptr;
    std::string data_;
    std::unique_ptr<WireClient> c_;
};

// The first line of an answer that begins with the word.
inline std::string LineOf(const std::vector<std::string> &v, const std::string &word)
{
    for (const auto &l : v)
        if (l.compare(0, word.size() + 1, word + " ") == 0) return l;
    return std::string();
}

// The values python3-dbfread reads, one line per record in the form of the
// driver's "rows" answer.
inline std::string DbfreadRows(const std::string &dir, const std::string &table)
{
    return tabletest::RunPython(dir, "import dbfread, datetime\n"
                                     "t = dbfread.DBF('" + table + ".dbf', load=True)\n"
                                     "for i, r in enumerate(t.records, 1):\n"
                                     "    out = ['R%d' % i]\n"
                                     "    for f in t.fields:\n"
                                     "        v = r[f.name]\n"
                                     "        if f.type == 'D': out.append(v.isoformat() if v else '0000-00-00')\n"
                                     "        elif f.type == 'L': out.append('1' if v else '0')\n"
                                     "        elif f.type == 'N': out.append('%.17g' % float(v or 0))\n"
                                     "        else: out.append((v or '').rstrip(' '))\n"
                                     "    print('|'.join(out))\n");
}

// The "rows" lines of an answer, each value without its trailing blanks
// (text values keep them; dbfread drops them).
inline std::vector<std::string> RowLines(const std::vector<std::string> &v)
{
    std::vector<std::string> rows;
    for (const std::string &l : v) {
        if (l.compare(0, 1, "R") != 0) continue;
        std::string line;
        std::istringstream in(l);
        for (std::string cell; std::getline(in, cell, '|');)
            line += (line.empty() ? "" : "|") + cell.substr(0, cell.find_last_not_of(' ') + 1);
        rows.push_back(line);
    }
    return rows;
}

// "key recno" lines of the Perl XBase reader's walk of an order (type "cdx"
// or "ntx"), the key's trailing blanks dropped.
inline std::vector<std::string> Walked(const std::string &file, const std::string &tag, const char *type)
{
    std::vector<std::string> v;
    for (std::string l : cdxe2e::PerlWalk(file, tag, type)) {
        const std::size_t n = l.rfind(' ');
        std::string key = n == std::string::npos ? l : l.substr(0, n);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        v.push_back(key + (n == std::string::npos ? "" : l.substr(n)));
    }
    return v;
}

} // namespace sqlstorage
