// The SQL parser turns each statement of the dialect into the node shapes the
// engine's later stages read, answers wrong statements with the error code,
// the explanation and the location a user sees, and bounds deep or long
// input by an error instead of exhausting the stack or the clock.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "qim/qim_errors.h"
#include "qim/sql_lexer.h"
#include "qim/sql_parser.h"

namespace {

// One parse with what went in and what came out. Destructor bodies run before members are
// destroyed, so text and st still exist while the nodes are freed. The struct owns tree through a
// raw pointer, so a copy would free the same nodes twice; helpers therefore take it by reference.
struct Parsed {
    std::string text;  // the tree points into its statement text
    std::int32_t rc = 0;
    std::string detail;
    QIM_NODE *tree = nullptr;
    QIM_STATEMENT st;
    // Runs for failed parses too, where tree is null, so QimFreeNodes has to accept a null tree.
    ~Parsed() { QimFreeNodes(&st, tree); }
    // No bounds check: an absent child has index -1, so a test must rule that out before following
    // a link.
    QIM_NODE &N(QIM_INDEX i) { return tree[i]; }
    // Node 0 is the root, and its sql field holds the index of the statement's own node. This is
    // usable only after a parse that returned 0, because tree is null otherwise.
    QIM_NODE &Stmt() { return tree[tree[0].u.root.sql]; }
};

// Copies the statement into p before parsing, since the tree keeps pointers into that copy and a
// caller's temporary string would be gone by the time the checks run.
void Parse(Parsed &p, const std::string &text, bool dictionary = true) {
    // This is the one statement field written before the parse, so a value a test has put into
    // p.st beforehand, such as lStatementNumber = 2, still reaches the parser.
    p.st.bDictionaryConnection = dictionary;
    p.text = text;
    p.rc = QimParseStatement(&p.st, nullptr, p.text.data(), p.text.size(), &p.tree);
    // A std::string copy lets the tests compare the explanation by content and search in it.
    p.detail = p.st.szDetail;
}

// ---- node array and text pool ------------------------------------------------

TEST(SqlNodes, IndexesStayValidWhenTheArrayDoubles) {
    // The array is passed by address to the allocators because growing it may move it; a must be
    // reread after each call.
    QIM_NODE *a = QimNewNodeArray(nullptr);
    ASSERT_NE(a, nullptr);
    // The root already takes index 0, so fifteen allocations fill indexes 1 to 15 and the array of
    // 16 is exactly full without having grown.
    for (int i = 1; i <= 15; ++i) ASSERT_EQ(QimAllocNode(&a, NODE_TYPE_COLUMN), i);
    EXPECT_EQ(a[0].u.root.lCapacity, 16);
    // The text comes from the pool and the node stores just a pointer to it, so this pointer must
    // still be good after the array has moved.
    char *name = QimCopyNodeText(&a, "kept");
    a[15].u.column.Column = name;
    // The seventeenth node, root included, forces the growth from 16 to 32. Node pointers taken
    // earlier may now be stale, while index 15 still names the same node.
    ASSERT_EQ(QimAllocNode(&a, NODE_TYPE_STRING), 16);
    EXPECT_EQ(a[0].u.root.lCapacity, 32);
    // The root records the address of its own array, which has to be updated when the array moves.
    EXPECT_EQ(a[0].u.root.pArray, a);
    EXPECT_STREQ(a[15].u.column.Column, "kept");
    // Collation levels start out by node type: 2 for the column, kept through the growth, and 1
    // for the string allocated after it.
    EXPECT_EQ(a[15].CollationLevel, 2);
    EXPECT_EQ(a[16].CollationLevel, 1);
    // Node 16 lies in the newly added half, so these checks show that fresh slots get their
    // defaults too and not leftover memory.
    EXPECT_EQ(a[16].NullFlag, 1);
    EXPECT_EQ(a[16].Scale, NO_SCALE);
    // Without a statement to clean up, a null first argument is accepted.
    QimFreeNodes(nullptr, a);
}

TEST(SqlNodes, LargeTextsGetBlocksOfTheirOwn) {
    QIM_NODE *a = QimNewNodeArray(nullptr);
    // 30000 bytes go into the first shared block and leave too little room there for the 40000
    // that follow.
    char *small = QimAllocNodeText(&a, 30000);
    ASSERT_NE(small, nullptr);
    // Remembered so that the next check can tell whether the large request replaced the block
    // being filled.
    char *const block = a[0].u.root.pCurrentBlock;
    char *big = QimAllocNodeText(&a, 40000);  // does not fit the rest: a block of its own
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(a[0].u.root.pCurrentBlock, block);
    char *next = QimAllocNodeText(&a, 10);  // still from the current block
    // Texts are handed out back to back, so the next one starts exactly 30000 bytes after small.
    // The large request in between used up none of the current block.
    EXPECT_EQ(next, small + 30000);
    // Writing the whole length lets a memory checker notice a block that is shorter than was asked
    // for.
    std::memset(big, 'x', 40000);
    QimFreeNodes(nullptr, a);

    QIM_NODE *b = QimNewNodeArray(nullptr);
    // With no block yet, a first request larger than the usual size makes the block as large as
    // the request, here 70000.
    ASSERT_NE(QimAllocNodeText(&b, 70000), nullptr);
    EXPECT_EQ(b[0].u.root.lBlockSize, 70000);
    QimFreeNodes(nullptr, b);
}

// ---- lexer ---------------------------------------------------------------------

struct TokenCase {
    const char *text;
    std::int32_t rc;
    // Compared only when the scan succeeds; failing cases put 0 here.
    std::uint16_t kind;
    // Has two meanings: the token's text when rc is 0, otherwise the detail text the statement
    // must hold after the failure.
    const char *token;
};

class SqlLexer : public testing::TestWithParam<TokenCase> {};

// Scans once and ignores what is left, so "12abc" passes with "12" although letters follow. The
// error text is read from the statement because a failed scan gives no usable token.
TEST_P(SqlLexer, ReadsOneToken) {
    const TokenCase &c = GetParam();
    QIM_STATEMENT st;
    // The cursor is a position plus the number of characters left, so the scanner works from a
    // length and not from a terminating null.
    QIM_CURSOR cur{c.text, std::strlen(c.text)};
    QIM_TOKEN t;
    std::int32_t rc = QimScanToken(&st, &cur, &t);
    EXPECT_EQ(rc, c.rc) << c.text;
    if (rc == 0) {
        EXPECT_EQ(t.usKind, c.kind) << c.text;
        EXPECT_STREQ(t.szText, c.token) << c.text;
    } else {
        EXPECT_STREQ(st.szDetail, c.token) << c.text;
    }
}

// The cases mark where a token stops. A doubled single quote becomes one quote inside a string,
// but a doubled double quote ends the identifier, so "a""b" gives a. An exponent sign needs digits
// after it, so 1.5E+ fails. Comments are skipped before the token, and an unclosed comment or
// quote fails with 2113. The operator != is not one symbol: its first character comes back as a
// word.
INSTANTIATE_TEST_SUITE_P(
    Tokens, SqlLexer,
    testing::Values(TokenCase{"select", 0, QIM_TOKEN_WORD, "select"}, TokenCase{"\"select\"", 0, QIM_TOKEN_IDENTIFIER, "select"},
                    TokenCase{"[Order Details]", 0, QIM_TOKEN_IDENTIFIER, "Order Details"},
                    TokenCase{"\"a\"\"b\"", 0, QIM_TOKEN_IDENTIFIER, "a"}, TokenCase{"'It''s'", 0, QIM_TOKEN_STRING, "It's"},
                    TokenCase{"1.5E+3", 0, QIM_TOKEN_NUMBER, "1.5E+3"}, TokenCase{"1.5E+", 2116, 0, "1.5E+"},
                    TokenCase{"1..2", 2116, 0, "1."}, TokenCase{".5", 0, QIM_TOKEN_NUMBER, ".5"},
                    TokenCase{".", 0, QIM_TOKEN_SYMBOL, "."}, TokenCase{"12abc", 0, QIM_TOKEN_NUMBER, "12"},
                    TokenCase{"<>", 0, QIM_TOKEN_SYMBOL, "<>"}, TokenCase{"<=", 0, QIM_TOKEN_SYMBOL, "<="},
                    TokenCase{"!=", 0, QIM_TOKEN_WORD, "!"}, TokenCase{"a--b", 0, QIM_TOKEN_WORD, "a"},
                    TokenCase{"x:y@z", 0, QIM_TOKEN_WORD, "x:y@z"}, TokenCase{"   ", 0, QIM_TOKEN_END, ""},
                    TokenCase{"/* open", 2113, 0, "Cannot find matching */ for comment."},
                    TokenCase{"'open", 2113, 0, "open"}, TokenCase{"[open", 2113, 0, "open"},
                    TokenCase{"/* c */x", 0, QIM_TOKEN_WORD, "x"}, TokenCase{"// line\ny", 0, QIM_TOKEN_WORD, "y"}));

TEST(SqlLexerLimits, StringsLongerThanATokenFailInTheLexerButNotAsLiterals) {
    // 1025 characters between the quotes, 1027 with them.
    std::string text = "'" + std::string(1025, 'q') + "'";
    QIM_STATEMENT st;
    QIM_CURSOR cur{text.data(), text.size()};
    QIM_TOKEN t;
    // The plain scanner copies into the token's fixed buffer and refuses the string with 2114.
    EXPECT_EQ(QimScanToken(&st, &cur, &t), 2114);
    QIM_NODE *a = QimNewNodeArray(nullptr);
    // The failed scan may have moved the cursor, so the literal is read again from the opening
    // quote.
    cur = QIM_CURSOR{text.data(), text.size()};
    char *value = nullptr;
    // The literal reader stores its result in the node text pool, so the token's size does not
    // limit it. It takes the address of a because it may allocate.
    ASSERT_EQ(QimParseStringLiteral(&st, &cur, &t, &a, &value), 0);
    EXPECT_EQ(std::strlen(value), 1025u);
    // Nothing is left over, which shows that the closing quote was consumed as well.
    EXPECT_EQ(cur.n, 0u);
    QimFreeNodes(nullptr, a);
}

TEST(SqlLexerLimits, NumbersWithSignsAndTruthWords) {
    QIM_STATEMENT st;
    QIM_TOKEN t;
    QIM_NUMBER n;
    // The blank between sign and digits is dropped, so the text becomes -12 and the value carries
    // the sign.
    const char *minus = "- 12";
    QIM_CURSOR c{minus, std::strlen(minus)};
    ASSERT_EQ(QimParseNumber(&st, &c, &t, &n), 0);
    EXPECT_STREQ(n.szText, "-12");
    EXPECT_EQ(n.dValue, -12);
    // A truth word counts as a number with value 1, and its text is normalised to .T. whatever
    // spelling came in.
    const char *truth = "TRUE";
    c = QIM_CURSOR{truth, 4};
    ASSERT_EQ(QimParseNumber(&st, &c, &t, &n), 0);
    EXPECT_STREQ(n.szText, ".T.");
    EXPECT_EQ(n.dValue, 1);
    // A trailing point with no digits after it does not make a decimal: the point is dropped and
    // the type stays integer.
    const char *five = "5.";
    c = QIM_CURSOR{five, 2};
    ASSERT_EQ(QimParseNumber(&st, &c, &t, &n), 0);
    EXPECT_EQ(n.sType, TYPE_INTEGER);
    EXPECT_STREQ(n.szText, "5");
    // The lookup ignores case. TOP is not reserved, which is what lets SELECT TOP FROM t below
    // read it as a column name.
    EXPECT_EQ(QimIsReservedWord("Select"), QIM_TOKEN_KEYWORD);
    EXPECT_EQ(QimIsReservedWord("top"), QIM_TOKEN_IDENTIFIER);
}

// ---- statements that parse -----------------------------------------------------

struct ShapeCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only characters
    // googletest allows there.
    const char *name;
    const char *text;
    // Runs only after a successful parse, so it may follow the tree without testing it for null.
    std::function<void(Parsed &)> check;
};
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ShapeCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const ShapeCase &c, std::ostream *os) { *os << c.name; }

class SqlShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P(SqlShapes, BuildsTheNodes) {
    Parsed p;
    Parse(p, GetParam().text);
    // An ASSERT, because the checks follow p.tree, which is null after an error.
    ASSERT_EQ(p.rc, 0) << GetParam().text << ": " << p.detail;
    GetParam().check(p);
}

// Returns the node index of the value at zero-based position k in a chain of values nodes: Arg(p,
// v, 2) follows two Next links and then reads Value. It serves select lists and function arguments
// alike. The chain's end is not tested, so k must lie within the list.
QIM_INDEX Arg(Parsed &p, QIM_INDEX values, int k) {
    for (int i = 0; i < k; ++i) values = p.N(values).u.values.Next;
    return p.N(values).u.values.Value;
}

INSTANTIATE_TEST_SUITE_P(
    Statements, SqlShapes,
    testing::Values(
        ShapeCase{"DistinctStar", "SELECT DISTINCT * FROM t",
                  [](Parsed &p) {
                      EXPECT_EQ(p.Stmt().NodeType, NODE_TYPE_SELECT);
                      EXPECT_EQ(p.Stmt().u.select.DISTINCT, 1);
                      EXPECT_EQ(p.Stmt().u.select.lSelectStar, 1);
                      // A star is kept as a flag and not as a list entry, so the value list stays
                      // empty, shown by -1.
                      EXPECT_EQ(p.Stmt().u.select.Values, -1);
                  }},
        ShapeCase{"AllIsNoFlag", "SELECT ALL a FROM t",
                  [](Parsed &p) {
                      EXPECT_EQ(p.Stmt().u.select.DISTINCT, 0);
                      EXPECT_EQ(p.Stmt().u.select.lSelectStar, 0);
                  }},
        ShapeCase{"Hints", "SELECT {NOJOINORDEROPT static} a FROM t",
                  [](Parsed &p) {
                      // The hint clears just its own slot: the join order switch goes off while
                      // the miscellaneous one keeps its value 1.
                      EXPECT_EQ(p.st.aucOptimizer[QIM_OPT_JOIN_ORDER], 0);
                      EXPECT_EQ(p.st.aucOptimizer[QIM_OPT_MISC], 1);
                      EXPECT_EQ(p.st.lLiveAllowed, 0);
                  }},
        ShapeCase{"FunctionEscapeIsNoHint", "SELECT {fn NOW()} FROM t",
                  [](Parsed &p) {
                      // A brace after SELECT can open a hint or an ODBC escape. The fn escape has
                      // to be left for the expression parser, so no setting changes and the call
                      // arrives as an ordinary value.
                      EXPECT_EQ(p.st.lLiveAllowed, 1);
                      QIM_INDEX v = p.Stmt().u.select.Values;
                      EXPECT_EQ(p.N(p.N(v).u.values.Value).NodeType, NODE_TYPE_SCALAR);
                  }},
        ShapeCase{"Into", "SELECT a INTO x FROM t",
                  [](Parsed &p) {
                      // The target name goes on the statement and not into the tree, and writing
                      // to a table rules out a live result.
                      EXPECT_STREQ(p.st.pszIntoTarget, "x");
                      EXPECT_EQ(p.st.lLiveAllowed, 0);
                  }},
        ShapeCase{"LeftJoin", "SELECT a FROM t LEFT JOIN u ON t.k = u.k",
                  [](Parsed &p) {
                      // Tables are linked in text order. The join itself is recorded on the
                      // right-hand table.
                      QIM_INDEX first = p.Stmt().u.select.Tables;
                      QIM_INDEX second = p.N(first).u.tables.Next;
                      ASSERT_GE(second, 0);
                      QIM_NODE &u = p.N(p.N(second).u.tables.Table);
                      EXPECT_STREQ(u.u.table.Name, "u");
                      // This points at the list entry of the left side, not at that entry's table
                      // node.
                      EXPECT_EQ(u.u.table.OuterJoinFromTables, first);
                      EXPECT_EQ(p.N(u.u.table.OuterJoinPredicate).NodeType, NODE_TYPE_COMPARISON);
                      // -1 tells an outer join from an inner one, which does get a placeholder.
                      EXPECT_EQ(u.u.table.InnerJoinPlaceholder, -1);
                  }},
        ShapeCase{"InnerJoinPlaceholder", "SELECT a FROM t INNER JOIN u ON t.k = u.k",
                  [](Parsed &p) {
                      QIM_INDEX second = p.N(p.Stmt().u.select.Tables).u.tables.Next;
                      QIM_NODE &u = p.N(p.N(second).u.tables.Table);
                      ASSERT_GE(u.u.table.InnerJoinPlaceholder, 0);
                      QIM_NODE &ph = p.N(u.u.table.InnerJoinPlaceholder);
                      // The inner join leaves an AND node behind whose left side is still empty
                      // after the parse, so code that walks conditions must expect -1 there.
                      EXPECT_EQ(ph.u.boolean.usOperator, OP_AND);
                      EXPECT_EQ(ph.u.boolean.Left, -1);
                  }},
        ShapeCase{"OnClausesAfterAChain", "SELECT a FROM t LEFT JOIN u LEFT JOIN v ON c1 = 1 ON c2 = 2",
                  [](Parsed &p) {
                      // When the ON clauses come after a chain of joins, they close the joins from
                      // the inside out, like parentheses: the first belongs to the last table v,
                      // the second to u.
                      QIM_INDEX e1 = p.Stmt().u.select.Tables;
                      QIM_INDEX e2 = p.N(e1).u.tables.Next, e3 = p.N(e2).u.tables.Next;
                      // Goes from a list entry to its table, to the join condition, and returns
                      // the column name on the condition's left side.
                      auto onColumn = [&](QIM_INDEX e) {
                          QIM_NODE &t = p.N(p.N(e).u.tables.Table);
                          return std::string(p.N(p.N(t.u.table.OuterJoinPredicate).u.comparison.Left).u.column.Column);
                      };
                      EXPECT_EQ(onColumn(e3), "c1");
                      EXPECT_EQ(onColumn(e2), "c2");
                  }},
        ShapeCase{"OdbcOuterJoin", "SELECT * FROM {oj t LEFT OUTER JOIN u ON t.k = u.k}",
                  [](Parsed &p) { EXPECT_GE(p.N(p.Stmt().u.select.Tables).u.tables.Next, 0); }},
        ShapeCase{"DerivedTable", "SELECT * FROM (SELECT a FROM t) x",
                  [](Parsed &p) {
                      // The alias also serves as the table's name. The subselect is kept twice: as
                      // source text without its parentheses and as a parsed SELECT node.
                      QIM_NODE &t = p.N(p.N(p.Stmt().u.select.Tables).u.tables.Table);
                      EXPECT_STREQ(t.u.table.Name, "x");
                      EXPECT_STREQ(t.u.table.Alias, "x");
                      EXPECT_STREQ(t.u.table.DerivedText, "SELECT a FROM t");
                      EXPECT_EQ(p.N(t.u.table.DerivedQuery).NodeType, NODE_TYPE_SELECT);
                  }},
        ShapeCase{"UnionAll", "SELECT a FROM t UNION ALL SELECT b FROM u",
                  [](Parsed &p) {
                      // The root still points at the first SELECT. The union hangs off that SELECT
                      // and points back to it through Left, so these links form a cycle.
                      QIM_INDEX un = p.Stmt().u.select.lUnion;
                      ASSERT_GE(un, 0);
                      EXPECT_EQ(p.N(un).u.unionq.lRemoveDuplicates, 0);
                      EXPECT_EQ(p.N(un).u.unionq.Left, p.tree[0].u.root.sql);
                  }},
        ShapeCase{"UnionChainNestsToTheRight", "SELECT a FROM t UNION SELECT b FROM u UNION ALL SELECT c FROM w",
                  [](Parsed &p) {
                      // Reads as a UNION (b UNION ALL c). Each union keeps its own duplicate flag,
                      // and the nested one names the outer one as its parent.
                      QIM_INDEX u1 = p.Stmt().u.select.lUnion;
                      EXPECT_EQ(p.N(u1).u.unionq.lRemoveDuplicates, 1);
                      QIM_INDEX u2 = p.N(u1).u.unionq.Right;
                      ASSERT_EQ(p.N(u2).NodeType, NODE_TYPE_UNION);
                      EXPECT_EQ(p.N(u2).u.unionq.lRemoveDuplicates, 0);
                      EXPECT_EQ(p.N(u2).u.unionq.Parent, u1);
                      int unions = 0;
                      // Scans the used part of the array, lLastUsed included, to show that parsing
                      // left no extra union node behind.
                      for (QIM_INDEX i = 0; i <= p.tree[0].u.root.lLastUsed; ++i) unions += p.N(i).NodeType == NODE_TYPE_UNION;
                      EXPECT_EQ(unions, 2);
                  }},
        ShapeCase{"ParenthesisedUnionAndOrderBy",
                  "(SELECT a FROM t UNION SELECT a FROM u) UNION SELECT a FROM w ORDER BY 1",
                  [](Parsed &p) {
                      // Even when the left side is a union in parentheses, the statement node is a
                      // SELECT, and the final ORDER BY lands on it.
                      EXPECT_EQ(p.Stmt().NodeType, NODE_TYPE_SELECT);
                      EXPECT_GE(p.Stmt().u.select.Sortcolumns, 0);
                  }},
        ShapeCase{"OrBindsLooserThanAnd", "SELECT a FROM t WHERE a = 1 OR b = 2 AND c = 3",
                  [](Parsed &p) {
                      // Must group as a = 1 OR (b = 2 AND c = 3), so the AND node is found under
                      // the OR's right side.
                      QIM_NODE &o = p.N(p.Stmt().u.select.Predicate);
                      EXPECT_EQ(o.u.boolean.usOperator, OP_OR);
                      EXPECT_EQ(p.N(o.u.boolean.Right).u.boolean.usOperator, OP_AND);
                  }},
        ShapeCase{"MinusIsLeftAssociative", "SELECT a - b - c FROM t",
                  [](Parsed &p) {
                      // Must group as (a - b) - c. With 10, 3 and 2 that gives 5, while grouping
                      // from the right would give 9.
                      QIM_NODE &m = p.N(p.N(p.Stmt().u.select.Values).u.values.Value);
                      EXPECT_EQ(m.u.algebraic.usOperator, OP_MINUS);
                      EXPECT_EQ(p.N(m.u.algebraic.Left).u.algebraic.usOperator, OP_MINUS);
                      EXPECT_EQ(p.N(m.u.algebraic.Right).NodeType, NODE_TYPE_COLUMN);
                  }},
        ShapeCase{"ParenthesisedArithmeticIsAComparisonOperand", "SELECT a FROM t WHERE (a + b) > 3",
                  [](Parsed &p) {
                      // After WHERE an opening parenthesis may start a condition or an expression,
                      // and only the > behind it settles that. The comparison must end up outside,
                      // with the sum as its left side.
                      QIM_NODE &c = p.N(p.Stmt().u.select.Predicate);
                      EXPECT_EQ(c.u.comparison.usOperator, OP_GT);
                      EXPECT_EQ(p.N(c.u.comparison.Left).u.algebraic.usOperator, OP_PLUS);
                  }},
        ShapeCase{"NegationAndUnaryPlus", "SELECT -5, +x FROM t",
                  [](Parsed &p) {
                      QIM_INDEX v = p.Stmt().u.select.Values;
                      QIM_NODE &neg = p.N(Arg(p, v, 0));
                      // The sign is not folded into the number: a negation node holds the operand
                      // 5 in Left. A unary plus is kept as a node too.
                      EXPECT_EQ(neg.u.algebraic.usOperator, OP_NEG);
                      EXPECT_STREQ(p.N(neg.u.algebraic.Left).u.numeric.Numeric, "5");
                      EXPECT_EQ(p.N(Arg(p, v, 1)).u.algebraic.usOperator, OP_POS);
                  }},
        ShapeCase{"NumberTypes", "SELECT 1234567890, 123456789012345, 12.50, 1.5E3, 7, TRUE FROM t",
                  [](Parsed &p) {
                      QIM_INDEX v = p.Stmt().u.select.Values;
                      // Types follow the way the number is written. Ten digits give a double
                      // although this value would fit a signed 32-bit integer, and fifteen digits
                      // give a numeric with scale 0.
                      EXPECT_EQ(p.N(Arg(p, v, 0)).DataType, TYPE_DOUBLE);
                      EXPECT_EQ(p.N(Arg(p, v, 1)).DataType, TYPE_NUMERIC);
                      EXPECT_EQ(p.N(Arg(p, v, 1)).Scale, 0);
                      QIM_NODE &dec = p.N(Arg(p, v, 2));
                      EXPECT_EQ(dec.DataType, TYPE_NUMERIC);
                      EXPECT_EQ(dec.SqlType, SQL_DECIMAL);
                      // Trailing zeros count: 12.50 has four digits, two of them after the point,
                      // and its text is kept as written.
                      EXPECT_EQ(dec.Precision, 4);
                      EXPECT_EQ(dec.Scale, 2);
                      EXPECT_STREQ(dec.u.numeric.Numeric, "12.50");
                      EXPECT_EQ(p.N(Arg(p, v, 3)).SqlType, SQL_DOUBLE);
                      EXPECT_EQ(p.N(Arg(p, v, 3)).Precision, 15);
                      EXPECT_EQ(p.N(Arg(p, v, 4)).SqlType, SQL_INTEGER);
                      // Precision is that of the type and not of the literal: the single digit 7
                      // reports 10.
                      EXPECT_EQ(p.N(Arg(p, v, 4)).Precision, 10);
                      EXPECT_EQ(p.N(Arg(p, v, 5)).SqlType, SQL_BIT);
                  }},
        ShapeCase{"DateEscape", "SELECT {d '2004-02-29'}, {ts '2001-02-03 04:05:06.5'} FROM t",
                  [](Parsed &p) {
                      QIM_INDEX v = p.Stmt().u.select.Values;
                      QIM_NODE &d = p.N(Arg(p, v, 0));
                      EXPECT_EQ(d.NodeType, NODE_TYPE_DATE);
                      // 2004 is a leap year, so 29 February has to pass the date check.
                      EXPECT_EQ(d.u.datetime.stDate.usDay, 29);
                      QIM_NODE &ts = p.N(Arg(p, v, 1));
                      EXPECT_EQ(ts.NodeType, NODE_TYPE_TIMESTAMP);
                      // The fraction counts billionths of a second, as in the ODBC timestamp, so
                      // .5 becomes 500000000.
                      EXPECT_EQ(ts.u.datetime.stTimestamp.ulFraction, 500000000u);
                  }},
        ShapeCase{"IsNull", "SELECT a FROM t WHERE x IS NOT NULL",
                  [](Parsed &p) {
                      QIM_NODE &c = p.N(p.Stmt().u.select.Predicate);
                      // There is no separate operator for the null test: IS NOT NULL becomes "not
                      // equal" with a null node on the right.
                      EXPECT_EQ(c.u.comparison.usOperator, OP_NE);
                      EXPECT_EQ(p.N(c.u.comparison.Right).NodeType, NODE_TYPE_NULL);
                  }},
        ShapeCase{"ContainsAloneIsTrue", "SELECT a FROM t WHERE CONTAINS(*, 'word')",
                  [](Parsed &p) {
                      QIM_NODE &c = p.N(p.Stmt().u.select.Predicate);
                      // A condition must be a comparison, so a bare CONTAINS call is completed to
                      // CONTAINS(...) = .T. by adding the right side.
                      EXPECT_EQ(c.u.comparison.usOperator, OP_EQ);
                      QIM_NODE &call = p.N(c.u.comparison.Left);
                      EXPECT_EQ(p.N(Arg(p, call.u.scalar.Arguments, 0)).NodeType, NODE_TYPE_ALLCOLUMNS);
                      EXPECT_STREQ(p.N(c.u.comparison.Right).u.numeric.Numeric, ".T.");
                  }},
        ShapeCase{"LikeCollate", "SELECT a FROM t WHERE a LIKE 'x%' COLLATE JEX_DEFAULT_CI",
                  [](Parsed &p) {
                      QIM_NODE &c = p.N(p.Stmt().u.select.Predicate);
                      QIM_NODE &pat = p.N(c.u.comparison.Right);
                      // The explicit COLLATE marks the pattern itself with level 3, above the
                      // starting levels 2 of a column and 1 of a string.
                      EXPECT_EQ(pat.CollationLevel, 3);
                      EXPECT_EQ(pat.CollationId, JEX_DEFAULT_CI);
                  }},
        ShapeCase{"BetweenAndIn", "SELECT a FROM t WHERE a NOT BETWEEN 1 AND 2 AND b IN (1, 2, 3)",
                  [](Parsed &p) {
                      // The first AND belongs to BETWEEN and separates 1 from 2; the second one
                      // joins the conditions. NOT is part of the operator and adds no node of its
                      // own, and the upper bound sits in Right2.
                      QIM_NODE &andNode = p.N(p.Stmt().u.select.Predicate);
                      QIM_NODE &bt = p.N(andNode.u.boolean.Left);
                      EXPECT_EQ(bt.u.comparison.usOperator, OP_NOTBETWEEN);
                      EXPECT_GE(bt.u.comparison.Right2, 0);
                      EXPECT_EQ(p.N(andNode.u.boolean.Right).u.comparison.usOperator, OP_IN);
                  }},
        ShapeCase{"QuantifiedSubquery", "SELECT a FROM t WHERE a > ALL (SELECT b FROM u) AND c = (SELECT d FROM w)",
                  [](Parsed &p) {
                      QIM_NODE &andNode = p.N(p.Stmt().u.select.Predicate);
                      EXPECT_EQ(p.N(andNode.u.boolean.Left).u.comparison.usQuantifier, SELECT_ALL);
                      // A subquery without ANY or ALL gets a quantifier as well, the one that
                      // stands for a single value.
                      EXPECT_EQ(p.N(andNode.u.boolean.Right).u.comparison.usQuantifier, SELECT_ONE);
                  }},
        ShapeCase{"CountDistinctAndStar", "SELECT COUNT(DISTINCT a), count(*) FROM t",
                  [](Parsed &p) {
                      QIM_INDEX v = p.Stmt().u.select.Values;
                      EXPECT_EQ(p.N(Arg(p, v, 0)).u.aggregate.lDistinct, 1);
                      // COUNT(*) has no expression, so -1 here is a valid aggregate and not an
                      // error.
                      EXPECT_EQ(p.N(Arg(p, v, 1)).u.aggregate.Expression, -1);
                  }},
        ShapeCase{"Trim", "SELECT TRIM(' x '), TRIM(LEADING 'x' FROM s) FROM t",
                  [](Parsed &p) {
                      QIM_INDEX v = p.Stmt().u.select.Values;
                      QIM_NODE &t1 = p.N(Arg(p, v, 0));
                      // Plain TRIM is filled in by the parser: both sides, mode 3, with a blank
                      // added as second argument. LEADING gives mode 1.
                      EXPECT_EQ(t1.u.scalar.usTrimMode, 3);
                      EXPECT_STREQ(p.N(Arg(p, t1.u.scalar.Arguments, 1)).u.string.Value, " ");
                      EXPECT_EQ(p.N(Arg(p, v, 1)).u.scalar.usTrimMode, 1);
                  }},
        ShapeCase{"SearchedCaseSharesItsPlaceholder", "SELECT CASE WHEN a = 1 THEN 'x' END FROM t",
                  [](Parsed &p) {
                      QIM_NODE &c = p.N(Arg(p, p.Stmt().u.select.Values, 0));
                      EXPECT_STREQ(c.u.scalar.Name, "CASE");
                      QIM_INDEX args = c.u.scalar.Arguments;
                      // CASE becomes a call whose first two arguments are the same null node,
                      // marked as filler because a searched CASE has no operand. Condition and
                      // result pairs start at position 2. One node thus has two parents here,
                      // which code that walks or changes the tree must allow for.
                      EXPECT_EQ(Arg(p, args, 0), Arg(p, args, 1));
                      EXPECT_EQ(p.N(Arg(p, args, 0)).u.null.lFiller, 1);
                      EXPECT_EQ(p.N(Arg(p, args, 2)).NodeType, NODE_TYPE_COMPARISON);
                      EXPECT_STREQ(p.N(Arg(p, args, 3)).u.string.Value, "x");
                  }},
        ShapeCase{"LongEscapeFormIsTheSameCall",
                  "SELECT --(*vendor(Microsoft),product(ODBC) fn UCASE(name) *)-- FROM t",
                  [](Parsed &p) {
                      // Although it begins with two dashes, this ODBC spelling is not skipped as a
                      // comment and yields the same scalar call as {fn UCASE(name)}.
                      QIM_NODE &c = p.N(Arg(p, p.Stmt().u.select.Values, 0));
                      EXPECT_STREQ(c.u.scalar.Name, "UCASE");
                  }},
        ShapeCase{"ColonNameIsAColumn", "SELECT a FROM t WHERE b = :name",
                  [](Parsed &p) {
                      QIM_NODE &c = p.N(p.Stmt().u.select.Predicate);
                      // A name with a colon is no parameter: it stays a column, with the colon as
                      // part of its name.
                      EXPECT_STREQ(p.N(c.u.comparison.Right).u.column.Column, ":name");
                  }},
        ShapeCase{"ParametersInTextOrder", "SELECT a FROM t WHERE (? + 1) > ? AND c = ?",
                  [](Parsed &p) {
                      // The parenthesis may be read first as a condition and then as an
                      // expression. The question mark inside must still be numbered once, so the
                      // chain from the root runs 1, 2, 3 in text order and ends with -1.
                      QIM_INDEX first = p.tree[0].u.root.lFirstParameter;
                      ASSERT_GE(first, 0);
                      QIM_INDEX second = p.N(first).u.parameter.Next;
                      QIM_INDEX third = p.N(second).u.parameter.Next;
                      EXPECT_EQ(p.N(first).u.parameter.Id, 1);
                      EXPECT_EQ(p.N(second).u.parameter.Id, 2);
                      EXPECT_EQ(p.N(third).u.parameter.Id, 3);
                      EXPECT_EQ(p.N(third).u.parameter.Next, -1);
                  }},
        ShapeCase{"TopPercentCaps", "SELECT TOP 150 PERCENT * FROM t",
                  [](Parsed &p) {
                      // 150 percent is cut to 100, and the flag tells a percentage from a row
                      // count.
                      EXPECT_EQ(p.st.lTop, 100);
                      EXPECT_EQ(p.st.lTopPercent, 1);
                      EXPECT_EQ(p.st.lLiveAllowed, 0);
                  }},
        ShapeCase{"TopWithoutNumberIsAColumn", "SELECT TOP FROM t",
                  [](Parsed &p) {
                      // TOP counts as a row limit only with a number after it. Here -1 means no
                      // limit, and the word is read as a column name.
                      EXPECT_EQ(p.st.lTop, -1);
                      EXPECT_STREQ(p.N(Arg(p, p.Stmt().u.select.Values, 0)).u.column.Column, "TOP");
                  }},
        ShapeCase{"InsertDefaultValues", "INSERT INTO t DEFAULT VALUES",
                  [](Parsed &p) {
                      // No values and no column list is a legal insert, so -1 must not be taken
                      // for a missing part.
                      EXPECT_EQ(p.Stmt().u.insert.Values, -1);
                      EXPECT_EQ(p.Stmt().u.insert.lNoColumnList, 1);
                  }},
        ShapeCase{"InsertDefaultElement", "INSERT INTO t (a, b) VALUES (1, DEFAULT)",
                  [](Parsed &p) {
                      // DEFAULT is a node of its own in the value list, so position 1 stays filled
                      // and still lines up with column b.
                      EXPECT_EQ(p.N(Arg(p, p.Stmt().u.insert.Values, 1)).NodeType, NODE_TYPE_DEFAULT);
                      EXPECT_EQ(p.Stmt().u.insert.lNoColumnList, 0);
                  }},
        ShapeCase{"InsertSelect", "INSERT INTO t SELECT a FROM u UNION SELECT a FROM w",
                  [](Parsed &p) { EXPECT_EQ(p.N(p.Stmt().u.insert.Values).NodeType, NODE_TYPE_SELECT); }},
        ShapeCase{"UpdateWithSubquery", "UPDATE t SET a = NULL, b = (SELECT max(b) FROM u) WHERE c = 1",
                  [](Parsed &p) {
                      // Assignments form a chain in text order. A subquery is stored directly as
                      // the assignment's value.
                      QIM_INDEX first = p.Stmt().u.update.Updatevalues;
                      EXPECT_EQ(p.N(p.N(first).u.updatevalues.Value).NodeType, NODE_TYPE_NULL);
                      QIM_INDEX second = p.N(first).u.updatevalues.Next;
                      EXPECT_EQ(p.N(p.N(second).u.updatevalues.Value).NodeType, NODE_TYPE_SELECT);
                  }},
        ShapeCase{"UpdateFrom", "UPDATE t SET a = 1 FROM t, u WHERE t.k = u.k",
                  [](Parsed &p) { EXPECT_GE(p.Stmt().u.update.From, 0); }},
        ShapeCase{"ExecuteWithArguments", "EXECUTE PROCEDURE p(1, 'a')",
                  [](Parsed &p) {
                      // The arguments are packed as an insert of one row into a table named
                      // StoredProcInput. The insert counts as having a column list although the
                      // text gives none.
                      QIM_NODE &row = p.N(p.Stmt().u.executeprocedure.ParameterRow);
                      EXPECT_STREQ(p.N(row.u.insert.Table).u.table.Name, "StoredProcInput");
                      EXPECT_EQ(row.u.insert.lNoColumnList, 0);
                      EXPECT_GE(p.N(row.u.insert.Values).u.values.Next, 0);
                  }},
        ShapeCase{"ExecuteWithout", "EXECUTE PROCEDURE p()",
                  [](Parsed &p) { EXPECT_EQ(p.Stmt().u.executeprocedure.ParameterRow, -1); }},
        ShapeCase{"CreateTable", "CREATE TABLE t (a CHAR(10) DEFAULT 'x' CONSTRAINT NOT NULL, b INTEGER PRIMARY KEY)",
                  [](Parsed &p) {
                      QIM_NODE &a = p.N(p.Stmt().u.create.Columns);
                      EXPECT_STREQ(a.u.createcols.Default, "x");
                      // NOT NULL is accepted here because the word CONSTRAINT precedes it; the
                      // bare form is among the refused statements further down.
                      EXPECT_EQ(a.u.createcols.lNotNull, 1);
                      EXPECT_EQ(a.u.createcols.Params, 1);
                      EXPECT_EQ(a.u.createcols.Param1, 10);
                      QIM_NODE &pk = p.N(p.Stmt().u.create.PrimaryKey);
                      // A key declared on a column becomes an index node like one declared on the
                      // table, named pk_ plus the table name. Its column is reached through a sort
                      // entry.
                      EXPECT_STREQ(pk.u.createindex.Index, "pk_t");
                      EXPECT_STREQ(p.N(p.N(pk.u.createindex.Columns).u.sort.Column).u.column.Column, "b");
                  }},
        ShapeCase{"LongTableNameGivesACutKeyName",
                  "CREATE TABLE t234567890123456789012345678901234567890123456789012345678901234567890 (a INTEGER, "
                  "PRIMARY KEY (a))",
                  [](Parsed &p) {
                      QIM_NODE &pk = p.N(p.Stmt().u.create.PrimaryKey);
                      // pk_ plus this table name would be longer than the limit, so the generated
                      // name is cut to 63 characters instead of failing the statement.
                      EXPECT_EQ(std::strlen(pk.u.createindex.Index), 63u);
                  }},
        ShapeCase{"CreateIndexOptions", "CREATE UNIQUE INDEX i ON t (a DESC, b) CONTENT NEW NOISE 'the a' MIN WORD 3",
                  [](Parsed &p) {
                      QIM_CREATEINDEX_FIELDS &f = p.Stmt().u.createindex;
                      EXPECT_EQ(f.Unique, 1);
                      EXPECT_EQ(f.lContent, 1);
                      // NEW makes the given noise words stand alone instead of being added to the
                      // default list.
                      EXPECT_EQ(f.astLists[QIM_FTS_NOISE].lAddToDefaults, 0);
                      EXPECT_STREQ(f.astLists[QIM_FTS_NOISE].Text, "the a");
                      EXPECT_EQ(f.lMinWord, 3);
                      EXPECT_EQ(p.N(f.Columns).u.sort.lDesc, 1);
                  }},
        ShapeCase{"UnknownIndexOptionEndsThem", "CREATE INDEX i ON t (a) FOO", [](Parsed &) {}},
        ShapeCase{"ViewText", "CREATE VIEW v AS SELECT a FROM t UNION SELECT b FROM u",
                  [](Parsed &p) { EXPECT_STREQ(p.Stmt().u.view.ViewText, "SELECT a FROM t UNION SELECT b FROM u"); }},
        ShapeCase{"Procedure", "CREATE PROCEDURE p (x INTEGER, y CHAR(10) OUTPUT) FUNCTION f IN LIBRARY [my.kdl]",
                  [](Parsed &p) {
                      // The brackets keep the dot inside the name, so my.kdl stays one identifier.
                      EXPECT_STREQ(p.Stmt().u.createprocedure.Library, "my.kdl");
                      QIM_INDEX y = p.N(p.Stmt().u.createprocedure.Parameters).u.createcols.Next;
                      EXPECT_EQ(p.N(y).u.createcols.lOutput, 1);
                  }},
        ShapeCase{"TriggerScript",
                  "CREATE TRIGGER tr ON t AFTER INSERT BEGIN INSERT INTO log VALUES (1); END PRIORITY 2 NO VALUES",
                  [](Parsed &p) {
                      QIM_CREATETRIGGER_FIELDS &f = p.Stmt().u.createtrigger;
                      // A body between BEGIN and END takes the place of a named container. Its
                      // text is stored without the two words and the blanks around it, but with
                      // its final semicolon.
                      EXPECT_STREQ(f.ContainerWord, "SCRIPT");
                      EXPECT_STREQ(f.Container, "INSERT INTO log VALUES (1);");
                      EXPECT_EQ(f.lPriority, 2);
                      // NO VALUES switches off the passing of values, and memos are not passed
                      // either; the transaction setting stays on because nothing in the statement
                      // turns it off.
                      EXPECT_EQ(f.lPassValues, 0);
                      EXPECT_EQ(f.lPassMemos, 0);
                      EXPECT_EQ(f.lUseTransaction, 1);
                  }},
        ShapeCase{"DropFromDatabase", "DROP TABLE t FROM DATABASE NO_DELETE",
                  [](Parsed &p) {
                      EXPECT_EQ(p.Stmt().u.drop.ucFromDatabase, 1);
                      EXPECT_EQ(p.Stmt().u.drop.ucDeleteFiles, 0);
                  }},
        ShapeCase{"AlterThreeChanges", "ALTER TABLE t ADD COLUMN c INTEGER DROP COLUMN d ALTER e DROP DEFAULT",
                  [](Parsed &p) {
                      // The changes follow each other without commas, so ADD, DROP or ALTER starts
                      // the next one, and the chain keeps their order.
                      QIM_INDEX c1 = p.Stmt().u.alter.FirstChange;
                      QIM_INDEX c2 = p.N(c1).u.altercolumn.Next, c3 = p.N(c2).u.altercolumn.Next;
                      EXPECT_EQ(p.N(c1).u.altercolumn.lAction, QIM_ALTER_ADD);
                      EXPECT_EQ(p.N(c2).u.altercolumn.lAction, QIM_ALTER_DROP);
                      EXPECT_EQ(p.N(c3).u.altercolumn.lAction, QIM_ALTER_ALTER);
                      // In the third change DROP belongs to the ALTER clause and removes just the
                      // default, so it must not be read as a new DROP change.
                      EXPECT_EQ(p.N(c3).u.altercolumn.alDrop[QIM_DROP_DEFAULT], 1);
                  }},
        ShapeCase{"GrantWithGrant", "GRANT SELECT ON t TO u WITH GRANT",
                  [](Parsed &p) {
                      // WITH GRANT is enough; the word OPTION need not follow.
                      EXPECT_EQ(p.Stmt().u.grant.lGrantOption, 1);
                      EXPECT_STREQ(p.Stmt().u.grant.Object, "t");
                  }},
        ShapeCase{"GrantCreateNeedsNoOn", "GRANT CREATE TABLE TO u",
                  [](Parsed &p) {
                      QIM_NODE &perm = p.N(p.N(p.Stmt().u.grant.Permissions).u.values.Value);
                      EXPECT_EQ(perm.u.permission.lRights, 128);
                      // A right to create has no object to name, so the kind is stored with the
                      // permission and Object stays null.
                      EXPECT_EQ(perm.u.permission.usObjectKind, QIM_OBJECT_TABLE);
                      EXPECT_EQ(p.Stmt().u.grant.Object, nullptr);
                  }},
        ShapeCase{"RevokeGrantOption", "REVOKE GRANT OPTION FOR UPDATE (c) ON t FROM u",
                  [](Parsed &p) {
                      // REVOKE shares the node type of GRANT and differs by lGrant = 0. The option
                      // flag then means that the right to pass the permission on is what gets
                      // revoked.
                      EXPECT_EQ(p.Stmt().u.grant.lGrant, 0);
                      EXPECT_EQ(p.Stmt().u.grant.lGrantOption, 1);
                      QIM_NODE &perm = p.N(p.N(p.Stmt().u.grant.Permissions).u.values.Value);
                      // A column list after the right narrows it from the table to columns.
                      EXPECT_EQ(perm.u.permission.usObjectKind, QIM_OBJECT_COLUMN);
                  }},
        ShapeCase{"CommitWork", "COMMIT WORK", [](Parsed &p) { EXPECT_EQ(p.Stmt().u.transaction.usAction, 2); }},
        ShapeCase{"Rollback", "ROLLBACK", [](Parsed &p) { EXPECT_EQ(p.Stmt().u.transaction.usAction, 3); }},
        ShapeCase{"SetTransaction", "SET TRANSACTION EXPLICIT",
                  [](Parsed &p) { EXPECT_EQ(p.Stmt().u.settransaction.lMode, 2); }},
        ShapeCase{"ShowPlan", "SHOW PLAN FOR SELECT * FROM t",
                  [](Parsed &p) {
                      // The prefix is removed: the plan is attached to the statement and holds the
                      // inner SELECT as text.
                      ASSERT_NE(p.st.pPlan, nullptr);
                      EXPECT_EQ(p.st.pPlan->lMode, 1);
                      EXPECT_STREQ(p.st.pPlan->pszText, "SELECT * FROM t");
                  }},
        ShapeCase{"EndOfStatement", "SELECT * FROM t; SELECT * FROM u",
                  [](Parsed &p) { EXPECT_STREQ(p.st.pEndOfStatement, "SELECT * FROM u"); }},
        ShapeCase{"Passthrough", "SQL", [](Parsed &p) { EXPECT_EQ(p.Stmt().NodeType, NODE_TYPE_PASSTHROUGH); }}),
    [](const testing::TestParamInfo<ShapeCase> &i) { return std::string(i.param.name); });

// ---- statements that fail --------------------------------------------------------

struct ErrorCase {
    const char *text;
    std::int32_t rc;
    const char *detail;  // the whole detail text, location included
};
// Makes googletest print the statement itself when a case fails.
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.text; }

class SqlErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(SqlErrors, AnswerTheCodeTheTextAndTheLocation) {
    Parsed p;
    Parse(p, GetParam().text);
    // The results are compared in full because users see this text. No tree comes back from a
    // failed parse, so there is nothing for the caller to free.
    EXPECT_EQ(p.rc, GetParam().rc);
    EXPECT_EQ(p.detail, GetParam().detail);
    EXPECT_EQ(p.tree, nullptr);
}

// Locations count characters from 1, so y in the first long case stands at 19. When the text has
// several lines, line and column are added: 15 characters and a line end come before the second
// line, and 16 + 13 = 29. A missing alias at the end is reported one past the text, at 32 for 31
// characters. The message for an empty statement has no location.
INSTANTIATE_TEST_SUITE_P(
    Statements, SqlErrors,
    testing::Values(
        ErrorCase{"", 2113,
                  "Your statement must start with CREATE, DROP, SELECT, INSERT, UPDATE, ALTER, EXECUTE, DELETE, GRANT, REVOKE, "
                  "BEGIN, COMMIT, ROLLBACK, or SET"},
        ErrorCase{"SELECT * FROM t x y", 2117,
                  "y : found extra tokens after expected end of statement -- Location of error in the SQL statement is: 19"},
        ErrorCase{"SELECT * FROM t\nWHERE a = 1 b", 2117,
                  "b : found extra tokens after expected end of statement -- Location of error in the SQL statement is: 29 "
                  "(line: 2 column: 13)"},
        ErrorCase{"CREATE VIEW v AS SELECT * FROM t ORDER BY a", 2117,
                  "ORDER : ORDER BY clause not legal in VIEW -- Location of error in the SQL statement is: 34"},
        ErrorCase{"(SELECT a FROM t)", 2115, "UNION -- Location of error in the SQL statement is: 17"},
        ErrorCase{"SELECT a INTO c:x FROM t", 2125,
                  "c:x [Drive letter is not allowed in SELECT ... INTO] -- Location of error in the SQL statement is: 15"},
        ErrorCase{"SELECT a FROM t GROUP a", 2115,
                  " You are missing the keyword BY after the keyword GROUP -- Location of error in the SQL statement is: 23"},
        ErrorCase{"SELECT * FROM {oj t}", 2115,
                  "<LEFT [OUTER] | INNER> JOIN There was a problem parsing the table names after the FROM keyword in your "
                  "SELECT statement. -- Location of error in the SQL statement is: 20"},
        ErrorCase{"SELECT * FROM (SELECT a FROM t)", 2125,
                  " Missing alias for subselect in the FROM clause. There was a problem parsing the table names after the FROM "
                  "keyword in your SELECT statement. -- Location of error in the SQL statement is: 32"},
        ErrorCase{"SELECT a FROM t WHERE x = ANY 5", 2115,
                  "( SELECT ... )  There was a problem parsing the WHERE clause in your SELECT statement. -- Location of error "
                  "in the SQL statement is: 31"},
        ErrorCase{"SELECT {x 1} FROM t", 2118,
                  "{x 1} [Parsing Expression (column 1 in the SELECT clause)] -- Location of error in the SQL statement is: "
                  "8"},
        ErrorCase{"DELETE t", 2115,
                  "FROM You are missing the keyword FROM after the keyword DELETE -- Location of error in the SQL "
                  "statement is: 8"},
        ErrorCase{"BEGIN WORK", 2115,
                  " You are missing the keyword TRANSACTION or TRAN after BEGIN. -- Location of error in the SQL statement is: "
                  "7"},
        ErrorCase{"GRANT CREATE TABLE ON t TO u", 2103, "ON -- Location of error in the SQL statement is: 20"},
        ErrorCase{"CREATE TABLE t (a INTEGER, CONSTRAINT k PRIMARY KEY (a), PRIMARY KEY (a))", 2117,
                  "Only one PRIMARY KEY can exist per table. -- Location of error in the SQL statement is: 58"},
        ErrorCase{"ALTER TABLE t", 2115,
                  "DROP Expecting either \"ADD\", \"ALTER\", or \"DROP\". -- Location of error in the SQL statement is: 13"},
        ErrorCase{"SHOW PLAN SELECT * FROM t", 2115, "FOR -- Location of error in the SQL statement is: 11"}));

// Several of these sit right next to an accepted form: NOT NULL without CONSTRAINT, DEFAULT inside
// an expression instead of alone, or a trigger body whose last statement lacks its semicolon
// before END.
TEST(SqlErrorsMore, ShapesThatTheGrammarRefuses) {
    // Each only has to fail: the exact texts of these are covered above.
    for (const char *text :
         {"CREATE TABLE t (a INTEGER NOT NULL)", "INSERT INTO t (x.a) VALUES (1)", "INSERT INTO t (a) VALUES (DEFAULT + 1)",
          "UPDATE t x SET a = 1", "SELECT a FROM t WHERE ? IS NULL", "SELECT a FROM t WHERE a LIKE b",
          "SELECT SUM(DISTINCT a) FROM t", "DROP INDEX i", "SELECT a FROM t RIGHT JOIN u ON a = b",
          "CREATE TRIGGER tr ON t AFTER INSERT BEGIN INSERT INTO log VALUES (1) END", "SELECT a", "SELECT a FROM"}) {
        // A new Parsed for each text, so that no error or tree of the previous statement can leak
        // into the next check.
        Parsed p;
        Parse(p, text);
        EXPECT_NE(p.rc, 0) << text;
        EXPECT_EQ(p.tree, nullptr) << text;
    }
}

TEST(SqlErrorsMore, SecondStatementIsNoShowPlan) {
    Parsed p;
    // Set before the parse, which keeps it. The same text parses as a first statement in the
    // ShowPlan case, so the number alone causes the refusal.
    p.st.lStatementNumber = 2;
    Parse(p, "SHOW PLAN FOR SELECT * FROM t");
    EXPECT_EQ(p.rc, 2115);
    // The prefix is not recognised at all here, so the answer is the general one about how a
    // statement starts, without a location.
    EXPECT_EQ(p.detail,
              "Your statement must start with CREATE, DROP, SELECT, INSERT, UPDATE, ALTER, EXECUTE, DELETE, GRANT, REVOKE, "
              "BEGIN, COMMIT, ROLLBACK, or SET");
}

TEST(SqlErrorsMore, GrantOnAFreeConnectionIsRefused) {
    Parsed p;
    // The last argument turns the dictionary connection off; with it on, the same GRANT parses.
    Parse(p, "GRANT SELECT ON t TO u", false);
    EXPECT_EQ(p.rc, 5125);
    // This refusal is also recorded as a storage error, and its explanation goes to
    // szStorageError.
    EXPECT_EQ(p.st.lStorageLastError, 5125);
    EXPECT_NE(std::string(p.st.szStorageError).find("Permissions cannot be granted on free connections."),
              std::string::npos);
}

// ---- bounds ------------------------------------------------------------------------

// Runs the parse on a thread with a worker's stack.
void ParseOnWorkerStack(Parsed &p, const std::string &text) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The size has to be in the attributes before the thread is created. Parsing on the stack size
    // of the server's threads tests the nesting limit where it matters and not on the test
    // runner's own stack.
    pthread_attr_setstacksize(&attr, plat::EffectiveStackSize(plat::kServerThreadStackSize));
    // A thread function gets a single pointer, so both arguments travel in one struct. It lives on
    // this function's stack, which is fine because the thread is joined before the function
    // returns.
    struct Job {
        Parsed *p;
        const std::string *text;
    } job{&p, &text};
    pthread_t th;
    // The lambda captures nothing, so it converts to the plain function pointer that
    // pthread_create expects.
    ASSERT_EQ(pthread_create(
                  &th, &attr,
                  [](void *arg) -> void * {
                      auto *j = static_cast<Job *>(arg);
                      Parse(*j->p, *j->text);
                      return nullptr;
                  },
                  &job),
              0);
    // After the join the results in p are complete and may be read by the test without a lock.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(SqlBounds, DeepNestingAnswersTheStackErrorOnAWorkerStack) {
    // Both depths must stop at the same limit, so more input does not get the parser any deeper.
    for (int depth : {20000, 100000}) {
        // The parentheses balance, so depth is the only thing the parser can object to.
        std::string text = "SELECT a FROM t WHERE " + std::string(static_cast<std::size_t>(depth), '(') + "a = 1" +
                           std::string(static_cast<std::size_t>(depth), ')');
        Parsed p;
        ParseOnWorkerStack(p, text);
        EXPECT_EQ(p.rc, 2013) << depth;
        EXPECT_NE(p.detail.find("Recursion depth exceeded."), std::string::npos);
    }
}

TEST(SqlBounds, ModerateNestingParsesInPolynomialTime) {
    // Each parenthesis is first read as a condition, then as an expression:
    // without the memo this doubles per level.
    std::string text = "SELECT a FROM t WHERE " + std::string(300, '(') + "a + 1" + std::string(300, ')') + " > 3";
    Parsed p;
    ParseOnWorkerStack(p, text);
    EXPECT_EQ(p.rc, 0) << p.detail;
    std::string iif = "a";
    // Wraps the call around itself 40 times. Doubling at each level would take 2 to the power of
    // 40 readings, about a million million, so this would never finish in practice.
    for (int i = 0; i < 40; ++i) iif = "IIF(" + iif + ", 1, 2)";
    Parsed q;
    ParseOnWorkerStack(q, "SELECT " + iif + " FROM t");
    EXPECT_EQ(q.rc, 0) << q.detail;
}

TEST(SqlBounds, LongStatementsParse) {
    std::string text = "SELECT a FROM t WHERE a IN (";
    // Adds 0 to 19999 with a comma before each number but the first.
    for (int i = 0; i < 20000; ++i) text += (i ? ", " : "") + std::to_string(i);
    text += ")";
    Parsed p;
    ParseOnWorkerStack(p, text);
    EXPECT_EQ(p.rc, 0) << p.detail;
    // The last number must show up, so the list was neither cut nor lost on the way. This dump
    // ends its lines with CR and LF.
    EXPECT_NE(QimFormatNodeList(p.tree).find("  Numeric = 19999\r\n"), std::string::npos);
    // A list prints as a staircase: without a deep stack, and cut where
    // its square would fill the trace file.
    for (int n : {200, 20000}) {
        std::string list = "SELECT ";
        for (int i = 0; i < n; ++i) list += (i ? ", " : "") + std::to_string(i);
        Parsed q;
        ParseOnWorkerStack(q, list + " FROM t");
        ASSERT_EQ(q.rc, 0) << q.detail;
        std::string dump = QimFormatTree(q.tree, 0, 0);
        if (n == 200) {
            // The short list is printed down to its last element.
            EXPECT_NE(dump.find(" 199\n"), std::string::npos);
        } else {
            // The limit allowed here is 9 times 1048576, or 9437184 bytes, and the marker tells a
            // reader that the rest is left out.
            EXPECT_LT(dump.size(), (9u << 20));
            EXPECT_NE(dump.find("<< dump cut >>"), std::string::npos);
        }
    }
}

// ---- trace dump ------------------------------------------------------------------------

TEST(SqlTrace, FlatListAndTree) {
    Parsed p;
    Parse(p, "SELECT a FROM t WHERE b = ? UNION SELECT c FROM u");
    ASSERT_EQ(p.rc, 0) << p.detail;
    std::string flat = QimFormatNodeList(p.tree);
    // Searching backwards from position 0 can match only at the very start, so this tests what the
    // dump begins with.
    EXPECT_EQ(flat.rfind("(0) NODE_TYPE_ROOT\r\n  sql = ", 0), 0u) << flat;
    EXPECT_NE(flat.find("  Predicate = "), std::string::npos);
    EXPECT_NE(flat.find("NODE_TYPE_???\r\n"), std::string::npos);  // the union
    // The parenthesis after the 1 already belongs to the header of the next node.
    std::size_t id = flat.find("  Id = 1 (");
    EXPECT_NE(id, std::string::npos) << "a parameter's line has no line end";
    std::string tree = QimFormatTree(p.tree, 0, 0);
    // The tree form shows nesting by indentation and leaves out the link names that the flat form
    // prints.
    EXPECT_EQ(tree.find("Predicate"), std::string::npos);
    EXPECT_EQ(tree.rfind("NODE_TYPE_ROOT\n        NODE_TYPE_SELECT\n", 0), 0u) << tree;
    // Each level below the SELECT adds four blanks: 12 for the values node, 16 for its column and
    // 20 for the column's data type.
    EXPECT_NE(tree.find("            NODE_TYPE_VALUES\n                NODE_TYPE_COLUMN\n                    Data Type: "
                        "TYPE_UNKNOWN\n"),
              std::string::npos)
        << tree;
}

}  // namespace

namespace {

TEST(SqlParserErrors, EveryCodeTheParserAnswersHasItsMessage) {
    // A code without an entry would leave the user with a number and no explanation, so a new
    // parser code belongs in this list as well.
    for (std::uint16_t code : {2013, 2101, 2103, 2113, 2114, 2115, 2116, 2117, 2118, 2119, 2125}) {
        const QIM_ERROR *e = QimFindError(code);
        // An ASSERT, since the message is read through this pointer right afterwards.
        ASSERT_NE(e, nullptr) << code;
        // The messages from 2114 to 2118 need a place for the detail text, such as the offending
        // token; without the %s it would be lost.
        if (code >= 2114 && code <= 2118) {
            EXPECT_NE(std::string(e->pszMessage).find("%s"), std::string::npos) << code;
        }
    }
    EXPECT_STREQ(QimFindError(2117)->pszMessage, "Unexpected token: %s");
}

}  // namespace
