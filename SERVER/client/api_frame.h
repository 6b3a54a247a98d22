// The frame every export of the client API runs (the stubs generated from
// exports.list call VukExport): the handle check of the export's kind first,
// the last-error rule of the export, then its implementation routine; and
// the checks those routines share: caller pointers, string results and
// parameter texts.
//
// Caller pointers are checked against the process's mappings, not only for
// null: a buffer that ends in unmapped or read-only memory fails with 5021
// before anything is read or written, as a bad pointer from an extension
// library must never crash the server.
#pragma once
#include <cstddef>
#include <cstdint>

#include "client/client_errors.h"
#include "client/error_codes.h"
#include "client/vuk_object.h"

// Handle kinds an export checks first (names as in exports.list).
enum class VUK_CHECK {
    none, conn, conn0, dict, table, tablec, cursor, order, stmt, any, connany, conn0any, tabconn0, tabconn0any
};
// Last-error rules (names as in exports.list).
enum class VUK_ERRORS { clear, first, reset, keep, own };

// Codes of the export layer's own checks.
inline constexpr std::uint32_t VUK_E_NO_MEMORY = 5001;
inline constexpr std::uint32_t VUK_E_DATA_TOO_LONG = 5003;
inline constexpr std::uint32_t VUK_E_BUFFER = 5005;
inline constexpr std::uint32_t VUK_E_EPOCH = 5008;
inline constexpr std::uint32_t VUK_E_DATE_FORMAT = 5009;
inline constexpr std::uint32_t VUK_E_DECIMALS = 5010;
inline constexpr std::uint32_t VUK_E_ORDER = 5014;
inline constexpr std::uint32_t VUK_E_HANDLE = 5018;
inline constexpr std::uint32_t VUK_E_OPTION = 5019;
inline constexpr std::uint32_t VUK_E_PATH = 5020;
inline constexpr std::uint32_t VUK_E_POINTER = 5021;
inline constexpr std::uint32_t VUK_E_TABLE = 5023;
inline constexpr std::uint32_t VUK_E_CONNECTION = 5024;
inline constexpr std::uint32_t VUK_E_TABLE_TYPE = 5025;
inline constexpr std::uint32_t VUK_E_CHAR_TYPE = 5027;
inline constexpr std::uint32_t VUK_E_LOCK_TYPE = 5028;
inline constexpr std::uint32_t VUK_E_RIGHTS = 5029;
inline constexpr std::uint32_t VUK_E_BAD_FIELD = 5030;
inline constexpr std::uint32_t VUK_E_NO_SERVER = 5033;
inline constexpr std::uint32_t VUK_E_NO_CONNECTION = 5036;
inline constexpr std::uint32_t VUK_E_NOT_FOUND = 5041;
inline constexpr std::uint32_t VUK_E_NOT_SUPPORTED = 5042;
inline constexpr std::uint32_t VUK_E_TRANSACTION = 5047;
inline constexpr std::uint32_t VUK_E_NAME_TOO_LONG = 5050;
inline constexpr std::uint32_t VUK_E_UNKNOWN_CODE = 5055;
inline constexpr std::uint32_t VUK_E_MEMO_SIZE = 5058;
inline constexpr std::uint32_t VUK_E_NO_MORE_FILES = 5059;
inline constexpr std::uint32_t VUK_E_BATCH_INDEXES = 5076;
inline constexpr std::uint32_t VUK_E_BAD_DAY = 5079;
inline constexpr std::uint32_t VUK_E_BAD_MONTH = 5080;
inline constexpr std::uint32_t VUK_E_IN_CACHE = 5094;
inline constexpr std::uint32_t VUK_E_RANGE = 5101;
inline constexpr std::uint32_t VUK_E_STATEMENT_KIND = 5106;
inline constexpr std::uint32_t VUK_E_CURSOR = 5119;
inline constexpr std::uint32_t VUK_E_WITHDRAWN = 5120;
inline constexpr std::uint32_t VUK_E_DICTIONARY = 5125;

// Longest input string a pointer check reads, and the longest
// field-definition text.
inline constexpr std::uint32_t VUK_STRING_MAX = 5000;
inline constexpr std::uint32_t VUK_FIELDS_MAX = 65535;

// Memory checks: true when the whole range is mapped readable (writable).
// A range of 0 bytes passes (even at null); otherwise a null pointer fails.
//
// Callers pass their own locals in most calls: a range that lies in the
// calling thread's stack between the checking frame and the stack's top is
// live, so mapped and writable, and passes without a probe. The bounds are
// read once per thread; a thread whose bounds cannot be read always probes.
struct VUK_STACK_BOUNDS {
    std::uintptr_t uLow = 0, uHigh = 0;
    bool bKnown = false;
};
inline thread_local VUK_STACK_BOUNDS tlVukStack __attribute__((tls_model("initial-exec")));   // as tlPassed
void VukLearnStack();
bool VukProbeRange(const void *p, std::size_t n, bool bWrite);

inline bool VukOnOwnStack(const void *p, std::size_t n)
{
    if (!tlVukStack.bKnown) VukLearnStack();
    char cHere = 0;
    const auto here = reinterpret_cast<std::uintptr_t>(&cHere);
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const VUK_STACK_BOUNDS &b = tlVukStack;
    if (here < b.uLow || here >= b.uHigh) return false;
    return at >= here && at < b.uHigh && n <= b.uHigh - at;
}
inline bool VukCanRead(const void *p, std::size_t n)
{
    if (n == 0) return true;
    return (p && VukOnOwnStack(p, n)) || VukProbeRange(p, n, false);
}
inline bool VukCanWrite(void *p, std::size_t n)
{
    if (n == 0) return true;
    return (p && VukOnOwnStack(p, n)) || VukProbeRange(p, n, true);
}
// A NUL-terminated text of at most ulMax characters, readable to its NUL.
bool VukCanReadString(const char *psz, std::uint32_t ulMax = VUK_STRING_MAX);

// Records code with the text "Parameter N" and returns it.
std::uint32_t VukParameterError(std::uint32_t ulCode, unsigned uParameter);
// Records code with an internal-error text of this source and returns it.
#define VUK_INTERNAL_ERROR(code) JexSetInternalError((code), __FILE__, __LINE__)

// The string rule of the calling thread's task into a 16-bit length buffer.
std::uint32_t VukCopyString(char *pucBuffer, std::uint16_t *pusLength, const char *pszValue,
                            std::uint32_t ulLength);

// The handle check of a kind: 0, or the code the export returns (the check
// recorded its own code and text as the last error).
std::uint32_t VukCheckExportHandle(VUK_CHECK eCheck, std::uint32_t ulHandle);
// The common case of the table, any-kind and order checks in a few loads:
// true when the handle passes its check (the task stored as the check
// stores it, the last error cleared when bClearError, the object noted for
// the routine's accessors); false when the full check must decide and
// record its error.
bool VukHandlePassesFast(VUK_CHECK eCheck, std::uint32_t ulHandle, bool bClearError);

// Runs the routine of an export whose handle passed the short check; the
// object noted for it is forgotten when the routine returns.
struct VUK_PASSED_CALL {
    VUK_PASSED_CALL() = default;
    VUK_PASSED_CALL(const VUK_PASSED_CALL &) = delete;
    VUK_PASSED_CALL &operator=(const VUK_PASSED_CALL &) = delete;
    ~VUK_PASSED_CALL() { vukhandle::tlPassed = {}; }
};

// The frame: check, last-error rule, implementation. Nothing throws out of
// an export: a routine that throws (a failed allocation) reports 5001.
template <VUK_CHECK K, VUK_ERRORS E, class... P, class... A>
std::uint32_t VukExport(std::uint32_t (*pfnImpl)(P...), A... args)
{
    if constexpr (E == VUK_ERRORS::first || E == VUK_ERRORS::reset) JexClearLastError();
    if constexpr (K != VUK_CHECK::none) {
        const std::uint32_t ulHandle = [](auto h, auto...) { return std::uint32_t(h); }(args...);
        if constexpr (K == VUK_CHECK::table || K == VUK_CHECK::any || K == VUK_CHECK::order) {
            if (VukHandlePassesFast(K, ulHandle, E == VUK_ERRORS::clear)) {
                const VUK_PASSED_CALL stCall;
                try {
                    return pfnImpl(args...);
                } catch (...) {
                    return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
                }
            }
        }
        if (const std::uint32_t e = VukCheckExportHandle(K, ulHandle)) {
            if constexpr (E == VUK_ERRORS::reset) {
                JexClearLastError();
                JexSetLastError(e, nullptr);
            }
            return e;
        }
    }
    if constexpr (E == VUK_ERRORS::clear) JexClearLastError();
    try {
        return pfnImpl(args...);
    } catch (...) {
        return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    }
}

class CCONNECTION;
class CTABLE;
class CTASK;
// The objects behind handles that passed their check (null otherwise).
CCONNECTION *VukConnectionOf(std::uint32_t ulHandle);
CTABLE *VukTableOf(std::uint32_t ulHandle);
// The calling thread's task; null only when memory is short.
CTASK *VukTask();
