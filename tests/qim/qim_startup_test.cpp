// A server that starts removes the SQL work files a previous run left in its
// temporary folder, and only those.
#include <gtest/gtest.h>

#include <string>

#include "platform/file.h"
#include "support/server_process.h"

namespace {

bool Exists(const std::string &path) { return plat::GetFileAttributes(path) != plat::kInvalidFileAttributes; }

void Touch(const std::string &path)
{
    plat::File f;
    ASSERT_TRUE(plat::CreateFile(path, plat::kGenericWrite, 0, plat::kCreateNew, plat::kFileAttributeNormal, f));
    f.Close();
}

TEST(QimStartUp, RemovesStaleWorkFiles)
{
    const std::string temp = jextest::MakeTempFolder("qimstale");
    ASSERT_FALSE(temp.empty());
    Touch(temp + "/tim_0001.tmp");
    Touch(temp + "/ti123456.tmp");
    Touch(temp + "/notes.txt");
    jextest::ServerProcess srv;
    srv.SetEnv("JEX_TEMP", temp);
    ASSERT_TRUE(srv.Start()) << srv.Stderr();
    EXPECT_FALSE(Exists(temp + "/tim_0001.tmp"));
    EXPECT_FALSE(Exists(temp + "/ti123456.tmp"));
    EXPECT_TRUE(Exists(temp + "/notes.txt"));
    srv.Stop();
    jextest::RemoveTree(temp);
}

} // namespace
