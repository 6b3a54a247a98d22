/*
 * Keeps two replaceable callbacks under one mutex and routes boxes and beeps to them. A call
 * copies its callback under the lock and runs the copy after releasing it, so a handler may itself
 * show a box or install another handler without deadlock.
 */
#include "platform/msgbox.h"

#include <cstdio>
#include <mutex>

namespace plat {

namespace {
std::mutex gMutex;
MessageBoxHandler gBox;
BeepHandler gBeep;
} // namespace

int MessageBoxDefaultAnswer(std::uint32_t type)
{
    // The mask drops the icon bits: kMbYesNo | kMbIconWarning is 0x34, which leaves 0x4 and
    // answers kIdNo.
    switch (type & 0xF) {
    case kMbOkCancel: return kIdCancel;
    case kMbYesNo: return kIdNo;
    default: return kIdOk;
    }
}

int MessageBox(const std::string &text, const std::string &caption, std::uint32_t type)
{
    MessageBoxHandler h;
    {
        std::lock_guard<std::mutex> g(gMutex);
        h = gBox;
    }
    if (h)
        return h(MessageBoxRequest{text, caption, type});
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    return MessageBoxDefaultAnswer(type);
}

void MessageBeep()
{
    BeepHandler h;
    {
        std::lock_guard<std::mutex> g(gMutex);
        h = gBeep;
    }
    if (h)
        h();
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler)
{
    std::lock_guard<std::mutex> g(gMutex);
    MessageBoxHandler old = std::move(gBox);
    gBox = std::move(handler);
    return old;
}

BeepHandler SetBeepHandler(BeepHandler handler)
{
    std::lock_guard<std::mutex> g(gMutex);
    BeepHandler old = std::move(gBeep);
    gBeep = std::move(handler);
    return old;
}

} // namespace plat
