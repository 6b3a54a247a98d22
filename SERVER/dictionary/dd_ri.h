// Referential-integrity rules of a dictionary: a Relation row per rule
// (Parent ID 1, Object Name the rule's name, Info1 its RI graph id) whose
// property list holds
//   slot 1 u32 parent table id      slot 5 u8 update rule
//   slot 2 u32 primary-key order id slot 6 u8 delete rule
//   slot 3 u32 child table id       slot 7 text missing-key message
//   slot 4 u32 foreign-key order id slot 8 text refusal message
// Tables joined by rules, directly or through other tables, form one graph;
// its id (the id of one of its rules) is in slot 6 of every member table
// and in Info1 of every rule of it. When a rule joins two graphs, every rule
// and every table of both moves to the joined graph, so a cascade that
// walks one graph reaches every table a rule links to it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CDICTIONARY;

enum : std::uint16_t {
    DD_RI_PARENT_TABLE = 1, DD_RI_PARENT_ORDER = 2, DD_RI_CHILD_TABLE = 3, DD_RI_CHILD_ORDER = 4,
    DD_RI_UPDATE_RULE = 5, DD_RI_DELETE_RULE = 6, DD_RI_NO_KEY_MESSAGE = 7, DD_RI_FAIL_MESSAGE = 8
};
// Property ids of a rule (read as names where the slot holds an id).
enum : std::uint16_t {
    DD_P_RI_GRAPH = 500, DD_P_RI_PRIMARY_TABLE = 501, DD_P_RI_PRIMARY_INDEX = 502, DD_P_RI_FOREIGN_TABLE = 503,
    DD_P_RI_FOREIGN_INDEX = 504, DD_P_RI_UPDATE_RULE = 505, DD_P_RI_DELETE_RULE = 506,
    DD_P_RI_NO_PKEY_ERROR = 507, DD_P_RI_CASCADE_ERROR = 508
};
// Rule codes of updates and deletes of a parent.
enum : std::uint8_t { DD_RI_CASCADE = 1, DD_RI_RESTRICT = 2, DD_RI_SET_NULL = 3, DD_RI_SET_DEFAULT = 4 };

// What the run-time side reads of the rules: a u32 (or u8) slot of an
// object (0 when unset), a rule's graph id, an object's name, every rule.
std::uint32_t DdRiSlot(CDICTIONARY &d, std::uint32_t ulId, std::uint16_t usSlot);
std::uint32_t DdRiRuleGraph(CDICTIONARY &d, std::uint32_t ulRule);
std::string DdRiName(CDICTIONARY &d, std::uint32_t ulId);
std::uint32_t DdRiAllRules(CDICTIONARY &d, std::vector<std::uint32_t> &aRules);
