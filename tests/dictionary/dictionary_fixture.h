// A started jex for dictionary tests: scripts of dictionary operations run
// inside the server through the test seam ("dd_script"), and the Python
// model of the dictionary files (tools/models/jxy.py) checks what the server
// wrote and writes dictionaries for the server to open.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary/dd_hex.h"
#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

namespace ddtest {

using namespace jextest;

inline std::vector<std::string> Split(const std::string &s, char c)
{
    std::vector<std::string> v;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, c)) v.push_back(cur);
    return v;
}

inline std::vector<std::string> Words(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string w; in >> w;) v.push_back(w);
    return v;
}

inline std::string ModelPath() { return std::string(JEX_SOURCE_DIR) + "/tools/models"; }

// Runs a Python script with the model importable; its standard output.
inline std::string Model(const std::string &dir, const std::string &script)
{
    return tabletest::RunPython(dir, "import sys\nsys.path.insert(0, '" + ModelPath() + "')\nimport jxy\n" + script);
}

// A server of a crash case's own (the seam on; JEX_CRASH_AT when a point is given).
inline bool StartCrashServer(ServerProcess &s, const char *pszPoint = nullptr)
{
    s.SetEnv("JEX_TEST_MODULE", "/nonexistent/none.kdl");
    if (pszPoint) s.SetEnv("JEX_CRASH_AT", pszPoint);
    return s.Start();
}

// Runs a dictionary script on a server of its own in the given data folder;
// bDies: the script ends the server at its crash point (exit code 86).
inline std::vector<std::string> RunScriptOn(ServerProcess &s, const std::string &data, const std::string &script,
                                            bool bDies)
{
    WireClient c(s.UdpPort());
    EXPECT_TRUE(ConnectTo(c, data + "/client.dbf"));
    c.WatchServer([&s] { return s.Running(); });
    Reply r;
    const bool bOk = RunTestEntry(c, "dd_script", script, &r);
    if (bDies) {
        EXPECT_EQ(s.Wait(20000), 86) << "the crash point ends the server";
        return {};
    }
    EXPECT_TRUE(bOk);
    EXPECT_EQ(r.status, 0u);
    if (!bOk || r.data.size() < 4) return {};
    return Split(std::string(r.data.begin() + 4, r.data.end()), '\n');
}

// A change that a crash ends: the setup script runs on a first server, the
// change on a second that dies at the crash point, and the files go on to a
// third, `next`, started here. The scripts name the data folder DATA. The
// answer is the third server's data folder ("" when a server did not
// start), *pSetup the setup's answer lines.
inline std::string RunCrashedChange(ServerProcess &next, const std::string &setup, const char *pszPoint,
                                    const std::string &change, std::vector<std::string> *pSetup)
{
    auto in = [](std::string s, const std::string &data) {
        for (std::size_t at; (at = s.find("DATA")) != std::string::npos;) s.replace(at, 4, data);
        return s;
    };
    // Each server removes its root when it goes: the files move on first.
    ServerProcess a, b;
    if (!StartCrashServer(a)) {
        ADD_FAILURE() << a.Stderr();
        return "";
    }
    std::string data = a.Root() + "/data";
    std::filesystem::create_directories(data);
    *pSetup = RunScriptOn(a, data, in(setup, data), false);
    EXPECT_TRUE(a.Stop()) << a.Stderr();
    if (!StartCrashServer(b, pszPoint)) {
        ADD_FAILURE() << b.Stderr();
        return "";
    }
    const std::string dataB = b.Root() + "/data";
    std::filesystem::rename(data, dataB);
    data = dataB;
    RunScriptOn(b, data, in(change, data), true);
    if (!StartCrashServer(next)) {
        ADD_FAILURE() << next.Stderr();
        return "";
    }
    const std::string dataC = next.Root() + "/data";
    std::filesystem::rename(data, dataC);
    return dataC;
}

// One server for the suite, a client per case.
class DictionaryTest : public testing::Test {
protected:
    static void StartServer(std::map<std::string, std::string> env = {})
    {
        srv_ = new ServerProcess;
        // The built-in entry needs the seam on, not a library.
        srv_->SetEnv("JEX_TEST_MODULE", "/nonexistent/none.kdl");
        for (const auto &[k, v] : env) srv_->SetEnv(k, v);
        ASSERT_TRUE(srv_->Start()) << srv_->Stderr();
        data_ = srv_->Root() + "/data";
        std::filesystem::create_directories(data_);
    }
    static void SetUpTestSuite() { StartServer(); }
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
        if (c_) c_->Disconnect();
    }

    // The answer lines of a dictionary script.
    std::vector<std::string> Dd(const std::string &script)
    {
        Reply r;
        EXPECT_TRUE(RunTestEntry(*c_, "dd_script", script, &r)) << srv_->Stderr();
        EXPECT_EQ(r.status, 0u) << script;
        if (r.status != 0 || r.data.size() < 4) return {};
        return Split(std::string(r.data.begin() + 4, r.data.end()), '\n');
    }
    static std::string Py(const std::string &script) { return Model(data_, script); }
    static std::string Path(const std::string &name) { return data_ + "/" + name; }

    static inline ServerProcess *srv_ = nullptr;
    static inline std::string data_;
    std::unique_ptr<WireClient> c_;
};

} // namespace ddtest
