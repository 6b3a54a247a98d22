// A fixture with an index table of 8 entries of its own, the configured
// size put back afterwards, for tests of the index engine in process.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "index/index_tables.h"
#include "runtime/config.h"

namespace indextest {

class IndexTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = gstConfigParams.ulIndexTableSize;
        gstConfigParams.ulIndexTableSize = 0;
        ASSERT_EQ(IdxAllocateIndexTable(8), 0u);
    }
    void TearDown() override
    {
        IdxFreeIndexTable();
        gstConfigParams.ulIndexTableSize = saved_;
    }

private:
    std::uint32_t saved_ = 0;
};

} // namespace indextest
