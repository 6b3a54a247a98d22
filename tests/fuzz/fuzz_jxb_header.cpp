// A JXB file's header and descriptors (plain and, with the password below,
// enciphered), checked as a table open checks them, also as a dictionary.
#include <cstddef>
#include <cstdint>

#include "fuzz/scratch_file.h"
#include "table/jxb_format.h"
#include "table/table_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    plat::File *f = nullptr;
    std::string path;
    if (!jexfuzz::ScratchFile(data, size, &f, &path))
        return 0;
    for (int dictionary = 0; dictionary < 2; ++dictionary) {
        OPEN_TABLE t;
        std::uint8_t header[JXB_HEADER_SIZE];
        bool repaired = false;
        TblCheckTableHeader(path.c_str(), *f, header, t, dictionary != 0, "secret", &repaired);
        TblResetOpenTable(t);
    }
    return 0;
}
