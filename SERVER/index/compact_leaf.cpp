/*
 * Turns packed index leaf pages into arrays of full keys and back. Decoding checks the page's
 * layout bytes, then rebuilds the keys from first entry to last, since each may borrow its leading
 * bytes from the one before. The resulting CIDX_LEAF is edited in memory and encoded again as a
 * whole page. Its layout fixes the bit widths of the entries, so it must be set before the first
 * insert and widened before a record number that does not fit. Sizing and encoding share one
 * compression rule, so the predicted size is the size written.
 */
#include "index/compact_leaf.h"

#include <cstring>

#include "platform/byteorder.h"

namespace {

// Widths of 32 and more occur once r is rounded up or widened, and shifting a 32-bit value that
// far is undefined, so they get the full mask.
std::uint32_t Mask32(std::uint32_t ulBits)
{
    return ulBits >= 32 ? 0xFFFFFFFFu : ((1u << ulBits) - 1u);
}

// Rounds r up until the three fields end on a byte boundary.
CIDX_LEAF_LAYOUT Finish(std::uint32_t r, std::uint32_t d, bool bOcc)
{
    while ((r + 2 * d) % 8 != 0) ++r;
    CIDX_LEAF_LAYOUT st;
    st.ucRecnoBits = std::uint8_t(r);
    st.ucDupBits = std::uint8_t(d);
    st.ucTrailBits = std::uint8_t(d);
    // The counts end on a byte, so the occurrence count adds exactly two bytes: r 16 and d 4 give
    // 3 bytes, or 5 with it.
    st.ucEntryBytes = std::uint8_t((r + 2 * d) / 8 + (bOcc ? 2 : 0));
    st.ulRecnoMask = Mask32(r);
    st.usDupMask = std::uint16_t((1u << d) - 1u);
    st.usTrailMask = st.usDupMask;
    st.bOccurrence = bOcc;
    return st;
}

// The duplicate and trailing counts of a key after its predecessor (null for
// the first entry), by the compression rule shared by builds and inserts.
void Compress(const std::uint8_t *pucPrev, std::uint32_t ulPrevTrail, const std::uint8_t *pucKey,
              std::uint32_t ulKeyLength, std::uint8_t ucPad, bool bNoTrailing,
              std::uint32_t *pulDup, std::uint32_t *pulTrail)
{
    // Trailing pads are counted first and win over the shared prefix where the two overlap.
    std::uint32_t ulTrail = CidxTrailingPads(pucKey, ulKeyLength, ucPad, bNoTrailing);
    // The comparison stops where the previous key's own pads begin. With key length 10, two equal
    // keys of 5 letters and 5 pads give 5 duplicate and 5 trailing bytes, so the second stores
    // nothing.
    std::uint32_t ulDup = pucPrev ? CidxCommonPrefix(pucPrev, pucKey, ulKeyLength - ulPrevTrail) : 0;
    // Keeps the stored length from going below zero. With blanks as pad, "AB   " after "AB  X"
    // shares 4 bytes and has 3 pads, 7 in a 5-byte key, so the duplicate count drops to 2.
    if (ulDup + ulTrail > ulKeyLength) ulDup = ulKeyLength - ulTrail;
    if (ulDup == ulKeyLength) ulTrail = 0;
    *pulDup = ulDup;
    *pulTrail = ulTrail;
}

} // namespace

// Gives the width that can hold every value from 0 to v: a key length of 10 needs 4 bits, 4082
// needs 12.
std::uint32_t CidxBitLength(std::uint32_t v)
{
    std::uint32_t n = 0;
    while (v) { ++n; v >>= 1; }
    return n;
}

std::uint32_t CidxCommonPrefix(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n)
{
    std::uint32_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// A key made up of pads alone returns n, so nothing but its packed entry takes room on the page.
std::uint32_t CidxTrailingPads(const std::uint8_t *key, std::uint32_t n, std::uint8_t ucPad, bool bNoTrailing)
{
    if (bNoTrailing) return 0;
    std::uint32_t i = n;
    while (i > 0 && key[i - 1] == ucPad) --i;
    return n - i;
}

// Key length 20 gives d = 5, so the counts take 10 bits and r grows from 16 to 22, making 4-byte
// entries. A record number above 16 bits can leave the sum uneven again, which Finish then rounds
// up.
CIDX_LEAF_LAYOUT CidxFirstInsertLayout(std::uint32_t ulKeyLength, std::uint32_t ulRecno, bool bOccurrence)
{
    const std::uint32_t d = CidxBitLength(ulKeyLength);
    std::uint32_t r = CidxBitLength(ulRecno);
    if (r < 16) r = 16;
    r += (8 - (2 * d) % 8) % 8;
    return Finish(r, d, bOccurrence);
}

// Starts narrower than a first insert because the highest record number is taken from the count.
// Key length 20 over 500 records gives r = 12, rounded to 14, and 3-byte entries.
CIDX_LEAF_LAYOUT CidxBuildLayout(std::uint32_t ulKeyLength, std::uint32_t ulRecordCount, bool bOccurrence)
{
    const std::uint32_t d = CidxBitLength(ulKeyLength);
    std::uint32_t r = CidxBitLength(ulRecordCount);
    if (r < 12) r = 12;
    return Finish(r, d, bOccurrence);
}

// Eight more bits keep the fields ending on a byte and leave the count masks valid. Every entry
// grows by a byte, so the leaf must be packed again and may no longer fit its page.
CIDX_LEAF_LAYOUT CidxWidenLayout(const CIDX_LEAF_LAYOUT &st)
{
    CIDX_LEAF_LAYOUT w = st;
    w.ucRecnoBits = std::uint8_t(st.ucRecnoBits + 8);
    w.ucEntryBytes = std::uint8_t(st.ucEntryBytes + 1);
    w.ulRecnoMask = Mask32(w.ucRecnoBits);
    return w;
}

bool CidxRecnoFits(const CIDX_LEAF_LAYOUT &st, std::uint32_t ulRecno)
{
    // A layout with no entry bytes is not laid out yet and refuses every record number, even 0.
    return st.ucEntryBytes != 0 && (ulRecno & ~st.ulRecnoMask) == 0;
}

INTERNAL_ERROR CidxReadLayout(const std::uint8_t *pucPage, CIDX_LEAF_LAYOUT *pst)
{
    CIDX_LEAF_LAYOUT st;
    st.ucRecnoBits = pucPage[CIDX_OFS_RECNO_BITS];
    st.ucDupBits = pucPage[CIDX_OFS_DUP_BITS];
    st.ucTrailBits = pucPage[CIDX_OFS_TRAIL_BITS];
    st.ucEntryBytes = pucPage[CIDX_OFS_ENTRY_BYTES];
    st.ulRecnoMask = plat::GetU32(pucPage + CIDX_OFS_RECNO_MASK);
    // A count of 9 bits or more has a mask too wide for one byte, so the bytes at 18 and 19 are
    // then read together as one u16.
    if (st.ucDupBits >= 9 || st.ucTrailBits >= 9) {
        const std::uint16_t us = plat::GetU16(pucPage + CIDX_OFS_DUP_MASK);
        st.usDupMask = st.ucDupBits >= 9 ? us : pucPage[CIDX_OFS_DUP_MASK];
        st.usTrailMask = st.ucTrailBits >= 9 ? us : pucPage[CIDX_OFS_TRAIL_MASK];
    } else {
        st.usDupMask = pucPage[CIDX_OFS_DUP_MASK];
        st.usTrailMask = pucPage[CIDX_OFS_TRAIL_MASK];
    }
    // The three fields must fit the 64-bit value that packing and unpacking work in. A 9-byte
    // entry is therefore valid only when its last two bytes are an occurrence count.
    const std::uint32_t ulBits = std::uint32_t(st.ucRecnoBits) + st.ucDupBits + st.ucTrailBits;
    if (st.ucDupBits > 16 || st.ucTrailBits > 16 || st.ucEntryBytes == 0 ||
        st.ucEntryBytes > CIDX_MAX_ENTRY_BYTES || ulBits > 64)
        return CIDX_ERR_CORRUPT;
    // The page has no flag for occurrence counts; the entry size tells. Widths 16, 4 and 4 add up
    // to 24 bits: 3 entry bytes mean none, 5 mean a count follows, and other sizes are corrupt.
    if (ulBits == 8u * st.ucEntryBytes) st.bOccurrence = false;
    else if (ulBits + 16 == 8u * st.ucEntryBytes) st.bOccurrence = true;
    else return CIDX_ERR_CORRUPT;
    *pst = st;
    return 0;
}

void CidxWriteLayout(std::uint8_t *pucPage, const CIDX_LEAF_LAYOUT &st)
{
    plat::PutU32(pucPage + CIDX_OFS_RECNO_MASK, st.ulRecnoMask);
    // The u16 covers offset 19 as well, so the trailing mask is not written apart; layouts made by
    // Finish have the same mask for both.
    if (st.ucDupBits >= 9) {
        plat::PutU16(pucPage + CIDX_OFS_DUP_MASK, st.usDupMask);
    } else {
        pucPage[CIDX_OFS_DUP_MASK] = std::uint8_t(st.usDupMask);
        pucPage[CIDX_OFS_TRAIL_MASK] = std::uint8_t(st.usTrailMask);
    }
    pucPage[CIDX_OFS_RECNO_BITS] = st.ucRecnoBits;
    pucPage[CIDX_OFS_DUP_BITS] = st.ucDupBits;
    pucPage[CIDX_OFS_TRAIL_BITS] = st.ucTrailBits;
    pucPage[CIDX_OFS_ENTRY_BYTES] = st.ucEntryBytes;
}

void CidxPackEntry(const CIDX_LEAF_LAYOUT &st, std::uint8_t *pucOut, std::uint32_t ulRecno,
                   std::uint32_t ulTrail, std::uint32_t ulDup, std::uint16_t usOccurrence)
{
    const std::uint32_t r = st.ucRecnoBits, d = st.ucDupBits;
    const std::uint32_t ulBits = r + d + st.ucTrailBits;
    // Values are cut to their masks without an error, so the caller checks CidxRecnoFits first.
    // With widths 16, 4 and 4, record 5, duplicate 3 and trailing 2 make 0x230005, stored as 05 00
    // 23.
    std::uint64_t v = std::uint64_t(ulRecno & st.ulRecnoMask);
    v |= std::uint64_t(ulDup & st.usDupMask) << r;
    v |= std::uint64_t(ulTrail & st.usTrailMask) << (r + d);
    const std::uint32_t ulBitBytes = ulBits / 8;
    for (std::uint32_t i = 0; i < ulBitBytes; ++i) pucOut[i] = std::uint8_t(v >> (8 * i));
    if (st.bOccurrence) plat::PutU16(pucOut + ulBitBytes, usOccurrence);
}

CIDX_UNPACKED CidxUnpackEntry(const CIDX_LEAF_LAYOUT &st, const std::uint8_t *pucEntry)
{
    const std::uint32_t r = st.ucRecnoBits, d = st.ucDupBits;
    const std::uint32_t ulBitBytes = (r + d + st.ucTrailBits) / 8;
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < ulBitBytes; ++i) v |= std::uint64_t(pucEntry[i]) << (8 * i);
    CIDX_UNPACKED u;
    u.ulRecno = std::uint32_t(v) & st.ulRecnoMask;
    // Shifting a 64-bit value by 64 is undefined, so a count whose field would start there reads
    // as 0.
    u.ulDup = r < 64 ? std::uint32_t(v >> r) & st.usDupMask : 0;
    u.ulTrail = r + d < 64 ? std::uint32_t(v >> (r + d)) & st.usTrailMask : 0;
    u.usOccurrence = st.bOccurrence ? plat::GetU16(pucEntry + ulBitBytes) : 0;
    return u;
}

// Keeps the parallel arrays in step; i may equal Count() to append. The key must not point into
// vKeys, which may move during the insert. Neither key order nor page room is checked here.
void CIDX_LEAF::Insert(std::uint32_t i, const std::uint8_t *pucKey, std::uint32_t ulRecno, std::uint16_t usOcc)
{
    vKeys.insert(vKeys.begin() + std::ptrdiff_t(i) * ulKeyLength, pucKey, pucKey + ulKeyLength);
    vRecnos.insert(vRecnos.begin() + i, ulRecno);
    if (stLayout.bOccurrence) vOccurrences.insert(vOccurrences.begin() + i, usOcc);
}

void CIDX_LEAF::Erase(std::uint32_t i)
{
    auto it = vKeys.begin() + std::ptrdiff_t(i) * ulKeyLength;
    vKeys.erase(it, it + ulKeyLength);
    vRecnos.erase(vRecnos.begin() + i);
    if (stLayout.bOccurrence) vOccurrences.erase(vOccurrences.begin() + i);
}

// On an error *pst may be partly filled, so its contents count only when 0 is returned.
INTERNAL_ERROR CidxDecodeLeaf(const std::uint8_t *pucPage, std::uint32_t ulPageSize,
                              std::uint32_t ulKeyLength, std::uint8_t ucPad, CIDX_LEAF *pst)
{
    if (ulKeyLength == 0 || ulKeyLength > CIDX_MAX_KEY) return CIDX_ERR_CORRUPT;
    CIDX_LEAF &st = *pst;
    st.usAttributes = plat::GetU16(pucPage + CIDX_OFS_ATTR);
    st.ulLeft = plat::GetU32(pucPage + CIDX_OFS_LEFT);
    st.ulRight = plat::GetU32(pucPage + CIDX_OFS_RIGHT);
    st.ulKeyLength = ulKeyLength;
    st.vKeys.clear();
    st.vRecnos.clear();
    st.vOccurrences.clear();
    const std::uint32_t ulCount = plat::GetU16(pucPage + CIDX_OFS_COUNT);
    if (ulCount == 0) {
        // An empty leaf may be zero-filled: its layout is laid out on first insert.
        if (pucPage[CIDX_OFS_ENTRY_BYTES] == 0) { st.stLayout = CIDX_LEAF_LAYOUT{}; return 0; }
    }
    INTERNAL_ERROR e = CidxReadLayout(pucPage, &st.stLayout);
    if (e) return e;
    const std::uint32_t ulE = st.stLayout.ucEntryBytes;
    if (CIDX_LEAF_HEADER + std::uint64_t(ulCount) * ulE > ulPageSize) return CIDX_ERR_CORRUPT;
    st.vKeys.resize(std::size_t(ulCount) * ulKeyLength);
    st.vRecnos.resize(ulCount);
    if (st.stLayout.bOccurrence) st.vOccurrences.resize(ulCount);
    std::uint32_t ulTail = ulPageSize;
    std::uint64_t ulStoredTotal = 0;
    for (std::uint32_t i = 0; i < ulCount; ++i) {
        const CIDX_UNPACKED u = CidxUnpackEntry(st.stLayout, pucPage + CIDX_LEAF_HEADER + i * ulE);
        if (u.ulDup > ulKeyLength || u.ulTrail > ulKeyLength || u.ulDup + u.ulTrail > ulKeyLength)
            return CIDX_ERR_CORRUPT;
        // The first entry has no previous key to copy from.
        if (i == 0 && u.ulDup != 0) return CIDX_ERR_CORRUPT;
        const std::uint32_t ulStored = ulKeyLength - u.ulDup - u.ulTrail;
        // The first test stops the unsigned subtraction from wrapping. The tail only moves down,
        // so the check on the last entry proves that no stored run reaches into the entry array.
        if (ulStored > ulTail || ulTail - ulStored < CIDX_LEAF_HEADER + ulE * (i + 1)) return CIDX_ERR_CORRUPT;
        ulTail -= ulStored;
        ulStoredTotal += ulStored;
        std::uint8_t *pucKey = st.vKeys.data() + std::size_t(i) * ulKeyLength;
        // The previous key is already fully expanded, so the copied prefix may include bytes it
        // borrowed or had padded itself.
        if (u.ulDup) std::memcpy(pucKey, pucKey - ulKeyLength, u.ulDup);
        std::memcpy(pucKey + u.ulDup, pucPage + ulTail, ulStored);
        // The pad must be the character the page was packed with, or the rebuilt keys differ from
        // the originals.
        std::memset(pucKey + u.ulDup + ulStored, ucPad, u.ulTrail);
        st.vRecnos[i] = u.ulRecno;
        if (st.stLayout.bOccurrence) st.vOccurrences[i] = u.usOccurrence;
    }
    (void)ulStoredTotal;
    return 0;
}

std::uint32_t CidxLeafPackedSize(const CIDX_LEAF &st, std::uint8_t ucPad, bool bNoTrailing)
{
    // Two 10-byte keys, SMITH and SMYTH padded with blanks, in 3-byte entries need 24 + 6 for
    // header and entries, 5 for the first key and 3 for "YTH": 38 bytes.
    std::uint32_t ulSize = CIDX_LEAF_HEADER + st.Count() * st.stLayout.ucEntryBytes;
    std::uint32_t ulPrevTrail = 0;
    for (std::uint32_t i = 0; i < st.Count(); ++i) {
        std::uint32_t ulDup, ulTrail;
        Compress(i ? st.Key(i - 1) : nullptr, ulPrevTrail, st.Key(i), st.ulKeyLength, ucPad, bNoTrailing,
                 &ulDup, &ulTrail);
        ulSize += st.ulKeyLength - ulDup - ulTrail;
        ulPrevTrail = ulTrail;
    }
    return ulSize;
}

bool CidxEncodeLeaf(const CIDX_LEAF &st, std::uint32_t ulPageSize, std::uint8_t ucPad,
                    bool bNoTrailing, std::uint8_t *pucPage)
{
    const std::uint32_t ulSize = CidxLeafPackedSize(st, ucPad, bNoTrailing);
    // The size is tested before the first write, so a leaf that is too big leaves the page as it
    // was and the caller can split or rearrange it.
    if (ulSize > ulPageSize) return false;
    std::memset(pucPage, 0, ulPageSize);
    plat::PutU16(pucPage + CIDX_OFS_ATTR, st.usAttributes);
    plat::PutU16(pucPage + CIDX_OFS_COUNT, std::uint16_t(st.Count()));
    plat::PutU32(pucPage + CIDX_OFS_LEFT, st.ulLeft);
    plat::PutU32(pucPage + CIDX_OFS_RIGHT, st.ulRight);
    plat::PutU16(pucPage + CIDX_OFS_FREE, std::uint16_t(ulPageSize - ulSize));
    // The layout bytes stay zero, which CidxDecodeLeaf accepts for a page with no entries.
    if (st.stLayout.ucEntryBytes == 0) return true;   // empty page not laid out yet
    CidxWriteLayout(pucPage, st.stLayout);
    const std::uint32_t ulE = st.stLayout.ucEntryBytes;
    std::uint32_t ulTail = ulPageSize;
    std::uint32_t ulPrevTrail = 0;
    for (std::uint32_t i = 0; i < st.Count(); ++i) {
        std::uint32_t ulDup, ulTrail;
        Compress(i ? st.Key(i - 1) : nullptr, ulPrevTrail, st.Key(i), st.ulKeyLength, ucPad, bNoTrailing,
                 &ulDup, &ulTrail);
        const std::uint32_t ulStored = st.ulKeyLength - ulDup - ulTrail;
        // Keys fill the page downward while entries grow upward. On a 512-byte page, stored
        // lengths of 5 and 3 start at 507 and 504. No offset is saved, so decoding relies on this
        // exact order.
        ulTail -= ulStored;
        std::memcpy(pucPage + ulTail, st.Key(i) + ulDup, ulStored);
        CidxPackEntry(st.stLayout, pucPage + CIDX_LEAF_HEADER + i * ulE, st.vRecnos[i], ulTrail, ulDup,
                      st.stLayout.bOccurrence ? st.vOccurrences[i] : 0);
        ulPrevTrail = ulTrail;
    }
    return true;
}
