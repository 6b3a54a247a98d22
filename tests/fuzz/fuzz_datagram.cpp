// Datagrams as they arrive: the length, checksum and header range checks,
// and the header taken apart; every pointer it hands back must lie inside
// the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "runtime/comm_udp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    COMM_PACKET p{};
    if (CommCheckDatagram(data, size, &p) != COMM_DROP_NONE)
        return 0;
    const std::uint8_t *end = data + size;
    if (p.pucInline && (p.pucInline < data || p.pucInline + p.ucInlineCount > end))
        std::abort();
    if (p.pucData && (p.pucData < data || p.pucData + p.ulDataLength > end))
        std::abort();
    // Touch what the packet points at, so that ASan sees any overrun.
    volatile std::uint8_t sink = 0;
    for (std::uint32_t i = 0; p.pucData && i < p.ulDataLength; ++i)
        sink = sink ^ p.pucData[i];
    for (std::uint32_t i = 0; p.pucInline && i < p.ucInlineCount; ++i)
        sink = sink ^ p.pucInline[i];
    return 0;
}
