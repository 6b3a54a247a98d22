// An index file for the index-lock tests: 1 KB of zeros in a temp folder,
// opened for reading and writing, and the lock view of it.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "table/locks.h"
#include "table_test_util.h"

namespace tabletest {

struct INDEX_LOCK_FILE {
    std::string path;
    plat::File file;
    LOCK_INDEX_QUEUE queue;
    LOCK_INDEX_FILE idx;

    void Open(const TempDir &dir, std::uint8_t ucScheme, std::uint8_t ucType, const char *pszName = "i.ntx")
    {
        path = dir.File(pszName);
        WriteBytes(path, std::vector<std::uint8_t>(1024, 0));
        ASSERT_TRUE(plat::CreateFile(path, plat::kGenericRead | plat::kGenericWrite,
                                     plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                                     plat::kFileAttributeNormal, file));
        idx.pstQueue = &queue;
        idx.pFile = &file;
        idx.ucLockScheme = ucScheme;
        idx.ucIndexType = ucType;
        idx.bShared = true;
        idx.pszName = path.c_str();
    }
};

} // namespace tabletest
