// The in-memory server with this test thread as the worker that serves a
// request of connection kServed: what the engine needs to reach the real
// handlers through the bridge. The worker's cached bridge buffers are freed
// after each test.
#pragma once
#include "client/client_errors.h"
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
