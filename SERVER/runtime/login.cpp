#include "SERVER/runtime/login.h"
#include "SERVER/client/error_codes.h"
#include "SERVER/dictionary/dd_login.h"
#include "SERVER/dictionary/dd_server_cache.h"


#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "SERVER/runtime/alloc.h"
#include "SERVER/runtime/compress.h"
#include "SERVER/runtime/comm_send.h"
#include "SERVER/runtime/comm_tcp.h"
#include "SERVER/runtime/comm_udp.h"
#include "SERVER/runtime/config.h"
#include "SERVER/runtime/crypt.h"
#include "SERVER/runtime/dispatch.h"
#include "SERVER/runtime/error_log.h"
#include "SERVER/runtime/mgmt_address.h"
#include "SERVER/runtime/request_queue.h"
#include "SERVER/runtime/resources.h"
#include "SERVER/runtime/server_tables.h"
#include "SERVER/runtime/service.h"
#include "SERVER/runtime/status_record.h"
#include "SERVER/table/work_area.h"
#include "platform/byteorder.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

std::uint32_t TableSize() { return std::min(gstConfigParams.ulUserTableSize, gulUserTableEntries); }

bool SameAddress(const std::uint8_t *a, const std::uint8_t *b)
{
    std::size_t n = plat::GetU16(a) == 6 ? 14 : 8;
    return std::memcmp(a, b, n) == 0;
}

// Posts a message for the slot and waits until the send thread is done with
// it, so that the slot never changes while a message for it is queued.
void PostAndWait(std::uint32_t ulSlot, std::uint8_t ucMessage, const std::uint8_t *pucData, std::uint32_t ulLength)
{
    SEND_NODE *pstNode = nullptr;
    CommAllocSendNode(&pstNode);
    if (pstNode == nullptr) return; // stopping
    CommWaitSent(pstNode, CommPostMessage(pstNode, ucMessage, ulSlot, pucData, ulLength));
}

void ClearHolderEntry()
{
    COMM_ENTRY &e = gpstCommTable[0];
    e.ucInUse = 0;
    std::memset(e.aucClientAddress, 0, sizeof e.aucClientAddress);
    e.szSemaphorePath[0] = '\0';
    std::memset(e.aucConnectReply, 0, sizeof e.aucConnectReply);
    e.usConnectReplyLength = 0;
    e.lPartialTime = 0;
    e.ucRequestSeen = 0;
}

void SetupTransport(std::uint32_t ulSlot, const RCB &rcb, std::uint8_t ucKind, const std::uint8_t *pucRecord)
{
    COMM_ENTRY &e = gpstCommTable[ulSlot];
    const COMM_PACKET &p = rcb.stPacket;
    std::memcpy(e.aucClientAddress, rcb.aucAddress, COMM_ADDRESS_SIZE);
    e.ucInUse = 1;
    e.usRequestSeq = e.usReplySeq = p.usSequence;
    e.usPendingStreamError = 0;
    e.ucState = COMM_STATE_READY;
    e.usFragmentSize = COMM_DEFAULT_FRAGMENT;
    e.ucHeaderForm = 1;
    e.usCipherMode = 0;
    e.ucSocketInfoElem = rcb.ucSocketInfoElem;
    e.hStreamSocket = -1;
    e.ulIdleTicks = 0;
    e.usWindowSize = std::uint16_t(std::clamp<std::uint32_t>(gstConfigParams.usPackets, 1, COMM_MAX_WINDOW));
    std::memcpy(e.aucNodeAddress, pucRecord + LOGIN_REC_NODE, sizeof e.aucNodeAddress);
    e.ucNodeAddressPresent = 0;
    for (std::uint8_t b : e.aucNodeAddress)
        if (b) e.ucNodeAddressPresent = 1;
    if ((ucKind == PKT_CONNECT_19 || ucKind == PKT_CONNECT_21) && p.ucInlineCount >= 14) {
        e.ulSessionId = plat::GetU32(p.pucInline + 8);
        e.usSessionId = plat::GetU16(p.pucInline + 12);
    } else {
        e.ulSessionId = 0;
        e.usSessionId = 0;
    }
    e.usFragmentBitmap = 0;
    e.ucWindowEndSeen = 0;
    e.ucWindowComplete = 0;
}

// Builds the connect reply in the transport record (under gcsUserCounts,
// which the record's slot belongs to); returns the reply data's length.
std::uint32_t BuildConnectReply(std::uint8_t ucKind, const RCB &rcb, std::uint32_t ulSlot, INTERNAL_ERROR ulError)
{
    COMM_ENTRY &e = gpstCommTable[ulSlot];
    INTERNAL_ERROR ulStatus = ulError;
    if (ulSlot == 0) ulStatus = gusServerState.load() != 0 ? ERR_SERVER_SUSPENDED : ERR_TOO_MANY_CONNECTIONS;
    bool fNew = ucKind == PKT_CONNECT_20 || ucKind == PKT_CONNECT_21;
    std::uint8_t *h = e.aucConnectReplyHeader;
    std::memset(h, 0, sizeof e.aucConnectReplyHeader);
    plat::PutU32(h, ulStatus);
    plat::PutU16(h + 4, e.usWindowSize);
    plat::PutU16(h + 6, 768);
    plat::PutU16(h + 8, 1566);
    if (fNew) {
        std::uint16_t usFlags = 1;
        if (ulSlot != 0 && gpstUserTable[ulSlot].ucRestricted && gpstUserTable[ulSlot].ucCompressionOn) usFlags |= 4;
        plat::PutU16(h + 10, usFlags);
        h[12] = 2;
    }
    e.ucConnectReplyHeaderLength = std::uint8_t(fNew ? LOGIN_REPLY_HDR_NEW : LOGIN_REPLY_HDR_OLD);

    // Reply data: the semaphore file name as the client opens it, or a zero
    // byte and the client time-out.
    std::uint32_t ulLen = 0;
    if (e.aucConnectReply[0] != '\0') {
        char szText[sizeof e.aucConnectReply];
        std::memcpy(szText, e.aucConnectReply, sizeof szText);
        szText[sizeof szText - 1] = '\0';
        plat::CharToOem(szText, szText);
        ulLen = std::uint32_t(std::strlen(szText)) + 1;
        std::memcpy(e.aucConnectReply, szText, ulLen);
    } else {
        e.aucConnectReply[0] = 0;
        bool fInternet = ulSlot != 0 ? gpstUserTable[ulSlot].ucInternet != 0 : rcb.fInternet;
        plat::PutU32(e.aucConnectReply + 1,
                     fInternet ? gstConfigParams.ulInternetClientTimeout : gstConfigParams.ulClientTimeout);
        ulLen = 5;
    }
    e.usConnectReplyLength = std::uint16_t(ulLen);
    return ulLen;
}

// A connect reply built under gcsUserCounts, posted once it is left.
struct CONNECT_REPLY {
    std::uint32_t ulSlot = 0;
    std::uint32_t ulLength = 0;
    bool fPost = false;      // a repeated connect after the first request gets no answer
    bool fRelease = false;   // a refused connect keeps no slot
    bool fDictionary = false; // the dictionary step runs on a worker, which answers
};

CONNECT_REPLY ConnectReply(std::uint8_t ucKind, const RCB &rcb, std::uint32_t ulSlot, INTERNAL_ERROR ulError)
{
    CONNECT_REPLY r;
    r.ulSlot = ulSlot;
    r.ulLength = BuildConnectReply(ucKind, rcb, ulSlot, ulError);
    r.fPost = true;
    r.fRelease = ulSlot != 0 && ulError != 0;
    return r;
}

// Waits until the reply is out, outside gcsUserCounts: the send thread's own
// work may need that section. The slot is claimed (or is the holder entry,
// which only the receive thread uses), so nothing else rewrites the reply.
void PostConnectReply(const CONNECT_REPLY &r)
{
    if (!r.fPost) return;
    PostAndWait(r.ulSlot, SEND_MSG_CONNECT_REPLY, gpstCommTable[r.ulSlot].aucConnectReply, r.ulLength);
    if (r.ulSlot == 0) {
        plat::CsGuard g(gcsUserCounts);
        ClearHolderEntry();
    }
    if (r.fRelease) LoginReleaseUser(r.ulSlot);
}

INTERNAL_ERROR ResolveClientPath(const char *pszPath, char *pszOut)
{
    const std::size_t n = strnlen(pszPath, TBL_MAX_PATH);
    std::memcpy(pszOut, pszPath, n);
    pszOut[n] = '\0';
    return TblResolvePath(pszOut);
}

// A connect path that names an existing regular file asks for a data
// dictionary.
bool NamesRegularFile(const char *pszPath)
{
    char szLocal[TBL_MAX_PATH + 1];
    if (pszPath[0] == '\0' || ResolveClientPath(pszPath, szLocal) != 0) return false;
    return plat::IsRegularFile(szLocal);
}

// Finds or claims the slot of a connect and builds its reply, under
// gcsUserCounts; the caller posts the reply after leaving it.
CONNECT_REPLY ClaimForConnect(RCB *pstRCB)
{
    const COMM_PACKET &p = pstRCB->stPacket;
    std::uint8_t ucKind = p.ucType;
    bool fNew = ucKind == PKT_CONNECT_20 || ucKind == PKT_CONNECT_21;
    bool fBySession = ucKind == PKT_CONNECT_19 || ucKind == PKT_CONNECT_21;

    if (gusServerState.load() != 0) {
        plat::CsGuard g(gcsUserCounts);
        static const std::uint8_t aucEmpty[LOGIN_RECORD_SIZE] = {};
        SetupTransport(0, *pstRCB, ucKind, aucEmpty);
        return ConnectReply(ucKind, *pstRCB, 0, ERR_SERVER_SUSPENDED);
    }

    // The record, zero-padded to its full size.
    std::uint8_t aucRecord[LOGIN_RECORD_SIZE] = {};
    std::memcpy(aucRecord, p.pucData ? p.pucData : aucRecord, std::min<std::size_t>(p.ulDataLength, LOGIN_RECORD_SIZE));
    aucRecord[LOGIN_REC_PATH + 255] = '\0';
    if (fNew && aucRecord[LOGIN_REC_SCRAMBLED] == 1) {
        LoginUnscrambleRecord(aucRecord);
        aucRecord[LOGIN_REC_PATH + 255] = '\0';
    }

    plat::CsGuard g(gcsUserCounts);
    std::uint32_t ulFree = 0;
    std::uint32_t ulFound = 0;
    for (std::uint32_t i = 1; i < TableSize(); ++i) {
        COMM_ENTRY &e = gpstCommTable[i];
        if (!e.ucInUse) {
            if (ulFree == 0) ulFree = i;
            continue;
        }
        // A client that has said goodbye owns its slot no more, though the
        // slot is given back only once its last request is over: a connect
        // from its address (or with its session) is a new client's, and
        // ignored as a repeat it would wait until then.
        if (e.hStreamSocket >= 0 || e.ucState == COMM_STATE_CLOSED) continue;
        bool fSameAddress = SameAddress(e.aucClientAddress, pstRCB->aucAddress);
        if (fBySession) {
            // A session identifier finds its connection from a new address
            // only before the connection's first request; afterwards it would
            // let anyone who guesses the identifier take the connection over.
            if (e.ulSessionId == plat::GetU32(p.pucInline + 8) && p.ucInlineCount >= 14 &&
                e.usSessionId == plat::GetU16(p.pucInline + 12) && (fSameAddress || !e.ucRequestSeen)) {
                ulFound = i;
                break;
            }
        } else if (fSameAddress) {
            ulFound = i;
            break;
        }
    }
    if (ulFound != 0) {
        COMM_ENTRY &e = gpstCommTable[ulFound];
        // A repeated connect is answered again until the first request; after it, ignored.
        if (e.ucRequestSeen || gpstUserTable[ulFound].ucConnectPending) return {};
        std::memcpy(e.aucClientAddress, pstRCB->aucAddress, COMM_ADDRESS_SIZE);
        e.ucSocketInfoElem = pstRCB->ucSocketInfoElem;
        CONNECT_REPLY r = ConnectReply(ucKind, *pstRCB, ulFound, 0);
        if (fNew && gpstUserTable[ulFound].pvDictionaryRecord != nullptr && r.ulLength + DD_KEY_BLOCK_SIZE <= sizeof e.aucConnectReply) {
            // The answer again, with a key block for this record's nonce.
            for (std::size_t i = 0; i < 20; ++i) aucRecord[LOGIN_REC_USER_BLOCK + 51 + i]++;
            LoginBuildKeyBlock(ulFound, aucRecord, e.aucConnectReply + r.ulLength);
            r.ulLength += DD_KEY_BLOCK_SIZE;
            e.usConnectReplyLength = std::uint16_t(r.ulLength);
            plat::PutU16(e.aucConnectReplyHeader + 10, std::uint16_t(plat::GetU16(e.aucConnectReplyHeader + 10) | 2));
        }
        return r;
    }

    std::uint32_t ulSlot = ulFree;
    if (ulSlot != 0 && gpstUserTable[ulSlot].ucInRequest != USER_SLOT_FREE) {
        LOG_ERROR(ERR_LOGIN_ID_IN_USE, ulSlot, nullptr);
        ulSlot = 0;
    }
    bool fInternet = pstRCB->fInternet;
    bool fCounted = false;
    if (ulSlot != 0 && fInternet) {
        fCounted = CommClaimInternetPartial();
        if (!fCounted) ulSlot = 0;
    }
    if (ulSlot == 0) {
        StatusCountReject(MGMT_GROUP_CONNECTIONS);
        SetupTransport(0, *pstRCB, ucKind, aucRecord);
        return ConnectReply(ucKind, *pstRCB, 0, ERR_TOO_MANY_CONNECTIONS);
    }

    // The path as the server reads it.
    char *pszPath = reinterpret_cast<char *>(aucRecord + LOGIN_REC_PATH);
    plat::OemToChar(pszPath, pszPath);

    StatusCountClaim(MGMT_GROUP_CONNECTIONS);
    USER_ENTRY &u = gpstUserTable[ulSlot];
    COMM_ENTRY &e = gpstCommTable[ulSlot];
    ReqRaiseClaimNumber(ulSlot);
    u.ucInternet = fInternet ? 1 : 0;
    LoginStoreConnectData(ulSlot, p.pucInline, aucRecord, ucKind);
    SetupTransport(ulSlot, *pstRCB, ucKind, aucRecord);
    e.ucInternetCounted = fCounted ? 1 : 0;
    e.szSemaphorePath[0] = '\0';
    std::memset(e.aucConnectReply, 0, sizeof e.aucConnectReply);

    INTERNAL_ERROR ulError = 0;
    bool fSemaphore = !fNew || (!fInternet && gstConfigParams.ucUseSemaphoreFiles);
    if (fSemaphore) {
        e.lLoginTimeBase = 0;
        e.lPartialTime = 0;
        ulError = LoginCreateSemaphoreFile(ulSlot, pszPath);
    } else {
        e.lLoginTimeBase = COMM_LOGGED_IN;
        e.ulIdleTicks = 0;
    }
    if (ulError == 0) {
        if (fNew && (aucRecord[LOGIN_REC_SCRAMBLED] == 1 || fInternet)) {
            // A dictionary: its connection is opened by a worker, off
            // the login sections; the worker answers the connect.
            if (NamesRegularFile(pszPath) && u.pucDataBuffer && u.ulDataBufferSize >= LOGIN_RECORD_SIZE) {
                std::memcpy(u.pucDataBuffer, aucRecord, LOGIN_RECORD_SIZE);
                u.ucConnectPending = 1;
                e.lLoginTimeBase = 0;
                e.lPartialTime = 0;
                CONNECT_REPLY r;
                r.ulSlot = ulSlot;
                r.fDictionary = true;
                return r;
            } else if (NamesRegularFile(pszPath)) {
                ulError = ERR_LOGIN_REFUSED;
                LOG_ERROR(ulError, ulSlot, pszPath);
            } else if (fInternet || gucDisableFreeConnections) {
                ulError = ERR_DICTIONARY_REQUIRED;
                LOG_ERROR(ulError, ulSlot, pszPath);
            }
        } else if (gucDisableFreeConnections) {
            char szAddress[32];
            MgmtFormatAddress(szAddress, sizeof szAddress, pstRCB->aucAddress);
            ulError = ERR_DICTIONARY_REQUIRED;
            LOG_ERROR(ulError, ulSlot, pszPath);
            LOG_ERROR(ulError, ulSlot, szAddress);
        }
    }
    return ConnectReply(ucKind, *pstRCB, ulSlot, ulError);
}

void HandleConnect(RCB *pstRCB)
{
    const CONNECT_REPLY r = ClaimForConnect(pstRCB);
    if (r.fDictionary)
        ReqEnqueue(r.ulSlot);
    else
        PostConnectReply(r);
}

void HandleDisconnect(RCB *pstRCB)
{
    const COMM_PACKET &p = pstRCB->stPacket;
    std::uint32_t c = p.usUserID;
    COMM_ENTRY &e = gpstCommTable[c];
    USER_ENTRY &u = gpstUserTable[c];
    {
        // The slot's lock first: a datagram of the connection being handled
        // now ends before the connection is marked closed.
        plat::CsGuard slot(CommSlotLock(c));
        plat::CsGuard g(gcsUserCounts);
        if (!e.ucInUse || CommCheckSender(c, pstRCB->aucAddress) != 0) {
            gaulCommCounters[CNT_BAD_USER].fetch_add(1);
            return;
        }
        e.ulIdleTicks = 0;
        if (e.ucState == COMM_STATE_CLOSED) return;
        e.ucState = COMM_STATE_CLOSED;
        e.usReplySeq = std::uint16_t(e.usReplySeq + 1);
    }
    // The acknowledgement leaves before anything else changes. The receive
    // thread waits for the send thread here without holding gcsUserCounts,
    // which the send thread's own work may need. The disconnect is marked
    // pending for a running request only once it is out: the worker that
    // takes the mark releases the slot, and with it the address the
    // acknowledgement goes to. A closed connection starts no request, so
    // one that is not running now stays so.
    PostAndWait(c, SEND_MSG_DISCONNECT_ACK, nullptr, 0);
    {
        plat::CsGuard slot(CommSlotLock(c));
        plat::CsGuard g(gcsUserCounts);
        if (!e.ucInUse || e.ucState != COMM_STATE_CLOSED || CommCheckSender(c, pstRCB->aucAddress) != 0)
            return;   // released while the acknowledgement left
        ReqQueueGuard q;
        if (u.ucInRequest == USER_IN_REQUEST) {
            u.ucDisconnectPending = 1;   // the worker ends the connection once its request is over
            return;
        }
    }
    // The last reply may still be leaving from the header and buffer that
    // request 30 takes over (a worker sending its own reply reads them until
    // its system call returns): let it end first. Nothing new is sent for
    // the connection now that it is closed.
    for (int i = 0; i < 5000 && CommSendsPending(c); ++i) plat::Sleep(i < 100 ? 0 : 1);
    plat::CsGuard slot(CommSlotLock(c));
    plat::CsGuard g(gcsUserCounts);
    if (!e.ucInUse) return;   // released while the acknowledgement left
    // The disconnect runs as request 30 on a worker; the header of a running
    // request is never touched.
    std::memset(u.stRequestHeader.aucBytes, 0, sizeof u.stRequestHeader.aucBytes);
    u.stRequestHeader.aucBytes[RQH_CODE] = 30;
    u.ulRequestHeaderLength = COMM_MAX_REQUEST_HEADER;
    u.ulDataLength = 0;
    u.usPendingError = 0;
    ReqEnqueue(c);
}

} // namespace

void LoginDatagramPacket(RCB *pstRCB)
{
    if (gpstCommTable == nullptr || gpstUserTable == nullptr) return;
    if (pstRCB->stPacket.ucType == PKT_DISCONNECT)
        HandleDisconnect(pstRCB);
    else
        HandleConnect(pstRCB);
}

void LoginUnscrambleRecord(std::uint8_t *pucRecord)
{
    char szKey[17] = {};
    std::memcpy(szKey, pucRecord + LOGIN_REC_USER_NAME, 16);
    std::uint32_t ulKeyLen = std::uint32_t(std::strlen(szKey));
    CryptUnscrambleBuffer(pucRecord + LOGIN_REC_PATH, 256, szKey, ulKeyLen);
    CryptUnscrambleBuffer(pucRecord + LOGIN_REC_USER_BLOCK, 73, szKey, ulKeyLen);
}

void LoginStoreConnectData(std::uint32_t ulSlot, const std::uint8_t *pucSettings, const std::uint8_t *pucRecord,
                           std::uint8_t ucKind)
{
    USER_ENTRY &u = gpstUserTable[ulSlot];
    MainResetRequestState(ulSlot);
    bool fNew = ucKind == PKT_CONNECT_20 || ucKind == PKT_CONNECT_21;
    {
        ReqQueueGuard q;
        u.ucInRequest = USER_IDLE;
        u.ucRequestState = REQ_STATE_IDLE;
        u.ucDisconnectPending = 0;
        u.pstQueueNext = nullptr;
    }
    u.ulDataLength = 0;
    u.ulRemainingLength = 0;
    u.usPendingError = 0;
    u.usLockReportNumber = 0;
    u.ucCompressionOn = 0;
    UserSetAbortFlag(u, 0);
    u.ucShowDeleted = pucSettings[LOGIN_SET_SHOW_DELETED];
    u.ucExact = pucSettings[LOGIN_SET_EXACT];
    u.usEpoch = plat::GetU16(pucSettings + LOGIN_SET_EPOCH);
    u.usDecimals = plat::GetU16(pucSettings + LOGIN_SET_DECIMALS);
    u.usCursorCacheCount = 25;
    u.ucInTransaction = 0;
    u.ucRestricted = 0;
    std::uint32_t ulOptions = plat::GetU32(pucRecord + LOGIN_REC_OPTIONS);
    if (fNew && (ulOptions & LOGIN_OPT_RESTRICTED)) u.ucRestricted = 1;
    u.usHandleCount = USER_HANDLE_COUNT_START;
    u.usNextHandle = USER_NEXT_HANDLE_START;
    u.ucHandleFlag = 1;
    u.ucReadAhead = 1;
    u.usClientProtocol = 0;
    std::uint16_t usVersion = plat::GetU16(pucRecord + LOGIN_REC_VERSION);
    if (fNew && (usVersion == 1 || usVersion == 2 || usVersion == 10 || usVersion == 20)) {
        u.usClientProtocol = usVersion;
        u.ucHandleFlag = 0;
        u.usHandleCount = 1;
        u.usNextHandle = 0;
    }
    // User name: after the path's NUL for the older kinds, else the record's field.
    std::memset(u.szUserName, 0, sizeof u.szUserName);
    const char *pszPath = reinterpret_cast<const char *>(pucRecord + LOGIN_REC_PATH);
    std::size_t ulPathLen = strnlen(pszPath, 256);
    if (!fNew) {
        if (ulPathLen + 1 < 256) {
            const char *pszAfter = pszPath + ulPathLen + 1;
            std::size_t n = strnlen(pszAfter, 256 - ulPathLen - 1);
            std::memcpy(u.szUserName, pszAfter, std::min<std::size_t>(n, USER_NAME_SIZE - 1));
        }
    } else {
        std::memcpy(u.szUserName, pucRecord + LOGIN_REC_USER_NAME, 15);
    }
    std::memset(u.szConnectPath, 0, sizeof u.szConnectPath);
    std::memcpy(u.szConnectPath, pszPath, std::min<std::size_t>(ulPathLen, USER_PATH_SIZE - 1));
    if (!fNew) {
        char *pszCut = std::strrchr(u.szConnectPath, '\\');
        if (pszCut) *pszCut = '\0';
    }
    // Date format.
    u.ucCenturyFlag = 0;
    std::memset(u.szDateFormat, 0, sizeof u.szDateFormat);
    if (u.ucRestricted) {
        std::memcpy(u.szDateFormat, "CCYY-MM-DD", 10);
        u.ucCenturyFlag = 1;
    } else {
        std::memcpy(u.szDateFormat, pucRecord + LOGIN_REC_DATE_FORMAT, USER_DATE_FORMAT_SIZE - 1);
        for (char &ch : u.szDateFormat) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        char *pszYear = std::strstr(u.szDateFormat, "YYYY");
        if (pszYear) std::memcpy(pszYear, "CCYY", 4);
        if (std::strstr(u.szDateFormat, "CCYY")) u.ucCenturyFlag = 1;
    }
    u.ulDictConnection = 0;
    u.ucConnectPending = 0;
    u.szDictUser[0] = '\0';
    u.szApiErrorText[0] = '\0';
    u.ucSqlTransactionMode = 3;
    u.ulSqlField1 = 1;
    u.ulSqlField2 = 69;
    if (u.ucRestricted) {
        std::uint32_t ulAsk = ulOptions & LOGIN_OPT_COMPRESS_MASK;
        bool fOn = (ulAsk == LOGIN_OPT_COMPRESS_ALWAYS && gstConfigParams.usCompression != CFG_COMPRESSION_NEVER) ||
                   (ulAsk == LOGIN_OPT_COMPRESS_INTERNET && gstConfigParams.usCompression != CFG_COMPRESSION_NEVER &&
                    u.ucInternet);
        if (gstConfigParams.usCompression == CFG_COMPRESSION_INTERNET && !u.ucInternet) fOn = false;
        u.ucCompressionOn = fOn ? 1 : 0;
    }
}

INTERNAL_ERROR LoginCreateSemaphoreFile(std::uint32_t ulSlot, const char *pszClientPath)
{
    if (ulSlot == 0) return 0;
    COMM_ENTRY &e = gpstCommTable[ulSlot];
    char szName[16];
    INTERNAL_ERROR r = FileMakeTempName(szName, sizeof szName);
    if (r != 0) return r;
    std::string strFolder;
    if (gstConfigParams.acSemaphoreFolder[0] != '\0') {
        strFolder = gstConfigParams.acSemaphoreFolder;
        if (strFolder.back() != '\\') strFolder += '\\';
    } else {
        strFolder = pszClientPath;
        std::size_t ulCut = strFolder.find_last_of("\\:/");
        strFolder = ulCut == std::string::npos ? std::string() : strFolder.substr(0, ulCut + 1);
    }
    if (strFolder.size() > 256 || strFolder.size() + std::strlen(szName) > 256) {
        LOG_ERROR(ERR_SEMAPHORE_PATH_TOO_LONG, ulSlot, pszClientPath);
        return ERR_SEMAPHORE_PATH_TOO_LONG;
    }
    std::string strClientName = strFolder + szName;
    char szLocal[TBL_MAX_PATH + 1];
    r = ResolveClientPath(strClientName.c_str(), szLocal);
    if (r != 0) {
        LOG_ERROR(ERR_BAD_CONNECTION_PATH, ulSlot, strClientName.c_str());
        return ERR_BAD_CONNECTION_PATH;
    }
    plat::File f;
    if (!plat::CreateFile(szLocal, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateAlways,
                          plat::kFileAttributeNormal, f)) {
        plat::ErrorCode err = plat::GetLastError();
        LOG_ERROR(err, ulSlot, szLocal);
        r = (err == plat::kErrFileNotFound || err == plat::kErrPathNotFound) ? ERR_BAD_CONNECTION_PATH : ERR_SEMAPHORE_FILE_CREATE;
        LOG_ERROR(r, ulSlot, szLocal);
        e.szSemaphorePath[0] = '\0';
        e.aucConnectReply[0] = '\0';
        return r;
    }
    plat::CloseHandle(f);
    std::memset(e.szSemaphorePath, 0, sizeof e.szSemaphorePath);
    std::memcpy(e.szSemaphorePath, szLocal, strnlen(szLocal, sizeof e.szSemaphorePath - 1));
    std::memset(e.aucConnectReply, 0, sizeof e.aucConnectReply);
    std::memcpy(e.aucConnectReply, strClientName.data(), std::min<std::size_t>(strClientName.size(), 256));
    return 0;
}

void LoginFinishDictionaryConnect(std::uint32_t ulSlot)
{
    USER_ENTRY &u = gpstUserTable[ulSlot];
    COMM_ENTRY &e = gpstCommTable[ulSlot];
    std::uint8_t aucRecord[LOGIN_RECORD_SIZE];
    std::memcpy(aucRecord, u.pucDataBuffer, LOGIN_RECORD_SIZE);
    char szAddress[48] = {};
    MgmtFormatAddress(szAddress, sizeof szAddress, e.aucClientAddress);
    // The in-process API serves the slot on this thread while the step runs.
    THREAD_ENTRY *pstThread = nullptr;
    INTERNAL_ERROR ulError = ReqGetThreadContext(&pstThread);
    if (ulError == 0) {
        const std::uint32_t ulSaved = pstThread->ulConnection;
        const std::uint16_t usSaved = pstThread->usRequestCode;
        pstThread->ulConnection = ulSlot;
        pstThread->usRequestCode = 20;
        ulError = LoginStartDictionaryLogin(ulSlot, aucRecord, szAddress);
        pstThread->ulConnection = ulSaved;
        pstThread->usRequestCode = usSaved;
    }
    std::uint32_t ulLength = 0;
    {
        plat::CsGuard g(gcsUserCounts);
        RCB stDummy{};
        ulLength = BuildConnectReply(PKT_CONNECT_20, stDummy, ulSlot, ulError);
        if (ulError == 0 && ulLength + DD_KEY_BLOCK_SIZE <= sizeof e.aucConnectReply) {
            LoginBuildKeyBlock(ulSlot, aucRecord, e.aucConnectReply + ulLength);
            ulLength += DD_KEY_BLOCK_SIZE;
            e.usConnectReplyLength = std::uint16_t(ulLength);
            plat::PutU16(e.aucConnectReplyHeader + 10, std::uint16_t(plat::GetU16(e.aucConnectReplyHeader + 10) | 2));
        }
    }
    explicit_bzero(aucRecord, sizeof aucRecord);
    {
        ReqQueueGuard q;
        u.ucConnectPending = 0;
        u.ucInRequest = USER_IDLE;
        u.ucRequestState = REQ_STATE_IDLE;
    }
    PostAndWait(ulSlot, SEND_MSG_CONNECT_REPLY, e.aucConnectReply, ulLength);
    if (ulError != 0) LoginReleaseUser(ulSlot);
}

void LoginReleaseUser(std::uint32_t ulSlot)
{
    if (gpstUserTable == nullptr || gpstCommTable == nullptr || ulSlot >= TableSize()) return;
    USER_ENTRY &u = gpstUserTable[ulSlot];
    COMM_ENTRY &e = gpstCommTable[ulSlot];
    // The login's hold on its dictionary entry (gcsDictionaries ranks
    // before the slot's sections).
    if (ulSlot != 0) LoginEndDictionaryUse(ulSlot);
    // A reply still leaving from the buffer keeps it alive until it is out.
    for (int i = 0; i < 5000 && CommSendsPending(ulSlot); ++i) plat::Sleep(1);
    char szSemaphore[sizeof e.szSemaphorePath];
    {
        // A datagram of the slot being handled (it may be storing into the
        // buffer) ends first, and none is handled until the slot is free.
        plat::CsGuard slot(CommSlotLock(ulSlot));
        if (u.pucDataBuffer != u.pucDefaultBuffer) {
            MemFree(u.pucDataBuffer);
            u.pucDataBuffer = u.pucDefaultBuffer;
            u.ulDataBufferSize = gstConfigParams.ulUserBufferSize;
        }
        // The compression streams live as long as the connection.
        CompressSwitchOff(ulSlot);
        plat::CsGuard g(gcsUserCounts);
        {
            // Free before its stream is closed: a worker that took the slot
            // off the queue meanwhile sees the one or the stream still open.
            ReqQueueGuard q;
            u.ucInRequest = USER_SLOT_FREE;
            u.ucDisconnectPending = 0;
            ReqForgetQueued(ulSlot);
        }
        if (ulSlot != 0 && e.ucInUse) {
            // A TCP connection is counted in use only once its login frame was taken.
            bool fCounted = e.hStreamSocket < 0 || e.ucRequestSeen;
            if (fCounted && gastStatusCounters[MGMT_GROUP_CONNECTIONS].ulInUse.load() == 0)
                LOG_ERROR(ERR_NEGATIVE_COUNT, ulSlot, nullptr);
            else if (fCounted)
                StatusCountRelease(MGMT_GROUP_CONNECTIONS);
            if (e.hStreamSocket >= 0) CommCloseStream(ulSlot);
            if (e.ucInternetCounted) {
                e.ucInternetCounted = 0;
                CommReleaseInternetPartial(ulSlot);
            }
        }
        std::memcpy(szSemaphore, e.szSemaphorePath, sizeof szSemaphore);
        u.ulDataLength = 0;
        u.ulRemainingLength = 0;
        u.usPendingError = 0;
        u.usLockReportNumber = USER_LOCK_REPORT_RELEASED;
        u.szUserName[0] = '\0';
        e.lPartialTime = 0;
        e.lLoginTimeBase = 0;
        e.szSemaphorePath[0] = '\0';
        std::memset(e.aucConnectReply, 0, sizeof e.aucConnectReply);
        e.ucRequestSeen = 0;
        e.usFragmentSize = COMM_DEFAULT_FRAGMENT;
        e.ucHeaderForm = 1;
        e.ulSessionId = 0;
        e.usSessionId = 0;
        std::memset(e.aucClientAddress, 0, sizeof e.aucClientAddress);
        e.ucInUse = 0;
    }
    if (szSemaphore[0] != '\0' && !plat::DeleteFile(szSemaphore)) {
        plat::Sleep(20);
        plat::DeleteFile(szSemaphore);
    }
}

int LoginDropConnection(std::uint32_t ulSlot, THREAD_ENTRY *pstThread, int *pfGone, const std::uint32_t *pulClaimNumber)
{
    if (pfGone) *pfGone = 0;
    if (gpstUserTable == nullptr || gpstCommTable == nullptr || ulSlot == 0 || ulSlot >= TableSize()) return 0;
    USER_ENTRY &u = gpstUserTable[ulSlot];
    COMM_ENTRY &e = gpstCommTable[ulSlot];
    {
        plat::CsGuard slot(CommSlotLock(ulSlot));
        plat::CsGuard g(gcsUserCounts);
        if (!e.ucInUse || e.ucState == COMM_STATE_CLOSED ||
            (pulClaimNumber != nullptr && e.ulClaimNumber != *pulClaimNumber)) {
            if (pfGone) *pfGone = 1;
            return 0;
        }
        if (e.hStreamSocket >= 0 &&
            !(e.ucState == COMM_STATE_READY &&
              (e.usPendingStreamError != 0 ||
               (e.lLoginTimeBase == 0 && std::uint32_t(e.lPartialTime) > gstConfigParams.ulPartialConnectionTimeout))))
            return 0;
        ReqQueueGuard q;
        if (u.ucInRequest == USER_IN_REQUEST) {
            UserSetAbortFlag(u, COMM_ABORT_FLAG);
            return 0;
        }
        // Queued (a restricted connection's disconnect, say): its worker
        // ends it, or the next tick looks again.
        if (ReqIsQueuedLocked(ulSlot)) return 0;
        plat::CsGuard s(gcsSendQueue);
        if (u.ucRequestState == REQ_STATE_QUEUED || u.ucReplyPending == REPLY_SENDING) return 0;
        if (u.ucRequestState == REQ_STATE_DROPPING) {
            if (pfGone) *pfGone = 1;
            return 0;
        }
        u.ucRequestState = REQ_STATE_DROPPING;
        u.ucReplyPending = REPLY_DROPPING;
        // Closed under the slot lock: a datagram of the slot being handled
        // moves the state too.
        e.ucState = COMM_STATE_CLOSED;
    }
    if (u.ucInTransaction && gpfnTpsRollback) {
        INTERNAL_ERROR r = gpfnTpsRollback(ulSlot, 0);
        if (r != 0) LOG_ERROR(r, ulSlot, nullptr);
    }
    std::uint32_t ulSaved = 0;
    if (pstThread) {
        ulSaved = pstThread->ulConnection;
        pstThread->ulConnection = ulSlot;
    }
    ReqCloseConnection(ulSlot);
    if (pstThread) pstThread->ulConnection = ulSaved;
    LoginReleaseUser(ulSlot);
    if (pfGone) *pfGone = 1;
    return 1;
}
