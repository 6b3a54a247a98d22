// Event log lines and folder change notification.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/dirwatch.h"
#include "platform/eventlog.h"
#include "platform/sync.h"
#include "support/server_process.h"

TEST(EventLog, OneLinePerEventWithTextStringsAndData)
{
    std::string dir = jextest::MakeTempFolder("jexevt");
    // The log folder is set before the source is registered, so the events land in the temporary
    // folder; the path check below expects the file there.
    setenv("JEX_LOGS", dir.c_str(), 1);
    plat::EventLogUseSyslog(false);
    plat::EventSourceHandle h = plat::RegisterEventSource("Kestralon");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(plat::EventLogFilePath("Kestralon"), dir + "/Kestralon.evt");
    const char *strings[] = {"7032", "a\r\nb"};
    const unsigned char data[] = {0x01, 0xAB};
    // The line breaks in the text and in the second string must come out as visible \r\n
    // characters, otherwise one event would spread over several lines. The two strings are joined
    // with a bar, and the bytes 0x01 and 0xAB appear as 01AB.
    ASSERT_TRUE(plat::ReportEvent(h, plat::kEventlogErrorType, 0, 0xC000012F, 2, strings, 2, data,
                                  "A fatal error.\r\nIt is 7032.\r\n"));
    ASSERT_TRUE(plat::ReportEvent(h, plat::kEventlogInformationType, 0, 0x40000064, 0, nullptr, 0, nullptr,
                                  "Stopped.\r\n"));
    plat::DeregisterEventSource(h);
    std::ifstream f(dir + "/Kestralon.evt");
    std::string l1, l2, l3;
    ASSERT_TRUE(std::getline(f, l1));
    ASSERT_TRUE(std::getline(f, l2));
    EXPECT_FALSE(std::getline(f, l3));
    EXPECT_NE(l1.find("\tKestralon\tError\t0\t0xC000012F\tA fatal error.\\r\\nIt is 7032.\\r\\n\t7032|a\\r\\nb\t01AB"),
              std::string::npos) << l1;
    EXPECT_NE(l2.find("\tInformation\t0\t0x40000064\tStopped."), std::string::npos) << l2;
    // A name with a path in it is refused with a zero handle, as the source name becomes part of
    // the file name.
    EXPECT_EQ(plat::RegisterEventSource("../x"), 0u);
    jextest::RemoveTree(dir);
}

TEST(DirWatch, SignalledByAWriteUntilRearmed)
{
    std::string dir = jextest::MakeTempFolder("jexdw");
    plat::ChangeHandle h = plat::FindFirstChangeNotification(dir, false, plat::kFileNotifyChangeLastWrite);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(plat::WaitForChange(h, 0), plat::kWaitTimeout);
    {
        // The inner scope closes the stream, which pushes the buffered text out to the file before
        // the wait starts.
        std::ofstream o(dir + "/JexServer.ini");
        o << "[ServerAliases]\n";
    }
    EXPECT_EQ(plat::WaitForChange(h, 2000), plat::kWaitObject0);
    // Stays signalled until re-armed.
    EXPECT_EQ(plat::WaitForChange(h, 0), plat::kWaitObject0);
    EXPECT_TRUE(plat::FindNextChangeNotification(h));
    // A zero timeout only polls: re-arming must have used up the earlier write, so nothing is
    // pending until the next one.
    EXPECT_EQ(plat::WaitForChange(h, 0), plat::kWaitTimeout);
    {
        std::ofstream o(dir + "/JexServer.ini", std::ios::app);
        o << "A=B\n";
    }
    EXPECT_EQ(plat::WaitForChange(h, 2000), plat::kWaitObject0);
    EXPECT_TRUE(plat::FindCloseChangeNotification(h));
    EXPECT_EQ(plat::FindFirstChangeNotification(dir + "/missing", false, 0), nullptr);
    jextest::RemoveTree(dir);
}
