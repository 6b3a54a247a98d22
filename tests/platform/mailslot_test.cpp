// Mail slots: local readers on datagram sockets, name forms of the writers,
// message boundaries, buffer and size limits, read time-outs.
#include "platform/mailslot.h"
#include "platform/path.h"

#include <gtest/gtest.h>

#include "platform_test_util.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>

namespace {

namespace fs = std::filesystem;
using namespace plat;

// Slot names turn into files below the folder that JEX_PIPES names. The fixture makes that folder
// in its constructor, so it exists before a test creates a slot and goes with all leftover sockets
// at the end.
class Mailslot : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pipes_.Made());
        root_ = pipes_.path();
    }
    // Writes one message through a writer opened by name.
    static bool Send(const std::string &name, const std::string &text)
    {
        // Opens and closes a writer for one message, so a failed open, a failed write and a short
        // count all come back as false. The last error tells them apart where a test needs it.
        MailslotWriterHandle w = OpenMailslot(name);
        if (w == nullptr)
            return false;
        std::uint32_t done = 0;
        bool ok = WriteMailslot(w, text.data(), std::uint32_t(text.size()), &done) && done == text.size();
        CloseMailslotWriter(w);
        return ok;
    }
    // Gives either the message or "<fail N>" with the last error, so one string comparison covers
    // both outcomes. The size is the buffer offered to the slot, which lets a test offer one that
    // is too small.
    static std::string Read(MailslotHandle h, std::uint32_t size = 2000)
    {
        std::string buf(size, '\0');
        std::uint32_t n = 0;
        if (!ReadMailslot(h, buf.data(), size, &n))
            return "<fail " + std::to_string(GetLastError()) + ">";
        // Cuts by the reported length and not at a NUL, so "t\0o" comes back as three bytes.
        buf.resize(n);
        return buf;
    }
    plattest::EnvTempFolder pipes_{"ms_test", "JEX_PIPES"};
    std::string root_;
};

TEST_F(Mailslot, LocalPathIsLowerCaseBelowThePipeFolder)
{
    EXPECT_EQ(MailslotLocalPath("\\\\.\\MailSlot\\JEX\\Request"), root_ + "/mailslot/jex/request");
    EXPECT_EQ(MailslotLocalPath("//*/mailslot/a/b"), root_ + "/mailslot/a/b");
    // In order: another kind of name, no slot name, an empty one, a parent step, an empty part in
    // the middle, one leading backslash, none at all, and an empty computer name. An empty result
    // stands for refusal.
    for (const char *bad : {"\\\\.\\pipe\\x", "\\\\.\\mailslot", "\\\\.\\mailslot\\", "\\\\.\\mailslot\\..\\x",
                            "\\\\.\\mailslot\\a\\\\b", "\\.\\mailslot\\x", "mailslot\\x", "\\\\\\mailslot\\x"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(MailslotLocalPath(bad), "");
    }
}

TEST_F(Mailslot, MessagesKeepTheirBoundariesAndOrder)
{
    MailslotHandle h = CreateMailslot("\\\\.\\mailslot\\jex\\request", 1426, 1000);
    ASSERT_NE(h, nullptr) << GetLastError();
    struct stat st;
    ASSERT_EQ(::stat((root_ + "/mailslot/jex/request").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Every local name form reaches the reader; case does not matter.
    const std::string self = "\\\\" + PathComputerName() + "\\mailslot\\JEX\\request";
    // The computer name comes without lower-case letters, so lowering the whole string gives a
    // spelling that differs in the computer part too.
    std::string lowerSelf = self;
    for (char &c : lowerSelf)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(Send("\\\\.\\mailslot\\jex\\request", "one"));
    // The explicit length keeps the NUL and the "o" after it; built from the bare literal, the
    // string would end after "t".
    ASSERT_TRUE(Send("\\\\*\\mailslot\\jex\\request", std::string("t\0o", 3)));
    ASSERT_TRUE(Send(lowerSelf, "three"));
    std::uint32_t next = 0, count = 0, max = 0, timeout = 0;
    ASSERT_TRUE(GetMailslotInfo(h, &max, &next, &count, &timeout));
    EXPECT_EQ(max, 1426u);
    // The size of the first waiting message, "one", and not the 11 bytes that the three messages
    // add up to.
    EXPECT_EQ(next, 3u);
    EXPECT_EQ(timeout, 1000u);
    EXPECT_EQ(Read(h), "one");
    EXPECT_EQ(Read(h), std::string("t\0o", 3));
    EXPECT_EQ(Read(h), "three");
    // Values the caller does not want may be passed as null. The emptied slot reports a marker of
    // its own as the next size.
    ASSERT_TRUE(GetMailslotInfo(h, nullptr, &next, nullptr, nullptr));
    EXPECT_EQ(next, kMailslotNoMessage);
    ASSERT_TRUE(CloseMailslot(h));
    EXPECT_NE(::stat((root_ + "/mailslot/jex/request").c_str(), &st), 0) << "the name goes with the reader";
}

TEST_F(Mailslot, ReadTimesOutAndSmallBuffersLeaveTheMessage)
{
    // A limit of 16 bytes and a time-out of 0, so reading the empty slot fails at once with the
    // time-out error.
    MailslotHandle h = CreateMailslot("\\\\.\\mailslot\\t\\q", 16, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Read(h), "<fail " + std::to_string(kErrMailslotTimeout) + ">");
    // Changes the time-out of a slot that is already open; a wait that runs out ends with the same
    // error as no wait.
    ASSERT_TRUE(SetMailslotInfo(h, 30));
    EXPECT_EQ(Read(h), "<fail " + std::to_string(kErrMailslotTimeout) + ">");
    // Over the slot's limit: never delivered; the next message is.
    ASSERT_TRUE(Send("\\\\.\\mailslot\\t\\q", std::string(17, 'x')));
    // Ten bytes fit the limit of 16. The 17-byte message before it was dropped although its Send
    // returned true, so a writer does not learn of the loss.
    ASSERT_TRUE(Send("\\\\.\\mailslot\\t\\q", "0123456789"));
    // Four bytes cannot take the ten waiting. The call fails without using up the message, so the
    // next read, with a buffer of exactly 10, still gets it whole.
    EXPECT_EQ(Read(h, 4), "<fail " + std::to_string(kErrInsufficientBuffer) + ">");
    EXPECT_EQ(Read(h, 10), "0123456789");
    CloseMailslot(h);
}

TEST_F(Mailslot, WriterNameFormsWithoutAReader)
{
    // This computer by "." needs a reader; "*" and the own name are
    // datagrams that nobody may hear; another computer is out of reach.
    EXPECT_EQ(OpenMailslot("\\\\.\\mailslot\\none"), nullptr);
    EXPECT_EQ(GetLastError(), kErrFileNotFound);
    // Send also compares the count, so the writer must report all four bytes as written although
    // no reader exists.
    EXPECT_TRUE(Send("\\\\*\\mailslot\\none", "lost"));
    EXPECT_TRUE(Send("\\\\" + PathComputerName() + "\\mailslot\\none", "lost"));
    // Refused when opened, before anything is written. The name must differ from that of the
    // computer running the test.
    EXPECT_EQ(OpenMailslot("\\\\SOME-OTHER-PC\\mailslot\\none"), nullptr);
    EXPECT_EQ(GetLastError(), kErrMailslotNoNetwork);
    EXPECT_EQ(OpenMailslot("\\\\.\\pipe\\none"), nullptr);
    EXPECT_EQ(GetLastError(), kErrInvalidName);
    // A reader that left while a "." writer was open: the write fails.
    MailslotHandle h = CreateMailslot("\\\\.\\mailslot\\gone", 0, 0);
    ASSERT_NE(h, nullptr);
    MailslotWriterHandle w = OpenMailslot("\\\\.\\mailslot\\gone");
    ASSERT_NE(w, nullptr);
    CloseMailslot(h);
    // Starts at a value other than 0, so the check below shows that the failed write set the count
    // itself.
    std::uint32_t done = 7;
    EXPECT_FALSE(WriteMailslot(w, "x", 1, &done));
    EXPECT_EQ(GetLastError(), kErrFileNotFound);
    EXPECT_EQ(done, 0u);
    CloseMailslotWriter(w);
}

TEST_F(Mailslot, OneLiveReaderPerNameAndStaleNamesAreTakenOver)
{
    MailslotHandle a = CreateMailslot("\\\\.\\mailslot\\one", 0, 0);
    ASSERT_NE(a, nullptr);
    // Names are lowered before they become paths, so this spelling leads to the same socket file
    // and meets the live reader.
    EXPECT_EQ(CreateMailslot("\\\\.\\MAILSLOT\\ONE", 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), kErrAlreadyExists);
    EXPECT_EQ(CreateMailslot("\\\\*\\mailslot\\one", 0, 0), nullptr) << "only \\\\. names can be created";
    EXPECT_EQ(GetLastError(), kErrInvalidName);
    CloseMailslot(a);

    // A reader that died left its socket file behind.
    fs::create_directories(root_ + "/mailslot");
    // Binding creates the socket file and closing the descriptor does not remove it, which leaves
    // what a reader leaves when it ends without CloseMailslot.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root_ + "/mailslot/stale";
    // The extra byte copies the terminating NUL. The path has to fit into sun_path, which the
    // short temporary folder name ensures.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(fd);
    // Must tell a dead socket from a live one and bind anew. The maximum of 0 does not mean zero
    // bytes: the five of "fresh" get through.
    MailslotHandle b = CreateMailslot("\\\\.\\mailslot\\stale", 0, 100);
    ASSERT_NE(b, nullptr) << GetLastError();
    ASSERT_TRUE(Send("\\\\.\\mailslot\\stale", "fresh"));
    EXPECT_EQ(Read(b), "fresh");
    CloseMailslot(b);

    // A plain file of that name is not a mail slot and stays.
    std::string plain = root_ + "/mailslot/plain";
    { FILE *f = std::fopen(plain.c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs("data", f); std::fclose(f); }
    EXPECT_EQ(CreateMailslot("\\\\.\\mailslot\\plain", 0, 0), nullptr);
    EXPECT_TRUE(fs::exists(plain));
}

} // namespace
