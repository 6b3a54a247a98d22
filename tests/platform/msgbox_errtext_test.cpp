// Message boxes answer through the installed handler, or with their default
// button at once when none is installed; error texts come from the table of
// system texts and are empty for an unknown number.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/errtext.h"
#include "platform/lasterror.h"
#include "platform/msgbox.h"

namespace {

TEST(MessageBox, WithoutHandlerAnswersTheDefaultButton)
{
    plat::SetMessageBoxHandler({});
    struct { std::uint32_t type; int want; } rows[] = {
        {plat::kMbOk | plat::kMbIconError, plat::kIdOk},
        {plat::kMbOkCancel, plat::kIdCancel},
        {plat::kMbYesNo | plat::kMbIconQuestion, plat::kIdNo},
    };
    for (auto r : rows)
        EXPECT_EQ(plat::MessageBox("text", "Error", r.type), r.want) << r.type;
    plat::MessageBeep(); // no handler: nothing happens
}

TEST(MessageBox, HandlerSeesTextCaptionTypeAndAnswers)
{
    std::vector<plat::MessageBoxRequest> seen;
    int beeps = 0;
    auto oldBox = plat::SetMessageBoxHandler([&](const plat::MessageBoxRequest &r) {
        seen.push_back(r);
        return plat::kIdYes;
    });
    auto oldBeep = plat::SetBeepHandler([&] { ++beeps; });
    EXPECT_EQ(plat::MessageBox("Restart?", "Question", plat::kMbYesNo), plat::kIdYes);
    plat::MessageBeep();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "Restart?");
    EXPECT_EQ(seen[0].caption, "Question");
    EXPECT_EQ(seen[0].type, plat::kMbYesNo);
    EXPECT_EQ(beeps, 1);
    plat::SetMessageBoxHandler(oldBox);
    plat::SetBeepHandler(oldBeep);
}

TEST(ErrorText, KnownCodesHaveTextsUnknownAreEmpty)
{
    struct { std::uint32_t code; const char *start; } rows[] = {
        {plat::kErrServiceDoesNotExist, "The specified service does not exist"},
        {plat::kErrServiceNotActive, "The service has not been started."},
        {plat::kErrServiceAlreadyRunning, "An instance of the service is already running."},
        {plat::kErrServiceRequestTimeout, "The service did not respond"},
        {plat::kErrAccessDenied, "Access is denied."},
        {plat::kErrFileNotFound, "The system cannot find the file specified."},
    };
    for (auto r : rows) {
        std::string t = plat::ErrorText(r.code);
        EXPECT_EQ(t.rfind(r.start, 0), 0u) << r.code << ": " << t;
    }
    char buf[8];
    EXPECT_EQ(plat::FormatMessage(4242424, buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], '\0');
    // A small buffer gets the text cut, NUL-terminated.
    EXPECT_EQ(plat::FormatMessage(plat::kErrAccessDenied, buf, sizeof buf), 7u);
    EXPECT_STREQ(buf, "Access ");
}

} // namespace
