// The SQL statement parser: statement text to a parse tree.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "qim/qim_statement.h"
#include "qim/sql_node.h"

// Parses one statement of the text (ulLength bytes; a NUL ends it too). On
// success *ppTree is the tree, its root names the statement node and
// pStatement->pEndOfStatement where a following statement begins (null when
// the text ended). On failure no tree is left, the code is returned and the
// statement's detail text says what was wrong and where.
std::int32_t QimParseStatement(QIM_STATEMENT *pStatement, void *pConnection, const char *pText, std::size_t ulLength,
                               QIM_NODE **ppTree);

// SHOW PLAN state: creates or resets the statement's plan record.
std::int32_t QimSetShowPlan(QIM_STATEMENT *pStatement, std::int32_t lMode);

// The parse-tree dump: the flat list of every node, then the tree from
// lStart. QimTraceParseTree writes through the server's trace file;
// QimFormatParseTree returns the same text.
void QimTraceParseTree(QIM_NODE *pTree, QIM_INDEX lStart, int iDepth);
std::string QimFormatParseTree(QIM_NODE *pTree, QIM_INDEX lStart, int iDepth);
std::string QimFormatNodeList(QIM_NODE *pTree);
std::string QimFormatTree(QIM_NODE *pTree, QIM_INDEX lStart, int iDepth);
