#include "SERVER/runtime/mgmt_address.h"

#include <cstdio>

#include "platform/byteorder.h"

void MgmtFormatAddress(char *pszText, std::size_t cbText, const std::uint8_t *pucAddress)
{
    if (pszText == nullptr || cbText == 0)
        return;
    pszText[0] = '\0';
    if (pucAddress == nullptr)
        return;
    // The family is in host order, as the socket layer keeps it.
    std::uint16_t usFamily = plat::GetU16(pucAddress);
    if (usFamily == 2) {
        std::snprintf(pszText, cbText, "%d.%d.%d.%d", pucAddress[4], pucAddress[5], pucAddress[6], pucAddress[7]);
    } else if (usFamily == 6) {
        // Network (4 bytes), then node (6 bytes).
        std::snprintf(pszText, cbText, "%02X%02X%02X%02X:%02X%02X%02X%02X%02X%02X", pucAddress[2], pucAddress[3],
                      pucAddress[4], pucAddress[5], pucAddress[6], pucAddress[7], pucAddress[8], pucAddress[9],
                      pucAddress[10], pucAddress[11]);
    }
}
