// Memo file headers: the FPT and JXV block size read as an open reads it,
// and the FPT header parser on the raw bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/scratch_file.h"
#include "table/memo_create.h"
#include "table/memo_format.h"
#include "table/table_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    plat::File *f = nullptr;
    std::string path;
    if (!jexfuzz::ScratchFile(data, size, &f, &path))
        return 0;
    for (std::uint8_t type : {TBL_MEMO_FPT, TBL_MEMO_JXV}) {
        for (std::uint8_t mode : {std::uint8_t(2), std::uint8_t(5)}) {
            std::uint32_t block = 0;
            std::uint8_t version = 0;
            FptReadBlockSize(*f, path.c_str(), type, mode, &block, &version);
        }
    }
    if (size >= 512) {
        FPT_HEADER h{};
        FptParseHeader(data, h);
    }
    MemoIsBinaryHeader(data, std::uint32_t(size));
    return 0;
}
