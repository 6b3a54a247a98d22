// Request 38: set commands. Only the sub-commands the transport needs are
// served yet; the others answer "Illegal SET code." until they are built.
#include "table/set_command.h"

#include "expr/exp_requests.h"
#include "platform/byteorder.h"
#include "runtime/comm_udp.h"
#include "runtime/compress.h"
#include "runtime/config.h"
#include "runtime/errors.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

// Work-area filters: 6 installs one, 8 clears it, 16 and 35 install one with
// the work area's exact byte; 35 keeps its data exactly as sent.
constexpr std::uint8_t SET_FILTER = 6;
constexpr std::uint8_t SET_CLEAR_FILTER = 8;
constexpr std::uint8_t SET_FILTER_EXACT = 16;
constexpr std::uint8_t SET_FILTER_AS_SENT = 35;
// Sub-command 36: the client asks for compression (value 1).
constexpr std::uint8_t SET_COMPRESSION = 36;

INTERNAL_ERROR SetFragmentSize(std::uint32_t ulConnection, std::uint16_t usValue)
{
    // One fragment and its 34-byte header must fit one datagram.
    if (usValue < 1 || usValue + KW_COMM_HDR_SIZE > MAX_PACKET_SIZE) {
        LOG_ERROR(ErrInternal(9030), ulConnection, "fragment size");
        return ErrInternal(9030);
    }
    if (gpstCommTable)
        gpstCommTable[ulConnection].usFragmentSize = usValue;
    return 0;
}

// The client asks for compression (value 1); only COMPRESSION ALWAYS lets a
// datagram client switch it on.
INTERNAL_ERROR SetCompression(std::uint32_t ulConnection, std::uint16_t usValue)
{
    if (usValue == 1 && gstConfigParams.usCompression == CFG_COMPRESSION_NEVER) {
        LOG_ERROR(ErrServer(7084), ulConnection, nullptr);
        return ErrServer(7084);
    }
    if (usValue != 1 || gstConfigParams.usCompression != CFG_COMPRESSION_ALWAYS)
        return ErrServer(7084);
    return CompressSwitchOn(ulConnection);
}

// The filter text ends at its NUL, the data length or the request data,
// whichever comes first. A text that does not compile leaves the previous
// filter and exact byte in force.
INTERNAL_ERROR SetFilter(std::uint32_t ulConnection, const std::uint8_t *h, std::uint8_t ucSub, std::uint16_t usValue,
                         std::uint16_t usDataLength)
{
    const std::uint16_t usHandle = plat::GetU16(h + RQH_HANDLE);
    if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usHandle)) return e;
    std::uint32_t ulWorkArea = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
    if (ucSub == SET_CLEAR_FILTER) {
        ExpClearWorkAreaFilter(ulWorkArea);
        return 0;
    }
    const USER_ENTRY &u = gpstUserTable[ulConnection];
    std::uint32_t ulLength = u.ulDataLength < u.ulDataBufferSize ? u.ulDataLength : u.ulDataBufferSize;
    if (ucSub != SET_FILTER_AS_SENT && usDataLength < ulLength) ulLength = usDataLength;
    const char *pszText = u.pucDataBuffer ? reinterpret_cast<const char *>(u.pucDataBuffer) : "";
    if (const INTERNAL_ERROR e = ExpSetWorkAreaFilter(ulConnection, ulWorkArea, pszText, ulLength)) return e;
    if (ucSub != SET_FILTER) gpstWorkAreaTable[ulWorkArea].ucConnectionSetting = usValue == 1 ? 1 : 0;
    return 0;
}

} // namespace

void RddSetCommand(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    if (!gpstUserTable || ulConnection >= gulUserTableEntries)
        return;
    USER_ENTRY &u = gpstUserTable[ulConnection];
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint8_t ucSub = h[SET_HDR_SUB];
    const std::uint16_t usValue = plat::GetU16(h + SET_HDR_VALUE);
    const std::uint16_t usDataLength = plat::GetU16(h + SET_HDR_DATA_LENGTH);

    // Text data end at the given length; the terminator is written only
    // inside the buffer.
    if (ucSub != SET_FILTER_AS_SENT && u.pucDataBuffer && usDataLength < u.ulDataBufferSize)
        u.pucDataBuffer[usDataLength] = 0;

    INTERNAL_ERROR e;
    switch (ucSub) {
    case SET_FRAGMENT_SIZE:
        e = SetFragmentSize(ulConnection, usValue);
        break;
    case SET_COMPRESSION:
        e = SetCompression(ulConnection, usValue);
        break;
    case SET_FILTER:
    case SET_CLEAR_FILTER:
    case SET_FILTER_EXACT:
    case SET_FILTER_AS_SENT:
        e = SetFilter(ulConnection, h, ucSub, usValue, usDataLength);
        break;
    default:
        e = ErrInternal(9030);
        LOG_ERROR(e, ulConnection, "set command");
        break;
    }
    plat::PutU32(h + RPH_STATUS, e);
    u.usReplyHeaderLength = 4;
    u.ulDataLength = 0;
}
