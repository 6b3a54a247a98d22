// The outbound, one-instance, non-blocking named pipe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/lasterror.h"
#include "platform/namedpipe.h"
#include "support/server_process.h"

namespace {
struct PipeDir {
    std::string dir = jextest::MakeTempFolder("jexpipe");
    PipeDir() { setenv("JEX_PIPES", dir.c_str(), 1); }
    ~PipeDir() { jextest::RemoveTree(dir); }
};
const char *kName = "\\\\.\\pipe\\TestPipe";
plat::PipeHandle MakePipe()
{
    return plat::CreateNamedPipe(kName, plat::kPipeAccessOutbound, plat::kPipeTypeByte | plat::kPipeNoWait, 1, 267,
                                 267, 10);
}
} // namespace

TEST(NamedPipe, ReaderComesAndGoesWithoutBlocking)
{
    PipeDir d;
    plat::PipeHandle p = MakePipe();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plat::PipeLocalPath(kName), d.dir + "/TestPipe");
    // No reader: listening, and a write fails without blocking.
    EXPECT_FALSE(plat::ConnectNamedPipe(p));
    EXPECT_EQ(plat::GetLastError(), plat::kErrPipeListening);
    std::uint32_t w = 0;
    EXPECT_FALSE(plat::WritePipe(p, "x", 1, &w));

    int fd = plat::PipeClientOpen(kName);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(plat::ConnectNamedPipe(p));
    EXPECT_EQ(plat::GetLastError(), plat::kErrPipeConnected);
    // A second reader is turned away while the first is there.
    int fd2 = plat::PipeClientOpen(kName);
    EXPECT_FALSE(plat::ConnectNamedPipe(p));
    EXPECT_EQ(plat::GetLastError(), plat::kErrPipeConnected);
    char c;
    if (fd2 >= 0) {
        EXPECT_FALSE(plat::PipeClientReadExact(fd2, &c, 1, 500));
        plat::PipeClientClose(fd2);
    }
    ASSERT_TRUE(plat::WritePipe(p, "hello", 5, &w));
    EXPECT_EQ(w, 5u);
    char buf[5];
    ASSERT_TRUE(plat::PipeClientReadExact(fd, buf, 5, 2000));
    EXPECT_EQ(std::string(buf, 5), "hello");

    // The reader leaves: reported as no data, then a new reader is taken.
    plat::PipeClientClose(fd);
    EXPECT_FALSE(plat::ConnectNamedPipe(p));
    EXPECT_EQ(plat::GetLastError(), plat::kErrNoData);
    EXPECT_TRUE(plat::DisconnectNamedPipe(p));
    fd = plat::PipeClientOpen(kName);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(plat::ConnectNamedPipe(p));
    EXPECT_EQ(plat::GetLastError(), plat::kErrPipeConnected);
    ASSERT_TRUE(plat::WritePipe(p, "again", 5, &w));
    ASSERT_TRUE(plat::PipeClientReadExact(fd, buf, 5, 2000));
    EXPECT_EQ(std::string(buf, 5), "again");
    plat::PipeClientClose(fd);
    plat::ClosePipe(p);
    EXPECT_NE(access((d.dir + "/TestPipe").c_str(), F_OK), 0);
}

TEST(NamedPipe, SlowReaderKeepsWholeRecords)
{
    PipeDir d;
    plat::PipeHandle p = MakePipe();
    ASSERT_NE(p, nullptr);
    int fd = plat::PipeClientOpen(kName);
    ASSERT_GE(fd, 0);
    plat::ConnectNamedPipe(p);
    // Write far more than the socket holds; every record that was accepted
    // arrives whole, in order.
    unsigned char rec[267];
    std::uint32_t accepted = 0;
    for (std::uint32_t i = 0; i < 2000; ++i) {
        std::memset(rec, static_cast<int>(i & 0xFF), sizeof rec);
        std::uint32_t w = 0;
        if (plat::WritePipe(p, rec, sizeof rec, &w))
            ++accepted;
    }
    ASSERT_GT(accepted, 0u);
    ASSERT_LT(accepted, 2000u);
    std::uint32_t seen = 0;
    unsigned char got[267];
    while (plat::PipeClientReadExact(fd, got, sizeof got, 300)) {
        for (unsigned char b : got)
            ASSERT_EQ(b, got[0]) << "record " << seen << " torn";
        ++seen;
        std::uint32_t w = 0;
        plat::WritePipe(p, rec, 0, &w); // pushes a pending tail
    }
    EXPECT_GE(seen, accepted - 1);
    plat::PipeClientClose(fd);
    plat::ClosePipe(p);
}

TEST(NamedPipe, ExistingOtherFileIsNotReplaced)
{
    PipeDir d;
    std::string path = d.dir + "/TestPipe";
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("keep", f);
    std::fclose(f);
    EXPECT_EQ(MakePipe(), nullptr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
}

TEST(NamedPipe, ReadAvailableTakesWhatArrivedAndSeesTheEnd)
{
    PipeDir d;
    plat::PipeHandle p = MakePipe();
    ASSERT_NE(p, nullptr);
    int fd = plat::PipeClientOpen(kName);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(plat::ConnectNamedPipe(p));
    char buf[16];
    // Nothing written yet: returns at once with nothing.
    EXPECT_EQ(plat::PipeClientReadAvailable(fd, buf, sizeof buf), 0);
    std::uint32_t w = 0;
    ASSERT_TRUE(plat::WritePipe(p, "abc", 3, &w));
    // Wait for the bytes to be there, then they come in one call.
    ASSERT_TRUE(plat::PipeClientReadExact(fd, buf, 1, 2000));
    long n = 0;
    for (int i = 0; i < 1000 && n == 0; ++i)
        n = plat::PipeClientReadAvailable(fd, buf + 1, sizeof buf - 1);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // The server end goes away: the end is reported.
    plat::ClosePipe(p);
    EXPECT_EQ(plat::PipeClientReadAvailable(fd, buf, sizeof buf), -1);
    plat::PipeClientClose(fd);
}
