// The dictionary following its tables: a restructured table's Field rows,
// column rights, stored expressions and header binding, and the
// field-definition text a missing table file is made from.
//
// A restructure here makes the new files beside the old ones and swaps
// them in under the old names, so the Table row, its id, its triggers and
// trigger flags, its index-file rows and its rules stay whose they are; what
// moves are the columns: Field rows follow the new order, the column bytes
// of every Permission row follow their columns, and renamed columns are
// renamed in the validation expression and in every order's key and
// condition.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CTABLE;
struct VUK_RESTRUCTURE_PLAN;

// The new table's columns, taken before its object goes.
struct DD_RESTRUCTURE_NOTE {
    struct COLUMN {
        std::string strName;
        std::uint16_t usType = 0, usLength = 0, usDecimals = 0;
    };
    std::vector<COLUMN> columns;
    // A JXB table's orders name fields by number: each Key row's key and
    // condition as the new file has them (its id, then the two texts).
    struct KEY {
        std::uint32_t ulKey = 0;
        std::string strExpression, strCondition;
    };
    bool bKeysNoted = false;
    std::vector<KEY> keys;
};

// Before the swap: the new JXB file names the dictionary and the table's
// id; the new columns (and a JXB table's order texts in the new file's
// field numbers) are noted. 0 for a table that is not a dictionary's.
std::uint32_t DdRestructureBind(CTABLE &old, CTABLE &fresh, const VUK_RESTRUCTURE_PLAN &plan,
                                DD_RESTRUCTURE_NOTE *pNote);
// After the swap (or the in-place renames): the dictionary follows.
std::uint32_t DdRestructureDone(CTABLE &t, const VUK_RESTRUCTURE_PLAN &plan, const DD_RESTRUCTURE_NOTE &note);
// The columns of a table object as a note.
void DdNoteColumns(const CTABLE &t, DD_RESTRUCTURE_NOTE *pNote);
// True when both file names are equal without their extensions.
bool DdCompareBaseNames(const char *pszA, const char *pszB);
