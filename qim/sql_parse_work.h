// State of one running parse that the parse tree does not keep: its work
// budget, the memo of rule results by text position, and the parameter
// markers met so far. Internal to the parser.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "qim/sql_lexer.h"

struct QIM_PARSE_MEMO {
    std::int32_t lCode;
    QIM_INDEX lNode;
    QIM_CURSOR stEnd;
    std::string sDetail;
};

struct QIM_PARSE_WORK {
    // Tokens a parse may read: ordered alternatives re-read text, and the
    // memo keeps that polynomial; the budget bounds what remains.
    std::uint64_t ullTokens = 0;
    std::uint64_t ullBudget = 0;
    // A bound reached (stack, budget) or memory exhausted: every later token
    // read answers it at once, so no alternative goes on after it.
    std::int32_t lFatal = 0;
    // Where the last token read began: a failure is located there.
    const char *pLastToken = nullptr;
    // Rule results by (rule, offset): a rule tried again at the same place
    // answers what it answered the first time, without reading the text again.
    std::unordered_map<std::uint64_t, QIM_PARSE_MEMO> mapMemo;
    // Parameter nodes by text offset: an alternative that reads a "?" again
    // reuses its node, and the chain is built in text order at the end.
    std::map<std::size_t, QIM_INDEX> mapParameters;
};
