// The status record that the server writes to its status pipe once a
// second, and where each of its fields goes in the main window. The pipe is
// read without blocking the window: each status tick takes what has arrived
// and shows the newest complete record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::size_t STATUS_RECORD_SIZE = 267;
inline constexpr const char *STATUS_PIPE_NAME = "\\\\.\\pipe\\JEXMgmtPipe";

struct STATUS_PANEL
{
    const char *pszControl; // object name of the panel
    std::uint16_t usOffset;
    std::uint8_t ucWidth;   // text width; 0 for a u32
};

// Every shown field of the record (not RejectedWorkerThreads, which is
// always empty).
extern const STATUS_PANEL gastStatusPanels[];
extern const std::size_t gulStatusPanelCount;

// The text a panel shows for a record: numbers in decimal (">1000" for a
// configured-users count of 10000), texts as the field holds them up to
// its first NUL or its full width.
std::string StatusPanelText(const STATUS_PANEL &stPanel, const std::uint8_t *pucRecord);

// The client end of the status pipe. One instance: while it is open no
// other reader can connect.
class StatusPipe
{
public:
    ~StatusPipe() { Close(); }
    bool IsOpen() const { return iFd_ >= 0; }
    // Opens the pipe; false (last error set) when there is no server.
    bool Open();
    void Close();
    enum Result { NOTHING_NEW, RECORD, LOST };
    // Takes what has arrived without waiting: RECORD with the newest complete
    // record in pucRecord, NOTHING_NEW, or LOST when the server end is gone.
    Result ReadAvailable(std::uint8_t *pucRecord);

private:
    int iFd_ = -1;
    std::vector<std::uint8_t> vPending_;
};
