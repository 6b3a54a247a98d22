// Handle and field-argument resolution of the second export families.
#include "client/api_handles.h"

#include <cstdint>
#include <cstring>

#include "client/vuk_order.h"
#include "client/vuk_table.h"

// Holds the slower half of handle and field resolution: the header's inline versions settle the
// common cases and pass the rest here. Both routines repeat the inline tests before refusing, so
// each gives a complete answer on its own.
std::uint32_t VukResolveTargetFull(std::uint32_t h, VUK_TARGET *pOut, const char *pszOtherKind)
{
    *pOut = {};
    CBASE_OBJECT *p = VukLookupPassed(h);
    if (p && p->Letter() == VUK_LETTER_INDEX_ORDER) {
        auto *o = static_cast<CINDEX_ORDER *>(p);
        if (!o->pTable) return VUK_INTERNAL_ERROR(VUK_E_HANDLE);
        *pOut = {o->pTable, o};
        return 0;
    }
    if (p && (p->Letter() == VUK_LETTER_TABLE || p->Letter() == VUK_LETTER_CURSOR)) {
        pOut->pTable = static_cast<CTABLE *>(p);
        return 0;
    }
    return JexSetLastError(VUK_E_HANDLE, pszOtherKind);
}

std::uint32_t VukFieldOfFull(CTABLE *t, const char *pucField, std::uint16_t *pusField)
{
    const auto ul = reinterpret_cast<std::uintptr_t>(pucField);
    if (ul <= 0xFFFF) {
        if (ul == 0 || ul > t->GetFieldCount()) return JexSetLastError(5030, nullptr);
        *pusField = std::uint16_t(ul - 1);
        return 0;
    }
    if (!VukCanReadString(pucField, 129)) return VukParameterError(VUK_E_POINTER, 2);
    std::uint16_t us = 0;
    // GetFieldNumber answers 1-based while callers expect 0-based, so a field found as 3 is handed
    // back as 2.
    if (std::uint32_t e = t->GetFieldNumber(pucField, &us)) return e;
    *pusField = std::uint16_t(us - 1);
    return 0;
}

// Answers 0 without any work when nothing is pending, so exports can ask before each use of the
// position.
std::uint32_t VukResolvePending(CTABLE *t) { return t->bRelationPending ? t->ResolveRelation() : 0; }
