// Engine objects, the handle table, object lists and handle checks.
#include "client/vuk_object.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "client/client_errors.h"
#include "client/error_codes.h"
#include "client/vuk_connection.h"
#include "client/vuk_string.h"
#include "client/vuk_task.h"
#include "runtime/lock_ranks.h"

namespace {

// ---- handle table ------------------------------------------------------------
using vukhandle::SlotOf;
using HANDLE_SLOT = vukhandle::SLOT;
// The 12 generation bits left above the 20 slot bits of a handle; HandleRelease wraps the count
// with this mask.
constexpr std::uint32_t kGenerationMask = 0xFFFu;

// The section guards freeSlots, ulNextUnused and the changes of a slot's generation.
// VukLookupHandle does not take it: it relies on the atomics in the slot alone, so the order of
// the stores into a slot matters.
struct HANDLE_TABLE {
    plat::CriticalSection cs{LOCK_RANK_HANDLE_TABLE, "gcsHandleTable", plat::kLockNoWait};
    // Freed slots go to the back, so a slot is reused as late as possible and
    // a stale handle meets a new generation only after many reuses.
    std::deque<std::uint32_t> freeSlots;
    std::uint32_t ulNextUnused = 1;   // slot 0 is never used
    // Atomic because HandleAcquire counts up after it has left the section and VukLiveHandleCount
    // reads without entering it.
    std::atomic<std::uint32_t> ulLive{0};
};

// Built on first use, so an object constructed during static initialisation finds the table ready.
// As it is not destroyed at exit, objects that die late can still give their handles back.
HANDLE_TABLE &Table()
{
    static HANDLE_TABLE *p = new HANDLE_TABLE; // lives to the end of the process
    return *p;
}

// Takes a slot and returns the handle built from it, or 0 when freeSlots is empty and slots 1 to
// 0xFFFFE have all been handed out once. Freed slots are preferred, so ulNextUnused grows only
// while none is waiting. Slot 5 taken for the first time has generation 1 and gives (1 << 20) | 5
// = 0x00100005.
std::uint32_t HandleAcquire(CBASE_OBJECT *pObject)
{
    HANDLE_TABLE &t = Table();
    std::uint32_t ulSlot = 0;
    {
        plat::CsGuard g(t.cs);
        if (!t.freeSlots.empty()) {
            ulSlot = t.freeSlots.front();
            t.freeSlots.pop_front();
        } else if (t.ulNextUnused < VUK_HANDLE_SLOTS) {
            ulSlot = t.ulNextUnused++;
            // A slot taken for the first time starts at generation 1.
            SlotOf(ulSlot)->ulGeneration.store(1, std::memory_order_relaxed);
        } else {
            return 0;
        }
    }
    // The slot is out of freeSlots and below ulNextUnused by now, so no other thread can be given
    // it and the rest runs outside the section. The relaxed load is enough because the generation
    // was last written inside the section just left.
    HANDLE_SLOT *p = SlotOf(ulSlot);
    const std::uint32_t ulGen = p->ulGeneration.load(std::memory_order_relaxed);
    p->pObject.store(pObject, std::memory_order_release);
    t.ulLive.fetch_add(1, std::memory_order_relaxed);
    return (ulGen << VUK_HANDLE_SLOT_BITS) | ulSlot;
}

// Ends the life of a handle: the object pointer is cleared first, so lookups fail from then on,
// then the generation moves, and only then is the slot queued for reuse. Queuing it inside the
// same section keeps HandleAcquire from seeing the slot with its old generation.
void HandleRelease(std::uint32_t ulHandle)
{
    const std::uint32_t ulSlot = ulHandle & VUK_HANDLE_SLOT_MASK;
    HANDLE_SLOT *p = SlotOf(ulSlot);
    if (!p) return;
    HANDLE_TABLE &t = Table();
    plat::CsGuard g(t.cs);
    p->pObject.store(nullptr, std::memory_order_release);
    // The count runs from 1 to 0xFFF and skips 0, which marks a slot not yet taken: 0xFFF + 1
    // masks to 0 and is stored as 1.
    std::uint32_t ulGen = (p->ulGeneration.load(std::memory_order_relaxed) + 1) & kGenerationMask;
    p->ulGeneration.store(ulGen ? ulGen : 1, std::memory_order_release);
    t.freeSlots.push_back(ulSlot);
    t.ulLive.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace

// One entry for each value the slot mask can yield, so a masked handle cannot index past the end.
// The entries for slot 0 and for the last slot exist, but SlotOf refuses both.
vukhandle::SLOT vukhandle::gaSlots[VUK_HANDLE_SLOT_MASK + 1] = {};

// Counts every live engine object that got a handle, object lists included, since they derive from
// CBASE_OBJECT too.
std::uint32_t VukLiveHandleCount() { return Table().ulLive.load(); }

// ---- base object ----------------------------------------------------------------

CBASE_OBJECT::CBASE_OBJECT() : acTag_{'O', 'B', 'X'}
{
    // The address enters the table before the derived constructor has run. The type letter is
    // still 0 then, and the derived class sets it through SetLetter.
    ulHandle_ = HandleAcquire(this);
}

CBASE_OBJECT::~CBASE_OBJECT()
{
    // This thread's remembered object must go before the memory does, or VukLookupPassed would
    // return a dead pointer without asking the table.
    if (vukhandle::tlPassed.pObject == this) vukhandle::tlPassed = {};
    acTag_[0] = acTag_[1] = acTag_[2] = 0;
    cLetter_ = 0;
    // An object built while the table was full has handle 0 and owns no slot to give back.
    if (ulHandle_) HandleRelease(ulHandle_);
    ulHandle_ = 0;
}

void VukDeleteObject(CBASE_OBJECT *pObject)
{
    delete pObject;
}

// ---- object list --------------------------------------------------------------------

COBJECT_LIST::~COBJECT_LIST()
{
    std::free(ppArray_);
}

// Empties the list and gives it room for n entries. The new array is obtained before the old one
// is freed, so a failed allocation leaves the list as it was. The sorted state is dropped as well,
// so later additions append until Sort is called again.
std::uint32_t COBJECT_LIST::Reserve(std::uint16_t n)
{
    // calloc may return null for zero elements, which would look like a lack of memory, so one
    // element is requested for n = 0. The capacity is still recorded as 0, and the first Add then
    // grows the array to 5.
    auto **pNew = static_cast<CBASE_OBJECT **>(std::calloc(n ? n : 1, sizeof(CBASE_OBJECT *)));
    if (!pNew) return JexSetLastError(ERR_API_NO_MEMORY, nullptr);
    std::free(ppArray_);
    ppArray_ = pNew;
    pszKey_ = nullptr;
    ulKey_ = 0;
    usCount_ = usFound_ = usIter_ = usSorted_ = 0;
    usSortKind_ = VUK_KIND_NAME;
    usCapacity_ = n;
    return 0;
}

// Kinds other than the two name kinds compare the numeric sort keys. They are unsigned, so they
// are compared rather than subtracted: the difference of 1 and 0xFFFFFFFF would have the wrong
// sign.
int COBJECT_LIST::Compare(const CBASE_OBJECT *a, const CBASE_OBJECT *b, std::uint16_t usKind) const
{
    if (usKind == VUK_KIND_NAME) return VukStrCmpI(a->GetName(), b->GetName());
    if (usKind == VUK_KIND_ALT_NAME) return VukStrCmpI(a->GetAltName(), b->GetAltName());
    const std::uint32_t x = a->GetSortKey(), y = b->GetSortKey();
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Inserts by key in a sorted list, where bAfterCurrent has no effect; otherwise right after the
// found entry or at the end. Returns 0 or an error code, and on error the list is unchanged.
std::uint32_t COBJECT_LIST::Add(CBASE_OBJECT *pObject, bool bAfterCurrent)
{
    if (usCount_ == usCapacity_) {
        if (usCapacity_ == 0xFFFF) return JexSetInternalError(ERR_API_NO_MEMORY, __FILE__, __LINE__);
        // Capacity goes 5, 10, 20 and so on up to 40960, whose double, 81920, is cut to 65535, the
        // most the 16-bit counters hold. A full list of that size is refused above.
        const std::uint32_t ulNew = usCapacity_ == 0 ? 5 : std::min<std::uint32_t>(2u * usCapacity_, 0xFFFF);
        // The result goes to pNew first because realloc leaves the old block valid on failure, and
        // ppArray_ must go on pointing to it.
        auto **pNew = static_cast<CBASE_OBJECT **>(std::realloc(ppArray_, ulNew * sizeof(CBASE_OBJECT *)));
        if (!pNew) return JexSetLastError(ERR_API_NO_MEMORY, nullptr);
        ppArray_ = pNew;
        usCapacity_ = std::uint16_t(ulNew);
    }
    std::uint32_t ulAt = usCount_;
    if (usSorted_) {
        // Equal keys go before the entries already there.
        ulAt = 0;
        while (ulAt < usCount_ && Compare(ppArray_[ulAt], pObject, usSortKind_) < 0) ++ulAt;
    } else if (bAfterCurrent && usFound_ < usCount_) {
        // A failed search sets usFound_ to usCount_, which does not pass the test above, so the
        // entry is appended.
        ulAt = usFound_ + 1u;
    }
    std::memmove(ppArray_ + ulAt + 1, ppArray_ + ulAt, (usCount_ - ulAt) * sizeof(CBASE_OBJECT *));
    ppArray_[ulAt] = pObject;
    ++usCount_;
    return 0;
}

// Sorts now and makes later calls of Add keep the order. An empty list only takes the flag and the
// kind, so it can be declared sorted before it is filled. Nothing moves when the list is already
// in order by the same kind. std::sort promises no order among equal keys.
void COBJECT_LIST::Sort(std::uint16_t usKind)
{
    const bool bResort = usCount_ && (!usSorted_ || usSortKind_ != usKind);
    usSortKind_ = usKind;
    if (bResort)
        std::sort(ppArray_, ppArray_ + usCount_,
                  [&](const CBASE_OBJECT *a, const CBASE_OBJECT *b) { return Compare(a, b, usKind) < 0; });
    usSorted_ = 1;
}

// Looks for the key that Find has put into pszKey_ or ulKey_. Returns 1 with usFound_ at the
// entry, or 0 with usFound_ at usCount_; *ppOut is written only on success, which is why both Find
// overloads null it first.
int COBJECT_LIST::FindByKey(std::uint16_t usKind, CBASE_OBJECT **ppOut)
{
    if (usKind < 1 || usKind > 3) return 0;
    // The list itself stands for the key: its names and sort key are the key.
    std::int32_t lAt = -1;
    // The binary search needs the order of the very kind asked for; any other case scans from the
    // front. With sort keys 3, 5, 5, 9 and key 5, mid 1 matches and hi drops to 0, then mid 0 is
    // too small and lo becomes 1, so position 1 is kept.
    if (usSorted_ && usSortKind_ == usKind) {
        std::int32_t lo = 0, hi = std::int32_t(usCount_) - 1;
        while (lo <= hi) {
            const std::int32_t mid = (lo + hi) / 2;
            const int c = Compare(ppArray_[mid], this, usKind);
            if (c < 0) lo = mid + 1;
            else if (c > 0) hi = mid - 1;
            else { lAt = mid; hi = mid - 1; } // the first of equal keys
        }
    } else {
        for (std::uint32_t i = 0; i < usCount_ && lAt < 0; ++i)
            if (Compare(ppArray_[i], this, usKind) == 0) lAt = std::int32_t(i);
    }
    if (lAt < 0) {
        usFound_ = usCount_;
        return 0;
    }
    usFound_ = std::uint16_t(lAt);
    *ppOut = ppArray_[lAt];
    return 1;
}

int COBJECT_LIST::Find(const char *pszName, CBASE_OBJECT **ppOut, std::uint16_t usKind)
{
    *ppOut = nullptr;
    if (usCount_ == 0) return 0;
    // Only the pointer is kept, so GetName of the list returns the caller's text until the next
    // Find or Reserve, and that text must live as long as the name is read. A null name is
    // searched as an empty one.
    pszKey_ = pszName ? pszName : "";
    ulKey_ = 0;
    return FindByKey(usKind, ppOut);
}

int COBJECT_LIST::Find(std::uint32_t ulKey, CBASE_OBJECT **ppOut, std::uint16_t usKind)
{
    *ppOut = nullptr;
    if (usCount_ == 0) return 0;
    pszKey_ = nullptr;
    ulKey_ = ulKey;
    return FindByKey(usKind, ppOut);
}

// Starts the walk held in the list itself. GetFirst, GetNext, GetLast and GetPrev also move
// usFound_, so RemoveCurrent and Add with bAfterCurrent act on the entry just returned.
CBASE_OBJECT *COBJECT_LIST::GetFirst()
{
    usFound_ = usIter_ = 0;
    return usCount_ ? ppArray_[0] : nullptr;
}

CBASE_OBJECT *COBJECT_LIST::GetNext()
{
    // The position moves even past the last entry. There usFound_ is no longer below usCount_, so
    // RemoveCurrent does nothing, and GetPrev steps back onto the last entry.
    ++usIter_;
    usFound_ = usIter_;
    return usIter_ < usCount_ ? ppArray_[usIter_] : nullptr;
}

CBASE_OBJECT *COBJECT_LIST::GetLast()
{
    if (!usCount_) return nullptr;
    usFound_ = usIter_ = std::uint16_t(usCount_ - 1);
    return ppArray_[usIter_];
}

CBASE_OBJECT *COBJECT_LIST::GetPrev()
{
    if (usIter_ == 0) return nullptr;
    --usIter_;
    if (usIter_ >= usCount_) return nullptr;
    usFound_ = usIter_;
    return ppArray_[usIter_];
}

// Walks with the caller's position and leaves usFound_ and usIter_ alone, so several walks can run
// over one list without disturbing each other.
CBASE_OBJECT *COBJECT_LIST::GetFirstAt(std::uint16_t *pusPosition) const
{
    if (!pusPosition) return nullptr;
    *pusPosition = 0;
    return usCount_ ? ppArray_[0] : nullptr;
}

CBASE_OBJECT *COBJECT_LIST::GetNextAt(std::uint16_t *pusPosition) const
{
    if (!pusPosition) return nullptr;
    ++*pusPosition;
    return *pusPosition < usCount_ ? ppArray_[*pusPosition] : nullptr;
}

// Takes the entry at usFound_ out of the list without deleting the object. usFound_ stays, so it
// then names the entry that followed, or the end.
void COBJECT_LIST::RemoveCurrent()
{
    if (usFound_ >= usCount_) return;
    // With 5 entries and usFound_ at 1, the 3 entries behind it move down by one place.
    std::memmove(ppArray_ + usFound_, ppArray_ + usFound_ + 1,
                 (usCount_ - usFound_ - 1) * sizeof(CBASE_OBJECT *));
    // A walk that just returned the removed entry lands on the one after it.
    if (usIter_ >= usFound_) --usIter_;
    --usCount_;
}

// ---- locked list ------------------------------------------------------------------

CLOCKED_OBJECT_LIST::CLOCKED_OBJECT_LIST() : cs_(LOCK_RANK_LOCKED_LIST, "CLOCKED_OBJECT_LIST", plat::kLockNoWait) {}

// These methods hide the base's, which are not virtual, so the section is entered only when the
// call is made through the CLOCKED_OBJECT_LIST type. Each body names COBJECT_LIST explicitly,
// otherwise it would call itself.
std::uint32_t CLOCKED_OBJECT_LIST::Add(CBASE_OBJECT *p, bool b) { plat::CsGuard g(cs_); return COBJECT_LIST::Add(p, b); }
void CLOCKED_OBJECT_LIST::Sort(std::uint16_t k) { plat::CsGuard g(cs_); COBJECT_LIST::Sort(k); }
int CLOCKED_OBJECT_LIST::Find(const char *n, CBASE_OBJECT **pp, std::uint16_t k) { plat::CsGuard g(cs_); return COBJECT_LIST::Find(n, pp, k); }
int CLOCKED_OBJECT_LIST::Find(std::uint32_t key, CBASE_OBJECT **pp, std::uint16_t k) { plat::CsGuard g(cs_); return COBJECT_LIST::Find(key, pp, k); }
CBASE_OBJECT *CLOCKED_OBJECT_LIST::GetFirst() { plat::CsGuard g(cs_); return COBJECT_LIST::GetFirst(); }
CBASE_OBJECT *CLOCKED_OBJECT_LIST::GetFirstAt(std::uint16_t *p) { plat::CsGuard g(cs_); return COBJECT_LIST::GetFirstAt(p); }
CBASE_OBJECT *CLOCKED_OBJECT_LIST::GetNext() { plat::CsGuard g(cs_); return COBJECT_LIST::GetNext(); }
CBASE_OBJECT *CLOCKED_OBJECT_LIST::GetNextAt(std::uint16_t *p) { plat::CsGuard g(cs_); return COBJECT_LIST::GetNextAt(p); }
CBASE_OBJECT *CLOCKED_OBJECT_LIST::GetLast() { plat::CsGuard g(cs_); return COBJECT_LIST::GetLast(); }
void CLOCKED_OBJECT_LIST::RemoveCurrent() { plat::CsGuard g(cs_); COBJECT_LIST::RemoveCurrent(); }
std::uint16_t CLOCKED_OBJECT_LIST::Count() { plat::CsGuard g(cs_); return COBJECT_LIST::Count(); }

// ---- handle checks ------------------------------------------------------------------

namespace {

const char kNotAHandle[] = "The given handle is not recognized as a valid Kestralon Client Engine handle.";

// The object of a handle that carries the tag; the error recorded otherwise.
CBASE_OBJECT *Tagged(std::uint32_t ulHandle)
{
    // VukLookupHandle would refuse these two values too; testing them here records the error
    // without the explanatory text that other bad handles get.
    if (ulHandle == 0 || ulHandle == 0xFFFFFFFFu) {
        JexSetLastError(ERR_API_BAD_HANDLE, nullptr);
        return nullptr;
    }
    CBASE_OBJECT *p = VukLookupHandle(ulHandle);
    if (!p || !p->HasTag()) {
        JexSetLastError(ERR_API_BAD_HANDLE, kNotAHandle);
        return nullptr;
    }
    return p;
}

void StoreTask(CCONNECTION *pConnection) { VukStoreTask(pConnection); }

bool IsTableLetter(char c) { return c == VUK_LETTER_TABLE || c == VUK_LETTER_CURSOR; }
bool IsConnectionLetter(char c) { return c == VUK_LETTER_CONNECTION || c == VUK_LETTER_ADMIN_CONNECTION; }

// Refuses a table or cursor that exists but is kept closed in its connection's cache. Each kind
// has its own bit: 0x01 for a table, 0x08 for a cursor. An object that does not override
// CheckOpenState reports 0x02 and passes.
bool OpenTest(CBASE_OBJECT *pTable)
{
    const std::uint8_t ucBit = pTable->GetType() == VUK_TYPE_TABLE ? VUK_OPEN_CACHED_TABLE : VUK_OPEN_CACHED_CURSOR;
    if (pTable->CheckOpenState() & ucBit) {
        JexSetLastError(ERR_API_TABLE_IN_CACHE, "The table handle is not open.");
        return false;
    }
    return true;
}

} // namespace

// The task is set before the connection is asked whether it has to follow its dictionary owner.
// Null is accepted because VukValidateStatementHandle passes on the statement's connection without
// testing it.
void VukStoreTask(CCONNECTION *pConnection)
{
    if (!pConnection) return;
    pConnection->SetTask(VukGetTaskObject());
    if (pConnection->NeedsDictionaryFollow()) pConnection->FollowDictionaryOwner();
}

// Accepts a live object of whatever type, without looking at its letter or its connection, and
// stores no task.
bool VukValidateHandle(std::uint32_t ulHandle)
{
    return Tagged(ulHandle) != nullptr;
}

// Finds the connection by the shortest way the letter allows: the object itself, its own
// connection, or that of its table. An object that leads to no connection, such as an object list,
// is refused with an internal error.
bool VukValidateAnyHandle(std::uint32_t ulHandle)
{
    CBASE_OBJECT *p = Tagged(ulHandle);
    if (!p) return false;
    const char c = p->Letter();
    CCONNECTION *pConnection = nullptr;
    CBASE_OBJECT *pTable = nullptr;
    if (IsConnectionLetter(c)) {
        pConnection = static_cast<CCONNECTION *>(p);
    } else if (c == VUK_LETTER_STATEMENT || IsTableLetter(c)) {
        pConnection = p->CheckConnection();
    } else {
        pTable = p->CheckTable();
        pConnection = pTable ? pTable->CheckConnection() : nullptr;
    }
    if (!pConnection) {
        JexSetInternalError(ERR_API_BAD_HANDLE, __FILE__, __LINE__);
        return false;
    }
    // Stored before the open test, so the connection has the thread's task even when a cached
    // table is then refused.
    StoreTask(pConnection);
    if (c == VUK_LETTER_ADMIN_CONNECTION || c == VUK_LETTER_STATEMENT) return true;
    if (IsTableLetter(c)) return OpenTest(p);
    // An index order has no open state of its own here, so its table is tested in its place.
    if (c == VUK_LETTER_INDEX_ORDER) return OpenTest(pTable);
    JexSetLastError(ERR_API_BAD_HANDLE, nullptr);
    return false;
}

bool VukValidateConnectionHandle(std::uint32_t ulHandle)
{
    CBASE_OBJECT *p = Tagged(ulHandle);
    if (!p) return false;
    if (!IsConnectionLetter(p->Letter()))
        return JexSetLastError(ERR_API_NOT_CONNECTION, "The handle must be to an Kestralon connection object."), false;
    StoreTask(static_cast<CCONNECTION *>(p));
    return true;
}

// Requires a connection of either letter that has a dictionary. The task is stored before
// HasDictionary is asked, so any following of the dictionary owner has been done by then.
bool VukValidateDictionaryHandle(std::uint32_t ulHandle)
{
    CBASE_OBJECT *p = Tagged(ulHandle);
    if (!p) {
        // The caller reports its own code.
        JexClearLastError();
        return false;
    }
    if (!IsConnectionLetter(p->Letter())) return JexSetLastError(ERR_API_NOT_CONNECTION, nullptr), false;
    auto *pConnection = static_cast<CCONNECTION *>(p);
    StoreTask(pConnection);
    if (!pConnection->HasDictionary()) return JexSetLastError(ERR_API_NO_DICTIONARY, nullptr), false;
    return true;
}

bool VukValidateTableHandle(std::uint32_t ulHandle)
{
    CBASE_OBJECT *p = Tagged(ulHandle);
    if (!p) return false;
    if (!IsTableLetter(p->Letter()))
        return JexSetLastError(ERR_API_NOT_TABLE_HANDLE, "The handle must be to a table."), false;
    CCONNECTION *pConnection = p->CheckConnection();
    // A table without a connection points to trouble inside the engine, not to a wrong argument,
    // so the source position is recorded with the code.
    if (!pConnection) return JexSetInternalError(ERR_API_NOT_TABLE_HANDLE, __FILE__, __LINE__), false;
    StoreTask(pConnection);
    return OpenTest(p);
}

bool VukValidateCursorHandle(std::uint32_t ulHandle)
{
    // The table check runs first and its error stands when it fails; ERR_API_NOT_CURSOR is
    // reported only for an open table. Its success is also what lets the next line use the lookup
    // result without a null test.
    if (!VukValidateTableHandle(ulHandle)) return false;
    if (VukLookupHandle(ulHandle)->Letter() == VUK_LETTER_CURSOR) return true;
    JexClearLastError();
    JexSetLastError(ERR_API_NOT_CURSOR,
                    "The given handle is not an Kestralon Client Engine cursor handle.  It may be a table handle");
    return false;
}

// Reaches the connection through the order's table. Unlike VukValidateAnyHandle, it does not test
// whether that table is in the cache.
bool VukValidateIndexOrderHandle(std::uint32_t ulHandle)
{
    CBASE_OBJECT *p = Tagged(ulHandle);
    if (!p) return false;
    if (p->Letter() != VUK_LETTER_INDEX_ORDER)
        return JexSetLastError(ERR_API_NOT_ORDER_HANDLE, "The handle must be to an index order."), false;
    CBASE_OBJECT *pTable = p->CheckTable();
    CCONNECTION *pConnection = pTable ? pTable->CheckConnection() : nullptr;
    if (!pConnection) return JexSetInternalError(ERR_API_NOT_ORDER_HANDLE, __FILE__, __LINE__), false;
    StoreTask(pConnection);
    return true;
}

bool VukValidateStatementHandle(std::uint32_t ulHandle)
{
    CBASE_OBJECT *p = Tagged(ulHandle);
    if (!p) return false;
    if (p->Letter() != VUK_LETTER_STATEMENT)
        return JexSetLastError(ERR_API_NOT_STATEMENT, "The handle must be to a SQL statement."), false;
    StoreTask(p->CheckConnection());
    return true;
}
