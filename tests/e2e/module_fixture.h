// A jex that loads one test library through the test seam (set command
// 250, JEX_TEST_MODULE), started once for a suite with a data folder, and a
// client connected for each test.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"

namespace jextest {

class ModuleServerTest : public testing::Test {
protected:
    // Starts the server with the library; the data folder is Root()/data.
    static void StartWithModule(const char *pszModule)
    {
        srv_ = new ServerProcess;
        srv_->SetEnv("JEX_TEST_MODULE", pszModule);
        ASSERT_TRUE(srv_->Start()) << srv_->Stderr();
        data_ = srv_->Root() + "/data";
        ::mkdir(data_.c_str(), 0755);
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

    static inline ServerProcess *srv_ = nullptr;
    static inline std::string data_;
    std::unique_ptr<WireClient> c_;
};

} // namespace jextest
