/*
 * Turns an error number into its English message by searching a fixed table. FormatMessage does
 * the lookup and copies the text into the caller's buffer; ErrorText wraps it for callers that
 * want a string. The table is constant, so lookups need no lock and no setup, and a number without
 * a row gives an empty text.
 */
#include "platform/errtext.h"

#include <cstring>

#include "platform/lasterror.h"

namespace plat {

namespace {

// One table row; text points at a string literal, so nobody has to free it.
struct ErrorTextRow
{
    std::uint32_t code;
    const char *text;
};

// Texts end with a line break, as the system's own do.
const ErrorTextRow kTexts[] = {
    {kErrSuccess, "The operation completed successfully.\r\n"},
    {kErrInvalidFunction, "Incorrect function.\r\n"},
    {kErrFileNotFound, "The system cannot find the file specified.\r\n"},
    {kErrPathNotFound, "The system cannot find the path specified.\r\n"},
    {kErrTooManyOpenFiles, "The system cannot open the file.\r\n"},
    {kErrAccessDenied, "Access is denied.\r\n"},
    {kErrInvalidHandle, "The handle is invalid.\r\n"},
    {kErrNotEnoughMemory, "Not enough storage is available to process this command.\r\n"},
    {kErrSharingViolation, "The process cannot access the file because it is being used by another process.\r\n"},
    {kErrFileExists, "The file exists.\r\n"},
    {kErrInvalidParameter, "The parameter is incorrect.\r\n"},
    {kErrDiskFull, "There is not enough space on the disk.\r\n"},
    {kErrInvalidName, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {kErrPipeBusy, "All pipe instances are busy.\r\n"},
    {kErrNoData, "The pipe is being closed.\r\n"},
    {kErrMoreData, "More data is available.\r\n"},
    {kErrWaitTimeout, "The wait operation timed out.\r\n"},
    {kErrNoMoreItems, "No more data is available.\r\n"},
    {kErrInvalidServiceControl, "The requested control is not valid for this service.\r\n"},
    {kErrServiceRequestTimeout,
     "The service did not respond to the start or control request in a timely fashion.\r\n"},
    {kErrServiceAlreadyRunning, "An instance of the service is already running.\r\n"},
    {kErrServiceDisabled,
     "The service cannot be started, either because it is disabled or because it has no enabled devices "
     "associated with it.\r\n"},
    {kErrServiceDoesNotExist, "The specified service does not exist as an installed service.\r\n"},
    {kErrServiceCannotAcceptCtrl, "The service cannot accept control messages at this time.\r\n"},
    {kErrServiceNotActive, "The service has not been started.\r\n"},
    {kErrFailedServiceControllerConnect, "The service process could not connect to the service controller.\r\n"},
    {kErrServiceSpecificError, "The service has returned a service-specific error code.\r\n"},
    {kErrServiceMarkedForDelete, "The specified service has been marked for deletion.\r\n"},
    {kErrServiceExists, "The specified service already exists.\r\n"},
};

} // namespace

// Scans the rows in order and stops at the first match. The returned length leaves out the NUL but
// counts the closing line break, so a caller that wants the bare sentence has to strip it.
std::size_t FormatMessage(std::uint32_t code, char *buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    // Set before the search so that an unknown code leaves an empty text and not the buffer's old
    // contents.
    buffer[0] = '\0';
    for (const auto &row : kTexts) {
        if (row.code == code) {
            std::size_t n = std::strlen(row.text);
            // Keeps one byte for the NUL. With size 10, the 24-character text of kErrInvalidHandle
            // is cut to n = 9, "The handl"; size 1 gives an empty text and returns 0.
            if (n >= size)
                n = size - 1;
            std::memcpy(buffer, row.text, n);
            buffer[n] = '\0';
            return n;
        }
    }
    return 0;
}

std::string ErrorText(std::uint32_t code)
{
    // Each row is far shorter than this buffer, so no text is cut here.
    char buf[2049];
    std::size_t n = FormatMessage(code, buf, sizeof buf);
    return std::string(buf, n);
}

} // namespace plat
