// A DBF file's header and field descriptors, checked as a table open
// checks them (the file is the input), and the descriptor parser alone on
// the same bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/scratch_file.h"
#include "table/dbf_format.h"
#include "table/table_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    plat::File *f = nullptr;
    std::string path;
    if (!jexfuzz::ScratchFile(data, size, &f, &path))
        return 0;
    {
        OPEN_TABLE t;
        std::uint8_t header[DBF_HEADER_SIZE];
        bool repaired = false;
        if (TblCheckDbfHeader(path.c_str(), *f, header, t, &repaired) == 0 && repaired)
            TblStoreRepairedCount(path.c_str(), *f, t);
        TblResetOpenTable(t);
    }
    if (size >= DBF_HEADER_SIZE && size <= 0xFFFF) {
        OPEN_TABLE t;
        t.ulRecordLength = data[10] | (data[11] << 8);
        DbfCountDescriptors(data, std::uint32_t(size));
        TblReadFieldDescriptors(path.c_str(), data, std::uint32_t(size), t);
        TblResetOpenTable(t);
    }
    return 0;
}
