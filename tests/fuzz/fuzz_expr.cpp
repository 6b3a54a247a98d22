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
#include "fuzz/scratch_file.h"
#include "runtime/alloc.h"
#include "runtime/server_tables.h"
#include "table/table_tables.h"

namespace {

struct Col {
    const char *name;
    std::uint16_t type;
    std::uint16_t length;
    std::uint16_t decimals;
};

const std::vector<Col> kDbf = {{"NAME", 'C', 10, 0}, {"AMT", 'N', 8, 2}, {"DT", 'D', 8, 0},  {"OK", 'L', 1, 0},
                               {"QTY", 'N', 5, 0},   {"CNT", 'I', 4, 0}, {"DBL", 'B', 8, 2}, {"PDATE", 'V', 3, 0}};
const std::vector<Col> kJxb = {{"JNAME", 4, 10, 0}, {"JCI", 20, 10, 0},  {"JINT", 11, 4, 0},  {"JDBL", 10, 8, 3},
                               {"JMONEY", 18, 8, 4}, {"JLOG", 1, 1, 0},   {"JDATE", 3, 4, 0},  {"JTIME", 13, 4, 0},
                               {"JSTAMP", 14, 8, 0}, {"JSHORT", 12, 2, 0}, {"JAUTO", 15, 4, 0}, {"JRAW", 16, 4, 0}};

USER_ENTRY gaUsers[3];

void MakeTable(std::uint32_t n, std::uint8_t ucType, const std::vector<Col> &cols, const char *pszAlias)
{
    OPEN_TABLE &t = gpstFileTable[n];
    t.ucTableType = ucType;
    t.usNumFields = std::uint16_t(cols.size());
    t.pstColumns = new COLUMN_ENTRY[cols.size()];
    std::uint16_t ofs = 1;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        COLUMN_ENTRY &c = t.pstColumns[i];
        c = COLUMN_ENTRY{};
        std::snprintf(c.acName, sizeof c.acName, "%s", cols[i].name);
        c.usType = cols[i].type;
        c.usLength = cols[i].length;
        c.usDecimals = cols[i].decimals;
        c.usOffset = ofs;
        ofs = std::uint16_t(ofs + cols[i].length);
    }
    t.ulRecordLength = ofs;
    std::snprintf(t.acTableName, sizeof t.acTableName, "%s.dbf", pszAlias);
    WORK_AREA &w = gpstWorkAreaTable[n];
    w.ulOpenTable = n;
    w.ulOwner = 1;
    w.ucInUse = 1;
    w.ucAnsi = ucType == TBL_TYPE_JXB ? 1 : 0;
    std::snprintf(w.acAlias, sizeof w.acAlias, "%s", pszAlias);
}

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
    MakeTable(1, TBL_TYPE_DBF, kDbf, "CUST");
    MakeTable(2, TBL_TYPE_JXB, kJxb, "JT");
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
