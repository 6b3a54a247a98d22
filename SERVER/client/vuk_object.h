// Engine objects of the in-process client engine, the process-wide handle
// table that names them, the object lists and the handle checks.
//
// A handle is not an address: it is a slot number and a generation count in
// one process-wide table. A check decodes it, reads only the table's own
// slot, and reaches the object only when the slot still holds the same
// generation, so a freed, reused or forged handle is refused without a read
// of memory the engine does not own.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "platform/sync.h"

// Type letters of the objects handed out as handles.
inline constexpr char VUK_LETTER_CONNECTION = 'C';
inline constexpr char VUK_LETTER_ADMIN_CONNECTION = 'D';
inline constexpr char VUK_LETTER_INDEX_FILE = 'I';
inline constexpr char VUK_LETTER_INDEX_ORDER = 'O';
inline constexpr char VUK_LETTER_TASK = 'P';
inline constexpr char VUK_LETTER_THREAD = 'Q';
inline constexpr char VUK_LETTER_STATEMENT = 'S';
inline constexpr char VUK_LETTER_TABLE = 'T';
inline constexpr char VUK_LETTER_CURSOR = 'U';
inline constexpr char VUK_LETTER_COLUMN = 'A';

// Type codes of GetType.
inline constexpr std::uint16_t VUK_TYPE_TASK = 1;
inline constexpr std::uint16_t VUK_TYPE_CONNECTION = 2;
inline constexpr std::uint16_t VUK_TYPE_COLUMN = 3;
inline constexpr std::uint16_t VUK_TYPE_INDEX_ORDER = 4;
inline constexpr std::uint16_t VUK_TYPE_INDEX_FILE = 5;
inline constexpr std::uint16_t VUK_TYPE_TABLE = 6;
inline constexpr std::uint16_t VUK_TYPE_LIST = 7;
inline constexpr std::uint16_t VUK_TYPE_STATEMENT = 8;
inline constexpr std::uint16_t VUK_TYPE_PARAMETER = 9;
inline constexpr std::uint16_t VUK_TYPE_CURSOR = 10;
inline constexpr std::uint16_t VUK_TYPE_CURSOR_COLUMN = 11;
inline constexpr std::uint16_t VUK_TYPE_THREAD = 12;

// Open-state bits of a table or cursor kept closed in its connection's cache.
inline constexpr std::uint8_t VUK_OPEN_CACHED_TABLE = 0x01;
inline constexpr std::uint8_t VUK_OPEN_IN_USE = 0x02;
inline constexpr std::uint8_t VUK_OPEN_CACHED_CURSOR = 0x08;

// Largest slot number of the handle table (20 bits; the top 12 bits of a
// handle are the slot's generation). 0xFFFFFFFF is never issued because the
// last slot is never used.
inline constexpr std::uint32_t VUK_HANDLE_SLOT_BITS = 20;
inline constexpr std::uint32_t VUK_HANDLE_SLOT_MASK = (1u << VUK_HANDLE_SLOT_BITS) - 1;
inline constexpr std::uint32_t VUK_HANDLE_SLOTS = VUK_HANDLE_SLOT_MASK; // slots 1 .. mask-1

class CCONNECTION;
class CTASK;

// The abstract base of every engine object. The tag "OBX" and the type
// letter follow the virtual-table pointer; the base destructor clears both
// and frees the object's handle, so a stale handle fails by generation.
class CBASE_OBJECT {
public:
    CBASE_OBJECT();
    virtual ~CBASE_OBJECT();
    CBASE_OBJECT(const CBASE_OBJECT &) = delete;
    CBASE_OBJECT &operator=(const CBASE_OBJECT &) = delete;

    virtual std::uint16_t GetType() const = 0;
    virtual const char *GetName() const = 0;
    virtual const char *GetAltName() const { return ""; }
    virtual std::uint32_t GetSortKey() const { return 0; }

    // What the handle checks need of an object: its connection, its table
    // (an index order's or index file's), and a table's open state.
    virtual CCONNECTION *CheckConnection() { return nullptr; }
    virtual CBASE_OBJECT *CheckTable() { return nullptr; }
    virtual std::uint8_t CheckOpenState() const { return VUK_OPEN_IN_USE; }

    char Letter() const { return cLetter_; }
    bool HasTag() const { return acTag_[0] == 'O' && acTag_[1] == 'B' && acTag_[2] == 'X'; }
    // The object's handle (0 when the handle table was full).
    std::uint32_t Handle() const { return ulHandle_; }

protected:
    void SetLetter(char c) { cLetter_ = c; }

private:
    char acTag_[3];
    char cLetter_ = 0;
    std::uint32_t ulHandle_ = 0;
};

// Object allocation of the engine: construction on the engine allocator,
// release with a null object ignored.
template <class T, class... A>
T *VukNewObject(A &&...args)
{
    return new (std::nothrow) T(std::forward<A>(args)...);
}
void VukDeleteObject(CBASE_OBJECT *pObject);

// The handle table's slots: one zero-filled static array of every slot
// number, never freed, so a lookup of any handle value reads only memory
// of the table itself, at an address the handle alone gives (the pages of
// slots never used are never touched). Every export looks its handles up:
// the lookup is inline, two loads before the object's own.
namespace vukhandle {
struct SLOT {
    std::atomic<CBASE_OBJECT *> pObject;
    // 0 until the slot is first taken (then 1 and up).
    std::atomic<std::uint32_t> ulGeneration;
};
// Zero-initialised: usable before any constructor of the process ran.
// Hidden: every lookup addresses it directly, without a load of its
// address first (a position-independent build would go through the GOT).
extern __attribute__((visibility("hidden"))) SLOT gaSlots[VUK_HANDLE_SLOT_MASK + 1];
inline SLOT *SlotOf(std::uint32_t ulSlot)
{
    if (ulSlot == 0 || ulSlot >= VUK_HANDLE_SLOTS) return nullptr;
    return &gaSlots[ulSlot];
}
} // namespace vukhandle

// The object behind a handle, or null when the handle is 0, 0xFFFFFFFF, out
// of range, free, or of another generation. Reads only the handle table.
inline CBASE_OBJECT *VukLookupHandle(std::uint32_t ulHandle)
{
    if (ulHandle == 0 || ulHandle == 0xFFFFFFFFu) return nullptr;
    vukhandle::SLOT *p = vukhandle::SlotOf(ulHandle & VUK_HANDLE_SLOT_MASK);
    if (!p) return nullptr;
    CBASE_OBJECT *pObject = p->pObject.load(std::memory_order_acquire);
    if (!pObject || p->ulGeneration.load(std::memory_order_acquire) != ulHandle >> VUK_HANDLE_SLOT_BITS) return nullptr;
    return pObject;
}
// The object whose handle the frame of the export under way on this thread
// passed by its short check: the routine's own handle accessors take it
// from here rather than from the table again. Set only by a passing check,
// emptied when that export returns and when the object is destroyed (on
// the thread that destroys it), so while set it is what the table gives
// for the handle. A nested export empties it; the outer routine's later
// accessors then read the table.
namespace vukhandle {
struct PASSED {
    std::uint32_t ulHandle = 0;
    CBASE_OBJECT *pObject = nullptr;
};
// Initial-exec: the server's own code is never loaded later, and every
// export reads this, so no access goes through the dynamic model's call
// (around which the compiler saves the caller's registers).
inline thread_local PASSED tlPassed __attribute__((tls_model("initial-exec")));
} // namespace vukhandle
inline CBASE_OBJECT *VukLookupPassed(std::uint32_t ulHandle)
{
    const vukhandle::PASSED &x = vukhandle::tlPassed;
    if (ulHandle == x.ulHandle && ulHandle != 0) return x.pObject;
    return VukLookupHandle(ulHandle);
}
// Number of live handles (tests).
std::uint32_t VukLiveHandleCount();

// Sort and search kinds of object lists.
inline constexpr std::uint16_t VUK_KIND_NAME = 1;
inline constexpr std::uint16_t VUK_KIND_ALT_NAME = 2;
inline constexpr std::uint16_t VUK_KIND_SORT_KEY = 3;

// A growable list of engine objects it does not own, optionally sorted by
// name, alternate name or sort key. Used by one thread at a time.
class COBJECT_LIST : public CBASE_OBJECT {
public:
    COBJECT_LIST() = default;
    ~COBJECT_LIST() override;

    std::uint16_t GetType() const override { return 7; }
    const char *GetName() const override { return pszKey_ ? pszKey_ : ""; }
    const char *GetAltName() const override { return GetName(); }
    std::uint32_t GetSortKey() const override { return ulKey_; }

    std::uint32_t Reserve(std::uint16_t n);
    std::uint32_t Add(CBASE_OBJECT *pObject, bool bAfterCurrent = false);
    void Sort(std::uint16_t usKind);
    // The key is a name (kinds 1 and 2) or a number (other kinds).
    int Find(const char *pszName, CBASE_OBJECT **ppOut, std::uint16_t usKind);
    int Find(std::uint32_t ulKey, CBASE_OBJECT **ppOut, std::uint16_t usKind);
    CBASE_OBJECT *GetFirst();
    CBASE_OBJECT *GetNext();
    CBASE_OBJECT *GetLast();
    CBASE_OBJECT *GetPrev();
    CBASE_OBJECT *GetFirstAt(std::uint16_t *pusPosition) const;
    CBASE_OBJECT *GetNextAt(std::uint16_t *pusPosition) const;
    void RemoveCurrent();

    std::uint16_t Count() const { return usCount_; }
    std::uint16_t Capacity() const { return usCapacity_; }
    std::uint16_t FoundPosition() const { return usFound_; }
    std::uint16_t IterationPosition() const { return usIter_; }
    bool Sorted() const { return usSorted_ != 0; }
    std::uint16_t SortKind() const { return usSortKind_; }
    CBASE_OBJECT *At(std::uint16_t i) const { return i < usCount_ ? ppArray_[i] : nullptr; }

private:
    int FindByKey(std::uint16_t usKind, CBASE_OBJECT **ppOut);
    int Compare(const CBASE_OBJECT *a, const CBASE_OBJECT *b, std::uint16_t usKind) const;

    CBASE_OBJECT **ppArray_ = nullptr;
    const char *pszKey_ = nullptr;
    std::uint32_t ulKey_ = 0;
    std::uint16_t usCount_ = 0;
    std::uint16_t usCapacity_ = 0;
    std::uint16_t usFound_ = 0;
    std::uint16_t usIter_ = 0;
    std::uint16_t usSorted_ = 0;
    std::uint16_t usSortKind_ = VUK_KIND_NAME;
};

// An object list shared by worker threads: each operation holds the list's
// own section for its own duration only; walks use caller-held positions.
class CLOCKED_OBJECT_LIST : public COBJECT_LIST {
public:
    CLOCKED_OBJECT_LIST();
    std::uint32_t Add(CBASE_OBJECT *pObject, bool bAfterCurrent = false);
    void Sort(std::uint16_t usKind);
    int Find(const char *pszName, CBASE_OBJECT **ppOut, std::uint16_t usKind);
    int Find(std::uint32_t ulKey, CBASE_OBJECT **ppOut, std::uint16_t usKind);
    CBASE_OBJECT *GetFirst();
    CBASE_OBJECT *GetFirstAt(std::uint16_t *pusPosition);
    CBASE_OBJECT *GetNext();
    CBASE_OBJECT *GetNextAt(std::uint16_t *pusPosition);
    CBASE_OBJECT *GetLast();
    void RemoveCurrent();
    std::uint16_t Count();

private:
    plat::CriticalSection cs_;
};

// Handle checks: true, or false with the thread's last error set. Each check
// that passes stores the calling thread's task in the handle's connection.
bool VukValidateHandle(std::uint32_t ulHandle);
bool VukValidateAnyHandle(std::uint32_t ulHandle);
bool VukValidateConnectionHandle(std::uint32_t ulHandle);
bool VukValidateDictionaryHandle(std::uint32_t ulHandle);
bool VukValidateTableHandle(std::uint32_t ulHandle);
bool VukValidateCursorHandle(std::uint32_t ulHandle);
bool VukValidateIndexOrderHandle(std::uint32_t ulHandle);
bool VukValidateStatementHandle(std::uint32_t ulHandle);
// What every check that passes does: the calling thread's task becomes the
// connection's (nothing for null).
void VukStoreTask(CCONNECTION *pConnection);
