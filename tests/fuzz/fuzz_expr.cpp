// The expression compiler on any text, against a DBF and a JXB work area
// with a column of every kind, and the code it accepts evaluated once on a
// blank record. The first byte picks the work area and the error role.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "expr/exp_compile.h"
#include "expr/exp_eval.h"
#include "expr/expr_work_areas.h"
#include "fuzz/scratch_file.h"
#include "runtime/alloc.h"
#include "runtime/server_tables.h"
#include "table/table_tables.h"

namespace {

USER_ENTRY gaUsers[3];

bool SetUp()
{
    std::uint8_t b = 0;
    plat::File *f = nullptr;
    std::string path;
    jexfuzz::ScratchFile(&b, 0, &f, &path);   // quiet error log
    if (TblAllocateServerTables(4, 4, 8, false) != 0) std::abort();
    for (USER_ENTRY &u : gaUsers) u.pucWorkBuffer = static_cast<std::uint8_t *>(MEM_ALLOC(USER_WORK_BUFFER_SIZE));
    gpstUserTable = gaUsers;
    gulUserTableEntries = 3;
    std::snprintf(gaUsers[1].szDateFormat, sizeof gaUsers[1].szDateFormat, "MM/DD/CCYY");
    gaUsers[1].usEpoch = 1900;
    gaUsers[1].usDecimals = 2;
    exprtest::MakeWorkArea(1, TBL_TYPE_DBF, exprtest::kDbfColumns, "CUST", 1);
    exprtest::MakeWorkArea(2, TBL_TYPE_JXB, exprtest::kJxbColumns, "JT", 1);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = SetUp();
    (void)ready;
    if (size == 0 || size > 8192) return 0;
    const std::uint32_t wa = (data[0] & 1) ? 2 : 1;
    const std::uint16_t role = std::uint16_t(((data[0] >> 1) & 3) * 100);
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.c_str();   // the request carries NUL-terminated text
    EXP_CODE *code = nullptr;
    if (ExpCompile(wa, 1, text.c_str(), &code, role) != 0) return 0;
    std::vector<std::uint8_t> rec(gpstFileTable[wa].ulRecordLength, wa == 2 ? 0 : ' ');
    EXP_CONTEXT c;
    c.ulConnection = 1;
    c.pucRecord = rec.data();
    c.ulWorkArea = wa;
    c.usErrorBase = role;
    c.ulRecordNumber = 7;
    EXP_RESULT r{};
    ExpEvaluate(&c, code, &r);
    MemFree(code);
    return 0;
}
