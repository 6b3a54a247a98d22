// The export frame's handle checks and the caller-pointer checks.
#include "client/api_frame.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/vuk_connection.h"
#include "client/vuk_order.h"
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

// The process's own number for the copy calls, read once (and again in a
// forked child): every export checks its pointers, and a system call each
// time is most of a cheap export's cost.
std::atomic<pid_t> gSelf{0};

pid_t Self()
{
    pid_t p = gSelf.load(std::memory_order_relaxed);
    if (p) return p;
    static const int iRegistered = pthread_atfork(nullptr, nullptr, [] { gSelf.store(0); });
    (void)iRegistered;
    p = getpid();
    gSelf.store(p, std::memory_order_relaxed);
    return p;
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
    if (VukOnOwnStack(p, n)) return true;
    const std::uintptr_t end = (at + (n - 1)) & ~(kPage - 1);
    const pid_t self = Self();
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

void VukLearnStack()
{
    VUK_STACK_BOUNDS &b = tlVukStack;
    b.bKnown = true;
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) != 0) return;
    void *pv = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&a, &pv, &size) == 0) {
        b.uLow = reinterpret_cast<std::uintptr_t>(pv);
        b.uHigh = b.uLow + size;
    }
    pthread_attr_destroy(&a);
}

bool VukProbeRange(const void *p, std::size_t n, bool bWrite) { return Probe(p, n, bWrite); }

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
    CBASE_OBJECT *p = VukLookupPassed(h);
    return p && IsConnectionLetter(p->Letter()) ? static_cast<CCONNECTION *>(p) : nullptr;
}

CTABLE *VukTableOf(std::uint32_t h)
{
    CBASE_OBJECT *p = VukLookupPassed(h);
    return p && p->Letter() == VUK_LETTER_TABLE ? static_cast<CTABLE *>(p) : nullptr;
}

namespace {

// A table or cursor that passes the table check (tag, kind, connection, not
// kept closed in the cache), else null.
CTABLE *OpenTable(CBASE_OBJECT *p)
{
    if (!p || !p->HasTag() || !IsTableLetter(p->Letter())) return nullptr;
    auto *t = static_cast<CTABLE *>(p);
    if (!t->pConnection || (t->ucOpenState & (VUK_OPEN_CACHED_TABLE | VUK_OPEN_CACHED_CURSOR))) return nullptr;
    return t;
}

// The task stored and the error cleared when the thread's objects are not
// at hand or the connection follows a dictionary owner.
[[gnu::noinline]] bool PassedSlow(CCONNECTION *c, bool bClearError, std::uint32_t h, CBASE_OBJECT *p)
{
    CTHREAD *pThread = nullptr;
    CTASK *pTask = nullptr;
    VukGetThreadObjects(&pThread, &pTask);
    if (c->pTask != pTask) c->SetTask(pTask);
    if (c->NeedsDictionaryFollow()) c->FollowDictionaryOwner();
    if (bClearError) VukClearThreadError(pThread);
    vukhandle::tlPassed = {h, p};
    return true;
}

} // namespace

bool VukHandlePassesFast(VUK_CHECK eCheck, std::uint32_t h, bool bClearError)
{
    CBASE_OBJECT *p = VukLookupHandle(h);
    if (!p || !p->HasTag()) return false;
    CTABLE *t = nullptr;
    if (p->Letter() == VUK_LETTER_INDEX_ORDER) {
        if (eCheck == VUK_CHECK::table) return false;
        t = OpenTable(static_cast<CINDEX_ORDER *>(p)->pTable);
    } else if (eCheck != VUK_CHECK::order) {
        t = OpenTable(p);
    }
    if (!t) return false;
    // What VukStoreTask and JexClearLastError do, the thread's objects
    // fetched once for both; the common case calls nothing.
    CCONNECTION *c = t->pConnection;
    const vuktask::KEPT &k = vuktask::tlKept;
    if (!vuktask::gpDestroyingThread.load(std::memory_order_acquire) &&
        !vuktask::gpDestroyingTask.load(std::memory_order_acquire) &&
        k.ulEpoch == vuktask::gulEpoch.load(std::memory_order_acquire) && !c->NeedsDictionaryFollow()) {
        if (c->pTask != k.pTask) c->SetTask(k.pTask);
        if (bClearError) VukClearThreadError(k.pThread);
        vukhandle::tlPassed = {h, p};
        return true;
    }
    return PassedSlow(c, bClearError, h, p);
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
