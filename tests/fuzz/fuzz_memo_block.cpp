// Memo values read through the memo read path: the first byte picks the
// kind (DBT, FPT, JXV), the second the offset into each value, the rest is
// the memo file. Every block of the file (up to a bound) is read as a value
// start with each access of its kind, as record reads and memo requests do.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/scratch_file.h"
#include "table/memo_create.h"
#include "table/memo_file.h"
#include "table/memo_format.h"
#include "table/table_tables.h"

namespace {

constexpr std::uint32_t kMaxBlocks = 24;
constexpr std::uint32_t kReadSize = 9000;   // spans several blocks of every size

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3 || size > 64 * 1024) return 0;
    static const std::uint8_t kTypes[] = {TBL_MEMO_DBT, TBL_MEMO_FPT, TBL_MEMO_JXV};
    const std::uint8_t type = kTypes[data[0] % 3];
    const std::uint64_t offset = data[1] < 200 ? data[1] : std::uint64_t(data[1]) * 97;
    plat::File *f = nullptr;
    std::string path;
    if (!jexfuzz::ScratchFile(data + 2, size - 2, &f, &path)) return 0;
    OPEN_TABLE t;
    std::snprintf(t.acTableName, sizeof t.acTableName, "fuzz.dbf");
    t.ucMemoType = type;
    t.ulMemoBlockSize = MEMO_DBT_BLOCK_SIZE;
    if (type != TBL_MEMO_DBT &&
        FptReadBlockSize(*f, path.c_str(), type, 2, &t.ulMemoBlockSize, &t.ucJxvHeaderVersion) != 0) {
        TblResetOpenTable(t);
        return 0;
    }
    // The table's memo handle: a read-only open of the scratch file, made
    // once and lent to each input's table.
    static plat::File reader;
    if (!reader.IsOpen() &&
        !plat::CreateFile(path, plat::kGenericRead, plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                          plat::kFileAttributeNormal, reader))
        std::abort();
    if (t.ulMemoBlockSize == 0) {
        TblResetOpenTable(t);
        return 0;
    }
    t.hMemoFile = std::move(reader);
    const MEMO_FILE m = MemoFileOf(t);
    std::vector<std::uint8_t> dest(kReadSize);
    const std::uint64_t blocks = (size - 2) / t.ulMemoBlockSize + 1;
    for (std::uint32_t b = 0; b < blocks && b < kMaxBlocks; ++b) {
        std::uint32_t len = 0, kind = 0;
        std::uint8_t text = 0;
        bool binary = false;
        switch (type) {
        case TBL_MEMO_DBT:
            DbtMemoLength(t, b, 1, 0, &len, &binary);
            for (std::uint8_t access : {MEMO_ACCESS_DBT, MEMO_ACCESS_DBT_RAW}) {
                len = kReadSize;
                MemoReadBlock(m, b, offset, access, &len, &text, dest.data());
            }
            break;
        case TBL_MEMO_FPT:
            FptReadBlockHeader(m, b, &len, &kind);
            for (std::uint8_t access : {MEMO_ACCESS_FPT, MEMO_ACCESS_FPT_RAW}) {
                len = kReadSize;
                MemoReadBlock(m, b, offset, access, &len, &text, dest.data());
            }
            break;
        default:
            len = kReadSize;
            MemoReadBlock(m, b, offset, MEMO_ACCESS_JXV, &len, &text, dest.data());
            break;
        }
        if (len > kReadSize) std::abort();
        // The one-pass read of a whole value answers what reading its length
        // and then its bytes answers, refusals included.
        std::vector<char> whole;
        std::uint32_t wholeLength = 0, stepsLength = 0;
        std::uint8_t wholeText = 0;
        const std::uint32_t jxb = offset + 1;
        const INTERNAL_ERROR e = MemoReadValue(m, b, jxb, 1, 0, whole, &wholeLength, &wholeText);
        INTERNAL_ERROR eSteps = 0;
        if (type == TBL_MEMO_DBT) eSteps = DbtMemoLength(t, b, 1, 0, &stepsLength, nullptr);
        else if (type == TBL_MEMO_FPT) eSteps = FptReadBlockHeader(m, b, &stepsLength, &kind);
        else stepsLength = jxb;
        std::vector<std::uint8_t> steps(stepsLength);
        if (!eSteps && stepsLength) {
            const std::uint8_t access =
                type == TBL_MEMO_DBT ? MEMO_ACCESS_DBT : type == TBL_MEMO_FPT ? MEMO_ACCESS_FPT : MEMO_ACCESS_JXV;
            eSteps = MemoReadBlock(m, b, 0, access, &stepsLength, &text, steps.data());
        }
        if (e != eSteps) std::abort();
        if (!e && (wholeLength != stepsLength || whole.size() <= wholeLength ||
                   (wholeLength && std::memcmp(whole.data(), steps.data(), wholeLength) != 0)))
            std::abort();
    }
    reader = std::move(t.hMemoFile);
    TblResetOpenTable(t);
    return 0;
}
