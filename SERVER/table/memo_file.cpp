#include "table/memo_file.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "client/error_codes.h"
#include "platform/byteorder.h"
#include "platform/crash_point.h"
#include "platform/lasterror.h"
#include "runtime/comm_udp.h"
#include "runtime/config.h"
#include "runtime/crypt.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table/memo_create.h"
#include "table/memo_format.h"
#include "table/memo_pending.h"
#include "table/record.h"
#include "table/table_copy.h"
#include "table/table_util.h"
#include "table/work_area.h"
#include "table/write_back.h"

MEMO_TPS_WRITE_FN gpfnTpsLogMemoWrite = nullptr;

namespace {

constexpr std::uint32_t kDbtScanChunk = 8192;

// ---- positioned I/O of a memo file ----------------------------------------------
// Every memo read, write, size change and flush goes through these.

bool ReadAt(const MEMO_FILE &m, void *p, std::uint32_t n, std::uint64_t pos, std::uint32_t *pulDone)
{
    plat::CsGuard g(*m.pcsIo);
    return plat::ReadFileAt(*m.pFile, p, n, pos, pulDone);
}

bool ReadExact(const MEMO_FILE &m, void *p, std::uint32_t n, std::uint64_t pos)
{
    return plat::ReadFileAtExact(*m.pFile, p, n, pos, m.pcsIo);
}

bool WriteExact(const MEMO_FILE &m, const void *p, std::uint32_t n, std::uint64_t pos)
{
    return plat::WriteFileAtExact(*m.pFile, p, n, pos, m.pcsIo);
}

bool SizeOf(const MEMO_FILE &m, std::uint64_t *pullSize)
{
    plat::CsGuard g(*m.pcsIo);
    return plat::GetFileSize(*m.pFile, pullSize);
}

bool SetEndAt(const MEMO_FILE &m, std::uint64_t ullSize)
{
    plat::CsGuard g(*m.pcsIo);
    return plat::SetEndOfFileAt(*m.pFile, ullSize);
}

INTERNAL_ERROR ReadFailed(const MEMO_FILE &m) { return TblLogged(ERR_FILE_READ, 0, m.pszName); }
INTERNAL_ERROR WriteFailed(const MEMO_FILE &m) { return TblLogged(ERR_FILE_WRITE, 0, m.pszName); }
INTERNAL_ERROR Corrupt(const MEMO_FILE &m) { return TblLogged(ERR_MEMO_FILE_DAMAGED, 0, m.pszName); }

bool IsDbfTable(const OPEN_TABLE &t) { return t.ucTableType != TBL_TYPE_JXB; }

std::uint32_t CipherStart(const OPEN_TABLE &t) { return t.ucTableType == TBL_TYPE_JXB ? 1u + t.usRecordPrefix : 1u; }

// ---- headers ------------------------------------------------------------------------

INTERNAL_ERROR ReadFptHeader(const MEMO_FILE &m, FPT_HEADER &h)
{
    std::uint8_t raw[512];
    if (!ReadExact(m, raw, sizeof raw, 0)) return TblLogged(ERR_MEMO_CORRUPT, 0, m.pszName);
    FptParseHeader(raw, h);
    return 0;
}

INTERNAL_ERROR WriteFptHeader(const MEMO_FILE &m, FPT_HEADER &h)
{
    FptFormatHeader(h);
    return WriteExact(m, h.aucRaw, sizeof h.aucRaw, 0) ? 0 : WriteFailed(m);
}

INTERNAL_ERROR ReadJxvHeader(const MEMO_FILE &m, JXV_HEADER &h)
{
    std::uint8_t raw[JXV_LONG_HEADER] = {};
    if (!ReadExact(m, raw, JXV_SHORT_HEADER, 0)) return TblLogged(ERR_MEMO_CORRUPT, 0, m.pszName);
    std::uint32_t ulSize = JXV_SHORT_HEADER;
    if (plat::GetU16(raw + JXV_OFS_VERSION) == 1) {
        if (!ReadExact(m, raw + JXV_SHORT_HEADER, JXV_SHORT_HEADER, JXV_SHORT_HEADER))
            return TblLogged(ERR_MEMO_CORRUPT, 0, m.pszName);
        ulSize = JXV_LONG_HEADER;
        if (m.pucJxvVersion) *m.pucJxvVersion = 1;
    }
    JxvParseHeader(raw, ulSize, h);
    if (h.ulBlockSize == 0) return TblLogged(ERR_MEMO_CORRUPT, 0, m.pszName);
    // The open table's block size is the one every reference was made with.
    h.ulBlockSize = m.ulBlockSize;
    return 0;
}

INTERNAL_ERROR WriteJxvHeader(const MEMO_FILE &m, const JXV_HEADER &h)
{
    std::uint8_t raw[JXV_LONG_HEADER];
    JxvFormatHeader(h, raw);
    return WriteExact(m, raw, JxvHeaderSize(h), 0) ? 0 : WriteFailed(m);
}

class ChainIo : public JXV_CHAIN_IO {
public:
    explicit ChainIo(const MEMO_FILE &m) : m_(m) {}
    INTERNAL_ERROR ReadLink(std::uint32_t b, std::uint32_t *pulLength, std::uint32_t *pulNext) override
    {
        std::uint8_t x[8];
        if (!ReadExact(m_, x, 8, std::uint64_t(b) * m_.ulBlockSize)) return ReadFailed(m_);
        *pulLength = plat::GetU32(x);
        *pulNext = plat::GetU32(x + 4);
        return 0;
    }
    INTERNAL_ERROR WriteLink(std::uint32_t b, std::uint32_t ulLength, std::uint32_t ulNext) override
    {
        std::uint8_t x[8];
        if (bKeepUndo_ && std::none_of(aUndo_.begin(), aUndo_.end(), [&](const UNDO &u) { return u.ulBlock == b; })) {
            UNDO u{b, {}};
            if (!ReadExact(m_, u.aucBytes, 8, std::uint64_t(b) * m_.ulBlockSize)) return ReadFailed(m_);
            try {
                aUndo_.push_back(u);
            } catch (const std::bad_alloc &) {
                return TblLogged(ERR_NO_MEMORY, 0, m_.pszName);
            }
        }
        plat::PutU32(x, ulLength);
        plat::PutU32(x + 4, ulNext);
        return WriteExact(m_, x, 8, std::uint64_t(b) * m_.ulBlockSize) ? 0 : WriteFailed(m_);
    }
    // The bytes each link write replaces are kept, for a change that fails
    // before its header is written: the link may have gone into a value the
    // record still refers to (its replaced value, released first) or cut an
    // extent out of a chain the header as read still holds.
    void KeepUndo() { bKeepUndo_ = true; }
    void Undo()
    {
        for (auto it = aUndo_.rbegin(); it != aUndo_.rend(); ++it)
            (void)WriteExact(m_, it->aucBytes, 8, std::uint64_t(it->ulBlock) * m_.ulBlockSize);
        aUndo_.clear();
    }

private:
    struct UNDO {
        std::uint32_t ulBlock;
        std::uint8_t aucBytes[8];
    };
    const MEMO_FILE &m_;
    bool bKeepUndo_ = false;
    std::vector<UNDO> aUndo_;
};

bool Recycling() { return gusJxvRecycleVersion == 1; }

bool Overlaps(std::uint32_t b0, std::uint32_t n0, std::uint32_t b1, std::uint32_t n1);
void NoteReleased(const MEMO_FILE &m, std::uint32_t ulBlock);
INTERNAL_ERROR FinishChainRelease(const MEMO_FILE &m, JXV_HEADER &h, ChainIo &io, std::uint32_t b, std::uint32_t n,
                                  bool *pbDone);

// ---- releases in doubt ----------------------------------------------------------
// A release whose header write failed may have reached the file whole, in
// part (a chain head cut inside its bytes) or not at all, when the header
// as read could not be put back either. Its value stays held for a retry
// (memo_pending.h) and its extent is in doubt here until the file shows
// which: an allocation first finishes a chain head such a write tore (it
// would name blocks of another value) and forgets the value whose release
// is found on its chain; blocks handed out from an extent in doubt show
// that its release had landed. Either way no retry gives them back again.
// A leaf mutex, for the list and the tables' flag of a failed release.

struct DOUBTFUL_RELEASE {
    const OPEN_TABLE *pstTable;
    MEMO_RELEASE stBlocks;
};

std::mutex gmDoubt;
std::vector<DOUBTFUL_RELEASE> gaDoubt;   // under gmDoubt

void DoubtAdd(const MEMO_FILE &m, std::uint32_t ulBlock, std::uint32_t ulBlocks)
{
    if (!m.pstTable) return;
    std::lock_guard<std::mutex> g(gmDoubt);
    // A slot's first failure since its open: what an earlier table there left is stale.
    if (!m.pstTable->ucJxvReleaseFailed)
        std::erase_if(gaDoubt, [&](const DOUBTFUL_RELEASE &d) { return d.pstTable == m.pstTable; });
    m.pstTable->ucJxvReleaseFailed = 1;
    for (const DOUBTFUL_RELEASE &d : gaDoubt)
        if (d.pstTable == m.pstTable && d.stBlocks.ulBlock == ulBlock) return;
    try {
        gaDoubt.push_back({m.pstTable, MEMO_RELEASE{ulBlock, ulBlocks}});
    } catch (const std::bad_alloc &) {
        // Not recorded: a later allocation cannot tell, as before.
    }
}

void DoubtForget(const MEMO_FILE &m, std::uint32_t ulBlock)
{
    if (!m.pstTable) return;
    // The flag is read under the list's mutex: a release elsewhere forgets
    // its value outside csMemoIo.
    std::lock_guard<std::mutex> g(gmDoubt);
    if (!m.pstTable->ucJxvReleaseFailed) return;
    std::erase_if(gaDoubt, [&](const DOUBTFUL_RELEASE &d) {
        return d.pstTable == m.pstTable && (ulBlock == 0 || d.stBlocks.ulBlock == ulBlock);
    });
}

std::vector<MEMO_RELEASE> DoubtsOf(const MEMO_FILE &m)
{
    std::vector<MEMO_RELEASE> out;
    if (!m.pstTable) return out;
    std::lock_guard<std::mutex> g(gmDoubt);
    if (!m.pstTable->ucJxvReleaseFailed) return out;
    try {
        for (const DOUBTFUL_RELEASE &d : gaDoubt)
            if (d.pstTable == m.pstTable) out.push_back(d.stBlocks);
    } catch (const std::bad_alloc &) {
        // Those not listed are told as before the list existed.
    }
    return out;
}

// Before an allocation from a JXV header read under csMemoIo: a chain head
// that a release in doubt tore is finished, and a value whose release is on
// its chain is forgotten as held.
INTERNAL_ERROR DoubtSettleChains(const MEMO_FILE &m, JXV_HEADER &h, ChainIo &io)
{
    for (const MEMO_RELEASE &r : DoubtsOf(m)) {
        bool bDone = false;
        if (const INTERNAL_ERROR e = FinishChainRelease(m, h, io, r.ulBlock, r.ulBlocks, &bDone)) return e;
        if (bDone) NoteReleased(m, r.ulBlock);
    }
    return 0;
}

// After an allocation took [b, b + n): an extent in doubt among them was free
// in the file, so its release had landed and its value is no longer held.
void DoubtTaken(const MEMO_FILE &m, std::uint32_t b, std::uint32_t n)
{
    for (const MEMO_RELEASE &r : DoubtsOf(m))
        if (Overlaps(b, n, r.ulBlock, r.ulBlocks)) NoteReleased(m, r.ulBlock);
}

// ---- DBT length -------------------------------------------------------------------------

INTERNAL_ERROR DbtLength(const MEMO_FILE &m, const OPEN_TABLE *pt, std::uint32_t ulWorkArea, std::uint32_t ulBlock,
                         std::uint32_t ulRecord, std::uint32_t *pulLength, bool *pbBinary)
{
    *pulLength = 0;
    if (pbBinary) *pbBinary = false;
    if (ulBlock == 0) return TblLogged(ERR_BAD_FILE_OFFSET, 0, m.pszName);
    std::uint64_t ullSize = 0;
    if (!SizeOf(m, &ullSize)) return ReadFailed(m);
    const std::uint64_t ullStart = std::uint64_t(ulBlock) * MEMO_DBT_BLOCK_SIZE;
    if (ullStart >= ullSize) return Corrupt(m);
    const bool bEnciphered = pt && MemoValuesEnciphered(*pt);
    std::vector<std::uint8_t> chunk(kDbtScanChunk);
    std::uint64_t ullDone = 0;
    while (ullStart + ullDone < ullSize) {
        const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(kDbtScanChunk, ullSize - ullStart - ullDone));
        if (!ReadExact(m, chunk.data(), n, ullStart + ullDone)) return ReadFailed(m);
        const bool bHeader = ullDone == 0 && MemoIsBinaryHeader(chunk.data(), n);
        if (bEnciphered && !bHeader) {
            if (!MemoDecipherCopy(*pt, ulWorkArea, ulRecord, ullDone, chunk.data(), n))
                return TblLogged(ERR_PASSWORD_READ, 0, m.pszName);
        }
        if (bHeader) {
            const std::uint64_t ullLen = std::uint64_t(MemoBinaryDataLength(chunk.data())) + MEMO_BLOB_HEADER_SIZE;
            if (ullStart + ullLen <= ullSize && ullLen <= MEMO_MAX_VALUE_LENGTH) {
                *pulLength = std::uint32_t(ullLen);
                if (pbBinary) *pbBinary = true;
            } else {
                *pulLength = 9;   // the header's own first 0x1A
            }
            return 0;
        }
        const std::uint8_t *p = static_cast<const std::uint8_t *>(std::memchr(chunk.data(), MEMO_TERMINATOR, n));
        if (p) {
            const std::uint64_t ullLen = ullDone + std::uint64_t(p - chunk.data());
            if (ullLen > MEMO_MAX_VALUE_LENGTH) return Corrupt(m);
            *pulLength = std::uint32_t(ullLen);
            return 0;
        }
        ullDone += n;
        if (ullDone > MEMO_MAX_VALUE_LENGTH) return Corrupt(m);
    }
    return Corrupt(m);
}

// ---- writes ---------------------------------------------------------------------------------

bool IsDbtTextValue(const MEMO_WRITE &w)
{
    if (w.ulDataLength != w.ulTotal || w.ulTotal == 0) return false;
    if (MemoIsBinaryHeader(w.pucData, w.ulDataLength)) return false;
    return w.pucData[w.ulTotal - 1] == MEMO_TERMINATOR;
}

// A whole value sent without its terminator (text without the trailing
// byte, a binary value without the header) would end at the next 0x1A in
// the file: the tail of the value it replaces in place, or whatever is
// written behind it at the end. It gets its terminator here, behind every
// byte that was sent. Enciphered values carry theirs in the cipher text.
bool NeedsOwnTerminator(const MEMO_FILE &m, const MEMO_WRITE &w)
{
    if (w.ulDataLength != w.ulTotal || w.ulTotal == 0) return false;
    if (MemoIsBinaryHeader(w.pucData, w.ulDataLength)) return false;
    if (w.pucData[w.ulTotal - 1] == MEMO_TERMINATOR) return false;
    return !(m.pstTable && MemoValuesEnciphered(*m.pstTable));
}

INTERNAL_ERROR WriteDbt(MEMO_FILE &m, const MEMO_WRITE &w, bool bOldSound, std::uint32_t ulOldLength, bool bOldBinary,
                        std::uint32_t *pulBlock, bool *pbNewSpace)
{
    const std::uint32_t S = w.ulTotal;
    const std::uint32_t W = std::min(w.ulDataLength, S);
    const bool bOwnEnd = NeedsOwnTerminator(m, w);
    const bool bText = bOwnEnd || IsDbtTextValue(w);
    // The bytes the value owns up to and including its terminator.
    const std::uint32_t T = S + (bOwnEnd ? 1 : 0);
    static const std::uint8_t kEnd = MEMO_TERMINATOR;
    plat::CsGuard g(*m.pcsIo);
    bool bNew = !bOldSound || DbtNeedsNewSpace(true, ulOldLength, bOldBinary, T);
    if (m.bForceNewSpace && S > 0) bNew = true;
    if (!bNew) {
        const std::uint64_t ullOwned =
            std::uint64_t(bOldBinary ? MemoBlocksFor(ulOldLength, 512) : ulOldLength / 512 + 1) * 512;
        const std::uint64_t ullPos = std::uint64_t(w.ulOldBlock) * MEMO_DBT_BLOCK_SIZE;
        if (!WriteExact(m, w.pucData, W, ullPos)) return WriteFailed(m);
        if (bOwnEnd && !WriteExact(m, &kEnd, 1, ullPos + S)) return WriteFailed(m);
        // A second terminator where the value's blocks have room: readers
        // that stop at the pair stop here.
        if (bText && T < ullOwned && !WriteExact(m, &kEnd, 1, ullPos + T)) return WriteFailed(m);
        // A value whose bytes follow in pieces owns its whole length now,
        // also over the last value of the file, or its pieces would not fit.
        if (W < S) {
            std::uint64_t ullNow = 0;
            if (!SizeOf(m, &ullNow)) return ReadFailed(m);
            const std::uint64_t ullTo = ullPos + std::min<std::uint64_t>(std::uint64_t(T) + 1, ullOwned);
            if (ullNow < ullTo && !SetEndAt(m, ullTo)) return TblLogged(ERR_SET_END_OF_FILE, 0, m.pszName);
        }
        *pulBlock = w.ulOldBlock;
        *pbNewSpace = false;
        return 0;
    }
    std::uint64_t ullEnd = 0;
    if (!SizeOf(m, &ullEnd)) return ReadFailed(m);
    if (ullEnd < MEMO_DBT_BLOCK_SIZE) return Corrupt(m);
    const std::uint64_t ullBlock = (ullEnd + MEMO_DBT_BLOCK_SIZE) / MEMO_DBT_BLOCK_SIZE;
    // Positions are 32-bit in the programs that share the file: refuse
    // before a block number would wrap onto the start of the file.
    if (ullBlock + MemoBlocksFor(std::uint64_t(T) + 1, MEMO_DBT_BLOCK_SIZE) > DBT_MAX_BLOCKS)
        return TblLogged(ERR_MEMO_BLOCKS_EXHAUSTED, 0, m.pszName);
    const std::uint64_t ullPos = ullBlock * MEMO_DBT_BLOCK_SIZE;
    // Closes the last value with a second terminator.
    if (!WriteExact(m, &kEnd, 1, ullEnd)) return WriteFailed(m);
    JEX_CRASH_POINT("memo.dbt.after_terminator");
    if (!WriteExact(m, w.pucData, W, ullPos)) return WriteFailed(m);
    if (bOwnEnd && !WriteExact(m, &kEnd, 1, ullPos + S)) return WriteFailed(m);
    if (bText && T % MEMO_DBT_BLOCK_SIZE != 0 && !WriteExact(m, &kEnd, 1, ullPos + T)) return WriteFailed(m);
    JEX_CRASH_POINT("memo.dbt.after_value");
    if (W < S || gucFlushEofOnAppend) {
        std::uint64_t ullNow = 0;
        if (!SizeOf(m, &ullNow)) return ReadFailed(m);
        if (ullNow < ullPos + T + 1 && !SetEndAt(m, ullPos + T + 1))
            return TblLogged(ERR_SET_END_OF_FILE, 0, m.pszName);
    }
    std::uint64_t ullNow = 0;
    if (!SizeOf(m, &ullNow)) return ReadFailed(m);
    std::uint8_t next[4];
    plat::PutU32(next, std::uint32_t((ullNow + 511) / 512));
    if (!WriteExact(m, next, 4, 0)) return WriteFailed(m);
    *pulBlock = std::uint32_t(ullBlock);
    *pbNewSpace = true;
    return 0;
}

// The old value of an FPT or JXV write: its block count when it lies inside
// the file's data area, else none (a stale or foreign block is never
// written over or released).
std::uint32_t OldBlocks(const MEMO_FILE &m, const MEMO_WRITE &w, std::uint32_t h, std::uint64_t ullSize)
{
    if (w.ulOldBlock < MemoFirstDataBlock(m)) return 0;
    const std::uint64_t ullPos = std::uint64_t(w.ulOldBlock) * m.ulBlockSize;
    if (m.ucMemoType == TBL_MEMO_FPT) {
        // A varchar value has no block header: its length is the record's
        // (which counts the DBF trailing byte the file does not keep), or
        // one byte when the caller has none. Counting fewer blocks than the
        // value holds would leave the rest neither used nor free.
        std::uint32_t ulLen = w.bVarchar && w.ulOldLength > 1 ? w.ulOldLength - 1 : 1;
        if (!w.bVarchar) {
            std::uint8_t x[8];
            if (ullPos + 8 > ullSize || !ReadExact(m, x, 8, ullPos)) return 0;
            ulLen = plat::GetU32BE(x + 4);
        }
        if (ullPos + h + ulLen > ullSize) return 0;
        return MemoBlocksFor(std::uint64_t(ulLen) + h, m.ulBlockSize);
    }
    if (w.ulOldLength == 0) return 0;
    if (ullPos + w.ulOldLength > ullSize) return 0;
    return MemoBlocksFor(w.ulOldLength, m.ulBlockSize);
}

// The start of the value a write replaces, where its plan reads it: a block
// past the end of the file holds none (DBT: the scan for its end reaches the
// end of the file; FPT: the read of its block header is short). The plans of
// a varchar value and of a JXV value read nothing: such a block is no value
// to rewrite or release (OldBlocks), and the write takes new space. Blocks
// inside the header are no value either.
INTERNAL_ERROR CheckOldStart(const MEMO_FILE &m, const MEMO_WRITE &w)
{
    if (w.ulOldBlock == 0) return 0;
    if (m.ucMemoType == TBL_MEMO_DBT) {
        std::uint32_t ulLength = 0;
        bool bBinary = false;
        plat::CsGuard g(*m.pcsIo);
        const INTERNAL_ERROR e = DbtLength(m, m.pstTable, w.ulWorkArea, w.ulOldBlock, w.ulRecord, &ulLength, &bBinary);
        // Without the password the length cannot be found: the value is
        // then kept and the new one takes new space.
        return e == ERR_PASSWORD_READ ? 0 : e;
    }
    if (m.ucMemoType != TBL_MEMO_FPT || w.bVarchar) return 0;
    if (w.ulOldBlock < MemoFirstDataBlock(m)) return 0;
    std::uint64_t ullSize = 0;
    if (!SizeOf(m, &ullSize)) return ReadFailed(m);
    const std::uint64_t ullPos = std::uint64_t(w.ulOldBlock) * m.ulBlockSize;
    return ullPos + FPT_BLOCK_HEADER_SIZE > ullSize ? ReadFailed(m) : 0;
}

INTERNAL_ERROR WriteListed(MEMO_FILE &m, const MEMO_WRITE &w, std::uint32_t *pulBlock, bool *pbNewSpace)
{
    const bool bFpt = m.ucMemoType == TBL_MEMO_FPT;
    const std::uint32_t h = bFpt && !w.bVarchar ? FPT_BLOCK_HEADER_SIZE : 0;
    // A DBF value carries a trailing byte that an FPT file does not keep.
    const std::uint32_t S = bFpt ? (w.ulTotal ? w.ulTotal - 1 : 0) : w.ulTotal;
    const std::uint32_t W = std::min(w.ulDataLength, S);
    plat::CsGuard g(*m.pcsIo);
    std::uint64_t ullSize = 0;
    if (!SizeOf(m, &ullSize)) return ReadFailed(m);
    const std::uint32_t d = OldBlocks(m, w, h, ullSize);
    const std::uint32_t ulOld = d ? w.ulOldBlock : 0;
    const std::uint32_t e = (std::uint64_t(S) + h) ? MemoBlocksFor(std::uint64_t(S) + h, m.ulBlockSize) : 0;
    std::uint32_t ulBlock = ulOld;
    bool bFromEnd = false;
    if (d != e || m.bForceNewSpace || !ulOld || w.bReplaceOnly) {
        FPT_HEADER fh;
        JXV_HEADER jh;
        ChainIo io(m);
        io.KeepUndo();
        if (bFpt) {
            if (const INTERNAL_ERROR x = ReadFptHeader(m, fh)) return x;
        } else if (const INTERNAL_ERROR x = ReadJxvHeader(m, jh)) {
            return x;
        } else if (const INTERNAL_ERROR y = DoubtSettleChains(m, jh, io)) {
            return y;
        }
        FPT_HEADER fhBefore = fh;
        const JXV_HEADER jhBefore = jh;
        std::uint32_t &ulNextFree = bFpt ? fh.ulNextFree : jh.ulNextFree;
        auto alloc = [&](std::uint32_t n, std::uint32_t *pb) -> INTERNAL_ERROR {
            const std::uint32_t ulEndBefore = ulNextFree;
            const INTERNAL_ERROR x = bFpt ? FptAllocBlocks(fh, n, pb) : JxvAllocBlocks(jh, n, Recycling(), io, pb);
            if (x) return TblLogged(x, 0, m.pszName);
            bFromEnd = *pb == ulEndBefore || std::uint64_t(*pb) * m.ulBlockSize >= ullSize;
            return 0;
        };
        auto release = [&](std::uint32_t b, std::uint32_t n) -> INTERNAL_ERROR {
            if (bFpt) {
                FptFreeBlocks(fh, b, n);
                return 0;
            }
            return JxvFreeBlocks(jh, b, n, Recycling(), io);
        };
        INTERNAL_ERROR x = 0;
        if (m.bForceNewSpace) {
            // The replaced value keeps its space while a trigger may still read it.
            if (e > 0) x = alloc(e, &ulBlock);
            else if (ulOld) x = release(ulOld, d), ulBlock = 0;
        } else if (ulOld && w.bReplaceOnly) {
            // Released only once the record refers to the new value.
            ulBlock = 0;
            if (e > 0) x = alloc(e, &ulBlock);
            if (!x && w.pstDeferredRelease) *w.pstDeferredRelease = MEMO_RELEASE{ulOld, d};
        } else if (ulOld && e < d) {
            x = release(ulOld + e, d - e);
            if (e == 0) ulBlock = 0;
        } else if (ulOld && w.pstDeferredRelease && e > 0) {
            // The old value stays whole until the record refers to the new one.
            x = alloc(e, &ulBlock);
            if (!x) *w.pstDeferredRelease = MEMO_RELEASE{ulOld, d};
        } else {
            if (ulOld) x = release(ulOld, d);
            if (!x && e > 0) x = alloc(e, &ulBlock);
            else if (e == 0) ulBlock = 0;
        }
        if (!x && ulBlock && (std::uint64_t(ulBlock) + e) * m.ulBlockSize > 0xFFFFFFFFull)
            x = TblLogged(ERR_MEMO_BLOCKS_EXHAUSTED, 0, m.pszName);
        if (x) {
            io.Undo();
            return x;
        }
        // A header write that fails may still have changed part of the
        // header (its next free block first): the header as read goes back,
        // so that the blocks it would have taken are not lost, then the
        // links the change wrote.
        if (bFpt) {
            if (const INTERNAL_ERROR y = WriteFptHeader(m, fh)) {
                (void)WriteFptHeader(m, fhBefore);
                return y;
            }
        } else if (const INTERNAL_ERROR y = WriteJxvHeader(m, jh)) {
            (void)WriteJxvHeader(m, jhBefore);
            io.Undo();
            return y;
        }
        if (ulBlock && ulBlock != ulOld) DoubtTaken(m, ulBlock, e);
        if (w.pstTaken && ulBlock && ulBlock != ulOld) *w.pstTaken = MEMO_RELEASE{ulBlock, e};
        JEX_CRASH_POINT("memo.list.after_header");
    }
    if (ulBlock) {
        const std::uint64_t ullPos = std::uint64_t(ulBlock) * m.ulBlockSize;
        if (h) {
            std::uint8_t x[8];
            plat::PutU32BE(x, w.ulFptType);
            plat::PutU32BE(x + 4, S);
            if (!WriteExact(m, x, 8, ullPos)) return WriteFailed(m);
        }
        if (!WriteExact(m, w.pucData, W, ullPos + h)) return WriteFailed(m);
        JEX_CRASH_POINT("memo.list.after_value");
        if (bFromEnd && (W < S || gucFlushEofOnAppend)) {
            std::uint64_t ullNow = 0;
            if (!SizeOf(m, &ullNow)) return ReadFailed(m);
            if (ullNow < ullPos + h + S && !SetEndAt(m, ullPos + h + S))
                return TblLogged(ERR_SET_END_OF_FILE, 0, m.pszName);
        }
    }
    *pulBlock = ulBlock;
    *pbNewSpace = ulBlock != w.ulOldBlock;
    return 0;
}

// ---- record references ---------------------------------------------------------------------

bool IsMemoLikeColumn(const OPEN_TABLE &t, const COLUMN_ENTRY &c)
{
    if (t.ucTableType == TBL_TYPE_JXB) return c.usType == JXB_MEMO || c.usType == JXB_BINARY || c.usType == JXB_IMAGE;
    const char k = char(c.usType);
    return k == 'M' || k == 'G' || k == 'P';
}

bool IsVarcharColumn(const OPEN_TABLE &t, const COLUMN_ENTRY &c)
{
    if (t.ucTableType == TBL_TYPE_JXB) return c.usType == JXB_VARCHAR && c.usLength >= 6;
    return c.usType == 'V' && c.usLength >= 6;
}

WORK_AREA *WorkAreaOf(std::uint32_t ulWorkArea)
{
    if (!gpstWorkAreaTable || ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) return nullptr;
    return &gpstWorkAreaTable[ulWorkArea];
}

std::uint32_t FptTypeForCopy(const OPEN_TABLE &src, std::uint32_t ulSrcType, const std::uint8_t *v, std::uint32_t n)
{
    if (src.ucMemoType == TBL_MEMO_FPT) return ulSrcType;
    return MemoIsBinaryHeader(v, n) ? FptBlockTypeOfKind(0) : 1;
}

} // namespace

// ---- access -------------------------------------------------------------------------------------

std::uint32_t MemoMaxRead() { return COMM_MAX_MESSAGE_LENGTH - 64; }

MEMO_FILE MemoFileOf(OPEN_TABLE &t)
{
    MEMO_FILE m;
    m.pFile = &t.hMemoFile;
    m.pcsIo = &t.csMemoIo;
    m.ucMemoType = t.ucMemoType;
    m.ulBlockSize = t.ucMemoType == TBL_MEMO_DBT ? MEMO_DBT_BLOCK_SIZE : t.ulMemoBlockSize;
    m.pucJxvVersion = &t.ucJxvHeaderVersion;
    m.pszName = t.pszMemoFileName ? t.pszMemoFileName : t.acTableName;
    m.bForceNewSpace = t.ulTriggerFlags != 0;
    m.pstTable = &t;
    return m;
}

std::uint32_t MemoFirstDataBlock(const MEMO_FILE &m)
{
    switch (m.ucMemoType) {
    case TBL_MEMO_DBT: return 1;
    case TBL_MEMO_FPT: return m.ulBlockSize ? 511 / m.ulBlockSize + 1 : 1;
    case TBL_MEMO_JXV:
        return JxvHeaderBlocks(m.pucJxvVersion && *m.pucJxvVersion ? JXV_LONG_HEADER : JXV_SHORT_HEADER, m.ulBlockSize);
    default: return 1;
    }
}

INTERNAL_ERROR MemoGetFileHandle(std::uint32_t ulTable, plat::File **ppFile)
{
    *ppFile = nullptr;
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (!t.hMemoFile.IsOpen() || t.ucMemoType == TBL_MEMO_NONE)
        return TblLogged(ERR_BAD_FILE_HANDLE, 0, t.acTableName);
    *ppFile = &t.hMemoFile;
    return 0;
}

INTERNAL_ERROR DbtMemoLength(OPEN_TABLE &t, std::uint32_t ulBlock, std::uint32_t ulRecord, std::uint32_t ulWorkArea,
                             std::uint32_t *pulLength, bool *pbBinary)
{
    const MEMO_FILE m = MemoFileOf(t);
    return DbtLength(m, &t, ulWorkArea, ulBlock, ulRecord, pulLength, pbBinary);
}

INTERNAL_ERROR FptReadBlockHeader(const MEMO_FILE &m, std::uint32_t ulBlock, std::uint32_t *pulLength,
                                  std::uint32_t *pulType)
{
    *pulLength = 0;
    *pulType = 0;
    std::uint64_t ullSize = 0;
    if (!SizeOf(m, &ullSize)) return ReadFailed(m);
    const std::uint64_t ullPos = std::uint64_t(ulBlock) * m.ulBlockSize;
    if (ulBlock < MemoFirstDataBlock(m) || ullPos + 8 > ullSize) return TblLogged(ERR_BAD_FILE_OFFSET, 0, m.pszName);
    std::uint8_t x[8];
    if (!ReadExact(m, x, 8, ullPos)) return ReadFailed(m);
    // A value the file does not hold whole is damage: its length must not
    // size a read or a release.
    const std::uint32_t ulLength = plat::GetU32BE(x + 4);
    if (ullPos + 8 + ulLength > ullSize) return Corrupt(m);
    *pulType = plat::GetU32BE(x);
    *pulLength = ulLength;
    return 0;
}

INTERNAL_ERROR MemoRead(std::uint32_t ulTable, std::uint32_t ulBlock, std::uint32_t ulRecord, std::uint32_t ulWorkArea,
                        std::uint32_t *pulLength, std::uint8_t *pucTextFlag)
{
    *pulLength = 0;
    *pucTextFlag = 1;
    plat::File *pf = nullptr;
    if (const INTERNAL_ERROR e = MemoGetFileHandle(ulTable, &pf)) return e;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    const MEMO_FILE m = MemoFileOf(t);
    switch (t.ucMemoType) {
    case TBL_MEMO_DBT: return DbtLength(m, &t, ulWorkArea, ulBlock, ulRecord, pulLength, nullptr);
    case TBL_MEMO_FPT: {
        std::uint32_t ulType = 0;
        if (const INTERNAL_ERROR e = FptReadBlockHeader(m, ulBlock, pulLength, &ulType)) return e;
        *pucTextFlag = FptTextFlagOfType(ulType);
        return 0;
    }
    default: return TblLogged(ERR_BAD_MEMO_TYPE, 0, t.acTableName);
    }
}

INTERNAL_ERROR MemoReadBlock(const MEMO_FILE &m, std::uint32_t ulBlock, std::uint64_t ullOffset, std::uint8_t ucAccess,
                             std::uint32_t *pulLength, std::uint8_t *pucTextFlag, std::uint8_t *pucDest)
{
    std::uint32_t ulWanted = *pulLength;
    *pulLength = 0;
    *pucTextFlag = 1;
    // One hold of the memo lock for the block header and the bytes: a value
    // written in place meanwhile cannot give a length of one value and the
    // bytes of another.
    plat::CsGuard g(*m.pcsIo);
    std::uint64_t ullPos = 0;
    switch (ucAccess) {
    case MEMO_ACCESS_DBT:
    case MEMO_ACCESS_DBT_RAW:
        ullPos = std::uint64_t(ulBlock) * MEMO_DBT_BLOCK_SIZE + ullOffset;
        if (ullPos < MEMO_DBT_BLOCK_SIZE) return TblLogged(ERR_BAD_FILE_OFFSET, 0, m.pszName);
        break;
    case MEMO_ACCESS_FPT: {
        std::uint32_t ulLen = 0, ulType = 0;
        if (const INTERNAL_ERROR e = FptReadBlockHeader(m, ulBlock, &ulLen, &ulType)) return e;
        *pucTextFlag = FptTextFlagOfType(ulType);
        // The value ends where its header says: the next value is not part of it.
        ulWanted = ullOffset >= ulLen ? 0 : std::uint32_t(std::min<std::uint64_t>(ulWanted, ulLen - ullOffset));
        ullPos = std::uint64_t(ulBlock) * m.ulBlockSize + FPT_BLOCK_HEADER_SIZE + ullOffset;
        break;
    }
    case MEMO_ACCESS_FPT_RAW:
    case MEMO_ACCESS_JXV:
        if (ulBlock < MemoFirstDataBlock(m)) return TblLogged(ERR_BAD_FILE_OFFSET, 0, m.pszName);
        ullPos = std::uint64_t(ulBlock) * m.ulBlockSize + ullOffset;
        break;
    default: return TblLogged(ERR_BAD_MEMO_TYPE, 0, m.pszName);
    }
    // The file's size is asked only when the read comes up short (or reads
    // nothing): a start past the end is a bad offset, one at the end reads
    // nothing.
    const std::uint32_t n = std::min(ulWanted, MemoMaxRead());
    std::uint32_t ulDone = 0;
    if (n > 0 && !ReadAt(m, pucDest, n, ullPos, &ulDone)) return ReadFailed(m);
    if (ulDone < n || n == 0) {
        std::uint64_t ullSize = 0;
        if (!SizeOf(m, &ullSize)) return ReadFailed(m);
        if (ullPos > ullSize) return TblLogged(ERR_BAD_FILE_OFFSET, 0, m.pszName);
    }
    *pulLength = ulDone;
    return 0;
}

INTERNAL_ERROR MemoWriteValue(MEMO_FILE &m, const MEMO_WRITE &w, std::uint32_t *pulBlock, bool *pbNewSpace)
{
    *pulBlock = 0;
    *pbNewSpace = false;
    if (!m.pFile || !m.pFile->IsOpen()) return TblLogged(ERR_BAD_FILE_HANDLE, 0, m.pszName);
    switch (m.ucMemoType) {
    case TBL_MEMO_DBT: {
        std::uint32_t ulOldLength = 0;
        bool bOldBinary = false, bOldSound = false;
        if (w.ulOldBlock && !w.bReplaceOnly) {
            plat::CsGuard g(*m.pcsIo);
            const INTERNAL_ERROR e =
                DbtLength(m, m.pstTable, w.ulWorkArea, w.ulOldBlock, w.ulRecord, &ulOldLength, &bOldBinary);
            // An old value the file does not hold fails the write before it
            // changes anything; one that cannot be deciphered is kept.
            if (e && e != ERR_PASSWORD_READ) return e;
            bOldSound = e == 0;
        }
        return WriteDbt(m, w, bOldSound, ulOldLength, bOldBinary, pulBlock, pbNewSpace);
    }
    case TBL_MEMO_FPT:
    case TBL_MEMO_JXV:
        if (const INTERNAL_ERROR e = CheckOldStart(m, w)) return e;
        return WriteListed(m, w, pulBlock, pbNewSpace);
    default: return TblLogged(ERR_BAD_MEMO_TYPE, 0, m.pszName);
    }
}

INTERNAL_ERROR MemoWriteData(std::uint32_t ulConnection, std::uint32_t ulTable, const MEMO_WRITE &w,
                             std::uint32_t *pulBlock, bool *pbNewSpace)
{
    *pulBlock = 0;
    *pbNewSpace = false;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    const USER_ENTRY *u = TblUser(ulConnection);
    if (u && u->ucInTransaction && !t.ucNoTransaction) {
        // The transaction layer logs the value and answers its block.
        if (!gpfnTpsLogMemoWrite) return TblLogged(ERR_IN_TRANSACTION, ulConnection, t.acTableName);
        return gpfnTpsLogMemoWrite(ulConnection, ulTable, w, pulBlock, pbNewSpace);
    }
    plat::File *pf = nullptr;
    if (const INTERNAL_ERROR e = MemoGetFileHandle(ulTable, &pf)) return e;
    MEMO_FILE m = MemoFileOf(t);
    return MemoWriteValue(m, w, pulBlock, pbNewSpace);
}

namespace {

// A value held for its record (memo_pending.h) is no longer held once its
// blocks go back by any path.
void NoteReleased(const MEMO_FILE &m, std::uint32_t ulBlock)
{
    DoubtForget(m, ulBlock);
    if (!m.pstTable || !gpstFileTable || m.pstTable < gpstFileTable || m.pstTable >= gpstFileTable + gulFileTableSize)
        return;
    MemoPendingReleased(std::uint32_t(m.pstTable - gpstFileTable), ulBlock);
}

} // namespace

namespace {

bool Overlaps(std::uint32_t b0, std::uint32_t n0, std::uint32_t b1, std::uint32_t n1)
{
    return std::uint64_t(b0) < std::uint64_t(b1) + n1 && std::uint64_t(b1) < std::uint64_t(b0) + n0;
}

// A release onto a size-class chain writes the extent's link, then the
// header with the extent as the chain's head. When that header write was
// cut short and could not be put back, the head on disk is the extent (the
// release happened) or, cut inside the head, its first bytes are the
// extent's and the rest the old head's, which the extent's link names. A
// retry must not link the extent again (a block twice on a chain is handed
// to two values): *pbDone when the extent is on its chain already, after
// a torn head is finished. A chain that leaves the data area or loops ends
// the walk: the allocation cuts such a chain.
INTERNAL_ERROR FinishChainRelease(const MEMO_FILE &m, JXV_HEADER &h, ChainIo &io, std::uint32_t b, std::uint32_t n,
                                  bool *pbDone)
{
    *pbDone = false;
    const std::uint32_t ulFirst = JxvHeaderBlocks(JxvHeaderSize(h), h.ulBlockSize);
    if (h.usVersion != 1 || n == 0 || b < ulFirst || std::uint64_t(b) + n > h.ulNextFree) return 0;
    std::uint32_t &ulHead = h.aulHead[JxvClassOf(h, n) - 1];
    if (ulHead == 0) return 0;
    if (ulHead != b) {
        std::uint32_t ulLength = 0, ulNext = 0;
        if (const INTERNAL_ERROR e = io.ReadLink(b, &ulLength, &ulNext)) return e;
        for (std::uint32_t k = 1; k < 4 && ulLength == n && ulNext != ulHead; ++k) {
            const std::uint32_t ulLow = (1u << (8 * k)) - 1;
            if (((b & ulLow) | (ulNext & ~ulLow)) != ulHead) continue;
            ulHead = b;
            if (const INTERNAL_ERROR e = WriteJxvHeader(m, h)) return e;
            *pbDone = true;
            return 0;
        }
    }
    std::uint32_t x = ulHead;
    for (std::uint32_t ulSteps = 0; x != 0 && ulSteps <= h.ulNextFree; ++ulSteps) {
        if (x < ulFirst || x >= h.ulNextFree) return 0;
        std::uint32_t ulLength = 0, ulNext = 0;
        if (const INTERNAL_ERROR e = io.ReadLink(x, &ulLength, &ulNext)) return e;
        if (Overlaps(b, n, x, ulLength)) {
            *pbDone = true;
            return 0;
        }
        x = ulNext;
    }
    return 0;
}

// Gives an extent back to the free list of the memo header. Its value is
// forgotten as held (memo_pending.h) only once the header that records the
// release is written: after a failure the blocks are still allocated, and
// a value held there stays held for a later release to retry.
INTERNAL_ERROR FreeExtent(MEMO_FILE &m, std::uint32_t ulBlock, std::uint32_t ulBlocks)
{
    INTERNAL_ERROR e = 0;
    {
        plat::CsGuard g(*m.pcsIo);
        if (m.ucMemoType == TBL_MEMO_FPT) {
            FPT_HEADER h;
            e = ReadFptHeader(m, h);
            if (!e) {
                FPT_HEADER hBefore = h;
                FptFreeBlocks(h, ulBlock, ulBlocks);
                if ((e = WriteFptHeader(m, h)) != 0) (void)WriteFptHeader(m, hBefore);
            }
            if (e) DoubtAdd(m, ulBlock, ulBlocks);
        } else {
            JXV_HEADER h;
            e = ReadJxvHeader(m, h);
            ChainIo io(m);
            bool bDone = false;
            // Only a release after a failed one can meet its extent linked
            // already; the others skip the walk of the chain.
            if (!e && m.pstTable && m.pstTable->ucJxvReleaseFailed)
                e = FinishChainRelease(m, h, io, ulBlock, ulBlocks, &bDone);
            if (!e && !bDone) {
                const JXV_HEADER hBefore = h;
                e = JxvFreeBlocks(h, ulBlock, ulBlocks, Recycling(), io);
                // A header write cut short may have put part of the new
                // header down: the header as read goes back, so that the
                // retry starts from the file as it was.
                if (!e && (e = WriteJxvHeader(m, h)) != 0) (void)WriteJxvHeader(m, hBefore);
            }
            if (e) DoubtAdd(m, ulBlock, ulBlocks);
        }
    }
    if (!e) NoteReleased(m, ulBlock);
    return e;
}

} // namespace

INTERNAL_ERROR MemoReleaseBlocks(MEMO_FILE &m, const MEMO_RELEASE &r)
{
    if (r.ulBlock == 0 || r.ulBlocks == 0 || m.ucMemoType == TBL_MEMO_DBT) return 0;
    return FreeExtent(m, r.ulBlock, r.ulBlocks);
}

INTERNAL_ERROR MemoFreeValue(MEMO_FILE &m, std::uint32_t ulBlock, std::uint32_t ulLength)
{
    if (ulBlock == 0 || m.ucMemoType == TBL_MEMO_DBT || m.ucMemoType == TBL_MEMO_NONE) return 0;
    if (ulBlock < MemoFirstDataBlock(m)) return 0;
    if (m.ucMemoType == TBL_MEMO_FPT) {
        std::uint32_t ulLen = 0, ulType = 0;
        if (FptReadBlockHeader(m, ulBlock, &ulLen, &ulType) != 0) {
            NoteReleased(m, ulBlock);   // nothing sound to release, nothing to hold
            return 0;
        }
        return FreeExtent(m, ulBlock, MemoBlocksFor(std::uint64_t(ulLen) + FPT_BLOCK_HEADER_SIZE, m.ulBlockSize));
    }
    if (ulLength == 0) {
        NoteReleased(m, ulBlock);
        return 0;
    }
    return FreeExtent(m, ulBlock, MemoBlocksFor(ulLength, m.ulBlockSize));
}

const COLUMN_ENTRY *MemoColumnAt(const OPEN_TABLE &t, std::uint32_t ulOffset, bool bVarchar)
{
    for (std::uint16_t i = 0; i < t.usNumFields; ++i) {
        const COLUMN_ENTRY &c = t.pstColumns[i];
        if (c.usOffset != ulOffset || std::uint32_t(c.usOffset) + c.usLength > t.ulRecordLength) continue;
        if (bVarchar ? IsVarcharColumn(t, c) : IsMemoLikeColumn(t, c)) return &c;
    }
    return nullptr;
}

void MemoGetReference(const OPEN_TABLE &t, const COLUMN_ENTRY &c, const std::uint8_t *pucImage,
                      std::uint32_t *pulBlock, std::uint32_t *pulLength, bool bVarchar)
{
    *pulBlock = 0;
    *pulLength = 0;
    const std::uint8_t *f = pucImage + c.usOffset;
    if (bVarchar) {
        const std::uint32_t w = c.usLength;
        const std::uint8_t *tail = f + w - 6;
        bool bBlank = true;
        for (int i = 0; i < 6; ++i)
            if (tail[i] != ' ' && tail[i] != 0) bBlank = false;
        if (bBlank) return;
        const std::uint32_t ulInline = t.ucTableType == TBL_TYPE_JXB ? w - 6 : w - 7;
        const std::uint32_t ulTotal = plat::GetU16(tail + 4);
        *pulBlock = plat::GetU32(tail);
        *pulLength = ulTotal > ulInline ? ulTotal - ulInline : 0;
        if (*pulLength == 0) *pulBlock = 0;
        return;
    }
    *pulBlock = CopyGetMemoBlock(f, c.usLength);
    if (t.ucTableType == TBL_TYPE_JXB && c.usLength >= 8) *pulLength = plat::GetU32(f + 4);
}

INTERNAL_ERROR MemoStoreReference(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                                  std::uint32_t ulRecord, std::uint32_t ulBlock, std::uint32_t ulFieldOffset,
                                  bool bVarchar, std::uint32_t ulLength)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    const COLUMN_ENTRY *pc = MemoColumnAt(t, ulFieldOffset, bVarchar);
    if (!pc) return TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, t.acTableName);
    std::vector<std::uint8_t> rec;
    try {
        rec.resize(t.ulRecordLength);
    } catch (const std::bad_alloc &) {
        return TblLogged(ERR_NO_MEMORY, ulConnection, t.acTableName);
    }
    if (const INTERNAL_ERROR e = DbfReadRecordRaw(ulTable, ulRecord, rec.data(), nullptr)) return e;
    const bool bEnciphered = TblIsRecordEncrypted(rec[0], t.ucTableType);
    const std::uint32_t ulStart = CipherStart(t);
    RC4_STATE *pCipher = nullptr;
    if (bEnciphered) {
        std::uint32_t ulWa = 0;
        const USER_ENTRY *u = TblUser(ulConnection);
        if (u && usHandle && usHandle < u->usHandleCapacity && u->pulHandleArray) ulWa = u->pulHandleArray[usHandle];
        WORK_AREA *pw = WorkAreaOf(ulWa);
        if (!pw || !pw->ucEncryptOn || !pw->pstCipher) return TblLogged(ERR_BAD_ENCRYPTION_PASSWORD, ulConnection, t.acTableName);
        pCipher = pw->pstCipher;
        if (ulStart < t.ulRecordLength)
            CryptDecryptBlock(ulRecord, rec.data() + ulStart, rec.data() + ulStart, pCipher, t.ulRecordLength - ulStart);
    }
    std::uint8_t *f = rec.data() + pc->usOffset;
    if (bVarchar) {
        MemoFormatVarcharRef(f, pc->usLength, ulBlock, ulLength, t.ucTableType == TBL_TYPE_JXB);
    } else if (const INTERNAL_ERROR e = MemoFormatBlockRef(f, pc->usLength, ulBlock,
                                                          t.ucTableType == TBL_TYPE_JXB ? ulLength : 0)) {
        return TblLogged(e, ulConnection, t.acTableName);
    }
    if (pCipher && ulStart < t.ulRecordLength)
        CryptEncryptBlock(ulRecord, rec.data() + ulStart, rec.data() + ulStart, pCipher, t.ulRecordLength - ulStart);
    return MoveWriteRecord(ulTable, ulRecord, rec.data());
}

INTERNAL_ERROR MemoZap(std::uint32_t ulTable)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (t.ucMemoType == TBL_MEMO_NONE || !t.hMemoFile.IsOpen()) return 0;
    MemoPendingReleased(ulTable, 0);
    MEMO_FILE m = MemoFileOf(t);
    plat::CsGuard g(*m.pcsIo);
    DoubtForget(m, 0);
    std::uint32_t ulCut = 512;
    if (t.ucMemoType == TBL_MEMO_DBT) {
        std::uint8_t next[4];
        plat::PutU32(next, 1);
        if (!WriteExact(m, next, 4, 0)) return WriteFailed(m);
    } else if (t.ucMemoType == TBL_MEMO_FPT) {
        std::uint8_t raw[512] = {};
        if (!ReadExact(m, raw, 8, 0)) return ReadFailed(m);
        std::memset(raw + 8, 0, sizeof raw - 8);
        plat::PutU32BE(raw, 511 / m.ulBlockSize + 1);
        if (!WriteExact(m, raw, sizeof raw, 0)) return WriteFailed(m);
    } else {
        JXV_HEADER h;
        JxvNewHeader(m.ulBlockSize, h);
        if (const INTERNAL_ERROR e = WriteJxvHeader(m, h)) return e;
        t.ucJxvHeaderVersion = 1;
        ulCut = JXV_LONG_HEADER;
    }
    if (!SetEndAt(m, ulCut)) return TblLogged(ERR_SET_END_OF_FILE, 0, m.pszName);
    plat::FlushFileBuffers(*m.pFile);
    return 0;
}

// ---- copying values ----------------------------------------------------------------------------

namespace {

// A value's first read: most values fit it whole (an FPT one with its
// header); longer DBT scans double it up to the largest piece.
constexpr std::uint32_t kValueFirstRead = 1024;
constexpr std::uint32_t kValueLargestPiece = 65536;

std::uint8_t *Bytes(std::vector<char> &v) { return reinterpret_cast<std::uint8_t *>(v.data()); }

// A read that came up short: damage (eDamage) when the file ends before
// ullEnd, else the read failed.
INTERNAL_ERROR ShortRead(const MEMO_FILE &m, std::uint64_t ullEnd, INTERNAL_ERROR eDamage)
{
    std::uint64_t ullSize = 0;
    if (!SizeOf(m, &ullSize) || ullSize >= ullEnd) return ReadFailed(m);
    return TblLogged(eDamage, 0, m.pszName);
}

// The length first, then the bytes: for enciphered DBT values (the
// terminator is looked for in a deciphered copy), binary DBT values and
// lengths past the largest read, whose refusal depends on the file's size.
INTERNAL_ERROR ReadValueInSteps(const MEMO_FILE &m, std::uint32_t ulBlock, std::uint32_t ulRecord,
                                std::uint32_t ulWorkArea, std::vector<char> &buf, std::uint32_t *pulLength,
                                std::uint8_t *pucText)
{
    std::uint32_t ulLength = 0;
    std::uint8_t ucAccess = MEMO_ACCESS_DBT;
    if (m.ucMemoType == TBL_MEMO_DBT) {
        if (const INTERNAL_ERROR e = DbtLength(m, m.pstTable, ulWorkArea, ulBlock, ulRecord, &ulLength, nullptr))
            return e;
    } else {
        std::uint32_t ulType = 0;
        if (const INTERNAL_ERROR e = FptReadBlockHeader(m, ulBlock, &ulLength, &ulType)) return e;
        *pucText = FptTextFlagOfType(ulType);
        ucAccess = MEMO_ACCESS_FPT;
    }
    if (ulLength > MemoMaxRead()) return ERR_BAD_COMMAND_VALUE;
    buf.resize(std::size_t(ulLength) + 1);
    std::uint32_t n = ulLength;
    std::uint8_t ucText = 1;
    if (ulLength)
        if (const INTERNAL_ERROR e = MemoReadBlock(m, ulBlock, 0, ucAccess, &n, &ucText, Bytes(buf))) return e;
    *pulLength = std::min(n, ulLength);
    return 0;
}

// DBT text: blocks read once while looking for the terminator.
INTERNAL_ERROR ReadDbtValue(const MEMO_FILE &m, std::uint32_t ulBlock, std::uint32_t ulRecord, std::uint32_t ulWorkArea,
                            std::vector<char> &buf, std::uint32_t *pulLength, std::uint8_t *pucText)
{
    if (ulBlock == 0) return TblLogged(ERR_BAD_FILE_OFFSET, 0, m.pszName);
    if (m.pstTable && MemoValuesEnciphered(*m.pstTable))
        return ReadValueInSteps(m, ulBlock, ulRecord, ulWorkArea, buf, pulLength, pucText);
    const std::uint64_t ullStart = std::uint64_t(ulBlock) * MEMO_DBT_BLOCK_SIZE;
    std::uint32_t ulDone = 0, ulPiece = kValueFirstRead;
    for (;;) {
        buf.resize(std::size_t(ulDone) + ulPiece + 1);
        std::uint32_t ulGot = 0;
        if (!ReadAt(m, Bytes(buf) + ulDone, ulPiece, ullStart + ulDone, &ulGot)) return ReadFailed(m);
        if (ulDone == 0 && MemoIsBinaryHeader(Bytes(buf), ulGot))
            return ReadValueInSteps(m, ulBlock, ulRecord, ulWorkArea, buf, pulLength, pucText);
        const char *pcFrom = buf.data() + ulDone;
        if (const void *p = std::memchr(pcFrom, MEMO_TERMINATOR, ulGot)) {
            const std::uint32_t ulLength = ulDone + std::uint32_t(static_cast<const char *>(p) - pcFrom);
            if (ulLength > MemoMaxRead()) return ERR_BAD_COMMAND_VALUE;
            *pulLength = ulLength;
            return 0;
        }
        // No terminator before the end of the file (or a block past it).
        if (ulGot < ulPiece) return ShortRead(m, ullStart + ulDone + ulPiece, ERR_MEMO_FILE_DAMAGED);
        ulDone += ulGot;
        // Too long to answer; the scan in steps tells damage from length.
        if (ulDone > MemoMaxRead()) return ReadValueInSteps(m, ulBlock, ulRecord, ulWorkArea, buf, pulLength, pucText);
        ulPiece = std::min(ulPiece * 2, kValueLargestPiece);
    }
}

// FPT: the block header and, mostly, the whole value in the first read.
INTERNAL_ERROR ReadFptValue(const MEMO_FILE &m, std::uint32_t ulBlock, std::uint32_t ulRecord, std::uint32_t ulWorkArea,
                            std::vector<char> &buf, std::uint32_t *pulLength, std::uint8_t *pucText)
{
    if (ulBlock < MemoFirstDataBlock(m)) return TblLogged(ERR_BAD_FILE_OFFSET, 0, m.pszName);
    const std::uint64_t ullPos = std::uint64_t(ulBlock) * m.ulBlockSize;
    buf.resize(std::size_t(kValueFirstRead) + 1);
    std::uint32_t ulGot = 0;
    if (!ReadAt(m, Bytes(buf), kValueFirstRead, ullPos, &ulGot)) return ReadFailed(m);
    if (ulGot < FPT_BLOCK_HEADER_SIZE) return ShortRead(m, ullPos + FPT_BLOCK_HEADER_SIZE, ERR_BAD_FILE_OFFSET);
    const std::uint32_t ulLength = plat::GetU32BE(Bytes(buf) + 4);
    if (ulLength > MemoMaxRead()) return ReadValueInSteps(m, ulBlock, ulRecord, ulWorkArea, buf, pulLength, pucText);
    *pucText = FptTextFlagOfType(plat::GetU32BE(Bytes(buf)));
    const std::uint32_t ulHave = std::min(ulGot - FPT_BLOCK_HEADER_SIZE, ulLength);
    std::memmove(buf.data(), buf.data() + FPT_BLOCK_HEADER_SIZE, ulHave);
    if (ulHave < ulLength) {
        buf.resize(std::size_t(ulLength) + 1);
        const std::uint64_t ullRest = ullPos + FPT_BLOCK_HEADER_SIZE + ulHave;
        std::uint32_t ulRest = 0;
        if (!ReadAt(m, Bytes(buf) + ulHave, ulLength - ulHave, ullRest, &ulRest)) return ReadFailed(m);
        // A header naming more than the file holds is damage.
        if (ulRest < ulLength - ulHave) return ShortRead(m, ullRest + (ulLength - ulHave), ERR_MEMO_FILE_DAMAGED);
    }
    *pulLength = ulLength;
    return 0;
}

// JXV: the record holds the length; a value cut by the end of the file is
// answered as far as it goes.
INTERNAL_ERROR ReadJxvValue(const MEMO_FILE &m, std::uint32_t ulBlock, std::uint32_t ulLength, std::vector<char> &buf,
                            std::uint32_t *pulLength)
{
    if (ulLength == 0) return 0;
    if (ulLength > MemoMaxRead()) return ERR_BAD_COMMAND_VALUE;
    if (ulBlock < MemoFirstDataBlock(m)) return TblLogged(ERR_BAD_FILE_OFFSET, 0, m.pszName);
    const std::uint64_t ullPos = std::uint64_t(ulBlock) * m.ulBlockSize;
    buf.resize(std::size_t(ulLength) + 1);
    std::uint32_t ulGot = 0;
    if (!ReadAt(m, Bytes(buf), ulLength, ullPos, &ulGot)) return ReadFailed(m);
    if (ulGot < ulLength) {
        std::uint64_t ullSize = 0;
        if (!SizeOf(m, &ullSize) || ullSize >= ullPos + ulLength) return ReadFailed(m);
        if (ullPos > ullSize) return TblLogged(ERR_BAD_FILE_OFFSET, 0, m.pszName);
    }
    *pulLength = ulGot;
    return 0;
}

} // namespace

INTERNAL_ERROR MemoReadValue(const MEMO_FILE &m, std::uint32_t ulBlock, std::uint32_t ulJxbLength, std::uint32_t ulRecord,
                             std::uint32_t ulWorkArea, std::vector<char> &avBuffer, std::uint32_t *pulLength,
                             std::uint8_t *pucTextFlag)
{
    *pulLength = 0;
    *pucTextFlag = 1;
    INTERNAL_ERROR e = 0;
    switch (m.ucMemoType) {
    case TBL_MEMO_DBT: e = ReadDbtValue(m, ulBlock, ulRecord, ulWorkArea, avBuffer, pulLength, pucTextFlag); break;
    case TBL_MEMO_FPT: e = ReadFptValue(m, ulBlock, ulRecord, ulWorkArea, avBuffer, pulLength, pucTextFlag); break;
    case TBL_MEMO_JXV: e = ReadJxvValue(m, ulBlock, ulJxbLength, avBuffer, pulLength); break;
    default: return TblLogged(ERR_BAD_MEMO_TYPE, 0, m.pszName);
    }
    if (e) {
        *pulLength = 0;
        return e;
    }
    if (avBuffer.size() <= *pulLength) avBuffer.resize(std::size_t(*pulLength) + 1);
    return 0;
}

namespace {

// Reads exactly ulLength bytes of a value into pucDest in pieces of at most
// one read each.
INTERNAL_ERROR ReadWhole(const MEMO_FILE &m, std::uint32_t ulBlock, std::uint8_t ucAccess, std::uint32_t ulLength,
                         std::uint8_t *pucDest)
{
    std::uint32_t ulDone = 0;
    while (ulDone < ulLength) {
        std::uint32_t n = ulLength - ulDone;
        std::uint8_t ucText = 1;
        if (const INTERNAL_ERROR e = MemoReadBlock(m, ulBlock, ulDone, ucAccess, &n, &ucText, pucDest + ulDone)) return e;
        if (n == 0) return Corrupt(m);
        ulDone += n;
    }
    return 0;
}

// Re-keying of an enciphered value that moves to another record (pack).
struct MEMO_REKEY {
    RC4_STATE *pstCipher = nullptr;
    std::uint32_t ulNewRecord = 0;
};

INTERNAL_ERROR CopyValue(OPEN_TABLE &src, MEMO_FILE &tgt, bool bDbfTarget, std::uint32_t ulBlock,
                         std::uint32_t ulJxbLength, std::uint32_t ulRecord, bool bVarchar,
                         std::vector<std::uint8_t> &buf, std::uint32_t *pulNewBlock, const MEMO_REKEY &stRekey = {})
{
    *pulNewBlock = 0;
    if (ulBlock == 0) return 0;
    const MEMO_FILE sm = MemoFileOf(src);
    std::uint32_t ulLength = ulJxbLength, ulType = 1;
    std::uint8_t ucAccess = MEMO_ACCESS_JXV;
    // The length and the bytes under one hold of the source's memo lock:
    // a value written in place between them would be copied cut short or
    // with bytes behind its end.
    std::optional<plat::CsGuard> oRead(std::in_place, *sm.pcsIo);
    if (bVarchar) {
        ucAccess = src.ucMemoType == TBL_MEMO_FPT ? MEMO_ACCESS_FPT_RAW : MEMO_ACCESS_JXV;
    } else if (src.ucMemoType == TBL_MEMO_DBT) {
        ucAccess = MEMO_ACCESS_DBT;
        if (const INTERNAL_ERROR e = DbtLength(sm, &src, 0, ulBlock, ulRecord, &ulLength, nullptr)) return e;
    } else if (src.ucMemoType == TBL_MEMO_FPT) {
        ucAccess = MEMO_ACCESS_FPT;
        if (const INTERNAL_ERROR e = FptReadBlockHeader(sm, ulBlock, &ulLength, &ulType)) return e;
    }
    if (ulLength == 0) return 0;
    if (ulLength > MEMO_MAX_VALUE_LENGTH) return Corrupt(sm);
    try {
        if (buf.size() < std::size_t(ulLength) + 1) buf.resize(std::size_t(ulLength) + 1);
    } catch (const std::bad_alloc &) {
        return TblLogged(ERR_NO_MEMORY, 0, src.acTableName);
    }
    if (const INTERNAL_ERROR e = ReadWhole(sm, ulBlock, ucAccess, ulLength, buf.data())) return e;
    oRead.reset();
    const bool bRekey = stRekey.pstCipher && !bVarchar && MemoValuesEnciphered(src);
    if (bRekey) CryptXorBlockAt(ulRecord, stRekey.pstCipher, 0, buf.data(), buf.data(), ulLength);
    MEMO_WRITE w;
    w.ulTotal = ulLength;
    if (bDbfTarget) buf[w.ulTotal++] = MEMO_TERMINATOR;   // the DBF trailing byte
    // Enciphered DBT values hide their terminator too.
    if (bRekey)
        CryptXorBlockAt(stRekey.ulNewRecord, stRekey.pstCipher, 0, buf.data(), buf.data(),
                        src.ucMemoType == TBL_MEMO_DBT ? w.ulTotal : ulLength);
    w.pucData = buf.data();
    w.ulDataLength = w.ulTotal;
    w.ulFptType = FptTypeForCopy(src, ulType, buf.data(), ulLength);
    w.bVarchar = bVarchar;
    w.ulRecord = ulRecord;
    bool bNew = false;
    return MemoWriteValue(tgt, w, pulNewBlock, &bNew);
}

} // namespace

INTERNAL_ERROR CopyMemoValue(std::uint32_t ulSourceTable, MEMO_FILE &stTarget, bool bDbfTarget, std::uint32_t ulBlock,
                             std::uint32_t ulJxbLength, std::uint32_t ulRecord, std::vector<std::uint8_t> &aucBuffer,
                             std::uint32_t *pulNewBlock)
{
    return CopyValue(gpstFileTable[ulSourceTable], stTarget, bDbfTarget, ulBlock, ulJxbLength, ulRecord, false,
                     aucBuffer, pulNewBlock);
}

static INTERNAL_ERROR CopyRecordValues(std::uint32_t ulSourceTable, OPEN_TABLE &stTarget, MEMO_FILE &stTargetMemo,
                                       std::uint8_t *pucImage, std::uint32_t ulRecord,
                                       std::vector<std::uint8_t> &aucBuffer, const MEMO_REKEY &stRekey)
{
    OPEN_TABLE &src = gpstFileTable[ulSourceTable];
    const bool bDbfTarget = IsDbfTable(stTarget);
    for (std::uint16_t i = 0; i < src.usNumFields; ++i) {
        const COLUMN_ENTRY &c = src.pstColumns[i];
        if (std::uint32_t(c.usOffset) + c.usLength > src.ulRecordLength) continue;
        const bool bVarchar = IsVarcharColumn(src, c);
        if (!bVarchar && !IsMemoLikeColumn(src, c)) continue;
        std::uint32_t ulBlock = 0, ulLength = 0;
        MemoGetReference(src, c, pucImage, &ulBlock, &ulLength, bVarchar);
        if (ulBlock == 0 || (bVarchar && src.ucMemoType == TBL_MEMO_DBT)) continue;
        std::uint32_t ulNew = 0;
        if (const INTERNAL_ERROR e = CopyValue(src, stTargetMemo, bDbfTarget, ulBlock, ulLength, ulRecord, bVarchar,
                                               aucBuffer, &ulNew, stRekey))
            return e;
        std::uint8_t *f = pucImage + c.usOffset;
        if (bVarchar) {
            plat::PutU32(f + c.usLength - 6, ulNew);
        } else if (ulNew != ulBlock) {
            if (const INTERNAL_ERROR e = MemoFormatBlockRef(f, c.usLength, ulNew, 0))
                return TblLogged(e, 0, stTarget.acTableName);
            if (ulNew == 0 && src.ucTableType == TBL_TYPE_JXB && c.usLength >= 8) plat::PutU32(f + 4, 0);
        }
    }
    return 0;
}

INTERNAL_ERROR MemoCopyRecordValues(std::uint32_t ulSourceTable, OPEN_TABLE &stTarget, MEMO_FILE &stTargetMemo,
                                    std::uint8_t *pucImage, std::uint32_t ulRecord, std::vector<std::uint8_t> &aucBuffer)
{
    return CopyRecordValues(ulSourceTable, stTarget, stTargetMemo, pucImage, ulRecord, aucBuffer, MEMO_REKEY{});
}

// ---- pack ------------------------------------------------------------------------------------------

bool MemoTableHasMemoFields(const OPEN_TABLE &t)
{
    if (t.ucMemoType == TBL_MEMO_NONE || !t.hMemoFile.IsOpen()) return false;
    for (std::uint16_t i = 0; i < t.usNumFields; ++i)
        if (IsMemoLikeColumn(t, t.pstColumns[i]) || IsVarcharColumn(t, t.pstColumns[i])) return true;
    return false;
}

std::string MemoPackPathOf(const char *pszMemoPath) { return std::string(pszMemoPath) + ".pck"; }

INTERNAL_ERROR MemoPackBegin(std::uint32_t ulTable, MEMO_PACK &p)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    p.strNewPath = MemoPackPathOf(t.pszMemoFileName);
    if (plat::GetFileAttributes(p.strNewPath) != plat::kInvalidFileAttributes) plat::DeleteFile(p.strNewPath);
    const char *psz = p.strNewPath.c_str();
    INTERNAL_ERROR e = 0;
    switch (t.ucMemoType) {
    case TBL_MEMO_DBT: e = DbtCreateFile(psz); break;
    case TBL_MEMO_FPT: e = FptCreateFile(psz, t.ulMemoBlockSize); break;
    case TBL_MEMO_JXV: e = JxvCreateFile(psz, t.ulMemoBlockSize); break;
    default: return TblLogged(ERR_BAD_MEMO_TYPE, 0, t.acTableName);
    }
    if (e) {
        plat::DeleteFile(p.strNewPath);
        return e;
    }
    if (!plat::CreateFile(p.strNewPath, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                          plat::kFileAttributeNormal, p.stNewFile)) {
        plat::DeleteFile(p.strNewPath);
        return TblLogged(ERR_MEMO_CREATE_FAILED, 0, psz);
    }
    p.ucJxvVersion = 1;
    p.stNew.pFile = &p.stNewFile;
    p.stNew.pcsIo = &p.csNewIo;
    p.stNew.ucMemoType = t.ucMemoType;
    p.stNew.ulBlockSize = t.ucMemoType == TBL_MEMO_DBT ? MEMO_DBT_BLOCK_SIZE : t.ulMemoBlockSize;
    p.stNew.pucJxvVersion = &p.ucJxvVersion;
    p.stNew.pszName = p.strNewPath.c_str();
    p.stNew.bForceNewSpace = false;
    p.stNew.pstTable = nullptr;
    return 0;
}

INTERNAL_ERROR MemoPackRecord(std::uint32_t ulTable, MEMO_PACK &p, std::uint8_t *pucImage, std::uint32_t ulRecord,
                              std::uint32_t ulNewRecord, RC4_STATE *pstCipher)
{
    MEMO_REKEY stRekey;
    stRekey.pstCipher = pstCipher;
    stRekey.ulNewRecord = ulNewRecord ? ulNewRecord : ulRecord;
    return CopyRecordValues(ulTable, gpstFileTable[ulTable], p.stNew, pucImage, ulRecord, p.aucBuffer, stRekey);
}

INTERNAL_ERROR MemoPackFinish(MEMO_PACK &p)
{
    if (!p.stNewFile.IsOpen()) return 0;
    const bool bOk = plat::FlushFileBuffers(p.stNewFile);
    p.stNewFile.Close();
    return bOk ? 0 : TblLogged(ERR_FILE_WRITE, 0, p.strNewPath.c_str());
}

INTERNAL_ERROR MemoPackEnd(std::uint32_t ulTable, MEMO_PACK &p)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    MemoPendingReleased(ulTable, 0);
    const std::uint32_t ulAccess = t.hMemoFile.Access();
    const std::string strMemo = t.pszMemoFileName;
    {
        plat::CsGuard g(t.csMemoIo);
        plat::FlushFileBuffers(t.hMemoFile);
        t.hMemoFile.Close();
    }
    INTERNAL_ERROR ulErr = 0;
    if (!plat::MoveFile(p.strNewPath, strMemo, true)) {
        // The table already refers into the new file; the open of the table
        // finishes the swap (MemoRecoverPack).
        LOG_ERROR(plat::GetLastError(), 0, p.strNewPath.c_str());
        ulErr = TblLogged(ERR_RENAME, 0, strMemo.c_str());
    }
    const std::uint32_t ulShare = !t.usShared ? 0 : plat::kFileShareRead | plat::kFileShareWrite;
    plat::File f;
    if (!plat::CreateFile(strMemo, ulAccess ? ulAccess : plat::kGenericRead | plat::kGenericWrite, ulShare,
                          plat::kOpenExisting, plat::kFileAttributeNormal, f)) {
        const INTERNAL_ERROR e = TblLogged(ERR_MEMO_OPEN_FAILED, 0, strMemo.c_str());
        t.ucMemoType = TBL_MEMO_NONE;
        return ulErr ? ulErr : e;
    }
    plat::CsGuard g(t.csMemoIo);
    t.hMemoFile = std::move(f);
    if (t.ucMemoType == TBL_MEMO_JXV) t.ucJxvHeaderVersion = 1;
    return ulErr;
}

void MemoPackAbandon(MEMO_PACK &p)
{
    if (p.strNewPath.empty()) return;
    if (p.stNewFile.IsOpen()) p.stNewFile.Close();
    plat::DeleteFile(p.strNewPath);
}

// ---- cipher -------------------------------------------------------------------------------------

bool MemoValuesEnciphered(const OPEN_TABLE &t)
{
    if (!t.ucEncrypted) return false;
    return t.ucTableType == TBL_TYPE_JXB ? t.ucEncryptVersion >= 3 : t.ucEncryptVersion == 4;
}

bool MemoDecipherCopy(const OPEN_TABLE &t, std::uint32_t ulWorkArea, std::uint32_t ulRecord, std::uint64_t ullOffset,
                      std::uint8_t *pucBytes, std::uint32_t ulLength)
{
    if (!MemoValuesEnciphered(t)) return true;
    WORK_AREA *pw = WorkAreaOf(ulWorkArea);
    if (!pw || !pw->ucEncryptOn || !pw->pstCipher) return false;
    CryptXorBlockAt(ulRecord, pw->pstCipher, std::size_t(ullOffset), pucBytes, pucBytes, ulLength);
    return true;
}

// ---- services of the record layer -------------------------------------------------------------

// Releases the memo blocks of one record value for the record layer.
INTERNAL_ERROR MemoReleaseRecordValue(std::uint32_t, std::uint32_t ulTable, std::uint16_t, std::uint32_t ulBlock,
                            std::uint32_t ulLength)
{
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (!t.hMemoFile.IsOpen()) return 0;
    MEMO_FILE m = MemoFileOf(t);
    return MemoFreeValue(m, ulBlock, ulLength);
}

// The memo values of a record image, in column order, for the record CRC.
INTERNAL_ERROR MemoForEachValue(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulWorkArea,
                                const std::uint8_t *pucImage, std::uint32_t ulRecord,
                                const std::function<void(std::uint16_t, const std::uint8_t *, std::uint32_t)> &fn)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (!t.hMemoFile.IsOpen()) return TblLogged(ERR_BAD_FILE_HANDLE, ulConnection, t.acTableName);
    MEMO_FILE m = MemoFileOf(t);
    const bool bEnciphered = TblIsRecordEncrypted(pucImage[0], t.ucTableType) && MemoValuesEnciphered(t);
    if (IsDbfTable(t) == (t.ucMemoType == TBL_MEMO_JXV)) return TblLogged(ERR_BAD_MEMO_TYPE, 0, t.acTableName);
    std::vector<char> buf;
    for (std::uint16_t i = 0; i < t.usNumFields; ++i) {
        const COLUMN_ENTRY &c = t.pstColumns[i];
        if (!IsMemoLikeColumn(t, c) || std::uint32_t(c.usOffset) + c.usLength > t.ulRecordLength) continue;
        std::uint32_t ulBlock = 0, ulLength = 0;
        MemoGetReference(t, c, pucImage, &ulBlock, &ulLength, false);
        if (ulBlock == 0) continue;
        std::uint8_t ucText = 1;
        std::uint32_t n = 0;
        if (const INTERNAL_ERROR e = MemoReadValue(m, ulBlock, ulLength, ulRecord, ulWorkArea, buf, &n, &ucText))
            return e == ERR_BAD_COMMAND_VALUE ? TblLogged(e, ulConnection, t.acTableName) : e;
        // A JXV value the file holds only in part is damage here.
        if (!IsDbfTable(t) && n != ulLength) return Corrupt(m);
        if (n == 0) continue;
        std::uint32_t ulSkip = 0;
        if (IsDbfTable(t) && char(c.usType) == 'M' && (c.ucFlags == 'B' || c.ucFlags == 'I'))
            ulSkip = std::min<std::uint32_t>(MEMO_BLOB_HEADER_SIZE, n);
        std::uint8_t *v = Bytes(buf);
        if (bEnciphered && !MemoDecipherCopy(t, ulWorkArea, ulRecord, 0, v, n))
            return TblLogged(ERR_PASSWORD_READ, ulConnection, t.acTableName);
        fn(i, v + ulSkip, n - ulSkip);
    }
    return 0;
}

INTERNAL_ERROR MoveCollectMemoValues(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulWorkArea,
                             const std::uint8_t *pucImage, std::uint32_t ulRecord, std::vector<std::uint8_t> *pOut)
{
    return MemoForEachValue(ulConnection, ulTable, ulWorkArea, pucImage, ulRecord,
                            [pOut](std::uint16_t, const std::uint8_t *p, std::uint32_t n) { pOut->insert(pOut->end(), p, p + n); });
}

namespace {

// Whether any block of [b, b + n) is free in the file already: at or behind
// the next free block, in the header's list or (JXV) on a size-class chain.
INTERNAL_ERROR AnyBlockFree(const MEMO_FILE &m, std::uint32_t b, std::uint32_t n, bool *pbFree)
{
    *pbFree = true;
    if (m.ucMemoType == TBL_MEMO_FPT) {
        FPT_HEADER h;
        if (const INTERNAL_ERROR e = ReadFptHeader(m, h)) return e;
        if (std::uint64_t(b) + n > h.ulNextFree) return 0;
        for (std::uint16_t i = 0; i < h.usCount && i < FPT_MAX_EXTENTS; ++i)
            if (Overlaps(b, n, h.astExtent[i].ulFirst, h.astExtent[i].usLength)) return 0;
        *pbFree = false;
        return 0;
    }
    JXV_HEADER h;
    if (const INTERNAL_ERROR e = ReadJxvHeader(m, h)) return e;
    if (std::uint64_t(b) + n > h.ulNextFree) return 0;
    for (std::uint16_t i = 0; i < h.usCount && i < JXV_MAX_EXTENTS; ++i)
        if (Overlaps(b, n, h.astExtent[i].ulFirst, h.astExtent[i].ulLength)) return 0;
    if (h.usVersion == 1) {
        ChainIo io(m);
        for (std::uint32_t c = 0; c < JXV_CLASS_COUNT; ++c) {
            std::uint32_t x = h.aulHead[c];
            // A chain longer than the file has blocks loops: nothing is freed then.
            for (std::uint32_t steps = 0; x != 0; ++steps) {
                if (steps > h.ulNextFree) return 0;
                std::uint32_t ulLength = 0, ulNext = 0;
                if (const INTERNAL_ERROR e = io.ReadLink(x, &ulLength, &ulNext)) return e;
                if (Overlaps(b, n, x, ulLength)) return 0;
                x = ulNext;
            }
        }
    }
    *pbFree = false;
    return 0;
}

} // namespace

INTERNAL_ERROR MemoRecoverRelease(const std::string &strTablePath, std::uint8_t ucTableType, std::uint8_t ucMemoType,
                                  const std::vector<MEMO_RELEASE> &aExtents, const std::set<std::uint32_t> &setStarts)
{
    if (ucMemoType != TBL_MEMO_FPT && ucMemoType != TBL_MEMO_JXV) return 0;
    std::string strMemo;
    bool bFound = TblFindCompanionFile(strTablePath, ucMemoType == TBL_MEMO_FPT ? ".fpt" : ".jxv", strMemo);
    if (!bFound && ucMemoType == TBL_MEMO_JXV) bFound = TblFindCompanionFile(strTablePath, ".xv", strMemo);
    if (!bFound) return 0;   // no memo file left: nothing to release
    plat::File f;
    if (!plat::CreateFile(strMemo, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                          plat::kFileAttributeNormal, f))
        return TblLogged(ERR_MEMO_OPEN_FAILED, 0, strMemo.c_str());
    TBL_CRITICAL_SECTION cs{LOCK_RANK_MEMO_IO, "csMemoIo"};
    std::uint8_t ucJxvVersion = 0;
    MEMO_FILE m;
    m.pFile = &f;
    m.pcsIo = &cs;
    m.ucMemoType = ucMemoType;
    m.pucJxvVersion = &ucJxvVersion;
    m.pszName = strMemo.c_str();
    if (const INTERNAL_ERROR e = FptReadBlockSize(f, m.pszName, ucMemoType, ucTableType == TBL_TYPE_JXB ? 1 : 2,
                                                  &m.ulBlockSize, &ucJxvVersion))
        return e;
    for (const MEMO_RELEASE &r : aExtents) {
        if (r.ulBlock < MemoFirstDataBlock(m) || r.ulBlocks == 0) continue;
        auto it = setStarts.lower_bound(r.ulBlock);
        if (it != setStarts.end() && std::uint64_t(*it) < std::uint64_t(r.ulBlock) + r.ulBlocks) continue;   // in use
        bool bFree = true;
        if (const INTERNAL_ERROR e = AnyBlockFree(m, r.ulBlock, r.ulBlocks, &bFree)) return e;
        if (bFree) continue;
        if (const INTERNAL_ERROR e = MemoReleaseBlocks(m, r)) return e;
    }
    if (!plat::FlushFileBuffers(f)) return TblLogged(ERR_FILE_WRITE, 0, m.pszName);
    return 0;
}

INTERNAL_ERROR MemoCheckOldValue(const MEMO_FILE &m, const MEMO_WRITE &w) { return CheckOldStart(m, w); }

INTERNAL_ERROR MemoPlanBlocks(MEMO_FILE &m, const MEMO_WRITE &w, std::uint32_t *pulOldBlocks, std::uint32_t *pulNewBlocks)
{
    *pulOldBlocks = 0;
    *pulNewBlocks = 0;
    if (m.ucMemoType != TBL_MEMO_FPT && m.ucMemoType != TBL_MEMO_JXV) return 0;
    const bool bFpt = m.ucMemoType == TBL_MEMO_FPT;
    const std::uint32_t h = bFpt && !w.bVarchar ? FPT_BLOCK_HEADER_SIZE : 0;
    const std::uint32_t S = bFpt ? (w.ulTotal ? w.ulTotal - 1 : 0) : w.ulTotal;
    plat::CsGuard g(*m.pcsIo);
    if (const INTERNAL_ERROR e = CheckOldStart(m, w)) return e;
    std::uint64_t ullSize = 0;
    if (!SizeOf(m, &ullSize)) return ReadFailed(m);
    *pulOldBlocks = OldBlocks(m, w, h, ullSize);
    *pulNewBlocks = (std::uint64_t(S) + h) ? MemoBlocksFor(std::uint64_t(S) + h, m.ulBlockSize) : 0;
    return 0;
}
