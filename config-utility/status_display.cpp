/*
 * Turns the byte stream of the status pipe into records and the fields of a record into panel
 * texts. ReadAvailable collects bytes until whole records are there and hands out the newest;
 * StatusPanelText then cuts one field out of it, guided by the offset and width in the table.
 */
#include "config-utility/status_display.h"

#include <cstring>

#include "platform/byteorder.h"
#include "platform/namedpipe.h"

// Offsets count bytes from the record's start and may leave gaps. The last number, at 263, ends
// exactly at the record size of 267.
const STATUS_PANEL gastStatusPanels[] = {
    {"CurrentConnections", 0, 0}, {"MaxConnections", 4, 0}, {"ConfiguredConnections", 8, 0}, {"RejectedConnections", 12, 0},
    {"CurrentUsers", 16, 0}, {"MaxUsers", 20, 0}, {"ConfiguredUsers", 24, 0}, {"RejectedUsers", 28, 0},
    {"CurrentWorkAreas", 32, 0}, {"MaxWorkareas", 36, 0}, {"ConfiguredWorkAreas", 40, 0}, {"RejectedWorkAreas", 44, 0},
    {"CurrentDBFs", 48, 0}, {"MaxDBFs", 52, 0}, {"ConfiguredDBFs", 56, 0}, {"RejectedDBFs", 60, 0},
    {"CurrentIndexes", 64, 0}, {"MaxIndexes", 68, 0}, {"ConfiguredIndexes", 72, 0}, {"RejectedIndexes", 76, 0},
    {"CurrentDataLocks", 80, 0}, {"MaxDataLocks", 84, 0}, {"ConfiguredDataLocks", 88, 0}, {"RejectedDataLocks", 92, 0},
    {"OperationsEdit", 96, 0}, {"LoggedErrors", 100, 0}, {"UpTimeEdit", 104, 40},
    {"JEXRevision", 210, 12}, {"AnsiCharacterSet", 235, 11}, {"OEMCharacterSet", 246, 9},
    {"CurrentWorkerThreads", 255, 0}, {"MaxWorkerThreads", 259, 0}, {"ConfiguredWorkerThreads", 263, 0},
};
const std::size_t gulStatusPanelCount = sizeof gastStatusPanels / sizeof gastStatusPanels[0];

std::string StatusPanelText(const STATUS_PANEL &stPanel, const std::uint8_t *pucRecord)
{
    const std::uint8_t *p = pucRecord + stPanel.usOffset;
    if (stPanel.ucWidth != 0) {
        const char *t = reinterpret_cast<const char *>(p);
        // A text that fills its field has no NUL, so the width must bound the search.
        return std::string(t, strnlen(t, stPanel.ucWidth));
    }
    std::uint32_t v = plat::GetU32(p);
    if (v == 10000 && std::strcmp(stPanel.pszControl, "ConfiguredUsers") == 0)
        return ">1000";
    return std::to_string(v);
}

bool StatusPipe::Open()
{
    Close();
    iFd_ = plat::PipeClientOpen(STATUS_PIPE_NAME);
    return iFd_ >= 0;
}

void StatusPipe::Close()
{
    if (iFd_ >= 0)
        plat::PipeClientClose(iFd_);
    iFd_ = -1;
    // A leftover partial record would shift every record boundary of the next connection.
    vPending_.clear();
}

StatusPipe::Result StatusPipe::ReadAvailable(std::uint8_t *pucRecord)
{
    if (iFd_ < 0)
        return LOST;
    std::uint8_t buf[4096];
    for (;;) {
        long n = plat::PipeClientReadAvailable(iFd_, buf, sizeof buf);
        if (n < 0)
            return LOST;
        if (n == 0)
            break;
        vPending_.insert(vPending_.end(), buf, buf + n);
    }
    // With 600 bytes pending, whole is 2: the record at offset 267 is copied, 534 bytes are erased
    // and 66 stay for the next call.
    const std::size_t whole = vPending_.size() / STATUS_RECORD_SIZE;
    if (whole == 0)
        return NOTHING_NEW;
    std::memcpy(pucRecord, vPending_.data() + (whole - 1) * STATUS_RECORD_SIZE, STATUS_RECORD_SIZE);
    vPending_.erase(vPending_.begin(), vPending_.begin() + whole * STATUS_RECORD_SIZE);
    return RECORD;
}
