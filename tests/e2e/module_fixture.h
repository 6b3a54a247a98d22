// A jex that loads one test library through the test seam (set command
// 250, JEX_TEST_MODULE), started once for a suite with a data folder, and a
// client connected for each test; the library's script runner and the
// Python reader over the data folder.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

namespace jextest {

class ModuleServerTest : public testing::Test {
protected:
    // Starts the server with the library; configure, when given, sets its
    // configuration first. The data folder is Root()/data and holds copies of
    // the named files of the xBase fixture folder.
    static void StartWithModule(const char *pszModule, std::initializer_list<const char *> fixtures = {},
                                const std::function<void(ServerProcess &)> &configure = {})
    {
        srv_ = new ServerProcess;
        srv_->SetEnv("JEX_TEST_MODULE", pszModule);
        if (configure) configure(*srv_);
        ASSERT_TRUE(srv_->Start()) << srv_->Stderr();
        data_ = srv_->Root() + "/data";
        std::filesystem::create_directories(data_);
        for (const char *f : fixtures)
            std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/" + f, data_ + "/" + f,
                                       std::filesystem::copy_options::overwrite_existing);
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
    void TearDown() override { c_->Disconnect(); }

    // Runs a script of the library's table-object runner (entry kdl_tables,
    // test library JEX_TEST_KDL) on c_ or on: its answer text, "" when no
    // answer came. resultZero also expects the runner's own result 0.
    std::string Script(const std::string &script, WireClient *on = nullptr, bool resultZero = false)
    {
        WireClient &c = on ? *on : *c_;
        Reply r;
        EXPECT_TRUE(RunTestEntry(c, "kdl_tables", script, &r)) << srv_->Stderr();
        EXPECT_EQ(r.status, 0u);
        if (r.status != 0 || r.data.size() < 4) return "";
        if (resultZero) {
            EXPECT_EQ(GetLe32(r.data, 0), 0u);
        }
        return std::string(r.data.begin() + 4, r.data.end());
    }
    // A script whose every answer line reports 0 (its second word).
    std::string ScriptOk(const std::string &script)
    {
        const std::string out = Script(script);
        std::istringstream lines(out);
        for (std::string l; std::getline(lines, l);) {
            std::vector<std::string> w;
            std::istringstream words(l);
            for (std::string x; std::getline(words, x, ' ');) w.push_back(x);
            EXPECT_TRUE(w.size() >= 2 && w[1] == "0") << l << "\nof: " << script.substr(0, 300);
        }
        return out;
    }
    // Runs a Python script (/usr/bin/python3) in the data folder: its output.
    static std::string Python(const std::string &script) { return tabletest::RunPython(data_, script); }

    static inline ServerProcess *srv_ = nullptr;
    static inline std::string data_;
    std::unique_ptr<WireClient> c_;
};

} // namespace jextest
