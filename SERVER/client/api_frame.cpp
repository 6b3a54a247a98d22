// The export frame's handle checks and the caller-pointer checks.
#include "client/api_frame.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "client/vuk_connection.h"
#include "client/vuk_table.h"
#include "client/vuk_task.h"

namespace {

constexpr std::size_t kPage = 4096;
// Pages probed by one system call.
constexpr std::size_t kProbeBatch = 64;

// A copy of every probed byte passes; a short copy or EFAULT is a bad
// address. The calls refused as such (a sandbox that forbids them, a kernel
// without them) say nothing about the memory: the range is then taken as
// given, as a plain null check would take it.
bool Copied(ssize_t got, std::size_t k, bool *pbAnswer)
{
    if (got == ssize_t(k)) return true;
    *pbAnswer = got < 0 && (errno == EPERM || errno == ENOSYS);
    return false;
}

// One byte of every page of the range goes through the kernel's own copy
// between this process and itself, which fails on unmapped (or, for a
// write, read-only) pages instead of faulting. A write probe writes back
// the byte just read from the caller's own output buffer.
bool Probe(const void *p, std::size_t n, bool bWrite)
{
    if (n == 0) return true;
    if (!p) return false;
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    if (at + (n - 1) < at) return false;
    const std::uintptr_t end = (at + (n - 1)) & ~(kPage - 1);
    const pid_t self = getpid();
    bool bDone = false;
    while (!bDone) {
        unsigned char buf[kProbeBatch];
        iovec local[kProbeBatch];
        iovec remote[kProbeBatch];
        std::size_t k = 0;
        while (k < kProbeBatch && !bDone) {
            local[k] = {&buf[k], 1};
            remote[k] = {reinterpret_cast<void *>(at), 1};
            ++k;
            bDone = (at & ~(kPage - 1)) == end;
            at = (at & ~(kPage - 1)) + kPage;
        }
        bool bAnswer = false;
        if (!Copied(process_vm_readv(self, local, k, remote, k, 0), k, &bAnswer)) return bAnswer;
        if (bWrite && !Copied(process_vm_writev(self, local, k, remote, k, 0), k, &bAnswer)) return bAnswer;
    }
    return true;
}

bool IsTableLetter(char c) { return c == VUK_LETTER_TABLE || c == VUK_LETTER_CURSOR; }
bool IsConnectionLetter(char c) { return c == VUK_LETTER_CONNECTION || c == VUK_LETTER_ADMIN_CONNECTION; }

std::uint32_t Checked(bool bPassed, std::uint32_t ulCode) { return bPassed ? 0 : ulCode; }

} // namespace

bool VukCanRead(const void *p, std::size_t n) { return Probe(p, n, false); }
bool VukCanWrite(void *p, std::size_t n) { return Probe(p, n, true); }

bool VukCanReadString(const char *psz, std::uint32_t ulMax)
{
    if (!psz) return false;
    // Page by page: the NUL must come within ulMax + 1 readable bytes.
    std::size_t seen = 0;
    const char *p = psz;
    while (seen <= ulMax) {
        const std::size_t inPage = kPage - (reinterpret_cast<std::uintptr_t>(p) & (kPage - 1));
        if (!Probe(p, inPage, false)) return false;
        const std::size_t want = std::min<std::size_t>(inPage, ulMax + 1 - seen);
        if (std::memchr(p, 0, want)) return true;
        seen += want;
        p += want;
    }
    return false;
}

std::uint32_t VukParameterError(std::uint32_t ulCode, unsigned uParameter)
{
    char ac[32];
    std::snprintf(ac, sizeof ac, "Parameter %u", uParameter);
    return JexSetLastError(ulCode, ac);
}

std::uint32_t VukCopyString(char *pucBuffer, std::uint16_t *pusLength, const char *pszValue, std::uint32_t ulLength)
{
    CTASK *t = VukTask();
    if (!t) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    return t->CopyOut(pucBuffer, pusLength, pszValue ? pszValue : "", pszValue ? ulLength : 0);
}

CTASK *VukTask() { return VukGetTaskObject(); }

CCONNECTION *VukConnectionOf(std::uint32_t h)
{
    CBASE_OBJECT *p = VukLookupHandle(h);
    return p && IsConnectionLetter(p->Letter()) ? static_cast<CCONNECTION *>(p) : nullptr;
}

CTABLE *VukTableOf(std::uint32_t h)
{
    CBASE_OBJECT *p = VukLookupHandle(h);
    return p && p->Letter() == VUK_LETTER_TABLE ? static_cast<CTABLE *>(p) : nullptr;
}

std::uint32_t VukCheckExportHandle(VUK_CHECK eCheck, std::uint32_t h)
{
    switch (eCheck) {
    case VUK_CHECK::none: return 0;
    case VUK_CHECK::conn: return Checked(VukValidateConnectionHandle(h), VUK_E_CONNECTION);
    case VUK_CHECK::conn0: return h == 0 ? 0 : Checked(VukValidateConnectionHandle(h), VUK_E_CONNECTION);
    case VUK_CHECK::conn0any: return h == 0 ? 0 : Checked(VukValidateConnectionHandle(h), VUK_E_HANDLE);
    case VUK_CHECK::dict: return Checked(VukValidateDictionaryHandle(h), VUK_E_DICTIONARY);
    case VUK_CHECK::table: return Checked(VukValidateTableHandle(h), VUK_E_TABLE);
    case VUK_CHECK::tablec: {
        if (VukValidateTableHandle(h)) return 0;
        // A table closed in its connection's cache still answers these.
        CBASE_OBJECT *p = VukLookupHandle(h);
        if (p && IsTableLetter(p->Letter()) && p->CheckConnection() &&
            (p->CheckOpenState() & (VUK_OPEN_CACHED_TABLE | VUK_OPEN_CACHED_CURSOR))) {
            JexClearLastError();
            return 0;
        }
        return VUK_E_TABLE;
    }
    case VUK_CHECK::cursor: return Checked(VukValidateCursorHandle(h), VUK_E_CURSOR);
    case VUK_CHECK::order: return Checked(VukValidateIndexOrderHandle(h), VUK_E_ORDER);
    case VUK_CHECK::stmt: return Checked(VukValidateStatementHandle(h), VUK_E_STATEMENT_KIND);
    case VUK_CHECK::any: return Checked(VukValidateAnyHandle(h), VUK_E_HANDLE);
    case VUK_CHECK::connany: {
        CBASE_OBJECT *p = VukLookupHandle(h);
        if (p && IsConnectionLetter(p->Letter())) return Checked(VukValidateConnectionHandle(h), VUK_E_HANDLE);
        return Checked(VukValidateAnyHandle(h), VUK_E_HANDLE);
    }
    case VUK_CHECK::tabconn0:
    case VUK_CHECK::tabconn0any: {
        const std::uint32_t code = eCheck == VUK_CHECK::tabconn0 ? VUK_E_CONNECTION : VUK_E_HANDLE;
        if (h == 0) return 0;
        CBASE_OBJECT *p = VukLookupHandle(h);
        if (p && IsTableLetter(p->Letter())) return Checked(VukValidateTableHandle(h), code);
        return Checked(VukValidateConnectionHandle(h), code);
    }
    }
    return VUK_E_HANDLE;
}
