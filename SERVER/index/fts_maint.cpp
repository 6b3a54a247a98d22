// Content-order maintenance and verification (fts_maint.h).
#include "index/fts_maint.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/byteorder.h"
#include "table/charset.h"

// Converts words to fixed-length index keys and back, and uses those keys to update, check and
// search a content order. FtsUpdateWordKeys compares a record's old and new word runs and sends
// the differences to the FTS_ORDER_KEYS interface; FtsVerifyOrder checks texts against keys, then
// keys against texts. FTS_TREE_KEYS implements that interface on a compact tree, where a search
// yields a path whose leaf page and index say where to read. The two record-set functions skip
// full leaf decoding: they find a start position and let WalkLeaves expand entries from raw pages
// into one shared buffer for a callback.
std::vector<std::uint8_t> FtsWordKey(const FTS_ORDER_KEYS &k, std::string_view word)
{
    std::vector<std::uint8_t> key(k.KeyLength());
    FtsWordKeyBytes(k.KeyLength(), k.Pad(), k.bMapped, word, key.data());
    return key;
}

std::string FtsKeyWord(const FTS_ORDER_KEYS &k, const std::uint8_t *pucKey)
{
    // The whole key is taken, pads included; trimming comes after the translation, because a
    // mapped key's pad becomes a readable character only once it is mapped back.
    std::string s(reinterpret_cast<const char *>(pucKey), k.KeyLength());
    if (k.bMapped) {
        const std::uint8_t *b = IntrnGetTables(true).pucByWeight;
        for (char &c : s) c = char(b[static_cast<std::uint8_t>(c)]);
        while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
    } else {
        while (!s.empty() && (static_cast<std::uint8_t>(s.back()) == k.Pad() || s.back() == 0)) s.pop_back();
    }
    return s;
}

INTERNAL_ERROR FtsUpdateWordKeys(FTS_ORDER_KEYS &k, const FTS_DESCRIPTOR &d, std::uint32_t ulRecord,
                                 const FTS_WORDLIST &stOld, const FTS_WORDLIST &stNew, bool bVarLength)
{
    // Checked before any key is touched, so a refused call leaves the order as it was.
    if (d.ulMaxWordLength > FTS_MAX_KEY || k.KeyLength() > FTS_MAX_KEY) return FTS_ERR_INTERNAL;
    const std::vector<FTS_WORD_RUN> vOld = FtsWordRuns(stOld, d.ucAnsi), vNew = FtsWordRuns(stNew, d.ucAnsi);
    // Words that left the field.
    std::size_t j = 0;
    // Both run lists ascend in FtsCompareWords order, so j only moves forward and the pass stays
    // linear. With old words cat, dog and new words cat, eel, this loop keeps cat and deletes dog;
    // the loop below then passes over cat and inserts eel.
    for (const FTS_WORD_RUN &w : vOld) {
        if (!bVarLength) {
            while (j < vNew.size() && FtsCompareWords(d.ucAnsi, vNew[j].sv, w.sv) < 0) ++j;
            // The comparison only positions j; equality of the bytes decides whether the word
            // stayed.
            if (j < vNew.size() && vNew[j].sv == w.sv) continue;
        }
        if (const INTERNAL_ERROR e = k.DeleteKey(FtsWordKey(k, w.sv).data(), ulRecord)) return e;
    }
    // New words, and counts that changed.
    std::size_t i = 0;
    for (const FTS_WORD_RUN &w : vNew) {
        if (!bVarLength) {
            while (i < vOld.size() && FtsCompareWords(d.ucAnsi, vOld[i].sv, w.sv) < 0) ++i;
            if (i < vOld.size() && vOld[i].sv == w.sv) {
                // A kept word needs an index write only if the order keeps scores and its count
                // changed, say from 2 to 3; the key and record stay in place.
                if (d.sKeepScore && vOld[i].ulCount != w.ulCount)
                    if (const INTERNAL_ERROR e = k.SetCount(FtsWordKey(k, w.sv).data(), ulRecord, std::uint16_t(w.ulCount)))
                        return e;
                continue;
            }
        }
        if (const INTERNAL_ERROR e = k.InsertKey(FtsWordKey(k, w.sv).data(), ulRecord, std::uint16_t(w.ulCount)))
            return e;
    }
    return 0;
}

namespace {

std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *fmt, ...)
{
    // Longer findings are cut to 511 characters and a terminator by vsnprintf. A word can be
    // longer than that, so a report may end in the middle of it.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

} // namespace

// Works in two passes and stops at the first finding. The first looks up the key of each word the
// records hold, which finds missing entries and wrong counts; the second scans the order and finds
// duplicates and entries no record accounts for. An error from reading, splitting or searching is
// returned as it is, so FTS_ERR_CORRUPT with a filled report means a finding.
INTERNAL_ERROR FtsVerifyOrder(FTS_ORDER_KEYS &k, const FTS_DESCRIPTOR &d, std::uint32_t ulRecordCount,
                              const FTS_READ_TEXT &fnRead, std::string *pstrReport)
{
    pstrReport->clear();
    const std::uint32_t kl = k.KeyLength();
    // The distinct words of every record, kept for the second pass.
    std::map<std::uint32_t, std::vector<std::string>> words;
    // Filled in ascending record order by the loop below, which the binary search in the second
    // pass relies on.
    std::vector<std::uint32_t> skipped;
    for (std::uint32_t r = 1; r <= ulRecordCount; ++r) {
        FTS_WORDLIST l;
        bool bSkip = false;
        if (const INTERNAL_ERROR e = fnRead(r, &bSkip, &l)) return e;
        if (bSkip) {
            skipped.push_back(r);
            continue;
        }
        if (const INTERNAL_ERROR e = FtsSplitWords(true, true, true, d, &l)) return e;
        std::vector<std::string> &mine = words[r];
        for (const FTS_WORD_RUN &w : FtsWordRuns(l, d.ucAnsi)) {
            const std::string word(w.sv);
            mine.push_back(word);
            bool bKey = false;
            std::uint32_t ulFound = 0;
            std::uint16_t usCount = 0;
            // FindKey returns the first entry not below (key, r), so a missing entry can show up
            // as the same key with a higher record. If cat is stored for records 3 and 7 and
            // record 5 is checked, ulFound is 7 and the report reads "5, 7, cat".
            if (const INTERNAL_ERROR e = k.FindKey(FtsWordKey(k, word).data(), r, &bKey, &ulFound, &usCount)) return e;
            if (!bKey) *pstrReport = Format("%" PRIu32 ", %s", r, word.c_str());
            else if (ulFound != r) *pstrReport = Format("%" PRIu32 ", %" PRIu32 ", %s", r, ulFound, word.c_str());
            else if (d.sKeepScore && usCount != w.ulCount)
                *pstrReport = Format("%" PRIu32 ", %" PRIu32 ", %" PRIu32 ", %s", r, w.ulCount, std::uint32_t(usCount),
                                     word.c_str());
            if (!pstrReport->empty()) return FTS_ERR_CORRUPT;
        }
    }
    // Holds a copy of the last key, since the scan's key pointer is not kept between visits. It
    // starts empty, so the size test keeps the first entry from being compared with nothing.
    std::vector<std::uint8_t> prev;
    std::uint32_t ulPrev = 0;
    INTERNAL_ERROR eScan = k.Scan(nullptr, 0, [&](const std::uint8_t *key, std::uint32_t r, std::uint16_t) {
        const std::string word = FtsKeyWord(k, key);
        // Equal entries stand next to each other in key and record order, so comparing with the
        // previous one is enough to find a duplicate.
        if (ulPrev == r && prev.size() == kl && std::memcmp(prev.data(), key, kl) == 0) {
            *pstrReport = Format("dup: %" PRIu32 ", %s", r, word.c_str());
            return false;
        }
        prev.assign(key, key + kl);
        ulPrev = r;
        if (std::binary_search(skipped.begin(), skipped.end(), r)) {
            *pstrReport = Format("deleted: %" PRIu32 ", %s", r, word.c_str());
            return false;
        }
        const auto it = words.find(r);
        // The record's words go through FtsWordKey and back before the comparison, so that cutting
        // and padding affect both sides alike. A word longer than the key length then still
        // matches its shortened key. A record outside 1..ulRecordCount has no list and ends as a
        // miss.
        bool bHeld = false;
        if (it != words.end())
            for (const std::string &w : it->second)
                if (FtsKeyWord(k, FtsWordKey(k, w).data()) == word) bHeld = true;
        if (!bHeld) {
            *pstrReport = Format("miss: %" PRIu32 ", %s", r, word.c_str());
            return false;
        }
        return true;
    });
    // A visitor that stops the scan does not make Scan fail, so the report text must be checked as
    // well as the error code.
    if (eScan) return eScan;
    return pstrReport->empty() ? 0 : FTS_ERR_CORRUPT;
}

// ---- keys in a compact tree --------------------------------------------------------------

INTERNAL_ERROR FTS_TREE_KEYS::Scan(const std::uint8_t *pucFrom, std::uint32_t ulFromLength, const VISIT &fn)
{
    CIDX_PATH path;
    std::uint32_t r = 0;
    bool bExact = false;
    // Record 0 lies below the real record numbers, which start at 1, so the search lands on the
    // first entry of the starting key. Without a starting key the scan begins at the top of the
    // tree.
    INTERNAL_ERROR e = pucFrom ? CidxSearch(o_, pucFrom, ulFromLength, 0, false, &path, &r, &bExact)
                               : CidxGoTop(o_, &path, &r);
    std::vector<std::uint8_t> key(o_->ulKeyLength);
    // Record 0 also marks the end: it means that no entry was found or that the last one has been
    // passed.
    while (!e && r != 0) {
        const CIDX_LEAF *pLeaf = nullptr;
        if ((e = CidxReadLeaf(o_, path.Leaf().ulPage, &pLeaf)) != 0) break;
        const std::uint32_t i = path.Leaf().usIndex;
        if (i >= pLeaf->Count()) return CidxLogged(*o_, CIDX_ERR_CORRUPT);
        // The visitor gets a copy in a buffer that the next step overwrites, so it must copy
        // whatever it wants to keep.
        std::memcpy(key.data(), pLeaf->Key(i), key.size());
        const std::uint16_t c = pLeaf->stLayout.bOccurrence ? pLeaf->vOccurrences[i] : 0;
        if (!fn(key.data(), pLeaf->vRecnos[i], c)) break;
        e = CidxNextKey(o_, &path, &r);
    }
    return e;
}

namespace {

// One entry of a leaf walk: its key expanded in place (bytes from ulDup
// on are new: the stored ones up to ulEnd, then pads), record, whether the
// key may differ from the entry before (false: the same key for sure), and
// whether it lies before the walk's first entry (seen for its prefix only).
struct WALK_ENTRY {
    // Points into the walk's single key buffer and holds this key only during the callback.
    const std::uint8_t *pucKey;
    std::uint32_t ulDup, ulEnd, ulRecno;
    bool bNewKey;
    bool bBefore;
};

// Every entry of the leaf at ulPage and the leaves right of it, each
// leaf's keys expanded one by one into one buffer; fn answers false to
// stop. Links, counts and entries are checked as a leaf decode and a step
// check them; a chain longer than the file has pages is corruption.
template <typename FN>
INTERNAL_ERROR WalkLeaves(CIDX_ORDER *o, std::uint32_t ulPage, std::uint32_t ulFrom, const FN &fn)
{
    const std::uint32_t kl = o->ulKeyLength, ulPageSize = o->pStore->PageSize();
    if (kl == 0 || kl > CIDX_MAX_KEY) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    // An upper bound on the pages a chain can visit, with one to spare. Links that form a loop
    // would otherwise keep the walk running forever.
    const std::uint64_t ullPages = o->pStore->Size() / (ulPageSize ? ulPageSize : 1) + 1;
    std::vector<std::uint8_t> page(ulPageSize), key(kl);
    std::uint32_t ulPrev = CIDX_NO_PAGE;
    for (std::uint64_t n = 0;; ++n) {
        if (n > ullPages) return CidxLogged(*o, CIDX_ERR_LINKS);
        if (const INTERNAL_ERROR e = CidxReadRaw(o, ulPage, page.data())) return e;
        const std::uint8_t *pg = page.data();
        if (!(plat::GetU16(pg + CIDX_OFS_ATTR) & CIDX_ATTR_LEAF)) return CidxLogged(*o, CIDX_ERR_CORRUPT);
        const std::uint32_t ulCount = plat::GetU16(pg + CIDX_OFS_COUNT), ulRight = plat::GetU32(pg + CIDX_OFS_RIGHT);
        // The first page is exempt from both checks: the walk may start in the middle of the
        // chain, where a left neighbour is normal, and the starting leaf may be empty.
        if (ulPrev != CIDX_NO_PAGE) {
            if (plat::GetU32(pg + CIDX_OFS_LEFT) != ulPrev) return CidxLogged(*o, CIDX_ERR_LINKS);
            if (ulCount == 0) return CidxLogged(*o, CIDX_ERR_EMPTY_PAGE);
        }
        if (ulCount) {
            CIDX_LEAF_LAYOUT lay;
            // The entry table must fit in the page before any entry is read. The product is formed
            // in 64 bits so that it cannot wrap.
            if (CidxReadLayout(pg, &lay) || CIDX_LEAF_HEADER + std::uint64_t(ulCount) * lay.ucEntryBytes > ulPageSize)
                return CidxLogged(*o, CIDX_ERR_CORRUPT);
            const std::uint32_t ulE = lay.ucEntryBytes;
            // Entries grow upward from the header while the stored key bytes are taken downward
            // from the end of the page; ulTail is the lowest byte used so far.
            std::uint32_t ulTail = ulPageSize;
            std::uint32_t ulPads = 0;   // the key's bytes from here on are pads
            for (std::uint32_t i = 0; i < ulCount; ++i) {
                const CIDX_UNPACKED u = CidxUnpackEntry(lay, pg + CIDX_LEAF_HEADER + i * ulE);
                // The shared prefix and the trailing pads may not exceed the key length together,
                // or the subtraction below would wrap. A leaf's first entry has no predecessor in
                // the page, so it may not claim a shared prefix.
                if (u.ulDup > kl || u.ulTrail > kl || u.ulDup + u.ulTrail > kl || (i == 0 && u.ulDup != 0))
                    return CidxLogged(*o, CIDX_ERR_CORRUPT);
                // With a key length of 10, 3 shared bytes and 5 trailing pads, 2 bytes are stored
                // and ulEnd becomes 5.
                const std::uint32_t ulStored = kl - u.ulDup - u.ulTrail;
                // The stored bytes must stay above the entries read so far; otherwise key text and
                // entry table would overlap.
                if (ulStored > ulTail || ulTail - ulStored < CIDX_LEAF_HEADER + ulE * (i + 1))
                    return CidxLogged(*o, CIDX_ERR_CORRUPT);
                ulTail -= ulStored;
                const std::uint32_t ulEnd = u.ulDup + ulStored;
                // Nothing stored and the old key pads from the prefix on: the same key.
                const bool bNew = i == 0 || ulStored || u.ulDup < ulPads;
                if (ulStored) std::memcpy(key.data() + u.ulDup, pg + ulTail, ulStored);
                // Only bytes the previous key had filled need new pads. When cow follows cattle in
                // a 10-byte key, ulPads is 6 and ulEnd is 3, so bytes 3 to 5 are reset and the
                // rest are pads already. The first entry of a page clears the whole tail, since
                // the buffer still holds the last page's key.
                if (ulPads > ulEnd || i == 0) std::memset(key.data() + ulEnd, o->ucPad, (i == 0 ? kl : ulPads) - ulEnd);
                // If nothing was stored, the shared prefix may reach into the old pads, so the
                // smaller position remains the start of the pads.
                ulPads = ulStored || i == 0 ? ulEnd : std::min(ulPads, ulEnd);
                // Entries before ulFrom are passed on as well, because later keys build on them. A
                // callback that stops the walk ends it with success.
                if (!fn(WALK_ENTRY{key.data(), u.ulDup, ulEnd, u.ulRecno, bNew, i < ulFrom})) return 0;
            }
        }
        if (ulRight == CIDX_NO_PAGE) return 0;
        ulPrev = ulPage;
        ulPage = ulRight;
        // On the following pages no entry lies before the start position.
        ulFrom = 0;
    }
}

} // namespace

// Collects the records whose keys begin with the given bytes. The match length is carried from
// entry to entry, so bytes shared with the previous key are not compared again.
INTERNAL_ERROR FtsTreeSetRecords(CIDX_ORDER *o, const std::uint8_t *pucKey, std::uint32_t ulLength, FTS_RECORD_SET *pOut)
{
    const std::uint32_t kl = o->ulKeyLength;
    if (ulLength == 0 || ulLength > kl || kl > CIDX_MAX_KEY) return FTS_ERR_INTERNAL;
    CIDX_PATH path;
    std::uint32_t r = 0;
    bool bExact = false;
    if (const INTERNAL_ERROR e = CidxSearch(o, pucKey, ulLength, 0, false, &path, &r, &bExact)) return e;
    if (r == 0) return 0;
    // Pads of the search key from each byte on: a key whose tail from there is pads needs no compare.
    std::vector<std::uint32_t> pads(ulLength + 1, 0);
    // Filled from the back, so that pads[i] is the length of the pad run starting at byte i. For
    // the search key "ab" plus two blanks, with blank as the pad, the values are 0, 0, 2, 1, 0.
    for (std::uint32_t i = ulLength; i-- > 0;) pads[i] = pucKey[i] == o->ucPad ? pads[i + 1] + 1 : 0;
    // The first ulSame bytes of the walk's key are the search key's (a new
    // page starts with a whole key, its duplicate count 0).
    std::uint32_t ulSame = 0;
    return WalkLeaves(o, path.Leaf().ulPage, path.Leaf().usIndex, [&](const WALK_ENTRY &x) {
        // If the entry shares more than ulSame bytes with the one before, it also shares that
        // key's first mismatch, and ulSame stays valid without a compare.
        if (x.ulDup <= ulSame) {
            std::uint32_t j = x.ulDup;
            const std::uint32_t ulStop = std::min(x.ulEnd, ulLength);
            while (j < ulStop && x.pucKey[j] == pucKey[j]) ++j;
            // The entry's own bytes are used up and only pads follow, so a run of pads in the
            // search key matches at once. An entry "ab" against "ab" plus two blanks goes from 2
            // to 4, a full match.
            if (j == x.ulEnd && j < ulLength) j += pads[j];
            ulSame = j;
        }
        // Earlier entries in the starting leaf only bring ulSame up to date; their records are not
        // collected.
        if (x.bBefore) return true;
        if (ulSame >= ulLength) pOut->Set(x.ulRecno);
        else if (CidxCompare(*o, x.pucKey, pucKey, ulLength) > 0) return false;   // equal weight, other bytes: on
        return true;
    });
}

INTERNAL_ERROR FtsTreeSetRecordsWhere(CIDX_ORDER *o, const FTS_KEY_SOURCE::KEY_TEST &fn, FTS_RECORD_SET *pOut)
{
    CIDX_PATH path;
    std::uint32_t r = 0;
    if (const INTERNAL_ERROR e = CidxGoTop(o, &path, &r)) return e;
    if (r == 0) return 0;
    bool bTaken = false;
    return WalkLeaves(o, path.Leaf().ulPage, path.Leaf().usIndex, [&](const WALK_ENTRY &x) {
        // The test runs only when the key may have changed, and its answer serves the following
        // records of the same key. The first entry of a leaf counts as new, so a key that spans
        // two leaves is tested again.
        if (x.bNewKey) bTaken = fn(x.pucKey);
        if (bTaken) pOut->Set(x.ulRecno);
        return true;
    });
}

INTERNAL_ERROR FTS_TREE_KEYS::InsertKey(const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint16_t usCount)
{
    // Required by the tree call but not passed on: a return of 0 does not tell the caller whether
    // an entry was added.
    bool bAdded = false;
    return CidxInsertKey(o_, pucKey, ulRecord, usCount, &bAdded);
}

INTERNAL_ERROR FTS_TREE_KEYS::DeleteKey(const std::uint8_t *pucKey, std::uint32_t ulRecord)
{
    // As with InsertKey, the flag is dropped, so 0 alone does not say that an entry was removed.
    bool bDeleted = false;
    return CidxDeleteKey(o_, pucKey, ulRecord, &bDeleted);
}

INTERNAL_ERROR FTS_TREE_KEYS::SetCount(const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint16_t usCount)
{
    return CidxSetOccurrence(o_, pucKey, ulRecord, usCount);
}

INTERNAL_ERROR FTS_TREE_KEYS::FindKey(const std::uint8_t *pucKey, std::uint32_t ulRecord, bool *pbKey,
                                      std::uint32_t *pulRecord, std::uint16_t *pusCount)
{
    *pbKey = false;
    *pulRecord = 0;
    *pusCount = 0;
    CIDX_PATH path;
    std::uint32_t r = 0;
    bool bExact = false;
    // Searching with the record as well as the key lands on the exact entry, or on the next one
    // above it if it is absent.
    if (const INTERNAL_ERROR e = CidxSearch(o_, pucKey, o_->ulKeyLength, ulRecord, false, &path, &r, &bExact)) return e;
    // Nothing lies at or above the pair; the outputs keep their cleared values and this is not an
    // error.
    if (r == 0) return 0;
    const CIDX_LEAF *pLeaf = nullptr;
    if (const INTERNAL_ERROR e = CidxReadLeaf(o_, path.Leaf().ulPage, &pLeaf)) return e;
    const std::uint32_t i = path.Leaf().usIndex;
    if (i >= pLeaf->Count()) return CidxLogged(*o_, CIDX_ERR_CORRUPT);
    *pbKey = std::memcmp(pLeaf->Key(i), pucKey, o_->ulKeyLength) == 0;
    *pulRecord = pLeaf->vRecnos[i];
    *pusCount = pLeaf->stLayout.bOccurrence ? pLeaf->vOccurrences[i] : 0;
    return 0;
}
