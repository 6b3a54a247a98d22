// The engine connection is always to the server it runs in: a table path
// that names another host is refused at construction (5024), while every
// way of naming this server (no server part, a drive, this computer's own
// name) is accepted whatever the connection's own name text says. And the
// connection's exact-match setting reaches its tables only when asked.
#include <gtest/gtest.h>

#include <string>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "client/vuk_table.h"
#include "platform/path.h"
#include "served_connection.h"

namespace {

class EngineConnectionServer : public ServedConnection {
protected:
    void SetUp() override
    {
        ServedConnection::SetUp();
        PutRequest(kServed, 38, 1, {}, 8);
    }
    CCONNECTION *Make(const char *pszServerName)
    {
        auto *c = VukNewObject<CCONNECTION>(pszServerName, "", 2, 0, nullptr, nullptr, 0);
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(c->Result(), 0u);
        return c;
    }
};

TEST_F(EngineConnectionServer, TablesOnAnotherHostAreRefused)
{
    const std::string self = plat::PathComputerName();
    struct Case {
        std::string connectionName;   // the connection's name text
        std::string path;
        std::uint16_t type;
        std::uint32_t options;
        bool refused;
    } cases[] = {
        {"", "/data/t.dbf", 1, 0, false},
        {"", "t.dbf", 2, 0, false},
        {"", "C:\\data\\t.dbf", 1, 0, false},
        {"", "\\\\" + self + "\\share\\t.dbf", 1, 0, false},
        {"", "\\\\" + std::string("localhostx") + "\\share\\t.dbf", 1, 0, true},
        {"", "\\\\OTHERHOST\\share\\t.dbf", 3, 0, true},
        {"", "otherhost:/share/t.dbf", 1, 0, true},
        {"", "otherhost:6262/share/t.dbf", 1, 0, true},
        // The name text of the connection does not matter: it is this server.
        {"srv", "/data/t.dbf", 1, 0, false},
        {"OTHERHOST", "/data/t.dbf", 1, 0, false},
        {"srv", "\\\\OTHERHOST\\share\\t.dbf", 1, 0, true},
        // A connection named by a drive or a "server:" form is not checked.
        {"c:", "\\\\OTHERHOST\\share\\t.dbf", 1, 0, false},
        // In-memory and server-named tables have no file to check.
        {"", "\\\\OTHERHOST\\share\\m", 3, VUK_OPEN_IN_MEMORY, false},
        {"", "\\\\OTHERHOST\\share\\s", 1, VUK_OPEN_SERVER_NAMED, false},
    };
    for (const Case &k : cases) {
        CCONNECTION *c = Make(k.connectionName.c_str());
        JexClearLastError();
        auto *t = VukNewObject<CTABLE>(c, k.path.c_str(), "", k.type, 1, 0, 1, k.options);
        ASSERT_NE(t, nullptr);
        const std::string label = k.connectionName + " / " + k.path;
        if (k.refused) {
            EXPECT_EQ(t->ulResult, 5024u) << label;
            EXPECT_STREQ(VukGetLastErrorText(), "Connection not to same server.") << label;
            EXPECT_EQ(c->tables.Count(), 0) << "a refused table is not the connection's: " << label;
        } else {
            EXPECT_EQ(t->ulResult, 0u) << label;
            EXPECT_EQ(c->tables.Count(), 1) << label;
        }
        VukDeleteObject(t);
        VukDeleteObject(c);
    }
}

TEST_F(EngineConnectionServer, ExactMatchReachesTheTablesOnlyWhenApplied)
{
    CCONNECTION *c = Make("");
    auto *a = VukNewObject<CTABLE>(c, "/data/a.dbf", "", 1, 1, 0, 1, 0);
    auto *b = VukNewObject<CTABLE>(c, "/data/b.dbf", "", 1, 1, 0, 1, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a->ucExact = b->ucExact = 0;
    c->SetExact(1);
    EXPECT_EQ(c->ucExact, 1);
    EXPECT_EQ(a->ucExact, 0) << "without apply the tables keep their own";
    EXPECT_EQ(b->ucExact, 0);
    c->SetExact(1, true);
    EXPECT_EQ(a->ucExact, 1);
    EXPECT_EQ(b->ucExact, 1);
    c->SetExact(0, true);
    EXPECT_EQ(c->ucExact, 0);
    EXPECT_EQ(a->ucExact, 0);
    EXPECT_EQ(b->ucExact, 0);
    // A table made after it takes the connection's value.
    c->SetExact(1);
    auto *n = VukNewObject<CTABLE>(c, "/data/n.dbf", "", 1, 1, 0, 1, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->ucExact, 1);
    VukDeleteObject(c);
}

} // namespace
