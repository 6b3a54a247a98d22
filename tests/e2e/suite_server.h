// One server for every case of a suite whose cases need no server of their
// own (none sets its own configuration, stops, crashes or counts what the
// whole server holds): the first case starts it, each case works in a data
// folder of its own below the server's data folder, and the suite's end
// checks that it stops cleanly. CMakeLists.txt runs such a suite as one
// ctest test (jex_shared_server_suites), so that its cases share the server
// and the process.
#pragma once
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"

namespace jextest {

template <class Base = ::testing::Test>
class SuiteServerTest : public Base {
protected:
    static void TearDownTestSuite()
    {
        if (srv_ && srv_->Running()) {
            EXPECT_TRUE(srv_->Stop()) << srv_->Stdout() << srv_->Stderr();
        }
        delete srv_;
        srv_ = nullptr;
        cases_ = 0;
    }
    // Starts the suite's server unless a case before did, and makes this
    // case's data folder; a fatal failure when the server is not up.
    void StartWithData()
    {
        if (srv_ == nullptr) {
            srv_ = new ServerProcess;
            ASSERT_TRUE(srv_->Start()) << srv_->Stderr();
            ::mkdir((srv_->Root() + "/data").c_str(), 0755);
        }
        ASSERT_TRUE(srv_->Running()) << "a case before ended the suite's server: " << srv_->Stderr();
        data_ = srv_->Root() + "/data/" + std::to_string(++cases_);
        ::mkdir(data_.c_str(), 0755);
    }
    // The server outlives the case: it must still be running.
    void TearDown() override
    {
        if (srv_) {
            EXPECT_TRUE(srv_->Running()) << srv_->Stderr();
        }
    }
    // Connects a client (kind 20) with a path in the case's data folder; a
    // fatal failure when refused.
    void ConnectOk(WireClient &c)
    {
        ConnectOptions o;
        o.path = data_ + "/client.dbf";
        ConnectReply r;
        ASSERT_TRUE(c.Connect(o, &r));
        ASSERT_EQ(r.status, 0u);
    }

    static inline ServerProcess *srv_ = nullptr;
    static inline int cases_ = 0;
    std::string data_;
};

} // namespace jextest
