// The plan of a table restructure: the caller's add, delete and change
// lists checked against the table's fields and orders and turned into the
// column change list (one entry per field of the new table, in its order,
// then one per deleted field), the new table's field-definition text, and
// the renames that key expressions and conditions take.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct VUK_OLD_FIELD {
    std::string strName;
    std::uint16_t usType = 0;
    std::uint16_t usLength = 0;
    std::uint16_t usDecimals = 0;
};

// An order of the table as the delete check reads it.
struct VUK_ORDER_TEXTS {
    std::string strIndexFile;   // the index file's name, for the message
    std::string strKey;
    std::string strCondition;
};

struct VUK_COLUMN_CHANGE {
    std::string strOld;          // old field name ("" for added fields)
    std::string strNew;          // new field name
    char cMarker = 0;            // 'A' added, 'C' changed, ' ' kept, 'D' deleted
    std::uint16_t usOldField = 0;   // 1-based; 0 for added fields
    std::uint16_t usItem = 0;       // index of the item in its list
    std::string strDefinition;   // added and changed: the definition text of the new field
};

struct VUK_RESTRUCTURE_PLAN {
    std::vector<VUK_COLUMN_CHANGE> changes;   // new fields, then deleted ones
    std::uint16_t usNewFields = 0;
    std::uint16_t usAdded = 0;
    std::uint16_t usDeleted = 0;
    std::uint16_t usChanged = 0;
};

// Builds the plan. pszValidation is the table's validation expression
// (dictionary tables; null for none). Errors are 5011, 5012 and 5152 with
// the messages of each check, 5101 for a plan that does not come out whole.
std::uint32_t VukPlanRestructure(const std::vector<VUK_OLD_FIELD> &fields, const char *pszAdd, const char *pszDelete,
                                 const char *pszChange, const std::vector<VUK_ORDER_TEXTS> &orders,
                                 const char *pszValidation, VUK_RESTRUCTURE_PLAN *pPlan);

// True when the plan only renames fields that keep their place (the
// caller still checks that each new definition keeps type, length and
// decimals).
bool VukPlanIsRenameOnly(const VUK_RESTRUCTURE_PLAN &plan);

// The new table's field-definition text: added and changed fields by
// their definitions, kept ones by name, type code, length and decimals.
std::uint32_t VukRestructureFieldText(const VUK_RESTRUCTURE_PLAN &plan, const std::vector<VUK_OLD_FIELD> &fields,
                                      std::string *pText);

// Replaces whole-word occurrences of the old name outside quoted literals
// and function names; 5012 when the result would not fit ulRoom bytes
// (NUL included).
std::uint32_t VukReplaceFieldName(std::string *pExpression, const std::string &strOld, const std::string &strNew,
                                  std::uint32_t ulRoom);

// Every rename of the plan applied to an expression.
std::uint32_t VukApplyRenames(const VUK_RESTRUCTURE_PLAN &plan, std::string *pExpression, std::uint32_t ulRoom);
