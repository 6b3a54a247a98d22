// A fresh temporary folder for the SQL work files of one test, removed
// afterwards.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "qim/qim_workfile.h"
#include "support/server_process.h"

// Gives each test a folder of its own and points the engine's work folder setting at it, so names
// from QimMakeWorkFileName land there. SetUp must run before a test makes a name, and TearDown
// deletes the tree with whatever the test left. Tests put known bytes in with WriteWorkFile, then
// judge the engine's effect through Files and ReadAll.
class QimWorkFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = jextest::MakeTempFolder("qimwork");
        ASSERT_FALSE(folder_.empty());
        QimSetWorkFolder(folder_);
    }
    void TearDown() override { jextest::RemoveTree(folder_); }

    // Names of the files in the folder.
    std::vector<std::string> Files() const
    {
        std::vector<std::string> v;
        plat::FindHandle h;
        plat::FindData d;
        // A successful find has already filled d with the first match, so the name is pushed
        // before the next is asked for.
        if (plat::FindFirstFile(folder_ + "/*", h, d)) {
            do
                v.push_back(d.name);
            while (plat::FindNextFile(h, d));
        }
        return v;
    }

    // A new work file holding the bytes; its path.
    std::string WriteWorkFile(const std::string &bytes)
    {
        char szName[QIM_PATH_SIZE];
        EXPECT_EQ(QimMakeWorkFileName(nullptr, true, szName), 1);
        plat::File *f = QimCreateWorkFile(szName, 0);
        EXPECT_NE(f, nullptr);
        // EXPECT_NE lets the function go on, so a failed creation must return before f is
        // dereferenced.
        if (f == nullptr)
            return szName;
        std::uint32_t done = 0;
        if (!bytes.empty()) {
            EXPECT_TRUE(plat::WriteFile(*f, bytes.data(), std::uint32_t(bytes.size()), &done));
        }
        QimCloseWorkFile(f);
        return szName;
    }

    // A file that cannot be opened also gives an empty string, so a test expecting "" must check
    // separately that the file exists.
    static std::string ReadAll(const std::string &path)
    {
        plat::File f;
        std::string s;
        if (!plat::CreateFile(path, plat::kGenericRead, plat::kFileShareRead, plat::kOpenExisting,
                              plat::kFileAttributeNormal, f))
            return s;
        std::uint64_t size = 0;
        plat::GetFileSize(f, &size);
        s.resize(size);
        std::uint32_t done = 0;
        if (size > 0)
            plat::ReadFileAt(f, s.data(), std::uint32_t(size), 0, &done);
        return s;
    }

    std::string folder_;
};
