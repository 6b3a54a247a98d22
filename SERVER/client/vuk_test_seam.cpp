// The test seam for extension code (test builds only).
#ifdef JEX_FILE_FAULTS
#include "client/vuk_test_seam.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/error_codes.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "client/vuk_requests.h"
#include "client/vuk_test_seam_mgmt.h"
#include "dictionary/dd_test_driver.h"
#include "qim/qim_isam_test_driver.h"
#include "platform/byteorder.h"
#include "platform/dynlib.h"
#include "runtime/alloc.h"
#include "runtime/errors.h"
#include "runtime/service.h"
#include "table/set_command.h"

namespace {

using TEST_ENTRY = int (*)(const char *pszArgument, char *pszOut, unsigned int *puOutLength);

// The one code for a library that does not load, an entry that is not found and an entry that
// throws; the log text tells them apart.
constexpr INTERNAL_ERROR kEntryFailed = ErrMake(ERR_CLASS_NONE, 5154);

plat::ModuleHandle ghModule = nullptr;
// Records the attempt, not its success, so that a failed load is not tried again.
bool gbTried = false;

// Loads the library once; null (logged with the loader's text) when it cannot.
plat::ModuleHandle Module(std::uint32_t ulConnection)
{
    // The lock covers both the flag and the handle, so two connections asking at the same time
    // cannot load the library twice.
    plat::CsGuard g(gcsVukSetup);
    if (gbTried) return ghModule;
    // Set before the load: after a failure each later call returns null at once, and the message
    // is logged only the first time.
    gbTried = true;
    // The variable must be set, because the path goes straight into the loader and the log text.
    // VukSetTestModule checks this before it calls here.
    const char *pszPath = std::getenv("JEX_TEST_MODULE");
    ghModule = plat::LoadLibrary(pszPath);
    if (!ghModule) {
        std::string s = std::string("test module ") + pszPath + ": " + plat::DynLibLastErrorText();
        LOG_ERROR(kEntryFailed, ulConnection, s.c_str());
    }
    return ghModule;
}

std::string Hex(const void *p, std::size_t n) { return VukTestHex(p, n); }

// Takes two digits per byte; a single digit left at the end is dropped, and an empty text gives an
// empty vector.
std::vector<std::uint8_t> FromHex(const std::string &s)
{
    std::vector<std::uint8_t> v;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(std::uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

// Clears the last error before validating, so that after a null return the callers can read the
// reason with VukGetLastErrorValue. The cast relies on the validation having accepted the handle
// as a connection.
CCONNECTION *ConnectionOf(std::uint32_t h)
{
    JexClearLastError();
    if (!VukValidateConnectionHandle(h)) return nullptr;
    return static_cast<CCONNECTION *>(VukLookupHandle(h));
}

} // namespace

// Runs a named test entry inside the server. The request data is the entry name, a zero byte and
// the argument; the reply is the entry's result in 4 bytes followed by its text. A return of 0
// means only that the entry ran, as its own outcome is in those 4 bytes.
std::uint32_t VukSetTestModule(SET_REQUEST &r)
{
    // Without the environment variable this code is answered as an unknown one, even for entries
    // built into the server.
    if (!std::getenv("JEX_TEST_MODULE") || r.usValue != 0) return ERR_BAD_SET_CODE;
    const char *pcData = reinterpret_cast<const char *>(r.pucData);
    // The search for the end of the name is bounded by the data length, since the data may hold no
    // zero byte at all.
    const std::size_t nName = pcData ? strnlen(pcData, r.ulDataLength) : 0;
    const std::string strEntry(pcData ? pcData : "", nName);
    // With "abc", a zero byte and "x y" the length is 7 and the name takes 3, so the argument
    // starts at offset 4 and has 7 - 3 - 1 = 3 bytes. A name that fills all the data leaves the
    // argument empty.
    const std::string strArgument =
        nName < r.ulDataLength ? std::string(pcData + nName + 1, r.ulDataLength - nName - 1) : std::string();
    // Entries built into the server come first; the module's own after them.
    TEST_ENTRY pfn = DdFindTestEntry(strEntry.c_str());
    if (!pfn) pfn = QimFindTestEntry(strEntry.c_str());
    // The library is loaded only when neither built-in table knows the name, so built-in entries
    // work even if it cannot be loaded.
    plat::ModuleHandle h = pfn ? nullptr : Module(r.ulConnection);
    if (!pfn && !h) return kEntryFailed;
    if (!pfn) pfn = reinterpret_cast<TEST_ENTRY>(plat::GetProcAddress(h, strEntry.c_str()));
    if (!pfn) {
        std::string s = "test module entry " + strEntry + ": " + plat::DynLibLastErrorText();
        LOG_ERROR(kEntryFailed, r.ulConnection, s.c_str());
        return kEntryFailed;
    }
    // One byte more than the entry is told about, and all zero, so text that fills the announced
    // room is still followed by a zero.
    std::vector<char> out(VUK_TEST_OUT_MAX + 1, 0);
    unsigned int uLength = VUK_TEST_OUT_MAX;
    int iResult = 0;
    try {
        iResult = pfn(strArgument.c_str(), out.data(), &uLength);
    } catch (...) {
        // An exception from the entry ends here and becomes an error code, so it does not travel
        // on into the request handling.
        LOG_ERROR(kEntryFailed, r.ulConnection, "test module entry threw");
        return kEntryFailed;
    }
    // The entry reports its own length, which may be more than it was given; without this limit
    // the copy below would read past the end of out.
    if (uLength > VUK_TEST_OUT_MAX) uLength = VUK_TEST_OUT_MAX;
    // Must succeed before anything is written to the buffer. For a text of 10 bytes it asks for 4
    // + 10 + 1 = 15, while the length reported to the client is 14.
    if (INTERNAL_ERROR e = MemGrowUserBuffer(r.ulConnection, 4 + uLength + 1, false)) return e;
    USER_ENTRY &u = *r.pstUser;
    plat::PutU32(u.pucDataBuffer, std::uint32_t(iResult));
    std::memcpy(u.pucDataBuffer + 4, out.data(), uLength);
    u.ulDataLength = 4 + uLength;
    return 0;
}

// On success the caller owns the connection and ends it with JexTestDisconnect. The handle is
// written only then, so after an error the caller's variable is unchanged.
std::uint32_t JexTestConnect(std::uint32_t *phConnection)
{
    JexClearLastError();
    if (!phConnection) return JexSetLastError(ERR_API_BAD_POINTER, "Parameter 1");
    auto *p = VukNewObject<CCONNECTION>("", "", 2, 0, nullptr, nullptr, 0);
    if (!p) return JexSetLastError(ERR_API_NO_MEMORY, nullptr);
    // The result is copied before the object is deleted, as it cannot be read afterwards.
    if (std::uint32_t e = p->Result()) {
        VukDeleteObject(p);
        return e;
    }
    *phConnection = p->Handle();
    return 0;
}

std::uint32_t JexTestDisconnect(std::uint32_t hConnection)
{
    CCONNECTION *p = ConnectionOf(hConnection);
    // Only the low 16 bits of the last error are returned as the code.
    if (!p) return VukGetLastErrorValue() & 0xFFFF;
    JexClearLastError();
    VukDeleteObject(p);
    return 0;
}

// Sends a request whose header and data the caller built, and copies back the raw reply.
// pulReplyData holds the room for reply data on entry and the number of bytes delivered on return.
std::uint32_t JexTestRequest(std::uint32_t hConnection, const std::uint8_t *pucHeader, std::uint16_t usHeaderLength,
                             const std::uint8_t *pucData, std::uint32_t ulDataLength, std::uint8_t *pucReplyHeader,
                             std::uint16_t usReplyHeaderLength, std::uint8_t *pucReplyData, std::uint32_t *pulReplyData)
{
    CCONNECTION *c = ConnectionOf(hConnection);
    if (!c) return VukGetLastErrorValue() & 0xFFFF;
    JexClearLastError();
    if (!pucHeader) return JexSetLastError(ERR_API_BAD_POINTER, "Parameter 2");
    VUK_FRAME f{};
    f.pszBuilder = "JexTestRequest";
    f.pucHeader = pucHeader;
    f.usHeaderLength = usHeaderLength;
    f.pucData = pucData;
    // A null data pointer forces the length to 0, whatever the caller passed.
    f.ulDataLength = pucData ? ulDataLength : 0;
    f.pucReplyHeader = pucReplyHeader;
    f.usReplyHeaderLength = usReplyHeaderLength;
    f.pucReplyData = pucReplyData;
    f.ulReplyCapacity = pulReplyData ? *pulReplyData : 0;
    const std::uint32_t e = VukRunFrame(c, &f, true);
    // Reports the smaller of room and reply, so it does not claim more than the caller's buffer
    // can hold: a reply of 500 bytes with room for 200 gives 200. It is set after a failed request
    // as well.
    if (pulReplyData)
        *pulReplyData = std::min<std::uint32_t>(f.ulReplyCapacity, c->stLastExchange.ulReplyDataLength);
    // Freed on success and failure alike, since the frame may have received a buffer of its own
    // during the run.
    MemFree(f.pucAllocated);
    return e;
}

// Calls one request builder by name, with arguments as "key=value" words, and writes a text dump
// of the exchange. pulOutLength is the room on entry and the text length on return.
std::uint32_t JexTestCallBuilder(std::uint32_t hConnection, const char *pszCall, char *pszOut,
                                 std::uint32_t *pulOutLength)
{
    CCONNECTION *c = ConnectionOf(hConnection);
    if (!c) return VukGetLastErrorValue() & 0xFFFF;
    JexClearLastError();
    if (!pszCall) return JexSetLastError(ERR_API_BAD_POINTER, "Parameter 2");
    if (!pszOut || !pulOutLength) return JexSetLastError(ERR_API_BAD_POINTER, "Parameter 3");
    // The dump below shows the data of the builder's request and reply.
    c->bKeepExchangeData = true;

    std::istringstream in(pszCall);
    std::string strName, tok;
    in >> strName;
    std::map<std::string, std::string> args;
    // Splits at the first '=', so a value may contain more of them. A word without one is ignored,
    // and a repeated key keeps its last value.
    while (in >> tok) {
        const auto eq = tok.find('=');
        if (eq != std::string::npos) args[tok.substr(0, eq)] = tok.substr(eq + 1);
    }
    // Base 0 accepts decimal, 0x and a leading 0 for octal, so "010" is 8. A missing key gives the
    // default.
    auto num = [&](const char *k, std::uint32_t def = 0) {
        auto it = args.find(k);
        return it == args.end() ? def : std::uint32_t(std::stoul(it->second, nullptr, 0));
    };
    // Owns the record memory that t points to, so it must outlive the builder call. Without "len"
    // it is empty and the pointer passed is null.
    std::vector<std::uint8_t> record(num("len"), 0);
    VUK_TABLE_WIRE t;
    t.pConnection = c;
    t.usHandle = std::uint16_t(num("h"));
    t.ulRecord = num("rec");
    t.usRecordLength = std::uint16_t(record.size());
    t.pucRecord = record.empty() ? nullptr : record.data();
    std::vector<std::uint8_t> data = FromHex(args.count("data") ? args["data"] : "");
    std::ostringstream extra;
    std::uint32_t e = 0;
    if (strName == "vqEcho") e = vqEcho(c, data.data(), std::uint32_t(data.size()));
    else if (strName == "vqGetServerTime") {
        std::uint32_t ulTime = 0;
        char ac[9];
        e = vqGetServerTime(c, &ulTime, ac);
        if (!e) extra << "time " << ulTime << "\ndate " << ac << "\n";
    } else if (strName == "vqSetFlushFlag") e = vqSetFlushFlag(c, std::uint16_t(num("v")));
    else if (strName == "vqFailedTransactionCleanup") e = vqFailedTransactionCleanup(c);
    else if (strName == "vqSetCommand") {
        // "cap" is the room for the reply; when it is 0 or missing, both reply pointers are null,
        // so the builder is called without a reply buffer.
        std::vector<std::uint8_t> reply(num("cap"), 0);
        std::uint32_t ulReply = std::uint32_t(reply.size());
        e = vqSetCommand(c, std::uint8_t(num("sub")), std::uint16_t(num("v")), data.data(),
                         std::uint32_t(data.size()), reply.empty() ? nullptr : reply.data(),
                         reply.empty() ? nullptr : &ulReply);
    } else if (strName == "vqGetServerErrorText") {
        char ac[600];
        e = vqGetServerErrorText(c, ac);
        if (!e) extra << "text " << ac << "\n";
    } else if (strName == "vqCloseTable") e = vqCloseTable(t);
    else if (strName == "vqGoTo") e = vqGoTo(t, t.ulRecord);
    else if (strName == "vqReadRecord") e = vqReadRecord(t);
    else if (strName == "vqGoTop") e = vqGoTop(t, num("arg"));
    else if (strName == "vqGoBottom") e = vqGoBottom(t);
    else if (strName == "vqReadRecordCount") e = vqReadRecordCount(t);
    else if (strName == "vqLock") e = vqLock(t, num("file") != 0);
    else if (strName == "vqUnlock") {
        std::vector<std::uint32_t> recs;
        // Makes n consecutive record numbers: n=3 with first=5 gives 5, 6 and 7. Without "first"
        // they start at 1.
        for (std::uint32_t i = 0; i < num("n"); ++i) recs.push_back(num("first", 1) + i);
        e = vqUnlock(t, num("all") != 0, recs.data(), std::uint32_t(recs.size()));
    } else if (strName == "vqAppend") e = vqAppend(t);
    else if (strName == "vqLockAndRead") e = vqLockAndRead(t);
    else if (strName == "vqGetRecordCRC") e = vqGetRecordCRC(t);
    else if (strName == "vqReadDBFHeader") {
        record.assign(num("cap", 400), 0);
        e = vqReadDBFHeader(t, record.data(), std::uint32_t(record.size()));
    } else if (!VukTestCallMgmtBuilder(c, strName, args, extra, &e))
        return JexSetLastError(ERR_API_NOT_IMPLEMENTED, strName.c_str());

    // An unknown builder name has already returned by now, with the output untouched. A builder
    // that failed still comes here, so its exchange can be examined.
    const VUK_EXCHANGE &x = c->stLastExchange;
    std::ostringstream o;
    // The builder's own lines first: a long reply's hex text may fill the room.
    o << "result " << e << "\n"
      << "counter " << c->ulRequestCounter << "\n"
      << extra.str()
      << "reqh " << Hex(x.aucRequestHeader, x.usRequestHeaderLength) << "\n"
      << "reqd " << Hex(x.strRequestData.data(), x.strRequestData.size()) << "\n"
      << "reph " << Hex(x.aucReplyHeader, x.usReplyHeaderLength) << "\n"
      << "repd " << Hex(x.strReplyData.data(), x.strReplyData.size()) << "\n"
      << "record " << t.ulRecord << "\ncount " << t.ulRecordCount << "\nlocked " << t.bLocked << "\ncrc " << t.ulCrc
      << "\n";
    const std::string s = o.str();
    const std::uint32_t cap = *pulOutLength;
    // One byte is kept for the terminator: with room for 100 a longer text is cut to 99
    // characters. With room 0 nothing is written, not even the terminator, and the length returned
    // is 0.
    const std::uint32_t n = std::uint32_t(std::min<std::size_t>(s.size(), cap ? cap - 1 : 0));
    std::memcpy(pszOut, s.data(), n);
    if (cap) pszOut[n] = 0;
    *pulOutLength = n;
    // The same value as in the "result" line, so a cut or empty dump does not hide the outcome.
    return e;
}
#endif
