// What the handle of a navigation, field, filter or order export stands
// for, and the field argument those exports take (a name, or a 1-based
// number passed in the pointer's place).
#pragma once
#include <cstdint>

#include "client/api_frame.h"
#include "client/vuk_order.h"
#include "client/vuk_table.h"

struct VUK_TARGET {
    CTABLE *pTable = nullptr;        // the table or cursor the call works on
    CINDEX_ORDER *pOrder = nullptr;  // the order it stands for, when any
};

// Resolves a handle that passed the any-kind check: an order stands for its
// table and itself, a table or cursor for itself. Other kinds record 5018
// with the given text and return it. Every export of these kinds asks: the
// common answers are inline, the others come from VukResolveTargetFull.
std::uint32_t VukResolveTargetFull(std::uint32_t ulHandle, VUK_TARGET *pOut, const char *pszOtherKind);
inline std::uint32_t VukResolveTarget(std::uint32_t ulHandle, VUK_TARGET *pOut,
                                      const char *pszOtherKind = "Must be a table, cursor or index order handle.")
{
    if (CBASE_OBJECT *p = VukLookupPassed(ulHandle)) {
        const char c = p->Letter();
        if (c == VUK_LETTER_INDEX_ORDER) {
            auto *o = static_cast<CINDEX_ORDER *>(p);
            if (o->pTable) {
                *pOut = {o->pTable, o};
                return 0;
            }
        } else if (c == VUK_LETTER_TABLE || c == VUK_LETTER_CURSOR) {
            *pOut = {static_cast<CTABLE *>(p), nullptr};
            return 0;
        }
    }
    return VukResolveTargetFull(ulHandle, pOut, pszOtherKind);
}
// The order behind a handle that passed the index-order check.
inline CINDEX_ORDER *VukOrderOf(std::uint32_t ulHandle)
{
    CBASE_OBJECT *p = VukLookupPassed(ulHandle);
    return p && p->Letter() == VUK_LETTER_INDEX_ORDER ? static_cast<CINDEX_ORDER *>(p) : nullptr;
}
// A table or cursor behind a handle that passed the table check.
inline CTABLE *VukTableOrCursorOf(std::uint32_t ulHandle)
{
    CBASE_OBJECT *p = VukLookupPassed(ulHandle);
    return p && (p->Letter() == VUK_LETTER_TABLE || p->Letter() == VUK_LETTER_CURSOR) ? static_cast<CTABLE *>(p)
                                                                                    : nullptr;
}

// The 0-based field of a field argument: a value up to 0xFFFF is a 1-based
// number (0 or above the field count: 5030), anything else a name that
// must be a readable text (5021) and a field of the table (5032). A field
// read names its field in every call: a number in range is answered inline.
std::uint32_t VukFieldOfFull(CTABLE *t, const char *pucField, std::uint16_t *pusField);
inline std::uint32_t VukFieldOf(CTABLE *t, const char *pucField, std::uint16_t *pusField)
{
    const auto ul = reinterpret_cast<std::uintptr_t>(pucField);
    if (ul != 0 && ul <= t->GetFieldCount()) {
        *pusField = std::uint16_t(ul - 1);
        return 0;
    }
    return VukFieldOfFull(t, pucField, pusField);
}

// A child table whose parent moved is positioned first.
std::uint32_t VukResolvePending(CTABLE *t);

// An output scalar checked (5021 "Parameter n") and then given a value.
template <class T, class V>
std::uint32_t VukPut(T *p, V value, unsigned n)
{
    if (!VukCanWrite(p, sizeof(T))) return VukParameterError(VUK_E_POINTER, n);
    *p = T(value);
    return 0;
}
// A 16-bit flag output filled by an operation that answers a bool: the
// pointer checked first, the flag written whatever the operation answers.
template <class F>
std::uint32_t VukPutFlag(std::uint16_t *p, unsigned n, F operation)
{
    if (!VukCanWrite(p, sizeof *p)) return VukParameterError(VUK_E_POINTER, n);
    bool b = false;
    const std::uint32_t e = operation(&b);
    *p = b ? 1 : 0;
    return e;
}
