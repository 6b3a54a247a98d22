// The in-memory work areas that the expression tests and the expression
// fuzz target compile against: a DBF table and a JXB table with a column of
// every kind the engine reads, each opened in its own work area for one
// connection. No test framework here, so the fuzz build can use it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "runtime/server_tables.h"
#include "table/table_tables.h"

namespace exprtest {

struct Col {
    const char *name;
    std::uint16_t type;   // DBF letter or JXB type number
    std::uint16_t length;
    std::uint16_t decimals;
};

// DBF columns: NAME C10, AMT N8.2, DT D, OK L, QTY N5, CNT I, DBL B(2 decimals), NOTE M10, PDATE V3, GEN G10.
inline const std::vector<Col> kDbfColumns = {
    {"NAME", 'C', 10, 0}, {"AMT", 'N', 8, 2}, {"DT", 'D', 8, 0}, {"OK", 'L', 1, 0}, {"QTY", 'N', 5, 0},
    {"CNT", 'I', 4, 0},   {"DBL", 'B', 8, 2}, {"NOTE", 'M', 10, 0}, {"PDATE", 'V', 3, 0}, {"GEN", 'G', 10, 0}};
// JXB columns by type number.
inline const std::vector<Col> kJxbColumns = {
    {"JNAME", 4, 10, 0}, {"JCI", 20, 10, 0},  {"JINT", 11, 4, 0},  {"JDBL", 10, 8, 3},  {"JMONEY", 18, 8, 4},
    {"JLOG", 1, 1, 0},   {"JDATE", 3, 4, 0},  {"JTIME", 13, 4, 0}, {"JSTAMP", 14, 8, 0}, {"JSHORT", 12, 2, 0},
    {"JAUTO", 15, 4, 0}, {"JRAW", 16, 4, 0}};

// Open table n (server tables allocated) with these columns after the
// deletion flag, in work area n owned by connection ulOwner.
inline void MakeWorkArea(std::uint32_t n, std::uint8_t ucType, const std::vector<Col> &cols, const char *pszAlias,
                         std::uint32_t ulOwner)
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
    w.ulOwner = ulOwner;
    w.ucInUse = 1;
    w.ucAnsi = ucType == TBL_TYPE_JXB ? 1 : 0;
    std::snprintf(w.acAlias, sizeof w.acAlias, "%s", pszAlias);
}

} // namespace exprtest
