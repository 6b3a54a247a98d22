// The management builders behind the test seam (test builds only).
#ifdef JEX_FILE_FAULTS
#include "client/vuk_test_seam_mgmt.h"

#include <vector>

#include "client/vuk_connection.h"
#include "client/vuk_mgmt_requests.h"

// Runs one management request builder chosen by name and renders what it returned as text lines.
// Arguments arrive as name and value texts; most branches let the builder fill one scratch buffer
// sized from size and count, and mark the result as a block or a list so that the shared code
// after the chain prints it. The connection's history pointer is borrowed for the call and is null
// again on both return paths. Bytes are written as two hex digits, high half first, so 0x3A gives
// "3a".
std::string VukTestHex(const void *p, std::size_t n)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    const auto *b = static_cast<const std::uint8_t *>(p);
    for (std::size_t i = 0; i < n; ++i) {
        s += k[b[i] >> 4];
        s += k[b[i] & 15];
    }
    return s;
}

bool VukTestCallMgmtBuilder(CCONNECTION *c, const std::string &strName, const std::map<std::string, std::string> &args,
                            std::ostringstream &extra, std::uint32_t *pulResult)
{
    // Base 0 lets the text choose its radix: "0x10" is 16 and "10" is ten. An absent argument
    // gives def, while a text without digits makes stoul throw.
    auto num = [&](const char *k, std::uint32_t def = 0) {
        auto it = args.find(k);
        return it == args.end() ? def : std::uint32_t(std::stoul(it->second, nullptr, 0));
    };
    // An absent argument reaches the builder as a null pointer, which differs from an empty text.
    // The pointer refers into args and lasts as long as the map does.
    auto text = [&](const char *k) -> const char * {
        auto it = args.find(k);
        return it == args.end() ? nullptr : it->second.c_str();
    };
    std::uint16_t usSize = std::uint16_t(num("size", 0)), usCount = std::uint16_t(num("count", 0));
    // usSize is passed by address and may come back changed, so the record room the caller asked
    // for is kept apart; it is the stride of the array printed below.
    const std::uint16_t usRoom = usSize;
    // Count 0 still gets room for one record, and the spare byte keeps the buffer non-empty:
    // size=32 count=3 gives 97 bytes. The 0xEE fill shows which bytes a builder left alone.
    std::vector<std::uint8_t> buf(std::size_t(usSize) * (usCount ? usCount : 1) + 1, 0xEE);
    std::vector<VUK_EXCHANGE> history;
    if (num("pages")) c->pHistory = &history;
    std::uint32_t e = 0;
    enum { kNone, kBlock, kList } eShape = kNone;
    if (strName == "vqMgGetCommStats") {
        e = vqMgGetCommStats(c, buf.data(), &usSize);
        eShape = kBlock;
    } else if (strName == "vqMgGetInstallInfo") {
        e = vqMgGetInstallInfo(c, buf.data(), &usSize);
        eShape = kBlock;
    } else if (strName == "vqMgGetActivityInfo") {
        e = vqMgGetActivityInfo(c, buf.data(), &usSize);
        eShape = kBlock;
    } else if (strName == "vqMgResetCommStats") {
        e = vqMgResetCommStats(c);
    } else if (strName == "vqMgDumpInternalTables") {
        e = vqMgDumpInternalTables(c);
    } else if (strName == "vqMgGetConfigInfo") {
        std::uint16_t usConfig = std::uint16_t(num("cfg")), usMemory = std::uint16_t(num("mem"));
        // Both buffers are printed whole, spare byte included, so the last byte of each dump lies
        // just past the room the builder was told of.
        std::vector<std::uint8_t> cfg(usConfig + 1u, 0xEE), mem(usMemory + 1u, 0xEE);
        e = vqMgGetConfigInfo(c, cfg.data(), &usConfig, mem.data(), &usMemory);
        if (!e)
            extra << "cfgsize " << usConfig << "\nmemsize " << usMemory << "\ncfg " << VukTestHex(cfg.data(), cfg.size())
                  << "\nmem " << VukTestHex(mem.data(), mem.size()) << "\n";
    } else if (strName == "vqMgGetUserNames") {
        e = vqMgGetUserNames(c, text("file"), buf.data(), &usCount, &usSize);
        eShape = kList;
    } else if (strName == "vqMgGetOpenTables") {
        e = vqMgGetOpenTables(c, text("user"), std::uint16_t(num("opt")), buf.data(), &usCount, &usSize);
        eShape = kList;
    } else if (strName == "vqMgGetOpenIndexes") {
        e = vqMgGetOpenIndexes(c, text("table"), text("user"), std::uint16_t(num("opt")), buf.data(), &usCount, &usSize);
        eShape = kList;
    } else if (strName == "vqMgGetLocks") {
        e = vqMgGetLocks(c, text("table"), text("user"), std::uint16_t(num("opt")), buf.data(), &usCount, &usSize);
        eShape = kList;
    } else if (strName == "vqMgKillUser") {
        e = vqMgKillUser(c, text("user"), std::uint16_t(num("num")));
    } else if (strName == "vqMgGetServerType") {
        std::uint16_t usType = 0;
        e = vqMgGetServerType(c, &usType);
        extra << "type " << usType << "\n";
    } else if (strName == "vqMgGetWorkerThreadActivity") {
        e = vqMgGetWorkerThreadActivity(c, buf.data(), &usCount, &usSize);
        eShape = kList;
    } else if (strName == "vqMgGetLockOwner") {
        // Preset to 1, so a printed 0 must have come from the builder.
        std::uint16_t usType = 1;
        e = vqMgGetLockOwner(c, text("table"), num("rec"), buf.data(), &usSize, &usType);
        extra << "type " << usType << "\nsize " << usSize << "\nowner "
              << VukTestHex(buf.data(), std::min<std::size_t>(usSize, buf.size() - 1)) << "\n";
    } else {
        // An unknown name leaves *pulResult unwritten; the caller must look at the return value
        // first.
        c->pHistory = nullptr;
        return false;
    }
    c->pHistory = nullptr;
    if (eShape == kBlock) extra << "size " << usSize << "\n";
    if (eShape == kList) {
        extra << "entries " << usCount << "\nsize " << usSize << "\n";
        // The records as the caller's array holds them (a prefix of long lists).
        extra << "array " << VukTestHex(buf.data(), std::min<std::size_t>(std::size_t(usCount) * usRoom, 4096)) << "\n";
    }
    for (std::size_t i = 0; i < history.size(); ++i)
        extra << "page" << i << " " << VukTestHex(history[i].aucRequestHeader, history[i].usRequestHeaderLength) << " "
              << history[i].strReplyData.size() << "\n";
    *pulResult = e;
    return true;
}
#endif
