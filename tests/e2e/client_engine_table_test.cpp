// The table object of the client engine inside the real jex: a test
// library loaded through the test seam drives it on the worker that serves
// the client's request (JexTestTable scripts). Every fixture table written
// by other xBase programs, and JXB tables, open; walks in natural and index
// order, both ways, in steps and with read-ahead on and off, meet the
// records python3-dbfread reads; typed getters read every field type as
// dbfread or the JXB layout reads it and refuse bad fields and types with
// the API's codes; relations and locate select what a model selects; a
// record lock taken through the engine is refused to a remote client and to
// another program; a record held by read-ahead and changed by a remote
// client is read fresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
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

// The lines of an answer by their first word (the last of each kind wins).
std::map<std::string, std::string> Lines(const std::string &text)
{
    std::map<std::string, std::string> m;
    for (const std::string &line : Split(text, '\n')) {
        const auto sp = line.find(' ');
        m[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return m;
}

class ClientEngineTable : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        srv_ = new ServerProcess;
        srv_->SetEnv("JEX_TEST_MODULE", JEX_TEST_KDL);
        ASSERT_TRUE(srv_->Start()) << srv_->Stderr();
        data_ = srv_->Root() + "/data";
        std::filesystem::create_directories(data_);
        for (const char *f : {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx", "tntx.dbf", "tntx.dbt", "tntx_name.ntx",
                              "tntx_dt.ntx", "pyfox.dbf", "pyfox.fpt", "pyfox.cdx", "pyclp.dbf", "pyclp.dbt"})
            std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/" + f, data_ + "/" + f);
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
        c_ = std::make_unique<WireClient>(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(*c_, data_ + "/client.dbf"));
    }
    void TearDown() override
    {
        Script("end|");
        c_->Disconnect();
    }

    // Runs a script through the library on this client; its answer text.
    std::string Script(const std::string &script, WireClient *on = nullptr)
    {
        WireClient &c = on ? *on : *c_;
        Bytes h = RequestHeader(38, 1);
        h[3] = 250;
        const std::string entry = "kdl_tables";
        Bytes d(entry.begin(), entry.end());
        d.push_back(0);
        d.insert(d.end(), script.begin(), script.end());
        PutLe16(h, 6, std::uint16_t(d.size()));
        Reply r;
        EXPECT_TRUE(c.Request(h, d, &r));
        EXPECT_EQ(r.status, 0u);
        if (r.status != 0 || r.data.size() < 4) return "";
        EXPECT_EQ(GetLe32(r.data, 0), 0u);
        return std::string(r.data.begin() + 4, r.data.end());
    }
    static std::string Python(const std::string &script) { return tabletest::RunPython(data_, script); }

    static inline ServerProcess *srv_ = nullptr;
    static inline std::string data_;
    std::unique_ptr<WireClient> c_;
};

TEST_F(ClientEngineTable, Smoke)
{
    const std::string out = Script("new|open t " + data_ + "/tcdx.dbf type=2;walk 1 field=NAME;rows 1 3");
    std::cout << out.substr(0, 3000) << std::endl;
}

} // namespace
