// Parse-tree dump for the trace file: a flat list of every node, then the
// tree as an indented staircase.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "qim/qim_convert.h"
#include "qim/sql_parser.h"
#include "runtime/error_log.h"

namespace {

// 8 MiB, that is 8388608 bytes. TreeWriter::Line compares the tree text with it before appending,
// so the result can pass the limit by the last line and the cut marker.
constexpr std::size_t QIM_TRACE_MAX_BYTES = 8u << 20;

// Declared apart from its definition to carry the format attribute: argument 2 is the format and
// the values start at 3, so the compiler checks them against the conversions.
void Add(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats one piece into a fixed buffer and appends it. vsnprintf returns the length the full text
// would have needed, so that length is clamped: a result of 3000 appends the 2047 characters that
// fitted. A negative result, an encoding error, appends nothing.
void Add(std::string &out, const char *fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

// The operator code is the index into the table, so the order of the names must follow the OP_
// values. Codes 13 to 20 are gaps held open by placeholders to put OP_EXISTS at 21; 22 and above
// fail the bound and get the fallback.
const char *ComparisonName(std::uint16_t op) {
    static const char *const kNames[] = {"OP_???",     "OP_EQ", "OP_NE",      "OP_LE",    "OP_LT",     "OP_GE",
                                         "OP_GT",      "OP_BETWEEN", "OP_NOTBETWEEN", "OP_IN", "OP_NOTIN", "OP_LIKE",
                                         "OP_NOTLIKE", "OP_???", "OP_???", "OP_???", "OP_???", "OP_???", "OP_???",
                                         "OP_???", "OP_???", "OP_EXISTS"};
    return op < sizeof kNames / sizeof kNames[0] ? kNames[op] : "OP_???";
}

// A switch on the constants, so unlike the table in ComparisonName it doesn't depend on how the
// operators are numbered.
const char *AlgebraicName(std::uint16_t op) {
    switch (op) {
    case OP_NEG: return "OP_NEG";
    case OP_PLUS: return "OP_PLUS";
    case OP_MINUS: return "OP_MINUS";
    case OP_TIMES: return "OP_TIMES";
    case OP_DIVIDEDBY: return "OP_DIVIDEDBY";
    default: return "OP_???";
    }
}

const char *BooleanName(std::uint16_t op) {
    switch (op) {
    case OP_NOT: return "OP_NOT";
    case OP_AND: return "OP_AND";
    case OP_OR: return "OP_OR";
    default: return "OP_???";
    }
}

const char *QuantifierName(std::uint16_t q) {
    static const char *const kNames[] = {"SELECT_NOTSELECT", "SELECT_ALL", "SELECT_ANY", "SELECT_ONE", "SELECT_EXISTS"};
    // The bound is a literal and must grow together with the table: a sixth name would stay
    // unreachable while it says 5.
    return q < 5 ? kNames[q] : "SELECT_???";
}

// Kind 0 has a placeholder entry, so the real aggregates start at index 1; 6 and above take the
// fallback.
const char *AggregateName(std::uint16_t k) {
    static const char *const kNames[] = {"AGG_???", "AGG_AVG", "AGG_COUNT", "AGG_MAX", "AGG_MIN", "AGG_SUM"};
    return k < 6 ? kNames[k] : "AGG_???";
}

const char *DataTypeName(std::int16_t t) {
    switch (t) {
    case TYPE_UNKNOWN: return "TYPE_UNKNOWN";
    case TYPE_CHAR: return "TYPE_CHAR";
    case TYPE_NUMERIC: return "TYPE_NUMERIC";
    case TYPE_INTEGER: return "TYPE_INTEGER";
    case TYPE_DOUBLE: return "TYPE_DOUBLE";
    case TYPE_DATE: return "TYPE_DATE";
    case TYPE_TIME: return "TYPE_TIME";
    case TYPE_TIMESTAMP: return "TYPE_TIMESTAMP";
    case TYPE_BINARY: return "TYPE_BINARY";
    default: return "TYPE_???";
    }
}

// ODBC type codes are sparse and partly negative, which rules out an indexed table. The older date
// and time codes and the SQL_TYPE_ ones are different numbers, so both sets have their own cases.
const char *SqlTypeName(std::int16_t t) {
    switch (t) {
    case SQL_CHAR: return "SQL_CHAR";
    case SQL_NUMERIC: return "SQL_NUMERIC";
    case SQL_DECIMAL: return "SQL_DECIMAL";
    case SQL_INTEGER: return "SQL_INTEGER";
    case SQL_SMALLINT: return "SQL_SMALLINT";
    case SQL_FLOAT: return "SQL_FLOAT";
    case SQL_REAL: return "SQL_REAL";
    case SQL_DOUBLE: return "SQL_DOUBLE";
    case SQL_DATE: return "SQL_DATE";
    case SQL_TIME: return "SQL_TIME";
    case SQL_TIMESTAMP: return "SQL_TIMESTAMP";
    case SQL_VARCHAR: return "SQL_VARCHAR";
    case SQL_TYPE_DATE: return "SQL_TYPE_DATE";
    case SQL_TYPE_TIME: return "SQL_TYPE_TIME";
    case SQL_TYPE_TIMESTAMP: return "SQL_TYPE_TIMESTAMP";
    case SQL_BIT: return "SQL_BIT";
    case SQL_TINYINT: return "SQL_TINYINT";
    case SQL_BIGINT: return "SQL_BIGINT";
    case SQL_LONGVARBINARY: return "SQL_LONGVARBINARY";
    case SQL_VARBINARY: return "SQL_VARBINARY";
    case SQL_BINARY: return "SQL_BINARY";
    case SQL_LONGVARCHAR: return "SQL_LONGVARCHAR";
    default: return "SQL_???";
    }
}

// A null text leaves no line at all in the flat list, whereas the tree prints a << NULL >> line
// for it.
void Text(std::string &out, const char *label, const char *text) {
    if (text != nullptr) Add(out, "  %s = %s\r\n", label, text);
}

// Prints one node by its index and shows its links as plain numbers without following them. A
// damaged link therefore can't disturb the list, and the numbers can be looked up among the other
// entries.
void FlatNode(std::string &out, const QIM_NODE *a, QIM_INDEX i) {
    const QIM_NODE &n = a[i];
    const auto &u = n.u;
    Add(out, "(%d) ", i);
    const std::uint16_t k = n.NodeType;
    bool listed = !(k == NODE_TYPE_UNION || k == NODE_TYPE_ALTER || k == NODE_TYPE_ALTER_COLUMN ||
                    (k >= NODE_TYPE_CREATEPROCEDURE && k <= NODE_TYPE_PERMISSION) || k > NODE_TYPE_LAST);
    Add(out, "%s\r\n", listed ? QimNodeTypeName(k) : "NODE_TYPE_???");
    if (!listed) return;
    switch (k) {
    case NODE_TYPE_ROOT: Add(out, "  sql = %d\r\n", u.root.sql); break;
    case NODE_TYPE_CREATE:
        Text(out, "Table", u.create.Table);
        Add(out, "  Columns = %d\r\n", u.create.Columns);
        break;
    case NODE_TYPE_DROP: Text(out, "Table", u.drop.Table); break;
    case NODE_TYPE_SELECT:
        if (u.select.DISTINCT) Add(out, "  DISTINCT\r\n");
        Add(out, "  Values = %d\r\n  Tables = %d\r\n", u.select.Values, u.select.Tables);
        // -1 marks an absent link. The optional parts of a SELECT are left out in that case, while
        // the links of a DELETE or UPDATE are printed even when they are -1.
        if (u.select.Predicate != -1) Add(out, "  Predicate = %d\r\n", u.select.Predicate);
        if (u.select.Groupbycolumns != -1) Add(out, "  Groupbycolumns = %d\r\n", u.select.Groupbycolumns);
        if (u.select.Sortcolumns != -1) Add(out, "  Sortcolumns = %d\r\n", u.select.Sortcolumns);
        break;
    case NODE_TYPE_INSERT:
        Add(out, "  Table = %d\r\n  Columns = %d\r\n  Values = %d\r\n", u.insert.Table, u.insert.Columns, u.insert.Values);
        break;
    case NODE_TYPE_DELETE: Add(out, "  Table = %d\r\n  Predicate = %d\r\n", u.del.Table, u.del.Predicate); break;
    case NODE_TYPE_UPDATE:
        Add(out, "  Table = %d\r\n  Updatevalues = %d\r\n  Predicate = %d\r\n", u.update.Table, u.update.Updatevalues,
            u.update.Predicate);
        break;
    case NODE_TYPE_TABLES: Add(out, "  Table = %d\r\n  Next = %d\r\n", u.tables.Table, u.tables.Next); break;
    case NODE_TYPE_COLUMNS:
    case NODE_TYPE_GROUPBYCOLUMNS: Add(out, "  Column = %d\r\n  Next = %d\r\n", u.columns.Column, u.columns.Next); break;
    case NODE_TYPE_VALUES: Add(out, "  Value = %d\r\n  Next = %d\r\n", u.values.Value, u.values.Next); break;
    case NODE_TYPE_SORTCOLUMNS:
        Add(out, "  Column = %d\r\n  %s\r\n  Next = %d\r\n", u.sort.Column, u.sort.lDesc ? "DESC" : "ASC", u.sort.Next);
        break;
    case NODE_TYPE_UPDATEVALUES:
        Add(out, "  Column = %d\r\n  Value = %d\r\n  Next = %d\r\n", u.updatevalues.Column, u.updatevalues.Value,
            u.updatevalues.Next);
        break;
    case NODE_TYPE_CREATECOLS:
        Text(out, "Name", u.createcols.Name);
        Text(out, "Type", u.createcols.Type);
        Add(out, "  Params = %d\r\n  Param1 = %d\r\n  Param1 = %d\r\n  Next = %d\r\n", u.createcols.Params,
            u.createcols.Param1, u.createcols.Param2, u.createcols.Next);
        break;
    case NODE_TYPE_BOOLEAN:
        Add(out, "  %s\r\n  %d = Left\r\n  %d = Right\r\n", BooleanName(u.boolean.usOperator), u.boolean.Left,
            u.boolean.Right);
        break;
    case NODE_TYPE_COMPARISON:
        Add(out, "  %s\r\n  %s\r\n  Left = %d\r\n  Right = %d\r\n  Right2 = %d\r\n", ComparisonName(u.comparison.usOperator),
            QuantifierName(u.comparison.usQuantifier), u.comparison.Left, u.comparison.Right, u.comparison.Right2);
        break;
    case NODE_TYPE_ALGEBRAIC:
        Add(out, "  %s\r\n  Left = %d\r\n  Right = %d\r\n", AlgebraicName(u.algebraic.usOperator), u.algebraic.Left,
            u.algebraic.Right);
        break;
    case NODE_TYPE_AGGREGATE:
        Add(out, "  %s\r\n  Expression = %d\r\n", AggregateName(u.aggregate.usKind), u.aggregate.Expression);
        break;
    case NODE_TYPE_TABLE:
        Text(out, "Name", u.table.Name);
        Text(out, "Alias", u.table.Alias);
        if (u.table.OuterJoinFromTables != -1) Add(out, "  OuterJoinFromTables = %d\r\n", u.table.OuterJoinFromTables);
        if (u.table.OuterJoinPredicate != -1) Add(out, "  OuterJoinPredicate = %d\r\n", u.table.OuterJoinPredicate);
        break;
    case NODE_TYPE_COLUMN:
        Text(out, "Tablealias", u.column.Tablealias);
        Text(out, "Column", u.column.Column);
        break;
    case NODE_TYPE_STRING: Text(out, "Value", u.string.Value); break;
    case NODE_TYPE_NUMERIC: Text(out, "Numeric", u.numeric.Numeric); break;
    case NODE_TYPE_PARAMETER: Add(out, "  Id = %d ", u.parameter.Id); break;
    case NODE_TYPE_CREATEINDEX:
        Text(out, "Index", u.createindex.Index);
        Add(out, "  Unique = %d\r\n  Table = %d\r\n  Columns = %d\r\n", u.createindex.Unique, u.createindex.Table,
            u.createindex.Columns);
        break;
    case NODE_TYPE_DROPINDEX: Text(out, "Index", u.dropindex.Index); break;
    case NODE_TYPE_SCALAR: Add(out, "  Arguments = %d\r\n", u.scalar.Arguments); break;
    case NODE_TYPE_CREATEVIEW:
        Text(out, "View", u.view.View);
        Add(out, "  Statement = %d\r\n", u.view.Statement);
        break;
    case NODE_TYPE_DROPVIEW: Text(out, "View", u.view.View); break;
    // Date, time and timestamp nodes have no case here; their values are shown by the tree walk.
    default: break;
    }
}

// Walks the tree from one node and appends to the caller's string. The budget and the cut flag
// last for the whole walk and are never reset, so each dump needs a fresh writer. QimFormatTree
// fills the first three fields by position, so their order matters.
struct TreeWriter {
    const QIM_NODE *a;
    std::string &out;
    // Shared by all recursive calls of one walk. Just the visits to indices in range use it up;
    // absent links cost nothing.
    int budget;  // a corrupt link could loop: the walk stops after every node once
    bool cut = false;

    void Line(int depth, const char *text) {
        // A list's staircase grows with the square of its length: a dump is
        // cut rather than let one statement fill the trace file.
        if (out.size() > QIM_TRACE_MAX_BYTES) {
            // The marker is written once. Later calls return without appending, while the walk
            // itself runs on until its links or its budget end.
            if (!cut) out.append("<< dump cut >>\n");
            cut = true;
            return;
        }
        // Four spaces a level, so depth 3 starts at column 12. The depth must not be negative,
        // because the cast would turn it into an enormous count.
        out.append(static_cast<std::size_t>(depth) * 4, ' ');
        out.append(text != nullptr ? text : "<< NULL >>");
        out.push_back('\n');
    }
    void Number(int depth, long v) {
        char buf[32];
        // The value is printed as unsigned, so a negative one appears as a very large number.
        std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(v));
        Line(depth, buf);
    }
    void Flag(int depth, long v) { Line(depth, v ? "TRUE" : "FALSE"); }

    // The continuation of a node is a loop, not a call: long lists print
    // as a deep staircase without a deep stack.
    void Node(QIM_INDEX i, int depth) {
      // Each pass prints one node: its name, its own values and all children but the last, which
      // go one level deeper through recursion. The last child becomes the next pass, two levels
      // deeper. A TABLES list starting at depth 2 thus has its first table at 3, its second entry
      // at 4 and its third at 6, all in one stack frame.
      for (;;) {
        // The range tests come first, so a bad index is neither read nor charged to the budget.
        // The upper limit is taken from node 0, which must be the root even when the walk starts
        // elsewhere. An absent link, a bad one and a spent budget all end the branch with a <<
        // NULL >> line.
        if (i < 0 || i > a[0].u.root.lLastUsed || --budget < 0) {
            Line(depth, nullptr);
            return;
        }
        // -2 means that the node has no continuation. It can't be -1, since an absent link still
        // has to go round once more to print its << NULL >> line.
        QIM_INDEX cont = -2;
        const QIM_NODE &n = a[i];
        const auto &u = n.u;
        const std::uint16_t k = n.NodeType;
        Line(depth, QimNodeTypeName(k));
        const int d = depth + 1;
        switch (k) {
        // Nodes that yield a value show their type, SQL type, precision and scale ahead of their
        // own contents; other nodes go straight to the second switch.
        case NODE_TYPE_ALGEBRAIC: case NODE_TYPE_AGGREGATE: case NODE_TYPE_COLUMN: case NODE_TYPE_STRING:
        case NODE_TYPE_NUMERIC: case NODE_TYPE_PARAMETER: case NODE_TYPE_NULL: case NODE_TYPE_DATE: case NODE_TYPE_TIME:
        case NODE_TYPE_TIMESTAMP: case NODE_TYPE_SCALAR: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "Data Type: %s", DataTypeName(n.DataType));
            Line(d, buf);
            std::snprintf(buf, sizeof buf, "SQL Type: %s", SqlTypeName(n.SqlType));
            Line(d, buf);
            std::snprintf(buf, sizeof buf, "Precision: %ld", static_cast<long>(n.Precision));
            Line(d, buf);
            // NO_SCALE is a marker rather than a scale, so it is printed as a word instead of its
            // number.
            if (n.Scale == NO_SCALE)
                std::snprintf(buf, sizeof buf, "Scale: NO_SCALE");
            else
                std::snprintf(buf, sizeof buf, "Scale: %ld", static_cast<long>(n.Scale));
            Line(d, buf);
            break;
        }
        default: break;
        }
        const int c = depth + 2;  // the continuation, one level deeper still
        switch (k) {
        case NODE_TYPE_ROOT: cont = u.root.sql; break;
        case NODE_TYPE_CREATE: Line(d, u.create.Table); cont = u.create.Columns; break;
        case NODE_TYPE_DROP: Line(d, u.drop.Table); break;
        case NODE_TYPE_DROPINDEX: Line(d, u.dropindex.Index); break;
        case NODE_TYPE_DROPVIEW: Line(d, u.view.View); break;
        // With the SELECT at depth 0, its values start at depth 1 and its tables at depth 2.
        case NODE_TYPE_SELECT: Node(u.select.Values, d); cont = u.select.Tables; break;
        case NODE_TYPE_INSERT: Node(u.insert.Table, d); Node(u.insert.Columns, d); cont = u.insert.Values; break;
        case NODE_TYPE_DELETE: Node(u.del.Table, d); cont = u.del.Predicate; break;
        case NODE_TYPE_UPDATE: Node(u.update.Table, d); Node(u.update.Updatevalues, d); cont = u.update.Predicate; break;
        case NODE_TYPE_TABLES: Node(u.tables.Table, d); cont = u.tables.Next; break;
        case NODE_TYPE_COLUMNS:
        case NODE_TYPE_GROUPBYCOLUMNS: Node(u.columns.Column, d); cont = u.columns.Next; break;
        case NODE_TYPE_VALUES: Node(u.values.Value, d); cont = u.values.Next; break;
        case NODE_TYPE_SORTCOLUMNS:
            Node(u.sort.Column, d);
            Line(d, u.sort.lDesc ? "DESC" : "ASC");
            cont = u.sort.Next;
            break;
        case NODE_TYPE_UPDATEVALUES:
            Node(u.updatevalues.Column, d);
            Node(u.updatevalues.Value, d);
            cont = u.updatevalues.Next;
            break;
        case NODE_TYPE_CREATECOLS:
            Line(d, u.createcols.Name);
            Line(d, u.createcols.Type);
            Number(d, u.createcols.Params);
            Number(d, u.createcols.Param1);
            Number(d, u.createcols.Param2);
            cont = u.createcols.Next;
            break;
        // The right operand is the continuation, so a chain leaning right adds no stack frames,
        // whereas one leaning left recurses once for each level.
        case NODE_TYPE_BOOLEAN:
            Line(d, BooleanName(u.boolean.usOperator));
            Node(u.boolean.Left, d);
            cont = u.boolean.Right;
            break;
        case NODE_TYPE_COMPARISON:
            Line(d, ComparisonName(u.comparison.usOperator));
            Line(d, QuantifierName(u.comparison.usQuantifier));
            Node(u.comparison.Left, d);
            Node(u.comparison.Right, d);
            // Right2 is followed for every comparison, whatever the operator; where it is -1 the
            // comparison closes with a << NULL >> line.
            cont = u.comparison.Right2;
            break;
        case NODE_TYPE_ALGEBRAIC:
            Line(d, AlgebraicName(u.algebraic.usOperator));
            Node(u.algebraic.Left, d);
            cont = u.algebraic.Right;
            break;
        case NODE_TYPE_AGGREGATE:
            Line(d, AggregateName(u.aggregate.usKind));
            cont = u.aggregate.Expression;
            break;
        case NODE_TYPE_TABLE:
            Line(d, u.table.Name);
            Line(d, u.table.Alias);
            cont = u.table.OuterJoinPredicate;
            break;
        case NODE_TYPE_COLUMN: Line(d, u.column.Tablealias); Line(d, u.column.Column); break;
        case NODE_TYPE_STRING: Line(d, u.string.Value); break;
        case NODE_TYPE_NUMERIC: Line(d, u.numeric.Numeric); break;
        case NODE_TYPE_PARAMETER: Number(d, u.parameter.Id); break;
        case NODE_TYPE_DATE: {
            // The formatter takes the ODBC structure, so the node's fields are copied over by
            // position: year, month, day. The text buffer starts zeroed and so is a valid empty
            // string should the formatter write nothing.
            SQL_DATE_STRUCT v{u.datetime.stDate.sYear, u.datetime.stDate.usMonth, u.datetime.stDate.usDay};
            char text[64] = {};
            QimFormatDate(&v, text, sizeof text);
            Line(d, text);
            break;
        }
        case NODE_TYPE_TIME: {
            SQL_TIME_STRUCT v{u.datetime.stTime.usHour, u.datetime.stTime.usMinute, u.datetime.stTime.usSecond};
            char text[64] = {};
            QimFormatTime(&v, text, sizeof text);
            Line(d, text);
            break;
        }
        case NODE_TYPE_TIMESTAMP: {
            const QIM_TIMESTAMP_VALUE &t = u.datetime.stTimestamp;
            // Positional again, with the fraction last; ODBC counts it in billionths of a second.
            SQL_TIMESTAMP_STRUCT v{t.sYear, t.usMonth, t.usDay, t.usHour, t.usMinute, t.usSecond, t.ulFraction};
            char text[64] = {};
            QimFormatTimestamp(&v, text, sizeof text);
            Line(d, text);
            break;
        }
        case NODE_TYPE_CREATEINDEX:
            Line(d, u.createindex.Index);
            Flag(d, u.createindex.Unique);
            Node(u.createindex.Table, d);
            cont = u.createindex.Columns;
            break;
        case NODE_TYPE_SCALAR: Line(d, u.scalar.Name); cont = u.scalar.Arguments; break;
        case NODE_TYPE_ALTER: Line(d, u.alter.Table); cont = u.alter.FirstChange; break;
        case NODE_TYPE_ALTER_COLUMN:
            Line(d, u.altercolumn.Column);
            Node(u.altercolumn.Definition, d);
            cont = u.altercolumn.Next;
            break;
        case NODE_TYPE_CREATEVIEW: Line(d, u.view.View); cont = u.view.Statement; break;
        // These have nothing to add to the lines already printed. Without this case they would
        // fall to the default and be marked as unknown.
        case NODE_TYPE_PASSTHROUGH: case NODE_TYPE_USER: case NODE_TYPE_NULL: case NODE_TYPE_NONE: break;
        default: Line(d, "NODE_TYPE_???"); break;
        }
        // Only the untouched -2 stops here. A continuation of -1 goes round again and ends at the
        // range test.
        if (cont == -2) return;
        i = cont;
        depth = c;
      }
    }
};

}  // namespace

std::string QimFormatNodeList(QIM_NODE *pTree) {
    std::string out;
    if (pTree == nullptr) return out;
    // lLastUsed is an index, not a count, hence the inclusive bound: a value of 4 lists five
    // nodes, 0 to 4.
    for (QIM_INDEX i = 0; i <= pTree[0].u.root.lLastUsed; ++i) FlatNode(out, pTree, i);
    return out;
}

std::string QimFormatTree(QIM_NODE *pTree, QIM_INDEX lStart, int iDepth) {
    std::string out;
    if (pTree == nullptr) return out;
    // The budget allows about four visits a node plus 16, so a shared node may be printed more
    // than once while a loop still ends. With lLastUsed at 9 it is 4 * 10 + 16 = 56 visits. It is
    // sized for the whole array even when lStart names a subtree.
    TreeWriter w{pTree, out, 4 * (pTree[0].u.root.lLastUsed + 1) + 16};
    w.Node(lStart, iDepth);
    return out;
}

// A null tree gives an empty string, as both parts return one. The tree is built in a string of
// its own, so the flat list doesn't count towards the byte limit.
std::string QimFormatParseTree(QIM_NODE *pTree, QIM_INDEX lStart, int iDepth) {
    return QimFormatNodeList(pTree) + QimFormatTree(pTree, lStart, iDepth);
}

void QimTraceParseTree(QIM_NODE *pTree, QIM_INDEX lStart, int iDepth) {
    std::string text = QimFormatParseTree(pTree, lStart, iDepth);
    // The dump goes in as an argument, not as the format, because names and literals from the
    // statement may contain percent signs.
    LogTrace("%s", text.c_str());
}
