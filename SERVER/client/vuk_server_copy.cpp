// Building and parsing the server-copy block (layout in the header).
#include "client/vuk_server_copy.h"

#include <cstring>

#include "platform/byteorder.h"

namespace {

// Turns a table-copy request into one flat byte block and back again. The builder writes just the
// call-6 form: a head filled in at fixed offsets, then the texts, the two keys and the exactness
// bytes. The parser reads front to back through a READER, whose position is its one piece of
// state, and lets the call number decide which fields are there. The two sides share no field
// list, so a change of order in one must be made in the other.
void PutText(std::vector<std::uint8_t> &v, const std::string &s)
{
    v.insert(v.end(), s.begin(), s.end());
    v.push_back(0);
}

// A reader that never steps past the block.
struct READER {
    const std::uint8_t *p;
    // at never passes n, so n - at cannot wrap; each read checks what is left before it moves at.
    std::uint32_t n, at = 0;
    bool U16(std::uint16_t *pus)
    {
        if (n - at < 2) return false;
        *pus = plat::GetU16(p + at);
        at += 2;
        return true;
    }
    bool U8(std::uint8_t *puc)
    {
        if (n - at < 1) return false;
        *puc = p[at++];
        return true;
    }
    bool Text(std::string *ps)
    {
        const void *z = std::memchr(p + at, 0, n - at);
        if (!z) return false;
        // The NUL counts in the step but not in the text: "ab" gives len 2 and moves at by 3.
        const auto len = std::uint32_t(static_cast<const std::uint8_t *>(z) - (p + at));
        ps->assign(reinterpret_cast<const char *>(p + at), len);
        at += len + 1;
        return true;
    }
    bool Bytes(std::uint16_t usLength, std::vector<std::uint8_t> *pv)
    {
        if (n - at < usLength) return false;
        pv->assign(p + at, p + at + usLength);
        at += usLength;
        return true;
    }
};

} // namespace

std::vector<std::uint8_t> VukBuildCopyBlock(const VUK_COPY_BLOCK &b)
{
    std::vector<std::uint8_t> v(VUK_COPY_OFF_TEXTS);
    plat::PutU16(v.data() + VUK_COPY_OFF_TABLE_TYPE, b.usTableType);
    plat::PutU16(v.data() + VUK_COPY_OFF_CHAR_TYPE, b.usCharType);
    plat::PutU16(v.data() + VUK_COPY_OFF_LOCK_TYPE, b.usLockType);
    plat::PutU16(v.data() + VUK_COPY_OFF_RIGHTS, b.usRights);
    plat::PutU16(v.data() + VUK_COPY_OFF_CODE, b.usCode);
    v[VUK_COPY_OFF_SHOW_DELETED] = std::uint8_t(b.usShowDeleted ? 1 : 0);
    plat::PutU16(v.data() + VUK_COPY_OFF_TOP_LENGTH, std::uint16_t(b.top.size()));
    plat::PutU16(v.data() + VUK_COPY_OFF_BOTTOM_LENGTH, std::uint16_t(b.bottom.size()));
    for (const std::string *s : {&b.source, &b.sourceAlias, &b.dest, &b.destAlias, &b.wyx, &b.filter, &b.cursorWyx,
                                 &b.indexFile, &b.tag})
        PutText(v, *s);
    v.insert(v.end(), b.top.begin(), b.top.end());
    v.insert(v.end(), b.bottom.begin(), b.bottom.end());
    v.push_back(b.ucFilterExact);
    v.push_back(b.ucWyxExact);
    v.push_back(b.ucCursorWyxExact);
    return v;
}

bool VukParseCopyBlock(std::uint16_t usCall, const std::uint8_t *pucData, std::uint32_t ulLength,
                       VUK_COPY_BLOCK *pOut)
{
    if (!pucData) return false;
    // Filled aside and moved out at the end, so a block that fails leaves *pOut as it was.
    VUK_COPY_BLOCK b;
    READER r{pucData, ulLength};
    if (!r.U16(&b.usTableType) || !r.U16(&b.usCharType) || !r.U16(&b.usLockType) || !r.U16(&b.usRights) ||
        !r.U16(&b.usCode))
        return false;
    // The one-byte flag puts the key lengths of call 6 at 11 and 13; behind the two-byte flag,
    // call 4 has them at 12 and 14.
    if (usCall == VUK_CALL_COPY_EXACT) {
        std::uint8_t uc = 0;
        if (!r.U8(&uc)) return false;
        b.usShowDeleted = uc;
    } else if (!r.U16(&b.usShowDeleted)) {
        return false;
    }
    // Whatever is not call 2 is read with the order fields, so usCall must already be known to be
    // 2, 4 or 6.
    const bool bOrder = usCall != VUK_CALL_COPY;
    std::uint16_t usTop = 0, usBottom = 0;
    if (bOrder && (!r.U16(&usTop) || !r.U16(&usBottom))) return false;
    for (std::string *s : {&b.source, &b.sourceAlias, &b.dest, &b.destAlias, &b.wyx, &b.filter, &b.cursorWyx})
        if (!r.Text(s)) return false;
    if (bOrder) {
        if (!r.Text(&b.indexFile) || !r.Text(&b.tag) || !r.Bytes(usTop, &b.top) || !r.Bytes(usBottom, &b.bottom))
            return false;
    }
    if (usCall == VUK_CALL_COPY_EXACT) {
        b.bExacts = true;
        if (!r.U8(&b.ucFilterExact) || !r.U8(&b.ucWyxExact) || !r.U8(&b.ucCursorWyxExact)) return false;
    }
    if (r.at != ulLength) return false;
    *pOut = std::move(b);
    return true;
}

std::uint16_t VukNewTableCopyOption(std::uint16_t usCode)
{
    // Codes 1 to 3, a copy into an open table, also end in 0.
    switch (usCode) {
    case VUK_COPY_NEW_RESPECT: return 1;
    case VUK_COPY_NEW_IGNORE: return 2;
    case VUK_COPY_NEW_SCOPES: return 3;
    default: return 0;
    }
}
