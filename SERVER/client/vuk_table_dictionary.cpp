// The table object's open by dictionary name (request 97): the server's
// dictionary gives path, type, character set, rights and index files; the
// reply builds the object as an open by path does.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_column.h"
#include "client/vuk_connection.h"
#include "client/vuk_index.h"
#include "client/vuk_requests.h"
#include "client/vuk_table.h"
#include "client/vuk_task.h"
#include "dictionary/dd_open_requests.h"
#include "dictionary/dd_table_cipher.h"
#include "dictionary/dd_tables.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"

namespace {

constexpr std::uint32_t kReplyCapacity = 65495;
constexpr std::uint32_t kPasswordField = 21;
constexpr std::uint16_t kResend = 7074;

// Frees the reply buffer on every path.
struct REPLY_BUFFER {
    std::uint8_t *p = static_cast<std::uint8_t *>(MEM_ALLOC(kReplyCapacity));
    ~REPLY_BUFFER() { MemFree(p); }
};

} // namespace

std::uint32_t CTABLE::vqOpenDatabaseTable()
{
    if (bInMemory) return MemRefuse("vqOpenDatabaseTable");
    const std::string strName = szPath;
    VUK_HEADER h(97, 0, 12);
    h.U16(3, std::uint16_t((bShared ? 0 : 0x01) | (ucRightsChecking == 1 ? 0x02 : 0)));
    h.U32(5, 0);
    h.U8(9, pConnection->usServerKind != 1 && ucLockType == 1 ? 1 : 0);
    // In-process opens send 1, as they do with request 87: the rights held
    // are granted without refusing the rest.
    h.U8(10, 1);
    h.U8(11, ucRights);
    std::vector<std::uint8_t> data(11, 0);
    std::memcpy(data.data(), szAlias, std::min<std::size_t>(std::strlen(szAlias), 10));
    data.insert(data.end(), szPath, szPath + std::strlen(szPath));
    data.push_back(0);

    REPLY_BUFFER b;
    if (!b.p) return JexSetLastError(5001, nullptr);
    std::uint8_t r[18] = {};
    std::uint32_t ulGot = 0;
    std::uint32_t e = 0;
    {
        // This connection's own dictionary answers the open.
        DD_OPEN_CONNECTION stHint(pConnection->HasDictionary() ? pConnection->Handle() : 0);
        e = VukSendHeader(pConnection, "vqOpenDatabaseTable", h, r, 18, data.data(), std::uint32_t(data.size()), b.p,
                          kReplyCapacity, &ulGot, true);
    }
    if ((e & 0xFFFF) == kResend) {
        JexClearLastError();
        DD_OPEN_CONNECTION stHint(pConnection->HasDictionary() ? pConnection->Handle() : 0);
        e = VukSendHeader(pConnection, "vqOpenDatabaseTable", h, r, 18, data.data(), std::uint32_t(data.size()), b.p,
                          kReplyCapacity, &ulGot, true);
    }
    if (e) {
        JexClearLastError();
        return VukSetServerError(std::uint16_t(pConnection->ulServerConnection), e);
    }
    usServerHandle = plat::GetU16(r + 12);
    ucOpenState = VUK_OPEN_IN_USE;
    ulDictionaryId = plat::GetU32(r + 8);
    usTableType = r[14];
    const std::uint8_t ucFlags = r[15];
    ucCharType = (ucFlags & 0x01) ? 1 : 2;
    // The dictionary can ask that the table never waits in the cache.
    constexpr std::uint8_t kFlagNoCache = 0x10;
    bNoCache = (ucFlags & kFlagNoCache) != 0;
    ucRights &= r[17];
    std::uint8_t *d = b.p;
    const std::uint32_t ulHeader = plat::GetU32(r + 4);
    const std::uint16_t usIndexFiles = r[16];
    // u16 n, n rights bytes, the password field, path + NUL, the header,
    // the index entries, the primary key + NUL.
    if (ulGot > kReplyCapacity || ulGot < 2) return JexSetInternalError(5081, __FILE__, __LINE__);
    const std::uint32_t n = plat::GetU16(d);
    std::uint32_t at = 2 + n + kPasswordField;
    if (at >= ulGot) return JexSetInternalError(5081, __FILE__, __LINE__);
    const std::size_t nPath = strnlen(reinterpret_cast<const char *>(d + at), ulGot - at);
    if (nPath >= sizeof szPath || at + nPath >= ulGot) return JexSetInternalError(5081, __FILE__, __LINE__);
    std::memcpy(szPath, d + at, nPath);
    szPath[nPath] = 0;
    at += std::uint32_t(nPath) + 1;
    if (ulHeader > ulGot - at || 4u * usIndexFiles > ulGot - at - ulHeader)
        return JexSetInternalError(5081, __FILE__, __LINE__);
    // The dictionary that answered (a linked one for a name through a link)
    // holds the table password: in process its own copy deciphers an
    // enciphered JXB table's descriptors and keys this side.
    DdNoteOpenedByName(*this, strName.c_str());
    DD_TABLE_SECRET stPassword;
    if (usTableType == VUK_TABLE_JXB) DdTablePasswordOf(*this, stPassword);
    if (stPassword.ac[0]) DecipherOpenDescriptors(d + at, ulHeader, stPassword.ac);
    if ((e = CheckHeader(d + at, ulHeader)) != 0) return e;
    if (stPassword.ac[0] && bEncrypted && (e = EnableDictionaryTableEncryption(d + at, stPassword.ac)) != 0) return e;
    if (bEncryptionEnabled && !(ucFlags & 0x02)) return JexSetInternalError(5096, __FILE__, __LINE__);
    for (std::uint32_t i = 0; i < n && i < columns.size(); ++i) columns[i]->ucRights = d[2 + i];
    at += ulHeader;
    for (std::uint16_t i = 0; i < usIndexFiles; ++i, at += 4)
        if ((e = CINDEX_FILE::OpenStructuralIndex(this, plat::GetU16(d + at), plat::GetU16(d + at + 2), false, nullptr)))
            return e;
    const std::size_t nKey = at < ulGot ? strnlen(reinterpret_cast<const char *>(d + at), ulGot - at) : 0;
    if (nKey) {
        const std::string strKey(reinterpret_cast<const char *>(d + at), nKey);
        if (!FindIndexOrder(strKey.c_str())) return JexSetLastError(5139, "Primary key was not found.");
    }
    return GotoTop();
}
