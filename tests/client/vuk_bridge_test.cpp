// The in-process bridge on an in-memory server: requests run on the served
// connection through the real dispatch table and handlers, the outer
// request's header, buffer and lengths come back unchanged, and every refusal
// (stopping server, thread without entry, free or foreign connection, nesting
// bound, long header, bad code) answers its code and changes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_bridge.h"
#include "client/vuk_connection.h"
#include "client/vuk_requests.h"
#include "runtime/alloc.h"
#include "runtime/server_fixture.h"
#include "served_connection.h"

namespace {

// Keeps an outer request in flight on the served connection, so the tests send their bridge calls
// from inside another request. SetUp stores a copy of the outer header, and ExpectOuterUnchanged
// compares the user entry with it after the nested calls.
class Bridge : public ServedConnection {
protected:
    void SetUp() override
    {
        ServedConnection::SetUp();
        // The outer request the worker is serving.
        PutRequest(kServed, 19, 7, {1, 2, 3}, 7);
        // The server time reply has a header of 17 bytes, so a length left behind by that nested
        // call would differ from this 9.
        User(kServed).usReplyHeaderLength = 9;
        // The copy has to follow PutRequest, which sets up the outer request, and come before a
        // nested call can put its own header in the same place.
        std::memcpy(aucOuter, User(kServed).stRequestHeader.aucBytes, 18);
    }
    // The data pointer is compared with the fixture's own buffer, so a bridge buffer left in the
    // entry would fail here. Length 3 and first byte 1 come from the {1, 2, 3} stored in SetUp.
    void ExpectOuterUnchanged()
    {
        USER_ENTRY &u = User(kServed);
        EXPECT_EQ(std::memcmp(u.stRequestHeader.aucBytes, aucOuter, 18), 0);
        EXPECT_EQ(u.pucDataBuffer, vBuffers[kServed].data());
        EXPECT_EQ(u.ulDataBufferSize, kBufferSize);
        EXPECT_EQ(u.ulDataLength, 3u);
        EXPECT_EQ(u.usReplyHeaderLength, 9);
        EXPECT_EQ(u.pucDataBuffer[0], 1);
    }
    // Sends request code 62, whose reply is the data it was sent. With a capacity the reply lands
    // in pucReply; with capacity 0 the bridge provides the buffer, and the caller has to release
    // it with MemFree.
    std::uint32_t Echo(std::vector<std::uint8_t> &data, std::uint8_t *pucReply, std::uint32_t ulCapacity,
                       std::uint8_t **ppAllocated = nullptr, std::uint32_t ulConnection = kServed)
    {
        std::uint8_t h[3] = {62, 0, 0};
        std::uint8_t r[4] = {};
        VUK_REQUEST_DESC req{3, h, std::uint32_t(data.size()), data.data()};
        VUK_REQUEST_DESC rep{4, r, ulCapacity, pucReply};
        const std::uint32_t e = VukSendRequest(ulConnection, &req, &rep);
        // With a capacity rep.pucData is the caller's own buffer, so null is handed out and there
        // is nothing to free.
        if (ppAllocated) *ppAllocated = ulCapacity ? nullptr : rep.pucData;
        return e;
    }
    std::uint8_t aucOuter[18];
};

TEST_F(Bridge, EchoAndServerTimeAnswerAsTheHandlersDo)
{
    std::unique_ptr<CCONNECTION> c(new CCONNECTION("srv", "", 2, 0, nullptr, nullptr, 0));
    ASSERT_EQ(c->Result(), 0u);
    EXPECT_EQ(c->ulServerConnection, kServed);
    EXPECT_EQ(c->usServerType, 2);
    EXPECT_EQ(c->usReplyValue8, 1566);
    // Read after the connection is made, so the difference of 1 below is the echo alone.
    const std::uint32_t ulOps = gulOperationsServed.load();
    std::vector<std::uint8_t> block = {9, 8, 7, 6, 5};
    EXPECT_EQ(vqEcho(c.get(), block.data(), 5), 0u);
    EXPECT_EQ(block, (std::vector<std::uint8_t>{9, 8, 7, 6, 5}));
    EXPECT_EQ(gulOperationsServed.load(), ulOps + 1);
    EXPECT_EQ(c->ulRequestCounter, 1u);
    std::uint32_t ulTime = 0;
    // Eight characters and the terminating zero.
    char acDate[9];
    EXPECT_EQ(vqGetServerTime(c.get(), &ulTime, acDate), 0u);
    EXPECT_EQ(std::strlen(acDate), 8u);
    EXPECT_EQ(c->stLastExchange.usReplyHeaderLength, 17);
    EXPECT_EQ(vqSetFlushFlag(c.get(), 1), 0u);
    ExpectOuterUnchanged();
    EXPECT_EQ(User(kServed).usCallDepth, 0);

    // The same echo dispatched directly on another connection.
    PutRequest(2, 62, 0, {9, 8, 7, 6, 5}, 3);
    Dispatch(2);
    EXPECT_EQ(Status(2), 0u);
    // The bytes in block came back through the bridge, so this compares the bridged answer with
    // the direct one.
    EXPECT_EQ(std::memcmp(User(2).pucDataBuffer, block.data(), 5), 0);
}

TEST_F(Bridge, ReplyBuffersLargeDataAndCuts)
{
    // 70000 does not fit in 16 bits: a length cut to that width would come back as 4464.
    std::vector<std::uint8_t> big(70000);
    // As 7 is odd, i * 7 kept to a byte takes all 256 values before it repeats, so data shifted by
    // less than 256 bytes would not compare equal. Index 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7);
    std::uint8_t *pAllocated = nullptr;
    ASSERT_EQ(Echo(big, nullptr, 0, &pAllocated), 0u);
    ASSERT_NE(pAllocated, nullptr) << "a caller without buffer gets one of the reply's length";
    EXPECT_EQ(std::memcmp(pAllocated, big.data(), big.size()), 0);
    MemFree(pAllocated);
    ExpectOuterUnchanged();

    std::vector<std::uint8_t> hundred(100, 0x5A);
    std::uint8_t small[48];
    // The buffer is 8 bytes longer than the capacity passed and starts as zeros, so a copy running
    // on past byte 39 would show as 0x5A in byte 40.
    std::memset(small, 0, sizeof small);
    EXPECT_EQ(Echo(hundred, small, 40), 0u) << "a cut reply is logged, not failed";
    EXPECT_EQ(small[39], 0x5A);
    EXPECT_EQ(small[40], 0) << "nothing past the caller's capacity";
    ExpectOuterUnchanged();
    // The first cached buffer was made once and is free again.
    EXPECT_NE(gpstThreadTable[2].pucBridgeBuffer1, nullptr);
    EXPECT_EQ(gpstThreadTable[2].ucBridgeBuffer1InUse, 0);
}

struct Refusal {
    const char *pszName;
    std::uint32_t ulCode;
};
class BridgeRefusal : public Bridge, public testing::WithParamInterface<Refusal> {};

// Starts from a valid echo and spoils one thing, chosen by the case's name, so the code that comes
// back belongs to that one condition.
TEST_P(BridgeRefusal, AnswersItsCodeAndChangesNothing)
{
    const std::string name = GetParam().pszName;
    std::vector<std::uint8_t> data = {1};
    // Nineteen bytes let LongHeader announce 19 without going past the array. The other cases send
    // the first 3, with the request code in front.
    std::uint8_t h[19] = {62};
    std::uint8_t r[4];
    VUK_REQUEST_DESC req{3, h, 1, data.data()};
    VUK_REQUEST_DESC rep{4, r, 1, data.data()};
    std::uint32_t ulConnection = kServed;
    std::uint32_t e = 0;
    if (name == "Stopping") gusServerState = 1;
    if (name == "NoServedConnection") gpstThreadTable[2].ulConnection = 0;
    if (name == "FreeSlot") User(kServed).ucInRequest = USER_SLOT_FREE;
    if (name == "ForeignConnection") ulConnection = 2;
    if (name == "TooDeep") User(kServed).usCallDepth = 65;
    if (name == "LongHeader") req.usHeaderLength = 19;
    if (name == "CodeZero") h[0] = 0;
    if (name == "Code106") h[0] = 106;
    if (name == "NotAWorker") {
        // A new thread has no entry in the thread table, so no connection can be found for it. It
        // writes e by reference, which is why the join comes before the check.
        std::thread t([&] { e = VukSendRequest(ulConnection, &req, &rep); });
        t.join();
    } else {
        e = VukSendRequest(ulConnection, &req, &rep);
    }
    EXPECT_EQ(e, GetParam().ulCode);
    gusServerState = SERVER_STATE_RUNNING;
    if (name == "FreeSlot") User(kServed).ucInRequest = USER_IN_REQUEST;
    // A refused call must not count itself: the depth would otherwise stand at 66 for TooDeep and
    // at 1 for the others.
    EXPECT_EQ(User(kServed).usCallDepth, name == "TooDeep" ? 65 : 0);
    EXPECT_EQ(gpstThreadTable[2].ucBridgeBuffer1InUse, 0);
    ExpectOuterUnchanged();
}
INSTANTIATE_TEST_SUITE_P(Cases, BridgeRefusal,
                         testing::Values(Refusal{"Stopping", 9077}, Refusal{"NotAWorker", 9060},
                                         Refusal{"NoServedConnection", 7027}, Refusal{"FreeSlot", 7027},
                                         Refusal{"ForeignConnection", 7027}, Refusal{"TooDeep", 7093},
                                         Refusal{"LongHeader", 6606}, Refusal{"CodeZero", 9040},
                                         Refusal{"Code106", 9040}),
                         [](const auto &i) { return std::string(i.param.pszName); });

// The depth is set by hand in place of real nesting. With 64 calls open the next is the 65th and
// passes; with 65 open it is the 66th and fails. Both leave the counter as they found it.
TEST_F(Bridge, SixtyFiveNestedCallsPassTheSixtySixthFails)
{
    std::vector<std::uint8_t> data = {1};
    std::uint8_t buf[4];
    User(kServed).usCallDepth = 64;
    EXPECT_EQ(Echo(data, buf, 1), 0u);
    EXPECT_EQ(User(kServed).usCallDepth, 64);
    User(kServed).usCallDepth = 65;
    EXPECT_EQ(Echo(data, buf, 1), 7093u);
    EXPECT_EQ(User(kServed).usCallDepth, 65);
    // Outside a request nesting is bounded too.
    User(kServed).ucInRequest = USER_IDLE;
    EXPECT_EQ(Echo(data, buf, 1), 7093u);
    User(kServed).usCallDepth = 0;
    // The slot is still idle here, so the refusal above came from the depth and not from the
    // missing request.
    EXPECT_EQ(Echo(data, buf, 1), 0u);
    EXPECT_EQ(User(kServed).usCallDepth, 0);
}

TEST_F(Bridge, BuilderFailuresBecomeTheLastError)
{
    std::unique_ptr<CCONNECTION> c(new CCONNECTION("srv", "", 2, 0, nullptr, nullptr, 0));
    User(kServed).usCallDepth = 65;
    JexClearLastError();
    std::uint8_t b[1] = {0};
    EXPECT_EQ(vqEcho(c.get(), b, 1), 7093u);
    EXPECT_STREQ(VukGetLastErrorText(), "vqEcho");
    User(kServed).usCallDepth = 0;
    // A server status goes through the server-error rule.
    JexClearLastError();
    VUK_TABLE_WIRE t;
    t.pConnection = c.get();
    t.usHandle = 77; // no such work area
    EXPECT_NE(vqReadRecordCount(t), 0u);
    EXPECT_NE(VukGetLastErrorValue(), 0u);
    JexClearLastError();
    // A connection bound to another served connection is refused.
    gpstThreadTable[2].ulConnection = 2;
    // A free slot is also answered with 7027. With slot 2 in a request, the code can only come
    // from the connection being bound to 1 while the worker now serves 2.
    User(2).ucInRequest = USER_IN_REQUEST;
    EXPECT_EQ(vqEcho(c.get(), b, 1), 7027u);
    gpstThreadTable[2].ulConnection = kServed;
    // Off a worker the connection cannot be made.
    std::uint32_t ulResult = 0;
    std::thread th([&] {
        CCONNECTION x("srv", "", 2, 0, nullptr, nullptr, 0);
        ulResult = x.Result();
    });
    th.join();
    EXPECT_EQ(ulResult, 9060u);
}

TEST_F(Bridge, ConnectionDateFormatGoesToTheServedConnection)
{
    std::unique_ptr<CCONNECTION> c(new CCONNECTION("srv", "", 2, 0, nullptr, nullptr, 0));
    JexClearLastError();
    // A copy, not a pointer into the entry, so a change made in place would be noticed.
    const std::string strOther = User(2).szDateFormat;
    EXPECT_EQ(c->SetDateFormat("dd.mm.yyyy"), 0u);
    // The text given as dd.mm.yyyy is kept in capitals with the year as CCYY, in the same form in
    // the connection object and in the user entry.
    EXPECT_STREQ(c->GetDateFormatText(), "DD.MM.CCYY");
    EXPECT_STREQ(User(kServed).szDateFormat, "DD.MM.CCYY");
    EXPECT_EQ(User(2).szDateFormat, strOther) << "only the served connection changes";
    char ac[20];
    std::uint16_t us = sizeof ac;
    EXPECT_EQ(c->GetDateFormat(ac, &us), 0u);
    EXPECT_STREQ(ac, "DD.MM.CCYY");
    ExpectOuterUnchanged();
}

} // namespace
