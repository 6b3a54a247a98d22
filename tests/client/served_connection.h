// The in-memory server with this test thread as the worker that serves a
// request of connection kServed: what the engine needs to reach the real
// handlers through the bridge. The worker's cached bridge buffers are freed
// after each test.
#pragma once
#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "runtime/alloc.h"
#include "runtime/server_fixture.h"

class ServedConnection : public ServerFixture {
protected:
    static constexpr std::uint32_t kServed = 1;

    void SetUp() override
    {
        ServerFixture::SetUp();
        gpstThreadTable[2].ulConnection = kServed;
        User(kServed).ucInRequest = USER_IN_REQUEST;
    }
    void TearDown() override
    {
        THREAD_ENTRY &t = gpstThreadTable[2];
        MemFree(t.pucBridgeBuffer1);
        MemFree(t.pucBridgeBuffer2);
        t.pucBridgeBuffer1 = t.pucBridgeBuffer2 = nullptr;
        JexClearLastError();
        ServerFixture::TearDown();
    }
};

// The same with an engine connection made on the served request (c_),
// destroyed with its tables after each test.
class ServedEngineConnection : public ServedConnection {
protected:
    void SetUp() override
    {
        ServedConnection::SetUp();
        PutRequest(kServed, 38, 1, {}, 8);
        c_ = VukNewObject<CCONNECTION>("srv", "", 2, 0, nullptr, nullptr, 0);
        ASSERT_NE(c_, nullptr);
        ASSERT_EQ(c_->Result(), 0u);
    }
    void TearDown() override
    {
        if (c_) VukDeleteObject(c_);
        c_ = nullptr;
        ServedConnection::TearDown();
    }
    CCONNECTION *c_ = nullptr;
};
