// Request 65: every optimized-filter operation between a client and the
// server. Request header (little-endian): 0 u8 code, 1 u16 work-area
// handle, 3 u16 sub-command, 5 u32 argument (capacity hint, record number
// or record count), 9 u8 keep flag or target, 10 u8 resolve-now, 11 u8
// trailing-blank flag, 12 u32 filter options (client protocol 2 and up).
// Data: the expression with its zero byte, or u32 record numbers. Reply
// header of 9 bytes over the request's: 0 u32 status, 4 u8 level or
// in-filter flag, 5 u32 record count; reply data the residual text and a
// zero byte after a kept set.
#include <cstring>
#include <string>

#include "client/error_codes.h"
#include "expr/wyx_build.h"
#include "platform/byteorder.h"
#include "runtime/server_tables.h"
#include "table/table_tables.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

constexpr std::size_t kSub = 3, kArgument = 5, kKeep = 9, kResolve = 10, kTrailing = 11, kOptions = 12;
constexpr std::size_t kResultByte = 4, kResultValue = 5;
constexpr std::uint16_t kReplyLength = 9;

struct Reply {
    INTERNAL_ERROR e = 0;
    std::uint8_t ucByte = 0;
    bool bByte = false;
    std::uint32_t ulValue = 0;
    bool bValue = false;
    std::string strData;
    bool bData = false;
};

INTERNAL_ERROR Customise(std::uint32_t ulConnection, USER_ENTRY &u, std::uint32_t ulWorkArea, std::uint16_t usSub,
                         std::uint32_t ulCount)
{
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    WYX_SLOT *p = w.pstWyxTable;
    if (!p || !p->pstBitmap) return TblLogged(WYX_ERR_INVALID, ulConnection, gpstFileTable[w.ulOpenTable].acTableName);
    // Only the record numbers that arrived are read.
    const std::uint32_t ulHave = std::min(u.ulDataLength, u.ulDataBufferSize);
    if (ulCount > ulHave / 4 || !u.pucDataBuffer) return TblLogged(WYX_ERR_ILLEGAL_COMMAND, ulConnection);
    p->ucNotMaintained = 1;
    WYX_BITMAP *b = p->pstBitmap;
    if (b->ulSetCount == WYX_COUNT_UNKNOWN) WyxCountBits(b);
    for (std::uint32_t i = 0; i < ulCount; ++i) {
        const std::uint32_t r = plat::GetU32(u.pucDataBuffer + 4 * i);
        const bool bSet = WyxTestRecordBit(b, r);
        std::uint8_t mode = 0;
        if (usSub == 4 && !bSet) mode = WYX_BIT_SET;
        if (usSub == 5 && bSet) mode = WYX_BIT_CLEAR;
        if (usSub == 6) mode = bSet ? WYX_BIT_CLEAR : WYX_BIT_SET;
        if (mode)
            if (const INTERNAL_ERROR e = WyxSetRecordBit(b, r, mode)) return e;
    }
    return 0;
}

Reply Run(std::uint32_t ulConnection, USER_ENTRY &u, const std::uint8_t *h)
{
    Reply out;
    const std::uint16_t usHandle = plat::GetU16(h + RQH_HANDLE);
    const std::uint16_t usSub = plat::GetU16(h + kSub);
    const std::uint32_t ulArgument = plat::GetU32(h + kArgument);
    std::uint8_t ucKeep = h[kKeep], ucResolve = h[kResolve], ucTrailing = h[kTrailing];
    const std::uint32_t ulOptions =
        (u.usClientProtocol >= 2 && u.ulRequestHeaderLength >= kOptions + 4) ? plat::GetU32(h + kOptions) : 0;
    const bool bExpression = usSub == 1 || usSub == 3 || usSub == 7 || usSub == 9 || usSub == 10;
    std::uint8_t ucTarget = 0;
    if (usSub == 9 || usSub == 10) {
        ucTarget = ucKeep;
        ucKeep = ucResolve = 1;
    }
    std::string text;
    if (bExpression) {
        const std::uint32_t n = u.pucDataBuffer ? std::min(u.ulDataLength, u.ulDataBufferSize) : 0;
        if (n) text.assign(reinterpret_cast<const char *>(u.pucDataBuffer), strnlen(reinterpret_cast<const char *>(u.pucDataBuffer), n));
        if (text.empty()) {
            out.e = TblLogged(WYX_ERR_EXPRESSION_LENGTH, ulConnection);
            return out;
        }
    }
    if (usHandle == 0 || usHandle >= u.usHandleCapacity) {
        out.e = TblLogged(ERR_BAD_WORK_AREA, ulConnection);
        return out;
    }
    std::uint32_t ulWorkArea = 0;
    if ((out.e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) != 0) return out;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    switch (usSub) {
    case 1:
    case 3:
    case 7:
    case 9:
    case 10: {
        if (usSub == 1) ucTrailing = w.ucExact;
        const std::uint16_t usKind = usSub == 3 ? 1 : usSub == 9 || usSub == 10 ? 0 : usSub;
        WYX_BUILD_OUT b;
        // Sub-command 3 is sub-command 1 with the trailing-blank flag of the
        // request, so it keeps the options too; an added filter takes none.
        const std::uint32_t ulSlotOptions = usSub == 9 || usSub == 10 ? 0 : ulOptions;
        out.e = WyxBuild(ulConnection, usHandle, usKind, ulArgument, ucResolve != 0, ucKeep != 0, ucTrailing != 0, text,
                         &b, ulSlotOptions);
        if (out.e) {
            WyxFreeSlot(b.pstSlot);
            return out;
        }
        if (usSub == 9 || usSub == 10) {
            out.e = WyxAddToFilter(ulConnection, usHandle, usSub, ucTarget, b.pstSlot, &out.ulValue);
            out.bValue = !out.e;
            return out;
        }
        if (ucKeep) {
            out.strData = b.strResidual;
            out.bData = true;
        }
        out.ucByte = b.ucLevel;
        out.bByte = true;
        out.ulValue = ucKeep ? b.ulCount : 0;
        out.bValue = true;
        return out;
    }
    case 2:
        out.ucByte = (w.pstWyxTable && w.pstWyxTable->pstBitmap) ? WyxTestRecordBit(w.pstWyxTable->pstBitmap, ulArgument) : 0;
        out.bByte = true;
        return out;
    case 4:
    case 5:
    case 6: out.e = Customise(ulConnection, u, ulWorkArea, usSub, ulArgument); return out;
    case 8:
        out.e = WyxMergeIntoCursorFilter(ulWorkArea, &out.ulValue);
        out.bValue = !out.e;
        return out;
    default: out.e = TblLogged(WYX_ERR_ILLEGAL_COMMAND, ulConnection); return out;
    }
}

} // namespace

void WyxCommand(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu) return;
    USER_ENTRY &u = *pu;
    std::uint8_t *h = pstHeader->aucBytes;
    Reply r = Run(ulConnection, u, h);
    u.ulDataLength = 0;
    if (!r.e && r.bData) {
        if (!u.pucDataBuffer || r.strData.size() + 1 > u.ulDataBufferSize) {
            r.e = TblLogged(ERR_BAD_DATA_POINTER, ulConnection);
        } else {
            std::memcpy(u.pucDataBuffer, r.strData.c_str(), r.strData.size() + 1);
            u.ulDataLength = std::uint32_t(r.strData.size() + 1);
        }
    }
    if (!r.e) {
        if (r.bByte) h[kResultByte] = r.ucByte;
        if (r.bValue) plat::PutU32(h + kResultValue, r.ulValue);
    }
    plat::PutU32(h + RPH_STATUS, r.e);
    u.usReplyHeaderLength = kReplyLength;
}
