// Message boxes of the window programs: one call that the programs make
// wherever they report a failure or ask a question. The window program puts
// its own dialog behind it; without one (tests, a program without a
// display) the text goes to stderr and the box is answered at once with its
// default button, so nothing ever waits for a person who is not there.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace plat {

// Buttons (low bits) and icons, with the system's numbers.
inline constexpr std::uint32_t kMbOk = 0x0;
inline constexpr std::uint32_t kMbOkCancel = 0x1;
inline constexpr std::uint32_t kMbYesNo = 0x4;
inline constexpr std::uint32_t kMbIconError = 0x10;
inline constexpr std::uint32_t kMbIconQuestion = 0x20;
inline constexpr std::uint32_t kMbIconWarning = 0x30;
inline constexpr std::uint32_t kMbIconInformation = 0x40;

// Answers.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

struct MessageBoxRequest
{
    std::string text;
    std::string caption;
    std::uint32_t type = kMbOk;
};

using MessageBoxHandler = std::function<int(const MessageBoxRequest &)>;
using BeepHandler = std::function<void()>;

// Shows the box and returns the answer.
int MessageBox(const std::string &text, const std::string &caption, std::uint32_t type);
// The system's warning sound.
void MessageBeep();

// Installs the handler behind MessageBox / MessageBeep (an empty function
// restores the default). Returns the previous one.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);
BeepHandler SetBeepHandler(BeepHandler handler);

// The default answer of a box: OK for OK boxes, Cancel for OK/Cancel, No
// for Yes/No.
int MessageBoxDefaultAnswer(std::uint32_t type);

} // namespace plat
