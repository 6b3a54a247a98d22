// A pack (request 4) held by the file-fault layer at the second write of its
// new file until the test lets it go on: a request that surely runs while
// the test acts, however fast the machine is.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/server_process.h"
#include "support/time_scale.h"
#include "table/table_test_util.h"

namespace jextest {

class HeldPack {
public:
    // Before the server starts.
    void Arm(ServerProcess &srv)
    {
        release_ = srv.Base() + "/release";
        srv.SetEnv("JEX_FILE_FAULT", "write:2:hold");
        srv.SetEnv("JEX_FILE_FAULT_PATH", ".dbf.pck");
        srv.SetEnv("JEX_FILE_FAULT_RELEASE", release_);
    }
    // Until the pack is held (the server marks it with a file); a fatal
    // failure when it is not within 20 s or the server has ended.
    void WaitHeld(ServerProcess &srv) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(20000));
        while (::access((release_ + ".held").c_str(), F_OK) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pack never reached its held write";
            ASSERT_TRUE(srv.Running()) << srv.Stderr();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void Release() const
    {
        if (!release_.empty()) tabletest::WriteBytes(release_, {});
    }

private:
    std::string release_;
};

} // namespace jextest
