// SQL parser: a backtracking recursive descent that tries the grammar's
// alternatives in a fixed order, because the error texts and their locations
// depend on which alternative failed where. Rule results are memoised by text
// position, so re-reading after a failed alternative stays polynomial; every
// token read checks the stack and a work budget (sql_lexer.cpp).
#include "qim/sql_parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qim/qim_convert.h"
#include "qim/qim_decimal.h"
#include "qim/sql_lexer.h"
#include "qim/sql_parse_work.h"

namespace {

using I = QIM_INDEX;

// Memoised rules.
enum : std::uint64_t { kMemoExpression = 1, kMemoSearchCondition = 2 };

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Parser {
  public:
    Parser(QIM_STATEMENT *st, QIM_NODE **pa, QIM_CURSOR c) : st_(st), pa_(pa), c_(c) {}

    QIM_CURSOR &Cursor() { return c_; }
    QIM_TOKEN &Token() { return t_; }

    std::int32_t Statement(I *out, bool *pbView, int parens);
    std::int32_t ShowPlan();

  private:
    QIM_STATEMENT *st_;
    QIM_NODE **pa_;
    QIM_CURSOR c_;
    QIM_TOKEN t_;

    QIM_NODE &N(I i) { return (*pa_)[i]; }

    std::int32_t Alloc(std::uint16_t kind, I *out) {
        I i = QimAllocNode(pa_, kind);
        if (i < 0) {
            if (st_->pWork != nullptr) st_->pWork->lFatal = QIM_ERR_MEMORY;
            QimSetDetail(st_, "");
            return QIM_ERR_MEMORY;
        }
        *out = i;
        return 0;
    }
    std::int32_t Copy(const char *p, std::size_t n, char **out) {
        char *s = QimCopyNodeText(pa_, p, n);
        if (s == nullptr) {
            if (st_->pWork != nullptr) st_->pWork->lFatal = QIM_ERR_MEMORY;
            QimSetDetail(st_, "");
            return QIM_ERR_MEMORY;
        }
        *out = s;
        return 0;
    }
    std::int32_t Copy(const char *p, char **out) { return Copy(p, std::strlen(p), out); }

    // Optional tokens: taken when they are there, else the cursor stays.
    bool PeekSymbol(const char *sym) {
        QIM_CURSOR save = c_;
        std::string keep = st_->szDetail;
        bool ok = QimScanToken(st_, &c_, &t_) == 0 && t_.usKind == QIM_TOKEN_SYMBOL && std::strcmp(t_.szText, sym) == 0;
        c_ = save;
        QimSetDetail(st_, keep.c_str());
        return ok;
    }
    bool AcceptSymbol(const char *sym) {
        QIM_CURSOR save = c_;
        if (QimScanToken(st_, &c_, &t_) == 0 && t_.usKind == QIM_TOKEN_SYMBOL && std::strcmp(t_.szText, sym) == 0)
            return true;
        c_ = save;
        return false;
    }
    bool AcceptKeyword(const char *word) {
        QIM_CURSOR save = c_;
        if (QimExpectKeyword(st_, &c_, &t_, word) == 0) return true;
        c_ = save;
        return false;
    }
    bool PeekKeyword(const char *word) {
        QIM_CURSOR save = c_;
        bool ok = QimExpectKeyword(st_, &c_, &t_, word) == 0;
        c_ = save;
        return ok;
    }
    // The next token, read without moving the cursor.
    bool PeekToken(QIM_TOKEN *tok) {
        QIM_CURSOR save = c_;
        bool ok = QimScanToken(st_, &c_, tok) == 0;
        c_ = save;
        return ok;
    }
    bool NextIsIdentifier() {
        QIM_TOKEN tok;
        if (!PeekToken(&tok)) return false;
        return tok.usKind == QIM_TOKEN_IDENTIFIER ||
               (tok.usKind == QIM_TOKEN_WORD && QimIsReservedWord(tok.szText) == QIM_TOKEN_IDENTIFIER);
    }
    std::int32_t Identifier(char **out) { return QimExpectIdentifier(st_, &c_, &t_, pa_, out); }
    std::int32_t Explain(std::int32_t rc, const char *text) {
        QimExplain(st_, text);
        return rc;
    }
    std::int32_t Fail(std::int32_t rc, const char *detail) {
        QimSetDetail(st_, detail);
        return rc;
    }
    const char *Here() {
        QIM_CURSOR c = c_;
        QimSkipBlanks(st_, &c);
        return c.p;
    }

    std::int32_t Memo(std::uint64_t rule, std::int32_t (Parser::*fn)(I *), I *out);

    // Queries.
    std::int32_t QuerySelect(I *out);
    std::int32_t SelectHead(I *values, std::int32_t *distinct, std::int32_t *star);
    void Hints();
    std::int32_t SelectList(I *out);
    std::int32_t FromList(I *out);
    std::int32_t TableReference(I *first, I *last);
    std::int32_t TablePrimary(I *out);
    std::int32_t JoinType(int *type);
    std::int32_t TableName(I *out, bool alias);
    bool NextIsSubquery();
    std::int32_t Subquery(I *out, const char **close);
    std::int32_t UnionTail(I *out, bool *found);
    std::int32_t GroupBy(I *out);
    std::int32_t OrderBy(I *out);
    I FirstSelect(I q);
    void SetUnion(I operand, I u);
    std::int32_t LongEscapeClose();

    // Expressions.
    std::int32_t SearchCondition(I *out) { return Memo(kMemoSearchCondition, &Parser::SearchConditionRule, out); }
    std::int32_t SearchConditionRule(I *out);
    std::int32_t AndTerm(I *out);
    std::int32_t NotFactor(I *out);
    std::int32_t Predicate(I *out);
    std::int32_t Expression(I *out) { return Memo(kMemoExpression, &Parser::ExpressionRule, out); }
    std::int32_t ExpressionRule(I *out);
    std::int32_t Term(I *out);
    std::int32_t Factor(I *out);
    std::int32_t Primary(I *out);
    std::int32_t SimpleTerm(I *out);
    std::int32_t Parameter(I *out);
    std::int32_t UserTerm(I *out);
    std::int32_t StringTerm(I *out);
    std::int32_t ColumnRef(I *out);
    std::int32_t Pattern(I *out);
    std::int32_t Aggregate(I *out);
    std::int32_t ValueList(I *out, const char *separator, bool allowDefault, bool allowStar);
    std::int32_t Value(I *out);
    std::int32_t Case(I *out);
    std::int32_t FunctionCall(I *out);
    std::int32_t Collate(I node);
    std::int32_t Values(I value, I *out);
    std::int32_t NullNode(std::int32_t filler, I *out);
    std::int32_t StringNode(const char *text, I *out);
    std::int32_t Binary(std::uint16_t kind, std::uint16_t op, I left, I right, I *out);

    // Data change.
    std::int32_t Insert(I *out);
    std::int32_t Update(I *out);
    std::int32_t Delete(I *out);
    std::int32_t ExecuteProcedure(I *out);

    // Data definition.
    std::int32_t Create(I *out);
    std::int32_t CreateTable(I *out);
    std::int32_t ColumnDefinitions(I *first, I *primaryKey, const char *tableName);
    std::int32_t ColumnDefinition(I *out, I *primaryKey);
    std::int32_t TableConstraint(I *primaryKey);
    std::int32_t KeyColumns(I *out);
    std::int32_t PrimaryKeyNode(char *name, I columns, I *primaryKey);
    std::int32_t CreateIndex(I *out, std::int32_t unique);
    std::int32_t IndexOptions(I index);
    std::int32_t CreateView(I *out);
    std::int32_t CreateProcedure(I *out);
    std::int32_t CreateDatabase(I *out);
    std::int32_t CreateTrigger(I *out);
    std::int32_t TriggerScript(I trigger);
    std::int32_t Drop(I *out);
    std::int32_t AlterTable(I *out);

    // Control statements.
    std::int32_t Grant(I *out, bool grant);
    std::int32_t Permission(I *out, bool *databaseWide);
    std::int32_t Transaction(const char *word, I *out);
    std::int32_t SetTransaction(I *out);
    std::int32_t Top();
    std::int32_t SelectStatement(int parens, I *out);
};

std::int32_t Parser::Memo(std::uint64_t rule, std::int32_t (Parser::*fn)(I *), I *out) {
    QIM_PARSE_WORK *w = st_->pWork;
    if (w == nullptr) return (this->*fn)(out);
    QIM_CURSOR start = c_;
    QimSkipBlanks(st_, &start);
    std::uint64_t key = (static_cast<std::uint64_t>(start.p - st_->pTextStart) << 4) | rule;
    auto it = w->mapMemo.find(key);
    if (it != w->mapMemo.end()) {
        c_ = it->second.stEnd;
        QimSetDetail(st_, it->second.sDetail.c_str());
        if (it->second.lCode == 0) *out = it->second.lNode;
        return it->second.lCode;
    }
    I node = -1;
    std::int32_t rc = (this->*fn)(&node);
    // Bounds are not results of the rule: never replay them.
    if (rc != QIM_ERR_STACK_LIMIT && rc != QIM_ERR_MEMORY) w->mapMemo[key] = QIM_PARSE_MEMO{rc, node, c_, st_->szDetail};
    if (rc == 0) *out = node;
    return rc;
}

// ---- expressions -----------------------------------------------------------

std::int32_t Parser::Binary(std::uint16_t kind, std::uint16_t op, I left, I right, I *out) {
    if (std::int32_t rc = Alloc(kind, out)) return rc;
    QIM_NODE &n = N(*out);
    if (kind == NODE_TYPE_BOOLEAN) {
        n.u.boolean.usOperator = op;
        n.u.boolean.Left = left;
        n.u.boolean.Right = right;
    } else {
        n.u.algebraic.usOperator = op;
        n.u.algebraic.Left = left;
        n.u.algebraic.Right = right;
    }
    return 0;
}

std::int32_t Parser::Values(I value, I *out) {
    if (std::int32_t rc = Alloc(NODE_TYPE_VALUES, out)) return rc;
    N(*out).u.values.Value = value;
    return 0;
}

std::int32_t Parser::NullNode(std::int32_t filler, I *out) {
    if (std::int32_t rc = Alloc(NODE_TYPE_NULL, out)) return rc;
    N(*out).u.null.lFiller = filler;
    return 0;
}

std::int32_t Parser::StringNode(const char *text, I *out) {
    char *s;
    if (std::int32_t rc = Copy(text, &s)) return rc;
    if (std::int32_t rc = Alloc(NODE_TYPE_STRING, out)) return rc;
    N(*out).u.string.Value = s;
    return 0;
}

std::int32_t Parser::SearchConditionRule(I *out) {
    I left;
    if (std::int32_t rc = AndTerm(&left)) return rc;
    if (!AcceptKeyword("OR")) {
        *out = left;
        return 0;
    }
    I right;
    if (std::int32_t rc = SearchCondition(&right)) return rc;
    return Binary(NODE_TYPE_BOOLEAN, OP_OR, left, right, out);
}

std::int32_t Parser::AndTerm(I *out) {
    I left;
    if (std::int32_t rc = NotFactor(&left)) return rc;
    if (!AcceptKeyword("AND")) {
        *out = left;
        return 0;
    }
    I right;
    if (std::int32_t rc = AndTerm(&right)) return rc;
    return Binary(NODE_TYPE_BOOLEAN, OP_AND, left, right, out);
}

std::int32_t Parser::NotFactor(I *out) {
    if (!AcceptKeyword("NOT")) return Predicate(out);
    I p;
    if (std::int32_t rc = Predicate(&p)) return rc;
    return Binary(NODE_TYPE_BOOLEAN, OP_NOT, p, -1, out);
}

std::int32_t Parser::Predicate(I *out) {
    QIM_CURSOR save = c_;
    if (AcceptSymbol("(")) {
        I inner;
        if (SearchCondition(&inner) == 0 && QimExpectSymbol(st_, &c_, &t_, ")") == 0) {
            *out = inner;
            return 0;
        }
        c_ = save;
    }
    I cmp;
    auto build = [&](std::uint16_t op, std::uint16_t quant, I left, I right, I right2) -> std::int32_t {
        if (std::int32_t rc = Alloc(NODE_TYPE_COMPARISON, &cmp)) return rc;
        QIM_NODE &n = N(cmp);
        n.u.comparison.usOperator = op;
        n.u.comparison.usQuantifier = quant;
        n.u.comparison.Left = left;
        n.u.comparison.Right = right;
        n.u.comparison.Right2 = right2;
        *out = cmp;
        return 0;
    };
    if (AcceptKeyword("EXISTS")) {
        if (!NextIsSubquery()) return Fail(QIM_ERR_EXPECTED, "( SELECT ... )");
        I q;
        if (std::int32_t rc = Subquery(&q, nullptr)) return rc;
        return build(OP_EXISTS, SELECT_EXISTS, q, -1, -1);
    }
    I left;
    if (std::int32_t rc = Expression(&left)) return rc;
    const std::uint16_t lk = N(left).NodeType;
    if ((lk == NODE_TYPE_ALGEBRAIC || lk == NODE_TYPE_COLUMN || lk == NODE_TYPE_STRING || lk == NODE_TYPE_NUMERIC ||
         lk == NODE_TYPE_SCALAR) &&
        AcceptKeyword("IS")) {
        bool negated = AcceptKeyword("NOT");
        if (QimExpectKeyword(st_, &c_, &t_, "NULL")) return Fail(QIM_ERR_EXPECTED, "NULL");
        I null;
        if (std::int32_t rc = NullNode(0, &null)) return rc;
        return build(negated ? OP_NE : OP_EQ, SELECT_NOTSELECT, left, null, -1);
    }
    QIM_TOKEN next;
    if (!PeekToken(&next)) {
        return QimScanToken(st_, &c_, &t_);
    }
    bool symbol = next.usKind == QIM_TOKEN_SYMBOL;
    if (!symbol || std::strcmp(next.szText, ";") == 0 || std::strcmp(next.szText, ")") == 0) {
        if (lk == NODE_TYPE_SCALAR && QimSameWord(N(left).u.scalar.Name, "CONTAINS")) {
            I truth;
            if (std::int32_t rc = Alloc(NODE_TYPE_NUMERIC, &truth)) return rc;
            char *text;
            if (std::int32_t rc = Copy(".T.", &text)) return rc;
            QIM_NODE &n = N(truth);
            n.DataType = TYPE_INTEGER;
            n.SqlType = SQL_INTEGER;
            n.Precision = 10;
            n.Scale = 0;
            n.u.numeric.dValue = 1;
            n.u.numeric.Numeric = text;
            return build(OP_EQ, SELECT_NOTSELECT, left, truth, -1);
        }
        static const char *const kWords =
            "IN, NOT IN, LIKE, NOT LIKE, BETWEEN, NOT BETWEEN";
        bool negated = false;
        std::uint16_t op = 0;
        QIM_CURSOR before = c_;
        if (AcceptKeyword("NOT")) {
            negated = true;
        }
        if (AcceptKeyword("LIKE")) {
            op = negated ? OP_NOTLIKE : OP_LIKE;
        } else if (AcceptKeyword("IN")) {
            op = negated ? OP_NOTIN : OP_IN;
        } else if (AcceptKeyword("BETWEEN")) {
            op = negated ? OP_NOTBETWEEN : OP_BETWEEN;
        } else {
            c_ = before;
            QimScanToken(st_, &c_, &t_);
            return Fail(QIM_ERR_EXPECTED, kWords);
        }
        if (op == OP_BETWEEN || op == OP_NOTBETWEEN) {
            I low, high;
            if (std::int32_t rc = Expression(&low)) return rc;
            if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "AND")) return rc;
            if (std::int32_t rc = Expression(&high)) return rc;
            return build(op, SELECT_NOTSELECT, left, low, high);
        }
        if (op == OP_IN || op == OP_NOTIN) {
            I right;
            if (NextIsSubquery()) {
                if (std::int32_t rc = Subquery(&right, nullptr)) return rc;
            } else {
                if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, "(")) return rc;
                if (std::int32_t rc = ValueList(&right, ",", false, false)) return rc;
                if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, ")")) return rc;
            }
            return build(op, SELECT_NOTSELECT, left, right, -1);
        }
        I pattern;
        if (std::int32_t rc = Pattern(&pattern)) return rc;
        return build(op, SELECT_NOTSELECT, left, pattern, -1);
    }
    static const struct {
        const char *sym;
        std::uint16_t op;
    } kOps[] = {{">", OP_GT}, {">=", OP_GE}, {"<", OP_LT}, {"<=", OP_LE}, {"=", OP_EQ}, {"<>", OP_NE}};
    std::uint16_t op = 0;
    for (const auto &o : kOps)
        if (std::strcmp(next.szText, o.sym) == 0) op = o.op;
    QimScanToken(st_, &c_, &t_);
    if (op == 0) return Fail(QIM_ERR_EXPECTED, "=, <>, <, <=, >, or >=");
    std::uint16_t quant = SELECT_NOTSELECT;
    if (AcceptKeyword("ALL"))
        quant = SELECT_ALL;
    else if (AcceptKeyword("ANY"))
        quant = SELECT_ANY;
    if (NextIsSubquery()) {
        I q;
        if (std::int32_t rc = Subquery(&q, nullptr)) return rc;
        return build(op, quant == SELECT_NOTSELECT ? static_cast<std::uint16_t>(SELECT_ONE) : quant, left, q, -1);
    }
    if (quant != SELECT_NOTSELECT) {
        QimSkipBlanks(st_, &c_);
        return Fail(QIM_ERR_EXPECTED, "( SELECT ... ) ");
    }
    I right;
    if (std::int32_t rc = Expression(&right)) return rc;
    return build(op, SELECT_NOTSELECT, left, right, -1);
}

std::int32_t Parser::ExpressionRule(I *out) {
    I left;
    if (std::int32_t rc = Term(&left)) return rc;
    for (;;) {
        QIM_CURSOR save = c_;
        if (QimScanToken(st_, &c_, &t_) != 0 || t_.usKind != QIM_TOKEN_SYMBOL ||
            (std::strcmp(t_.szText, "+") != 0 && std::strcmp(t_.szText, "-") != 0)) {
            c_ = save;
            break;
        }
        const char *at = t_.pStart;
        std::uint16_t op = t_.szText[0] == '+' ? OP_PLUS : OP_MINUS;
        I right;
        if (std::int32_t rc = Term(&right)) return rc;
        I n;
        if (std::int32_t rc = Binary(NODE_TYPE_ALGEBRAIC, op, left, right, &n)) return rc;
        N(n).TextPosition = at;
        if (std::int32_t rc = Collate(n)) return rc;
        left = n;
    }
    *out = left;
    return 0;
}

std::int32_t Parser::Term(I *out) {
    I left;
    if (std::int32_t rc = Factor(&left)) return rc;
    for (;;) {
        QIM_CURSOR save = c_;
        if (QimScanToken(st_, &c_, &t_) != 0 || t_.usKind != QIM_TOKEN_SYMBOL ||
            (std::strcmp(t_.szText, "*") != 0 && std::strcmp(t_.szText, "/") != 0)) {
            c_ = save;
            break;
        }
        std::uint16_t op = t_.szText[0] == '*' ? OP_TIMES : OP_DIVIDEDBY;
        // "*)" closes the long escape form: never a multiplication.
        if (op == OP_TIMES && PeekSymbol(")")) {
            c_ = save;
            break;
        }
        I right;
        if (std::int32_t rc = Factor(&right)) return rc;
        I n;
        if (std::int32_t rc = Binary(NODE_TYPE_ALGEBRAIC, op, left, right, &n)) return rc;
        left = n;
    }
    *out = left;
    return 0;
}

std::int32_t Parser::Factor(I *out) {
    std::uint16_t op = 0;
    if (AcceptSymbol("-"))
        op = OP_NEG;
    else if (AcceptSymbol("+"))
        op = OP_POS;
    I p;
    if (std::int32_t rc = Primary(&p)) return rc;
    if (op == 0) {
        *out = p;
        return 0;
    }
    return Binary(NODE_TYPE_ALGEBRAIC, op, p, -1, out);
}

std::int32_t Parser::Primary(I *out) {
    const QIM_CURSOR save = c_;
    // The first failure that is not a plain "not here" is the one reported
    // when nothing fits (a malformed escape, an unterminated string).
    std::int32_t firstReal = 0;
    std::string realDetail;
    QIM_CURSOR realCursor = c_;
    auto note = [&](std::int32_t rc) {
        if (rc == QIM_ERR_STACK_LIMIT || rc == QIM_ERR_MEMORY) return true;
        if (firstReal == 0 && rc != QIM_ERR_EXPECTED) {
            firstReal = rc;
            realDetail = st_->szDetail;
            realCursor = c_;
        }
        c_ = save;
        return false;
    };
    std::int32_t rc = SimpleTerm(out);
    if (rc == 0) return 0;
    if (note(rc)) return rc;
    if (PeekKeyword(nullptr)) {
        QIM_TOKEN tok;
        PeekToken(&tok);
        static const char *const kAggregates[] = {"COUNT", "AVG", "MAX", "MIN", "SUM"};
        for (const char *a : kAggregates)
            if (QimSameWord(tok.szText, a)) {
                rc = Aggregate(out);
                if (rc == 0) return 0;
                if (note(rc)) return rc;
                break;
            }
    }
    if (AcceptSymbol("(")) {
        I inner;
        rc = Expression(&inner);
        if (rc == 0) {
            rc = QimExpectSymbol(st_, &c_, &t_, ")");
            if (rc) QimAppendDetail(st_, " expected closing ')' in expression");
        }
        if (rc == 0) rc = Collate(inner);
        if (rc == 0) {
            *out = inner;
            return 0;
        }
        if (note(rc)) return rc;
    }
    if (AcceptKeyword("CASE")) {
        rc = Case(out);
        if (rc == 0) return 0;
        if (note(rc)) return rc;
    }
    rc = FunctionCall(out);
    if (rc == 0) return 0;
    if (note(rc)) return rc;
    rc = ColumnRef(out);
    if (rc == 0) return 0;
    if (note(rc)) return rc;
    if (firstReal != 0) {
        c_ = realCursor;
        QimSetDetail(st_, realDetail.c_str());
        return firstReal;
    }
    QimScanToken(st_, &c_, &t_);
    return Fail(QIM_ERR_EXPECTED, "identifier or expression");
}

std::int32_t Parser::Parameter(I *out) {
    QIM_CURSOR at = c_;
    QimSkipBlanks(st_, &at);
    if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, "?")) return rc;
    std::size_t offset = static_cast<std::size_t>(at.p - st_->pTextStart);
    if (st_->pWork != nullptr) {
        auto it = st_->pWork->mapParameters.find(offset);
        if (it != st_->pWork->mapParameters.end()) {
            *out = it->second;
            return 0;
        }
    }
    if (std::int32_t rc = Alloc(NODE_TYPE_PARAMETER, out)) return rc;
    N(*out).TextPosition = at.p;
    if (st_->pWork != nullptr) st_->pWork->mapParameters[offset] = *out;
    return 0;
}

std::int32_t Parser::UserTerm(I *out) {
    const char *at = Here();
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "USER")) return rc;
    QIM_CURSOR save = c_;
    if (AcceptSymbol("(")) {
        if (!AcceptSymbol(")")) c_ = save;
    }
    if (std::int32_t rc = Alloc(NODE_TYPE_USER, out)) return rc;
    N(*out).TextPosition = at;
    return Collate(*out);
}

std::int32_t Parser::StringTerm(I *out) {
    const char *at = Here();
    char *value;
    if (std::int32_t rc = QimParseStringLiteral(st_, &c_, &t_, pa_, &value)) return rc;
    if (std::int32_t rc = Alloc(NODE_TYPE_STRING, out)) return rc;
    N(*out).u.string.Value = value;
    N(*out).TextPosition = at;
    return Collate(*out);
}

std::int32_t Parser::SimpleTerm(I *out) {
    QIM_TOKEN next;
    if (!PeekToken(&next)) return QimScanToken(st_, &c_, &t_);
    if (next.usKind == QIM_TOKEN_STRING || (next.pStart != nullptr && *next.pStart == '\'')) return StringTerm(out);
    if (next.usKind == QIM_TOKEN_SYMBOL && std::strcmp(next.szText, "?") == 0) return Parameter(out);
    if (next.usKind == QIM_TOKEN_WORD && QimSameWord(next.szText, "USER")) return UserTerm(out);
    const char *at = Here();
    QIM_CURSOR save = c_;
    QIM_NUMBER num;
    std::int32_t rc = QimParseNumber(st_, &c_, &t_, &num);
    if (rc == 0) {
        I n;
        if ((rc = Alloc(NODE_TYPE_NUMERIC, &n))) return rc;
        std::int16_t type = num.sType;
        std::int16_t scale = num.sScale;
        std::size_t len = std::strlen(num.szText);
        if (type == TYPE_INTEGER && len > 14) {
            type = TYPE_NUMERIC;
            scale = 0;
        } else if (type == TYPE_INTEGER && len > 9) {
            type = TYPE_DOUBLE;
            scale = NO_SCALE;
        }
        char *text = nullptr;
        std::int16_t sql;
        std::int32_t precision;
        if (type == TYPE_NUMERIC) {
            sql = SQL_DECIMAL;
            precision = 0;
            for (const char *p = num.szText; *p; ++p)
                if (IsDigit(*p)) ++precision;
            text = QimAllocNodeText(pa_, static_cast<std::size_t>(precision) + 3);
            if (text == nullptr) return Fail(QIM_ERR_MEMORY, "");
            if (QimFormatDecimal(num.szText, len, text, static_cast<std::size_t>(precision) + 3, precision, scale) >
                QIM_DEC_CUT) {
                if ((rc = Copy(num.szText, &text))) return rc;
            }
        } else {
            if ((rc = Copy(num.szText, &text))) return rc;
            if (type == TYPE_DOUBLE) {
                sql = SQL_DOUBLE;
                precision = 15;
                scale = NO_SCALE;
            } else if (num.szText[0] == '.') {
                sql = SQL_BIT;  // TRUE and FALSE
                precision = 1;
                scale = 0;
            } else {
                sql = SQL_INTEGER;
                precision = 10;
                scale = 0;
            }
        }
        QIM_NODE &node = N(n);
        node.DataType = type;
        node.SqlType = sql;
        node.Precision = precision;
        node.Scale = scale;
        node.u.numeric.dValue = num.dValue;
        node.u.numeric.Numeric = text;
        node.TextPosition = at;
        *out = n;
        return 0;
    }
    if (rc != QIM_ERR_EXPECTED) return rc;
    c_ = save;
    QIM_CURSOR probe = c_;
    QimSkipBlanks(st_, &probe);
    bool escape = probe.n > 0 && (*probe.p == '{' || (*probe.p == '-' && probe.n > 1 && probe.p[1] == '-'));
    if (!escape) {
        QimScanToken(st_, &c_, &t_);
        return Fail(QIM_ERR_EXPECTED, "<simpleterm>");
    }
    const char *text;
    std::size_t len;
    if ((rc = QimScanEscape(st_, &c_, &t_, &text, &len))) return rc;
    // The date parser, then the time parser, then the timestamp parser: the
    // first that takes the whole escape gives the constant.
    SQL_DATE_STRUCT date;
    SQL_TIME_STRUCT time;
    SQL_TIMESTAMP_STRUCT stamp;
    const auto l = static_cast<std::int32_t>(len);
    std::uint16_t kind;
    if (QimParseDate(text, l, &date) == 0)
        kind = NODE_TYPE_DATE;
    else if (QimParseTime(text, l, &time) == 0)
        kind = NODE_TYPE_TIME;
    else if (QimParseTimestamp(text, l, &stamp) == 0)
        kind = NODE_TYPE_TIMESTAMP;
    else
        return Fail(QIM_ERR_MALFORMED_ESCAPE, t_.szText);
    I n;
    if ((rc = Alloc(kind, &n))) return rc;
    QIM_NODE &node = N(n);
    node.TextPosition = at;
    if (kind == NODE_TYPE_DATE)
        node.u.datetime.stDate = QIM_DATE_VALUE{date.year, date.month, date.day};
    else if (kind == NODE_TYPE_TIME)
        node.u.datetime.stTime = QIM_TIME_VALUE{time.hour, time.minute, time.second};
    else
        node.u.datetime.stTimestamp = QIM_TIMESTAMP_VALUE{stamp.year,   stamp.month,  stamp.day,     stamp.hour,
                                                          stamp.minute, stamp.second, stamp.fraction};
    *out = n;
    return 0;
}

std::int32_t Parser::ColumnRef(I *out) {
    const char *at = Here();
    char *first;
    if (std::int32_t rc = Identifier(&first)) return rc;
    char *alias = nullptr, *column = first;
    QIM_CURSOR save = c_;
    if (AcceptSymbol(".")) {
        const char *dot = t_.pStart;
        char *second;
        if (Identifier(&second) == 0) {
            alias = first;
            column = second;
            at = dot;
        } else {
            c_ = save;
        }
    }
    if (std::int32_t rc = Alloc(NODE_TYPE_COLUMN, out)) return rc;
    N(*out).u.column.Tablealias = alias;
    N(*out).u.column.Column = column;
    N(*out).TextPosition = at;
    return Collate(*out);
}

std::int32_t Parser::Pattern(I *out) {
    QIM_TOKEN next;
    if (!PeekToken(&next)) return QimScanToken(st_, &c_, &t_);
    if (next.usKind == QIM_TOKEN_SYMBOL && std::strcmp(next.szText, "?") == 0) return Parameter(out);
    if (next.usKind == QIM_TOKEN_WORD && QimSameWord(next.szText, "USER")) return UserTerm(out);
    return StringTerm(out);
}

std::int32_t Parser::Collate(I node) {
    QIM_CURSOR save = c_;
    if (QimExpectWord(st_, &c_, &t_, "COLLATE") != 0) {
        c_ = save;
        return 0;
    }
    if (QimExpectWord(st_, &c_, &t_, nullptr) != 0)
        return Explain(QIM_ERR_EXPECTED, " expecting language after COLLATE clause.");
    std::uint16_t id;
    if (QimSameWord(t_.szText, "JEX_DEFAULT_CS"))
        id = JEX_DEFAULT_CS;
    else if (QimSameWord(t_.szText, "JEX_DEFAULT_CI"))
        id = JEX_DEFAULT_CI;
    else
        return Explain(QIM_ERR_EXPECTED, " unknown language found after COLLATE clause.");
    N(node).CollationLevel = 3;
    N(node).CollationId = id;
    N(node).ExplicitCollation = 1;
    return 0;
}

std::int32_t Parser::Aggregate(I *out) {
    std::uint16_t kind = 0;
    if (QimExpectKeyword(st_, &c_, &t_, nullptr) == 0) {
        static const struct {
            const char *w;
            std::uint16_t k;
        } kKinds[] = {{"COUNT", AGG_COUNT}, {"AVG", AGG_AVG}, {"MAX", AGG_MAX}, {"MIN", AGG_MIN}, {"SUM", AGG_SUM}};
        for (const auto &k : kKinds)
            if (QimSameWord(t_.szText, k.w)) kind = k.k;
    }
    if (kind == 0) return Fail(QIM_ERR_EXPECTED, "COUNT, AVG, MAX, MIN, or SUM");
    if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, "(")) return Explain(rc, " missing ( in aggregate function");
    I expr = -1;
    std::int32_t distinct = 0;
    if (kind == AGG_COUNT) {
        if (AcceptKeyword("DISTINCT")) {
            distinct = 1;
            if (std::int32_t rc = Expression(&expr)) return rc;
        } else {
            AcceptKeyword("ALL");
            if (!AcceptSymbol("*")) {
                if (std::int32_t rc = Expression(&expr)) return rc;
            }
        }
    } else if (std::int32_t rc = Expression(&expr)) {
        return rc;
    }
    if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, ")")) return rc;
    if (std::int32_t rc = Alloc(NODE_TYPE_AGGREGATE, out)) return rc;
    N(*out).u.aggregate.usKind = kind;
    N(*out).u.aggregate.Expression = expr;
    N(*out).u.aggregate.lDistinct = distinct;
    return 0;
}

std::int32_t Parser::Value(I *out) {
    if (AcceptKeyword("NULL")) return NullNode(0, out);
    return Expression(out);
}

std::int32_t Parser::ValueList(I *out, const char *separator, bool allowDefault, bool allowStar) {
    I first = -1, last = -1;
    for (bool firstElement = true;; firstElement = false) {
        I value = -1;
        std::int32_t rc = 0;
        QIM_CURSOR save = c_;
        if (allowDefault && AcceptKeyword("DEFAULT")) {
            rc = Alloc(NODE_TYPE_DEFAULT, &value);
        } else if (allowStar && firstElement && PeekSymbol("*")) {
            QimScanToken(st_, &c_, &t_);
            const char *at = t_.pStart;
            if (!(rc = Alloc(NODE_TYPE_ALLCOLUMNS, &value))) N(value).TextPosition = at;
        } else {
            bool star = false;
            if (allowStar && firstElement && NextIsIdentifier()) {
                const char *at = Here();
                char *alias;
                if (Identifier(&alias) == 0 && AcceptSymbol(".") && AcceptSymbol("*")) {
                    star = true;
                    if (!(rc = Alloc(NODE_TYPE_ALLCOLUMNS, &value))) {
                        N(value).u.allcolumns.Alias = alias;
                        N(value).TextPosition = at;
                    }
                } else {
                    c_ = save;
                }
            }
            if (!star) rc = Value(&value);
        }
        if (rc) return rc;
        I element;
        if ((rc = Values(value, &element))) return rc;
        if (first < 0)
            first = element;
        else
            N(last).u.values.Next = element;
        last = element;
        QIM_CURSOR before = c_;
        bool more = std::strcmp(separator, ",") == 0 ? AcceptSymbol(",") : AcceptKeyword(separator);
        if (!more) {
            c_ = before;
            break;
        }
    }
    *out = first;
    return 0;
}

std::int32_t Parser::Case(I *out) {
    const char *name = t_.szText;
    char *caseName;
    if (std::int32_t rc = Copy(name, &caseName)) return rc;
    I operand, elseValue = -1;
    bool searched = PeekKeyword("WHEN");
    if (searched) {
        if (std::int32_t rc = NullNode(1, &operand)) return rc;
    } else if (std::int32_t rc = Value(&operand)) {
        return rc;
    }
    I pairsFirst = -1, pairsLast = -1;
    auto append = [&](I value) -> std::int32_t {
        I e;
        if (std::int32_t rc = Values(value, &e)) return rc;
        if (pairsFirst < 0)
            pairsFirst = e;
        else
            N(pairsLast).u.values.Next = e;
        pairsLast = e;
        return 0;
    };
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "WHEN")) return rc;
    for (;;) {
        I when, then;
        if (searched) {
            if (std::int32_t rc = SearchCondition(&when)) return Explain(rc, " Parsing for boolean search condition.");
        } else if (std::int32_t rc = Value(&when)) {
            return rc;
        }
        if (QimExpectKeyword(st_, &c_, &t_, "THEN")) return Fail(QIM_ERR_EXPECTED, "THEN");
        if (std::int32_t rc = Value(&then)) return rc;
        if (std::int32_t rc = append(when)) return rc;
        if (std::int32_t rc = append(then)) return rc;
        if (AcceptKeyword("WHEN")) continue;
        if (AcceptKeyword("ELSE")) {
            if (std::int32_t rc = Value(&elseValue)) return rc;
            if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "END")) return rc;
            break;
        }
        if (AcceptKeyword("END")) break;
        QimScanToken(st_, &c_, &t_);
        return Fail(QIM_ERR_EXPECTED, "WHEN | ELSE | END");
    }
    if (elseValue < 0) {
        if (searched) {
            elseValue = operand;  // the searched form shares its one placeholder
        } else if (std::int32_t rc = NullNode(1, &elseValue)) {
            return rc;
        }
    }
    I a0, a1;
    if (std::int32_t rc = Values(operand, &a0)) return rc;
    if (std::int32_t rc = Values(elseValue, &a1)) return rc;
    N(a0).u.values.Next = a1;
    N(a1).u.values.Next = pairsFirst;
    if (std::int32_t rc = Alloc(NODE_TYPE_SCALAR, out)) return rc;
    N(*out).u.scalar.Name = caseName;
    N(*out).u.scalar.Arguments = a0;
    return Collate(*out);
}

std::int32_t Parser::LongEscapeClose() {
    if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, "*")) return rc;
    if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, ")")) return rc;
    // The closing "--" would read as a comment: it is taken as it stands.
    while (c_.n > 0 && (*c_.p == ' ' || *c_.p == '\t' || *c_.p == '\r' || *c_.p == '\n')) {
        ++c_.p;
        --c_.n;
    }
    if (c_.n < 2 || c_.p[0] != '-' || c_.p[1] != '-') return Fail(QIM_ERR_EXPECTED, "--");
    c_.p += 2;
    c_.n -= 2;
    return 0;
}

std::int32_t Parser::FunctionCall(I *out) {
    int escape = 0;
    QIM_TOKEN next;
    if (!PeekToken(&next)) return QimScanToken(st_, &c_, &t_);
    if (next.usKind == QIM_TOKEN_SYMBOL) {
        if (std::strcmp(next.szText, "{") == 0) {
            QimScanToken(st_, &c_, &t_);
            escape = 1;
        } else if (QimScanLongEscapeOpening(st_, &c_)) {
            escape = 2;
        } else {
            QimScanToken(st_, &c_, &t_);
            return Fail(QIM_ERR_EXPECTED, "<keyword>");
        }
        if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, "fn")) return rc;
    }
    if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, nullptr)) return rc;
    char *name;
    if (std::int32_t rc = Copy(t_.szText, &name)) return rc;
    if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, "(")) return rc;
    const QIM_CURSOR afterParen = c_;
    I args = -1;
    std::uint16_t trimMode = 0;
    std::int32_t rc = 0;
    if (QimSameWord(name, "POSITION")) {
        rc = ValueList(&args, "IN", false, false);
    } else if (QimSameWord(name, "EXTRACT")) {
        rc = ValueList(&args, "FROM", false, false);
    } else if (QimSameWord(name, "IIF")) {
        I cond = -1;
        QIM_CURSOR save = c_;
        if (SearchCondition(&cond) != 0 || QimExpectSymbol(st_, &c_, &t_, ",") != 0) {
            c_ = save;
            cond = -1;
        }
        I rest;
        if (!(rc = ValueList(&rest, ",", false, false))) {
            I filler, a0, a1;
            if (!(rc = NullNode(1, &filler)) && !(rc = Values(filler, &a0)) && !(rc = Values(cond, &a1))) {
                N(a0).u.values.Next = a1;
                N(a1).u.values.Next = rest;
                args = a0;
            }
        }
    } else if (QimSameWord(name, "CAST")) {
        I value, type;
        if (!(rc = Value(&value)) && !(rc = QimExpectKeyword(st_, &c_, &t_, "AS"))) {
            char *first, *second = nullptr;
            if (!(rc = Identifier(&first))) {
                QIM_CURSOR save = c_;
                if (AcceptSymbol(".")) {
                    if (Identifier(&second) != 0) {
                        c_ = save;
                        second = nullptr;
                    }
                }
                if (!(rc = Alloc(NODE_TYPE_COLUMN, &type))) {
                    N(type).u.column.Tablealias = second != nullptr ? first : nullptr;
                    N(type).u.column.Column = second != nullptr ? second : first;
                    N(type).Precision = 0;
                    N(type).Scale = 0;
                    if (AcceptSymbol("(")) {
                        QIM_NUMBER num;
                        if (!(rc = QimParseNumber(st_, &c_, &t_, &num))) {
                            bool ok = num.sType == TYPE_INTEGER && num.szText[0] != '.' && num.dValue >= 0 &&
                                      num.dValue <= 2147483647.0;
                            N(type).Precision = ok ? static_cast<std::int32_t>(num.dValue) : -1;
                            if (AcceptSymbol(",")) {
                                if (!(rc = QimParseNumber(st_, &c_, &t_, &num))) {
                                    bool ok2 = num.sType == TYPE_INTEGER && num.szText[0] != '.' && num.dValue >= 0 &&
                                               num.dValue <= 32767.0;
                                    N(type).Scale = ok2 ? static_cast<std::int16_t>(num.dValue) : -1;
                                }
                            }
                            if (!rc) rc = QimExpectSymbol(st_, &c_, &t_, ")");
                        }
                    }
                    I a0, a1;
                    if (!rc && !(rc = Values(value, &a0)) && !(rc = Values(type, &a1))) {
                        N(a0).u.values.Next = a1;
                        args = a0;
                    }
                }
            }
        }
    } else if (QimSameWord(name, "LASTAUTOINC")) {
        if (QimExpectWord(st_, &c_, &t_, nullptr) != 0 ||
            !(QimSameWord(t_.szText, "CONNECTION") || QimSameWord(t_.szText, "STATEMENT"))) {
            rc = Fail(QIM_ERR_EXPECTED, "CONNECTION or STATEMENT");
        } else {
            I s;
            if (!(rc = StringNode(t_.szText, &s))) rc = Values(s, &args);
        }
    } else if (QimSameWord(name, "TRIM")) {
        trimMode = 0;
        QIM_CURSOR save = c_;
        if (QimExpectWord(st_, &c_, &t_, nullptr) == 0) {
            if (QimSameWord(t_.szText, "LEADING"))
                trimMode = 1;
            else if (QimSameWord(t_.szText, "TRAILING"))
                trimMode = 2;
            else if (QimSameWord(t_.szText, "BOTH"))
                trimMode = 3;
        }
        if (trimMode == 0) c_ = save;
        I chars = -1, source = -1;
        if (trimMode != 0) {
            if (AcceptKeyword("FROM")) {
                rc = Value(&source);
            } else if (!(rc = Value(&chars))) {
                if (QimExpectKeyword(st_, &c_, &t_, "FROM"))
                    rc = Fail(QIM_ERR_EXPECTED, "FROM");
                else
                    rc = Value(&source);
            }
        } else if (PeekKeyword("FROM")) {
            QimExpectKeyword(st_, &c_, &t_, "FROM");
            rc = Fail(QIM_ERR_EXPECTED, "LEADING, TRAILING, BOTH or <characters>");
        } else if (!(rc = Value(&source))) {
            if (AcceptKeyword("FROM")) {
                chars = source;
                rc = Value(&source);
            }
        }
        if (trimMode == 0) trimMode = 3;
        if (!rc && chars < 0) rc = StringNode(" ", &chars);
        I a0, a1;
        if (!rc && !(rc = Values(source, &a0)) && !(rc = Values(chars, &a1))) {
            N(a0).u.values.Next = a1;
            args = a0;
        }
    } else {
        bool star = QimSameWord(name, "CONTAINS") || QimSameWord(name, "SCORE") || QimSameWord(name, "SCOREDISTINCT");
        rc = ValueList(&args, ",", false, star);
    }
    if (rc == QIM_ERR_STACK_LIMIT || rc == QIM_ERR_MEMORY) return rc;
    if (rc) {
        c_ = afterParen;
        args = -1;
        trimMode = QimSameWord(name, "TRIM") ? trimMode : 0;
    }
    if (std::int32_t r = QimExpectSymbol(st_, &c_, &t_, ")")) return r;
    if (escape == 1) {
        if (std::int32_t r = QimExpectSymbol(st_, &c_, &t_, "}")) return r;
    } else if (escape == 2) {
        if (std::int32_t r = LongEscapeClose()) return r;
    }
    if (std::int32_t r = Alloc(NODE_TYPE_SCALAR, out)) return r;
    N(*out).u.scalar.Name = name;
    N(*out).u.scalar.Arguments = args;
    N(*out).u.scalar.usTrimMode = QimSameWord(name, "TRIM") ? trimMode : 0;
    return Collate(*out);
}

// ---- queries ---------------------------------------------------------------

I Parser::FirstSelect(I q) {
    while (q >= 0 && N(q).NodeType == NODE_TYPE_UNION) q = N(q).u.unionq.Left;
    return q;
}

void Parser::SetUnion(I operand, I u) {
    if (N(operand).NodeType == NODE_TYPE_UNION)
        N(operand).u.unionq.Parent = u;
    else
        N(operand).u.select.lUnion = u;
}

void Parser::Hints() {
    QIM_CURSOR save = c_;
    if (!AcceptSymbol("{")) return;
    static const char *const kWords[] = {"NOJOINORDEROPT", "NOMISCOPT", "NOPUSHDOWNSORTOPT", "NOEXECUTIONOPT",
                                         "NOSUBQUERYOPT"};
    int read = 0;
    for (;;) {
        if (QimScanToken(st_, &c_, &t_) != 0) break;
        if (t_.usKind == QIM_TOKEN_SYMBOL && std::strcmp(t_.szText, "}") == 0) {
            if (read > 0) return;
            break;
        }
        if (t_.usKind != QIM_TOKEN_WORD) break;
        bool known = false;
        for (int i = 0; i < 5; ++i)
            if (QimSameWord(t_.szText, kWords[i])) {
                st_->aucOptimizer[i] = 0;
                known = true;
            }
        if (QimSameWord(t_.szText, "static")) {
            st_->lLiveAllowed = 0;
            known = true;
        }
        if (!known) break;
        ++read;
    }
    c_ = save;
}

std::int32_t Parser::SelectHead(I *values, std::int32_t *distinct, std::int32_t *star) {
    Hints();
    QIM_CURSOR save = c_;
    if (QimExpectKeyword(st_, &c_, &t_, nullptr) == 0) {
        if (QimSameWord(t_.szText, "DISTINCT"))
            *distinct = 1;
        else if (!QimSameWord(t_.szText, "ALL"))
            c_ = save;
    } else {
        c_ = save;
    }
    if (AcceptSymbol("*")) {
        *values = -1;
        *star = 1;
        return 0;
    }
    *star = 0;
    return SelectList(values);
}

std::int32_t Parser::SelectList(I *out) {
    I first = -1, last = -1;
    for (int column = 1;; ++column) {
        I value = -1;
        char *alias = nullptr;
        QIM_CURSOR save = c_;
        bool done = false;
        if (NextIsIdentifier()) {
            char *name;
            if (Identifier(&name) == 0 && AcceptSymbol(".") && AcceptSymbol("*")) {
                alias = name;
                done = true;
            } else {
                c_ = save;
            }
        }
        char label[96];
        if (!done) {
            std::int32_t rc;
            if (NextIsSubquery())
                rc = Subquery(&value, nullptr);
            else
                rc = Expression(&value);
            if (rc) {
                std::snprintf(label, sizeof label, " [Parsing Expression (column %d in the SELECT clause)]", column);
                return Explain(rc, label);
            }
            QIM_CURSOR beforeAlias = c_;
            if (AcceptKeyword("AS")) {
                if (std::int32_t r = Identifier(&alias)) {
                    std::snprintf(label, sizeof label, " [Parsing for Alias (column %d in the SELECT clause)]", column);
                    return Explain(r, label);
                }
            } else if (NextIsIdentifier()) {
                if (std::int32_t r = Identifier(&alias)) {
                    std::snprintf(label, sizeof label, " [Parsing for Alias (column %d in the SELECT clause)]", column);
                    return Explain(r, label);
                }
            } else {
                c_ = beforeAlias;
            }
        }
        I e;
        if (std::int32_t rc = Values(value, &e)) return rc;
        N(e).u.values.Alias = alias;
        if (first < 0)
            first = e;
        else
            N(last).u.values.Next = e;
        last = e;
        if (!AcceptSymbol(",")) break;
    }
    *out = first;
    return 0;
}

bool Parser::NextIsSubquery() {
    QIM_CURSOR save = c_;
    std::string keep = st_->szDetail;
    bool ok = false;
    if (AcceptSymbol("(")) {
        while (AcceptSymbol("(")) {
        }
        ok = PeekKeyword("SELECT");
    }
    c_ = save;
    QimSetDetail(st_, keep.c_str());
    return ok;
}

std::int32_t Parser::Subquery(I *out, const char **close) {
    int open = 0;
    while (AcceptSymbol("(")) ++open;
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "SELECT")) return rc;
    I q;
    if (std::int32_t rc = QuerySelect(&q)) return rc;
    if (open > 1) {
        if (N(q).NodeType != NODE_TYPE_UNION) return Fail(QIM_ERR_EXPECTED, "UNION is expected between parentheses.");
        while (open > 1) {
            while (open > 1 && AcceptSymbol(")")) --open;
            if (open <= 1) break;
            I u;
            bool found;
            if (std::int32_t rc = UnionTail(&u, &found)) return rc;
            if (!found) return Fail(QIM_ERR_EXPECTED, "UNION or ')'");
            N(u).u.unionq.Left = q;
            SetUnion(q, u);
            q = u;
        }
    }
    if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, ")")) return Fail(rc, ")");
    if (close != nullptr) *close = t_.pStart;
    *out = FirstSelect(q);
    return 0;
}

std::int32_t Parser::UnionTail(I *out, bool *found) {
    *found = false;
    if (!AcceptKeyword("UNION")) return 0;
    *found = true;
    std::int32_t removeDuplicates = AcceptKeyword("ALL") ? 0 : 1;
    int open = 0;
    while (AcceptSymbol("(")) ++open;
    if (QimExpectKeyword(st_, &c_, &t_, "SELECT")) return Fail(QIM_ERR_EXPECTED, "SELECT");
    I operand;
    if (std::int32_t rc = QuerySelect(&operand)) return rc;
    if (open > 0) {
        if (N(operand).NodeType != NODE_TYPE_UNION) return Fail(QIM_ERR_EXPECTED, "UNION");
        for (;;) {
            while (open > 0 && AcceptSymbol(")")) --open;
            if (open == 0) break;
            I u;
            bool more;
            if (std::int32_t rc = UnionTail(&u, &more)) return rc;
            if (!more) return Fail(QIM_ERR_EXPECTED, "UNION or ')'");
            N(u).u.unionq.Left = operand;
            SetUnion(operand, u);
            operand = u;
        }
    }
    I u;
    if (std::int32_t rc = Alloc(NODE_TYPE_UNION, &u)) return rc;
    N(u).u.unionq.Right = operand;
    N(u).u.unionq.lRemoveDuplicates = removeDuplicates;
    SetUnion(operand, u);
    *out = u;
    return 0;
}

std::int32_t Parser::QuerySelect(I *out) {
    const std::int32_t intoOnEntry = st_->lIntoState;
    st_->lIntoState = -1;
    I values = -1;
    std::int32_t distinct = 0, star = 0;
    std::int32_t rc = SelectHead(&values, &distinct, &star);
    st_->lIntoState = intoOnEntry;
    if (rc) return rc;
    if (intoOnEntry == 0) {
        st_->lIntoState = -1;
        if (AcceptKeyword("INTO")) {
            char *name;
            if ((rc = Identifier(&name))) return rc;
            if (name[0] != 0 && name[1] == ':') {
                QimSetDetail(st_, name);
                QimAppendDetail(st_, " [Drive letter is not allowed in SELECT ... INTO]");
                return QIM_ERR_INVALID_TABLE_NAME;
            }
            st_->pszIntoTarget = name;
            st_->lIntoState = 1;
            st_->lLiveAllowed = 0;
        }
    }
    if ((rc = QimExpectKeyword(st_, &c_, &t_, "FROM")))
        return Explain(rc, " You are missing the keyword FROM after the column definitions in your SELECT statement.");
    I tables;
    if ((rc = FromList(&tables)))
        return Explain(rc,
                       " There was a problem parsing the table names after the FROM keyword in your SELECT statement.");
    I where = -1, group = -1, having = -1;
    if (AcceptKeyword("WHERE") && (rc = SearchCondition(&where)))
        return Explain(rc, " There was a problem parsing the WHERE clause in your SELECT statement.");
    if ((rc = GroupBy(&group))) return rc;
    if (AcceptKeyword("HAVING") && (rc = SearchCondition(&having)))
        return Explain(rc, " There was a problem parsing the HAVING clause in your SELECT statement.");
    I u = -1;
    bool found;
    if ((rc = UnionTail(&u, &found))) return rc;
    I s;
    if ((rc = Alloc(NODE_TYPE_SELECT, &s))) return rc;
    QIM_SELECT_FIELDS &f = N(s).u.select;
    f.Values = values;
    f.Tables = tables;
    f.DISTINCT = distinct;
    f.lSelectStar = star;
    f.Predicate = where;
    f.Groupbycolumns = group;
    f.Having = having;
    f.lUnion = found ? u : -1;
    if (found) {
        N(u).u.unionq.Left = s;
        *out = u;
    } else {
        *out = s;
    }
    return 0;
}

std::int32_t Parser::GroupBy(I *out) {
    *out = -1;
    if (!AcceptKeyword("GROUP")) return 0;
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "BY")) {
        QimSetDetail(st_, " You are missing the keyword BY after the keyword GROUP");
        return rc;
    }
    I first = -1, last = -1;
    do {
        I e, g;
        if (std::int32_t rc = Expression(&e))
            return Explain(rc, " There was a problem parsing the GROUP BY clause in your SELECT statement.");
        if (std::int32_t rc = Alloc(NODE_TYPE_GROUPBYCOLUMNS, &g)) return rc;
        N(g).u.columns.Column = e;
        if (first < 0)
            first = g;
        else
            N(last).u.columns.Next = g;
        last = g;
    } while (AcceptSymbol(","));
    *out = first;
    return 0;
}

std::int32_t Parser::OrderBy(I *out) {
    *out = -1;
    if (!AcceptKeyword("ORDER")) return 0;
    if (QimExpectKeyword(st_, &c_, &t_, "BY")) return Fail(QIM_ERR_EXPECTED, "BY");
    I first = -1, last = -1;
    do {
        I e, s;
        if (std::int32_t rc = Expression(&e))
            return Explain(rc, " There was a problem parsing the ORDER BY clause in your SELECT statement.");
        std::int32_t desc = 0;
        if (AcceptKeyword("DESC"))
            desc = 1;
        else
            AcceptKeyword("ASC");
        if (std::int32_t rc = Alloc(NODE_TYPE_SORTCOLUMNS, &s)) return rc;
        N(s).u.sort.Column = e;
        N(s).u.sort.lDesc = desc;
        if (first < 0)
            first = s;
        else
            N(last).u.sort.Next = s;
        last = s;
    } while (AcceptSymbol(","));
    *out = first;
    return 0;
}

std::int32_t Parser::FromList(I *out) {
    I first = -1, last = -1;
    do {
        I f, l;
        if (std::int32_t rc = TableReference(&f, &l)) return rc;
        if (first < 0)
            first = f;
        else
            N(last).u.tables.Next = f;
        last = l;
    } while (AcceptSymbol(","));
    *out = first;
    return 0;
}

std::int32_t Parser::JoinType(int *type) {
    *type = 0;
    if (AcceptKeyword("LEFT")) {
        AcceptKeyword("OUTER");
        if (QimExpectKeyword(st_, &c_, &t_, "JOIN")) return Fail(QIM_ERR_EXPECTED, "JOIN");
        *type = 1;
    } else if (AcceptKeyword("INNER")) {
        if (QimExpectKeyword(st_, &c_, &t_, "JOIN")) return Fail(QIM_ERR_EXPECTED, "JOIN");
        *type = 2;
    }
    return 0;
}

std::int32_t Parser::TableReference(I *firstOut, I *lastOut) {
    int parens = 0;
    auto countParens = [&] {
        for (;;) {
            QIM_CURSOR save = c_;
            if (!AcceptSymbol("(")) break;
            if (PeekKeyword("SELECT")) {
                c_ = save;
                break;
            }
            ++parens;
        }
    };
    countParens();
    int escape = 0;
    QIM_TOKEN next;
    if (PeekToken(&next) && next.usKind == QIM_TOKEN_SYMBOL && std::strcmp(next.szText, "(") != 0) {
        if (std::strcmp(next.szText, "{") == 0) {
            QimScanToken(st_, &c_, &t_);
            escape = 1;
        } else if (QimScanLongEscapeOpening(st_, &c_)) {
            escape = 2;
        } else {
            QimScanToken(st_, &c_, &t_);
            return Fail(QIM_ERR_EXPECTED, "--");
        }
        if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, "oj")) return rc;
        countParens();
    }
    I table;
    if (std::int32_t rc = TablePrimary(&table)) return rc;
    int jt;
    if (std::int32_t rc = JoinType(&jt)) return rc;
    if ((escape != 0 || parens > 0) && jt == 0) return Fail(QIM_ERR_EXPECTED, "<LEFT [OUTER] | INNER> JOIN");
    I first;
    if (std::int32_t rc = Alloc(NODE_TYPE_TABLES, &first)) return rc;
    N(first).u.tables.Table = table;
    I last = first;
    while (jt != 0) {
        I rf, rl;
        if (std::int32_t rc = TableReference(&rf, &rl)) return rc;
        N(last).u.tables.Next = rf;
        I rtable = N(rf).u.tables.Table;
        N(rtable).u.table.OuterJoinFromTables = last;
        if (jt == 2) {
            I ph;
            if (std::int32_t rc = Binary(NODE_TYPE_BOOLEAN, OP_AND, -1, -1, &ph)) return rc;
            N(rtable).u.table.InnerJoinPlaceholder = ph;
        }
        if (AcceptKeyword("ON")) {
            I cond;
            if (std::int32_t rc = SearchCondition(&cond)) return rc;
            N(rtable).u.table.OuterJoinPredicate = cond;
            while (parens > 0 && AcceptSymbol(")")) --parens;
        }
        last = rl;
        if (std::int32_t rc = JoinType(&jt)) return rc;
    }
    // ON clauses written after a chain of joins go to the joined tables from
    // the innermost outwards.
    for (I e = last; e != first && e >= 0;) {
        I tb = N(e).u.tables.Table;
        I from = N(tb).u.table.OuterJoinFromTables;
        if (from < 0) break;
        if (N(tb).u.table.OuterJoinPredicate < 0) {
            if (QimExpectKeyword(st_, &c_, &t_, "ON")) return Fail(QIM_ERR_EXPECTED, "ON");
            I cond;
            if (std::int32_t rc = SearchCondition(&cond)) return rc;
            N(tb).u.table.OuterJoinPredicate = cond;
        }
        e = from;
    }
    while (parens > 0 && AcceptSymbol(")")) --parens;
    if (escape == 1) {
        if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, "}")) return Explain(rc, " missing }");
    } else if (escape == 2) {
        if (std::int32_t rc = LongEscapeClose()) return rc;
    }
    while (parens > 0 && AcceptSymbol(")")) --parens;
    while (parens > 0) {
        if (QimExpectSymbol(st_, &c_, &t_, ")")) return Fail(QIM_ERR_EXPECTED, ")");
        --parens;
    }
    *firstOut = first;
    *lastOut = last;
    return 0;
}

std::int32_t Parser::TablePrimary(I *out) {
    if (NextIsSubquery()) {
        QIM_CURSOR open = c_;
        QimSkipBlanks(st_, &open);
        const char *close = nullptr;
        I q;
        if (std::int32_t rc = Subquery(&q, &close)) return rc;
        char *alias = nullptr;
        QIM_CURSOR save = c_;
        if (AcceptKeyword("AS")) {
            if (Identifier(&alias)) alias = nullptr;
        } else if (NextIsIdentifier()) {
            Identifier(&alias);
        } else {
            c_ = save;
        }
        if (alias == nullptr)
            return Fail(QIM_ERR_INVALID_TABLE_NAME, " Missing alias for subselect in the FROM clause.");
        // The query's text between the parentheses, without the blanks around it.
        const char *b = open.p + 1, *e = close;
        while (b < e && (*b == ' ' || *b == '\t' || *b == '\r' || *b == '\n')) ++b;
        while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n')) --e;
        char *text;
        if (std::int32_t rc = Copy(b, static_cast<std::size_t>(e - b), &text)) return rc;
        if (std::int32_t rc = Alloc(NODE_TYPE_TABLE, out)) return rc;
        QIM_TABLE_FIELDS &t = N(*out).u.table;
        t.Name = alias;
        t.Alias = alias;
        t.DerivedQuery = q;
        t.DerivedText = text;
        N(*out).TextPosition = open.p;
        return 0;
    }
    if (std::int32_t rc = TableName(out, true)) return Explain(rc, " missing table name");
    return 0;
}

std::int32_t Parser::TableName(I *out, bool withAlias) {
    char *first;
    if (std::int32_t rc = Identifier(&first)) return rc;
    const char *end = c_.p;
    char *qualifier = nullptr, *name = first;
    QIM_CURSOR save = c_;
    if (AcceptSymbol(".")) {
        char *second;
        if (Identifier(&second) == 0) {
            qualifier = first;
            name = second;
            end = c_.p;
        } else {
            c_ = save;
        }
    }
    char *alias = nullptr;
    if (withAlias) {
        if (AcceptKeyword("AS")) {
            if (std::int32_t rc = Identifier(&alias)) return rc;
        } else if (NextIsIdentifier()) {
            if (std::int32_t rc = Identifier(&alias)) return rc;
        }
    }
    if (std::int32_t rc = Alloc(NODE_TYPE_TABLE, out)) return rc;
    QIM_TABLE_FIELDS &t = N(*out).u.table;
    t.Name = name;
    t.Qualifier = qualifier;
    t.Alias = alias;
    N(*out).TextPosition = end;
    return 0;
}

// ---- data change ------------------------------------------------------------

std::int32_t Parser::Insert(I *out) {
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "INTO"))
        return Explain(rc, " You are missing the INTO keyword after the INSERT keyword.");
    I table;
    if (std::int32_t rc = TableName(&table, false))
        return Explain(rc, " You are missing the table name after the INTO keyword in INSERT INTO.");
    I columns = -1;
    std::int32_t noList = 1;
    if (AcceptSymbol("(")) {
        noList = 0;
        I last = -1;
        do {
            char *name;
            const char *at = Here();
            if (std::int32_t rc = Identifier(&name)) {
                QimAppendDetail(st_, " missing column name.");
                return Explain(rc, " There was a problem parsing the column list in the INSERT INTO statement.");
            }
            I col, e;
            if (std::int32_t rc = Alloc(NODE_TYPE_COLUMN, &col)) return rc;
            N(col).u.column.Column = name;
            N(col).TextPosition = at;
            if (std::int32_t rc = Alloc(NODE_TYPE_COLUMNS, &e)) return rc;
            N(e).u.columns.Column = col;
            if (columns < 0)
                columns = e;
            else
                N(last).u.columns.Next = e;
            last = e;
        } while (AcceptSymbol(","));
        if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, ")"))
            return Explain(rc, " You are missing the closing \")\" after the column identifiers in INSERT INTO.");
    }
    I values = -1;
    if (AcceptKeyword("DEFAULT")) {
        if (QimExpectKeyword(st_, &c_, &t_, "VALUES")) return Fail(QIM_ERR_EXPECTED, "VALUES");
    } else if (AcceptKeyword("SELECT")) {
        I q;
        if (std::int32_t rc = QuerySelect(&q)) return rc;
        values = FirstSelect(q);
    } else {
        if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "VALUES"))
            return Explain(rc, " You are missing the keyword VALUES after the column identifiers in INSERT INTO.");
        if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, "("))
            return Explain(rc, " You are missing the opening \"(\" after the keyword VALUES in INSERT INTO.");
        if (std::int32_t rc = ValueList(&values, ",", true, false))
            return Explain(rc, " There was a problem parsing the value list in the INSERT INTO statement.");
        if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, ")"))
            return Explain(rc, " You are missing the closing \")\" after the keyword VALUES in INSERT INTO.");
    }
    if (std::int32_t rc = Alloc(NODE_TYPE_INSERT, out)) return rc;
    QIM_INSERT_FIELDS &f = N(*out).u.insert;
    f.Table = table;
    f.Columns = columns;
    f.Values = values;
    f.lNoColumnList = noList;
    return 0;
}

std::int32_t Parser::Update(I *out) {
    Hints();
    I table;
    if (std::int32_t rc = TableName(&table, false))
        return Explain(rc, " You are missing the table name after the keyword UPDATE.");
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "SET"))
        return Explain(rc, " You are missing the keyword SET after the table name in the UPDATE statement.");
    I first = -1, last = -1;
    do {
        I col, value, e;
        std::int32_t rc = ColumnRef(&col);
        if (!rc) {
            rc = QimExpectSymbol(st_, &c_, &t_, "=");
            if (rc) QimAppendDetail(st_, " You are missing '=' in the UPDATE statement after a column name.");
        }
        if (!rc) {
            if (AcceptKeyword("NULL"))
                rc = NullNode(0, &value);
            else if (NextIsSubquery())
                rc = Subquery(&value, nullptr);
            else
                rc = Expression(&value);
        }
        if (rc) return Explain(rc, " There were problems parsing the SET list in the UPDATE statement.");
        if ((rc = Alloc(NODE_TYPE_UPDATEVALUES, &e))) return rc;
        N(e).u.updatevalues.Column = col;
        N(e).u.updatevalues.Value = value;
        if (first < 0)
            first = e;
        else
            N(last).u.updatevalues.Next = e;
        last = e;
    } while (AcceptSymbol(","));
    I from = -1, where = -1;
    if (AcceptKeyword("FROM")) {
        if (std::int32_t rc = FromList(&from))
            return Explain(rc,
                           " There was a problem parsing the table names after the FROM keyword in your UPDATE statement.");
    }
    if (AcceptKeyword("WHERE")) {
        if (std::int32_t rc = SearchCondition(&where))
            return Explain(rc, " There were problems parsing the where clause in your UPDATE statement.");
    }
    if (std::int32_t rc = Alloc(NODE_TYPE_UPDATE, out)) return rc;
    QIM_UPDATE_FIELDS &f = N(*out).u.update;
    f.Table = table;
    f.Updatevalues = first;
    f.From = from;
    f.Predicate = where;
    return 0;
}

std::int32_t Parser::Delete(I *out) {
    Hints();
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "FROM"))
        return Explain(rc, " You are missing the keyword FROM after the keyword DELETE");
    I table;
    if (std::int32_t rc = TableName(&table, false))
        return Explain(rc, " You are missing the table name after the FROM keyword in DELTE FROM.");
    I where = -1;
    if (AcceptKeyword("WHERE")) {
        if (std::int32_t rc = SearchCondition(&where))
            return Explain(rc, " There was an error parsing the WHERE clause in DELETE FROM. ");
    }
    if (std::int32_t rc = Alloc(NODE_TYPE_DELETE, out)) return rc;
    N(*out).u.del.Table = table;
    N(*out).u.del.Predicate = where;
    return 0;
}

std::int32_t Parser::ExecuteProcedure(I *out) {
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "PROCEDURE"))
        return Explain(rc, " The PROCEDURE keyword needs to come after the EXECUTE keyword.");
    char *name;
    if (std::int32_t rc = Identifier(&name))
        return Explain(rc, " You are missing the procedure name.  It needs to come after the PROCEDURE keyword.");
    if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, "("))
        return Explain(rc, " You are missing the beginning parenthesis after the procedure name.");
    I row = -1;
    if (!AcceptSymbol(")")) {
        I args;
        if (std::int32_t rc = ValueList(&args, ",", false, false))
            return Explain(rc, " There was a problem parsing the parameter list for the PROCEDURE.");
        if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, ")"))
            return Explain(rc, " You are missing the ending parenthesis after the procedure parameter list.");
        I table;
        char *tableName;
        if (std::int32_t rc = Copy("StoredProcInput", &tableName)) return rc;
        if (std::int32_t rc = Alloc(NODE_TYPE_TABLE, &table)) return rc;
        N(table).u.table.Name = tableName;
        if (std::int32_t rc = Alloc(NODE_TYPE_INSERT, &row)) return rc;
        N(row).u.insert.Table = table;
        N(row).u.insert.Values = args;
        N(row).u.insert.lNoColumnList = 0;
    }
    if (std::int32_t rc = Alloc(NODE_TYPE_EXECUTEPROCEDURE, out)) return rc;
    N(*out).u.executeprocedure.Name = name;
    N(*out).u.executeprocedure.ParameterRow = row;
    return 0;
}

// ---- data definition ---------------------------------------------------------

std::int32_t Parser::Create(I *out) {
    bool unique = AcceptKeyword("UNIQUE");
    QimSetDetail(st_, "");
    QIM_CURSOR save = c_;
    if (AcceptKeyword("INDEX")) return CreateIndex(out, unique ? 1 : 0);
    if (unique) {
        QimScanToken(st_, &c_, &t_);
        return Fail(QIM_ERR_EXPECTED, " We were looking for the UNIQUE keyword after CREATE.");
    }
    c_ = save;
    if (AcceptKeyword("TABLE")) return CreateTable(out);
    if (NextIsIdentifier()) {
        QIM_TOKEN tok;
        PeekToken(&tok);
        if (QimSameWord(tok.szText, "DATABASE")) {
            QimScanToken(st_, &c_, &t_);
            return CreateDatabase(out);
        }
    }
    if (AcceptKeyword("VIEW")) return CreateView(out);
    if (AcceptKeyword("PROCEDURE")) return CreateProcedure(out);
    if (QimExpectWord(st_, &c_, &t_, "TRIGGER") == 0) return CreateTrigger(out);
    QimSetDetail(st_, "");
    return Explain(QIM_ERR_UNEXPECTED_TOKEN, " Looking for TABLE, INDEX, VIEW, TRIGGER or PROCEDURE after the keyword CREATE.");
}

std::int32_t Parser::PrimaryKeyNode(char *name, I columns, I *primaryKey) {
    if (*primaryKey >= 0) return Fail(QIM_ERR_UNEXPECTED_TOKEN, "Only one PRIMARY KEY can exist per table.");
    I pk;
    if (std::int32_t rc = Alloc(NODE_TYPE_CREATEINDEX, &pk)) return rc;
    N(pk).u.createindex.Index = name;
    N(pk).u.createindex.Columns = columns;
    N(pk).u.createindex.Unique = 1;
    *primaryKey = pk;
    return 0;
}

std::int32_t Parser::CreateTable(I *out) {
    char *name;
    if (std::int32_t rc = Identifier(&name)) return Explain(rc, " You are missing the table name after the keyword TABLE.");
    if (name[0] != 0 && name[1] == ':') {
        QimSetDetail(st_, name);
        QimAppendDetail(st_, " [Drive letter is not allowed in CREATE TABLE]");
        return QIM_ERR_INVALID_TABLE_NAME;
    }
    if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, "("))
        return Explain(rc, " You are missing the column descriptors after the table name in CREATE TABLE.");
    I columns = -1, pk = -1;
    if (std::int32_t rc = ColumnDefinitions(&columns, &pk, name)) return rc;
    if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, ")"))
        return Explain(rc, " You are missing the closing ')' after the column identifiers in CREATE TABLE.");
    std::int32_t inDatabase = 0, freeTable = 0;
    QIM_CURSOR save = c_;
    if (AcceptKeyword("IN")) {
        if (QimExpectWord(st_, &c_, &t_, "DATABASE") == 0)
            inDatabase = 1;
        else
            c_ = save;
    } else if (AcceptKeyword("AS")) {
        if (QimExpectWord(st_, &c_, &t_, "FREE") == 0 && QimExpectKeyword(st_, &c_, &t_, "TABLE") == 0)
            freeTable = 1;
        else
            c_ = save;
    }
    if (pk >= 0 && N(pk).u.createindex.Index == nullptr) {
        std::string pkName = "pk_" + std::string(name).substr(0, 60);
        char *text;
        if (std::int32_t rc = Copy(pkName.c_str(), &text)) return rc;
        N(pk).u.createindex.Index = text;
    }
    if (std::int32_t rc = Alloc(NODE_TYPE_CREATE, out)) return rc;
    QIM_CREATE_FIELDS &f = N(*out).u.create;
    f.Table = name;
    f.Columns = columns;
    f.PrimaryKey = pk;
    f.lFreeTable = freeTable;
    f.lInDatabase = inDatabase;
    return 0;
}

std::int32_t Parser::ColumnDefinitions(I *first, I *primaryKey, const char *) {
    I last = -1;
    do {
        if (NextIsIdentifier()) {
            I col;
            if (std::int32_t rc = ColumnDefinition(&col, primaryKey)) return rc;
            if (*first < 0)
                *first = col;
            else
                N(last).u.createcols.Next = col;
            last = col;
        } else if (std::int32_t rc = TableConstraint(primaryKey)) {
            return rc;
        }
    } while (AcceptSymbol(","));
    return 0;
}

std::int32_t Parser::ColumnDefinition(I *out, I *primaryKey) {
    char *name, *type;
    if (std::int32_t rc = Identifier(&name)) return Explain(rc, " You are missing the column names.");
    if (std::int32_t rc = Identifier(&type)) return Explain(rc, " You are missing the new field type after your field name.");
    I col;
    if (std::int32_t rc = Alloc(NODE_TYPE_CREATECOLS, &col)) return rc;
    N(col).u.createcols.Name = name;
    N(col).u.createcols.Type = type;
    if (AcceptSymbol("(")) {
        std::int32_t v;
        if (std::int32_t rc = QimExpectInteger(st_, &c_, &t_, &v)) return Explain(rc, " expected integer parameter in create");
        N(col).u.createcols.Params = 1;
        N(col).u.createcols.Param1 = v;
        if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, nullptr)) return Explain(rc, " expected comma or ')' in create");
        if (std::strcmp(t_.szText, ",") == 0) {
            if (std::int32_t rc = QimExpectInteger(st_, &c_, &t_, &v))
                return Explain(rc, " missing integer in create parameter list");
            N(col).u.createcols.Params = 2;
            N(col).u.createcols.Param2 = v;
            if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, nullptr)) return Explain(rc, " expected comma or ')' in create");
        }
        if (std::strcmp(t_.szText, ")") != 0) {
            QimSetDetail(st_, ")");
            return Explain(QIM_ERR_EXPECTED, " missing close ')' in create");
        }
    }
    if (AcceptKeyword("OUTPUT")) N(col).u.createcols.lOutput = 1;
    for (;;) {
        char *text;
        if (AcceptKeyword("DEFAULT")) {
            if (std::int32_t rc = QimParseStringLiteral(st_, &c_, &t_, pa_, &text)) {
                QimAppendDetail(st_, " missing default field value after \"DEFAULT\".");
                return Explain(rc, " Note that a string value is expected.");
            }
            N(col).u.createcols.Default = text;
        } else if (AcceptKeyword("PRIMARY")) {
            if (QimExpectKeyword(st_, &c_, &t_, "KEY")) return Fail(QIM_ERR_EXPECTED, "KEY");
            I sc, cr;
            if (std::int32_t rc = Alloc(NODE_TYPE_COLUMN, &cr)) return rc;
            N(cr).u.column.Column = name;
            if (std::int32_t rc = Alloc(NODE_TYPE_SORTCOLUMNS, &sc)) return rc;
            N(sc).u.sort.Column = cr;
            if (std::int32_t rc = PrimaryKeyNode(nullptr, sc, primaryKey)) return rc;
        } else if (AcceptKeyword("CONSTRAINT")) {
            QIM_CURSOR save = c_;
            bool isWord = QimExpectWord(st_, &c_, &t_, nullptr) == 0;
            c_ = save;
            QIM_TOKEN tok;
            PeekToken(&tok);
            std::int32_t *pFlag = nullptr;
            char **pText = nullptr;
            if (isWord && QimSameWord(tok.szText, "MINIMUM")) {
                QimScanToken(st_, &c_, &t_);
                pText = &N(col).u.createcols.Minimum;
            } else if (isWord && QimSameWord(tok.szText, "MAXIMUM")) {
                QimScanToken(st_, &c_, &t_);
                pText = &N(col).u.createcols.Maximum;
            } else if (isWord && QimSameWord(tok.szText, "ERROR")) {
                QimScanToken(st_, &c_, &t_);
                if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, "MESSAGE")) return rc;
                pText = &N(col).u.createcols.ErrorMessage;
            } else if (isWord && QimSameWord(tok.szText, "NOT")) {
                QimScanToken(st_, &c_, &t_);
                if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "NULL")) return rc;
                pFlag = &N(col).u.createcols.lNotNull;
            } else if (NextIsIdentifier()) {
                char *cname;
                if (std::int32_t rc = Identifier(&cname)) return rc;
                if (QimExpectKeyword(st_, &c_, &t_, "PRIMARY") != 0 || QimExpectKeyword(st_, &c_, &t_, "KEY") != 0)
                    return Explain(QIM_ERR_EXPECTED,
                                   " or <string literal>. If defining a field constraint, the value must be within single "
                                   "quotes. Otherwise, the keyword PRIMARY is expected for a PRIMARY KEY clause.");
                I sc, cr;
                if (std::int32_t rc = Alloc(NODE_TYPE_COLUMN, &cr)) return rc;
                N(cr).u.column.Column = N(col).u.createcols.Name;
                if (std::int32_t rc = Alloc(NODE_TYPE_SORTCOLUMNS, &sc)) return rc;
                N(sc).u.sort.Column = cr;
                if (std::int32_t rc = PrimaryKeyNode(cname, sc, primaryKey)) return rc;
                continue;
            } else {
                QimScanToken(st_, &c_, &t_);
                QimSetDetail(st_, "<identifier>");
                return Explain(QIM_ERR_EXPECTED, " or valid constraint keyword.");
            }
            if (pText != nullptr) {
                // The field may have moved the array: re-read through the index.
                std::ptrdiff_t offset = reinterpret_cast<char *>(pText) - reinterpret_cast<char *>(&N(col));
                if (std::int32_t rc = QimParseStringLiteral(st_, &c_, &t_, pa_, &text)) return rc;
                *reinterpret_cast<char **>(reinterpret_cast<char *>(&N(col)) + offset) = text;
            }
            if (pFlag != nullptr) *pFlag = 1;
        } else {
            break;
        }
    }
    *out = col;
    return 0;
}

std::int32_t Parser::TableConstraint(I *primaryKey) {
    char *name = nullptr;
    if (AcceptKeyword("CONSTRAINT")) {
        if (std::int32_t rc = Identifier(&name)) return Explain(rc, " No identifier found after the CONSTRAINT keyword.");
        if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "PRIMARY"))
            return Explain(rc, " No table constraint definition found after CONSTRAINT clause.");
    } else if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "PRIMARY")) {
        if (QimIsReservedWord(t_.szText) == QIM_TOKEN_KEYWORD && t_.usKind == QIM_TOKEN_WORD)
            return Explain(QIM_ERR_EXPECTED, " An invalid keyword was found in the CREATE TABLE column list.");
        return rc;
    }
    if (*primaryKey >= 0) return Fail(QIM_ERR_UNEXPECTED_TOKEN, "Only one PRIMARY KEY can exist per table.");
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "KEY"))
        return Explain(rc, " The keyword 'KEY' was not found after PRIMARY.");
    if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, "("))
        return Explain(rc, " No list of columns found after the PRIMARY KEY clause.");
    I columns;
    if (std::int32_t rc = KeyColumns(&columns)) return rc;
    if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, ")"))
        return Explain(rc, " No closing ')' found after the list of columns in the PRIMARY KEY clause.");
    return PrimaryKeyNode(name, columns, primaryKey);
}

std::int32_t Parser::KeyColumns(I *out) {
    I first = -1, last = -1;
    do {
        char *name;
        const char *at = Here();
        if (std::int32_t rc = Identifier(&name)) {
            QimAppendDetail(st_, " missing column name.");
            return Explain(rc, " You need to put column identifiers between the \"( )\".");
        }
        std::int32_t desc = 0;
        if (AcceptKeyword("DESC"))
            desc = 1;
        else
            AcceptKeyword("ASC");
        I col, sc;
        if (std::int32_t rc = Alloc(NODE_TYPE_COLUMN, &col)) return rc;
        N(col).u.column.Column = name;
        N(col).TextPosition = at;
        if (std::int32_t rc = Alloc(NODE_TYPE_SORTCOLUMNS, &sc)) return rc;
        N(sc).u.sort.Column = col;
        N(sc).u.sort.lDesc = desc;
        if (first < 0)
            first = sc;
        else
            N(last).u.sort.Next = sc;
        last = sc;
    } while (AcceptSymbol(","));
    *out = first;
    return 0;
}

std::int32_t Parser::CreateIndex(I *out, std::int32_t unique) {
    char *index, *tableName;
    if (std::int32_t rc = Identifier(&index)) return Explain(rc, " You are missing the index name after the keyword INDEX.");
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "ON"))
        return Explain(rc, " You are missing the keyword ON after the index name.");
    const char *at = Here();
    if (std::int32_t rc = Identifier(&tableName)) return Explain(rc, " You are missing the table name after the keyword ON.");
    const char *end = c_.p;
    (void)at;
    if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, "("))
        return Explain(rc, " You are missing the column list after the table name.");
    I columns;
    if (std::int32_t rc = KeyColumns(&columns)) return rc;
    if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, ")"))
        return Explain(rc, " You are missing the closing ')' after your column identifiers in CREATE INDEX.");
    I table;
    if (std::int32_t rc = Alloc(NODE_TYPE_TABLE, &table)) return rc;
    N(table).u.table.Name = tableName;
    N(table).TextPosition = end;
    if (std::int32_t rc = Alloc(NODE_TYPE_CREATEINDEX, out)) return rc;
    N(*out).u.createindex.Index = index;
    N(*out).u.createindex.Table = table;
    N(*out).u.createindex.Columns = columns;
    N(*out).u.createindex.Unique = unique;
    return IndexOptions(*out);
}

std::int32_t Parser::IndexOptions(I idx) {
    static const char *const kLists[] = {"DELIMITERS", "DROPCHARS", "NOISE", "CONDITIONALS"};
    auto listOf = [](const char *w) {
        for (int i = 0; i < 4; ++i)
            if (QimSameWord(w, kLists[i])) return i;
        return -1;
    };
    for (;;) {
        QIM_CURSOR save = c_;
        if (QimExpectWord(st_, &c_, &t_, nullptr) != 0) {
            c_ = save;
            return 0;
        }
        char word[QIM_TOKEN_MAX + 1];
        std::strcpy(word, t_.szText);
        int list = listOf(word);
        bool replace = false;
        if (QimSameWord(word, "NEW")) {
            if (QimExpectWord(st_, &c_, &t_, nullptr) != 0 || (list = listOf(t_.szText)) < 0)
                return Fail(QIM_ERR_EXPECTED, " expecting keyword DELIMITERS, DROPCHARS, NOISE, or CONDITIONALS.");
            std::strcpy(word, t_.szText);
            replace = true;
        }
        QIM_CREATEINDEX_FIELDS *f = &N(idx).u.createindex;
        if (list >= 0) {
            char *text;
            if (std::int32_t rc = QimParseStringLiteral(st_, &c_, &t_, pa_, &text)) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "  Expected string constant after keyword %s.", kLists[list]);
                return Explain(rc, buf);
            }
            f = &N(idx).u.createindex;
            f->astLists[list].Text = text;
            f->astLists[list].lAddToDefaults = replace ? 0 : 1;
        } else if (QimSameWord(word, "PAGESIZE")) {
            std::int32_t v;
            if (std::int32_t rc = QimExpectInteger(st_, &c_, &t_, &v)) return Explain(rc, "  Expected positive integer pagesize.");
            f->lPageSize = v;
        } else if (QimSameWord(word, "IN")) {
            if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, "FILE")) return rc;
            char *file;
            if (std::int32_t rc = Identifier(&file))
                return Explain(rc, " You are missing the file name after the keyword FILE.");
            N(idx).u.createindex.IndexFile = file;
        } else if (QimSameWord(word, "CONTENT")) {
            f->lContent = 1;
        } else if (QimSameWord(word, "CASESENSITIVE")) {
            f->lCaseSensitive = 1;
        } else if (QimSameWord(word, "NOTMAINTAINED")) {
            f->lNotMaintained = 1;
        } else if (QimSameWord(word, "KEEPSCORE")) {
            f->lKeepScore = 1;
        } else if (QimSameWord(word, "PROTECTNUMBERS")) {
            f->lProtectNumbers = 1;
        } else if (QimSameWord(word, "MIN") || QimSameWord(word, "MAX")) {
            bool min = QimSameWord(word, "MIN");
            std::int32_t v;
            if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, "WORD")) return Explain(rc, "  Expected positive integer word size.");
            if (std::int32_t rc = QimExpectInteger(st_, &c_, &t_, &v)) return Explain(rc, "  Expected positive integer word size.");
            if (min)
                f->lMinWord = v;
            else
                f->lMaxWord = v;
        } else {
            return 0;  // an unknown word ends the options and is dropped
        }
    }
}

std::int32_t Parser::CreateView(I *out) {
    char *name;
    if (std::int32_t rc = Identifier(&name)) return Explain(rc, " You are missing the view name after the keyword VIEW.");
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "AS"))
        return Explain(rc, " You are missing the AS keyword in CREATE VIEW after the view name.");
    QimSkipBlanks(st_, &c_);
    const char *start = c_.p;
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "SELECT"))
        return Explain(rc, " You need the SELECT keyword after the AS keyword for CREATE VIEW.");
    I q;
    if (std::int32_t rc = QuerySelect(&q)) return Explain(rc, " There was an error processing the view SELECT statement");
    const char *end = c_.p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) --end;
    if (end <= start) return Fail(QIM_ERR_INTERNAL, "");
    char *text;
    if (std::int32_t rc = Copy(start, static_cast<std::size_t>(end - start), &text)) return rc;
    if (std::int32_t rc = Alloc(NODE_TYPE_CREATEVIEW, out)) return rc;
    N(*out).u.view.View = name;
    N(*out).u.view.Statement = FirstSelect(q);
    N(*out).u.view.ViewText = text;
    return 0;
}

std::int32_t Parser::CreateProcedure(I *out) {
    char *name, *function, *library;
    if (std::int32_t rc = Identifier(&name)) return Explain(rc, " You are missing the procedure name after the keyword PROCEDURE");
    if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, "("))
        return Explain(rc, " You are missing the '(' after the procedure name in CREATE PROCEDURE.");
    I params = -1;
    if (!AcceptSymbol(")")) {
        I pk = -1;
        if (std::int32_t rc = ColumnDefinitions(&params, &pk, name)) return rc;
        if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, ")"))
            return Explain(rc, " You are missing the closing ')' in CREATE PROCEDURE after the parameter descriptions.");
    }
    const char *kFunction = " You are missing the keyword FUNCTION in CREATE PROCEDURE after the parameter descriptions.";
    if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, nullptr)) return Explain(rc, kFunction);
    if (!QimSameWord(t_.szText, "FUNCTION")) return Fail(QIM_ERR_UNEXPECTED_TOKEN, kFunction);
    if (std::int32_t rc = Identifier(&function))
        return Explain(rc, " You are missing the DLL function name after the keyword FUNCTION.");
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "IN"))
        return Explain(rc, " You are missing the keyword IN after the dll function name.");
    const char *kLibrary = " You are missing the key LIBRARY or COMLIBRARY after the keyword IN in CREATE PROCEDURE";
    if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, nullptr)) return Explain(rc, kLibrary);
    std::int32_t com;
    if (QimSameWord(t_.szText, "LIBRARY"))
        com = 0;
    else if (QimSameWord(t_.szText, "COMLIBRARY"))
        com = 1;
    else
        return Fail(QIM_ERR_UNEXPECTED_TOKEN, kLibrary);
    if (std::int32_t rc = Identifier(&library)) return Explain(rc, " You are missing DLL file name after the keyword LIBRARY.");
    if (std::int32_t rc = Alloc(NODE_TYPE_CREATEPROCEDURE, out)) return rc;
    QIM_CREATEPROCEDURE_FIELDS &f = N(*out).u.createprocedure;
    f.Name = name;
    f.Parameters = params;
    f.Function = function;
    f.Library = library;
    f.lCom = com;
    return 0;
}

std::int32_t Parser::CreateDatabase(I *out) {
    char *name, *password = nullptr, *description = nullptr;
    std::int32_t encrypt = 0;
    if (std::int32_t rc = Identifier(&name)) return Explain(rc, " You are missing the database name after the word DATABASE.");
    auto clause = [&](const char *word) {
        QIM_CURSOR save = c_;
        if (QimExpectWord(st_, &c_, &t_, word) == 0) return true;
        c_ = save;
        return false;
    };
    if (clause("PASSWORD")) {
        if (std::int32_t rc = QimParseStringLiteral(st_, &c_, &t_, pa_, &password))
            return Explain(rc, " You are missing the database password after the word PASSWORD.");
    }
    if (clause("DESCRIPTION")) {
        if (std::int32_t rc = QimParseStringLiteral(st_, &c_, &t_, pa_, &description))
            return Explain(rc, " You are missing the database description after the keyword DESCRIPTION.");
    }
    if (clause("ENCRYPT")) {
        const char *k = " You are missing the encrypt flag (TRUE | FALSE) after the word ENCRYPT.";
        if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, nullptr)) return Explain(rc, k);
        if (QimSameWord(t_.szText, "TRUE"))
            encrypt = 1;
        else if (!QimSameWord(t_.szText, "FALSE"))
            return Explain(QIM_ERR_EXPECTED, k);
    }
    if (std::int32_t rc = Alloc(NODE_TYPE_CREATEDATABASE, out)) return rc;
    QIM_CREATEDATABASE_FIELDS &f = N(*out).u.createdatabase;
    f.Name = name;
    f.Password = password;
    f.Description = description;
    f.lEncrypt = encrypt;
    return 0;
}

std::int32_t Parser::CreateTrigger(I *out) {
    char *name, *table;
    if (std::int32_t rc = Identifier(&name)) return Explain(rc, " You are missing the trigger name after the keyword TRIGGER");
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "ON"))
        return Explain(rc, " You are missing the keyword ON after the trigger name.");
    if (std::int32_t rc = Identifier(&table)) return Explain(rc, " You are missing the table name after the keyword ON.");
    const char *kTiming = " You are missing the keyword BEFORE, AFTER, or INSTEAD in CREATE TRIGGER after the table name.";
    if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, nullptr)) return Explain(rc, kTiming);
    if (!QimSameWord(t_.szText, "BEFORE") && !QimSameWord(t_.szText, "AFTER") && !QimSameWord(t_.szText, "INSTEAD"))
        return Fail(QIM_ERR_UNEXPECTED_TOKEN, kTiming);
    char *timing;
    if (std::int32_t rc = Copy(t_.szText, &timing)) return rc;
    if (QimSameWord(timing, "INSTEAD")) {
        const char *kOf = " You are missing the keyword OF in CREATE TRIGGER after INSTEAD.";
        if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, nullptr)) return Explain(rc, kOf);
        if (!QimSameWord(t_.szText, "OF")) return Fail(QIM_ERR_UNEXPECTED_TOKEN, kOf);
    }
    const char *kEvent = " You are missing the keyword INSERT, UPDATE or DELETE in CREATE TRIGGER after the trigger type.";
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, nullptr)) return Explain(rc, kEvent);
    if (!QimSameWord(t_.szText, "INSERT") && !QimSameWord(t_.szText, "UPDATE") && !QimSameWord(t_.szText, "DELETE"))
        return Fail(QIM_ERR_UNEXPECTED_TOKEN, kEvent);
    char *event;
    if (std::int32_t rc = Copy(t_.szText, &event)) return rc;
    const char *kBody = " You are missing the keyword FUNCTION or BEGIN in CREATE TRIGGER after the event type.";
    if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, nullptr)) return Explain(rc, kBody);
    I trig;
    if (std::int32_t rc = Alloc(NODE_TYPE_CREATETRIGGER, &trig)) return rc;
    {
        QIM_CREATETRIGGER_FIELDS &f = N(trig).u.createtrigger;
        f.Name = name;
        f.Table = table;
        f.Timing = timing;
        f.Event = event;
    }
    if (QimSameWord(t_.szText, "FUNCTION")) {
        char *function, *file, *word;
        if (std::int32_t rc = Identifier(&function))
            return Explain(rc, " You are missing the function name after the keyword FUNCTION.");
        if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "IN"))
            return Explain(rc, " You are missing the keyword IN after the dll function name.");
        const char *kLib = " You are missing the keyword LIBRARY or ASSEMBLY after the keyword IN in CREATE TRIGGER";
        if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, nullptr)) return Explain(rc, kLib);
        if (!QimSameWord(t_.szText, "LIBRARY") && !QimSameWord(t_.szText, "ASSEMBLY"))
            return Fail(QIM_ERR_UNEXPECTED_TOKEN, kLib);
        if (std::int32_t rc = Copy(t_.szText, &word)) return rc;
        if (std::int32_t rc = Identifier(&file))
            return Explain(
                rc, " You are missing the library file name or .NET Assembly reference after the keyword LIBRARY/ASSEMBLY.");
        QIM_CREATETRIGGER_FIELDS &f = N(trig).u.createtrigger;
        f.Function = function;
        f.Container = file;
        f.ContainerWord = word;
    } else if (QimSameWord(t_.szText, "BEGIN")) {
        if (std::int32_t rc = TriggerScript(trig)) return rc;
    } else {
        return Fail(QIM_ERR_UNEXPECTED_TOKEN, kBody);
    }
    for (;;) {
        QIM_CURSOR save = c_;
        if (QimExpectWord(st_, &c_, &t_, nullptr) != 0) {
            c_ = save;
            break;
        }
        if (QimSameWord(t_.szText, "PRIORITY")) {
            std::int32_t v;
            if (std::int32_t rc = QimExpectInteger(st_, &c_, &t_, &v))
                return Explain(rc, " You are missing the priority value after the keyword PRIORITY.");
            N(trig).u.createtrigger.lPriority = v;
        } else if (QimSameWord(t_.szText, "NO")) {
            const char *kNo = " You are missing VALUES, MEMOS, or TRANSACTION after the keyword NO.";
            if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, nullptr)) return Explain(rc, kNo);
            QIM_CREATETRIGGER_FIELDS &f = N(trig).u.createtrigger;
            if (QimSameWord(t_.szText, "VALUES"))
                f.lPassValues = f.lPassMemos = 0;
            else if (QimSameWord(t_.szText, "MEMOS"))
                f.lPassMemos = 0;
            else if (QimSameWord(t_.szText, "TRANSACTION"))
                f.lUseTransaction = 0;
            else
                return Fail(QIM_ERR_UNEXPECTED_TOKEN, kNo);
        } else {
            c_ = save;
            break;
        }
    }
    QimSetDetail(st_, "");
    *out = trig;
    return 0;
}

std::int32_t Parser::TriggerScript(I trig) {
    QimSkipBlanks(st_, &c_);
    const char *scriptStart = c_.p;
    for (;;) {
        QIM_STATEMENT inner;
        inner.pConnection = st_->pConnection;
        inner.bDictionaryConnection = st_->bDictionaryConnection;
        inner.lStatementNumber = 2;
        inner.pOuterTextStart = st_->pTextStart;
        inner.pTextEnd = st_->pTextEnd;
        QIM_NODE *tree = nullptr;
        std::int32_t rc = QimParseStatement(&inner, st_->pConnection, c_.p, c_.n, &tree);
        // Locations inside the script count from the start of CREATE TRIGGER.
        (void)inner;
        if (rc) {
            QimSetDetail(st_, inner.szDetail);
            st_->lFinalDetail = 1;
            return rc;
        }
        QimFreeNodes(&inner, tree);
        if (inner.pEndOfStatement == nullptr) {
            c_.p += c_.n;
            c_.n = 0;
            return Fail(QIM_ERR_UNEXPECTED_TOKEN, " Unexpected end of statement encountered in CREATE TRIGGER.");
        }
        std::size_t used = static_cast<std::size_t>(inner.pEndOfStatement - c_.p);
        c_.p += used;
        c_.n -= used;
        QIM_CURSOR save = c_;
        if (QimExpectKeyword(st_, &c_, &t_, "END") == 0) {
            const char *end = t_.pStart;
            while (end > scriptStart && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) --end;
            char *script, *word;
            if (std::int32_t r = Copy(scriptStart, static_cast<std::size_t>(end - scriptStart), &script)) return r;
            if (std::int32_t r = Copy("SCRIPT", &word)) return r;
            N(trig).u.createtrigger.Container = script;
            N(trig).u.createtrigger.ContainerWord = word;
            return 0;
        }
        c_ = save;
    }
}

std::int32_t Parser::Drop(I *out) {
    if (AcceptKeyword("INDEX")) {
        char *table, *index;
        if (std::int32_t rc = Identifier(&table))
            return Explain(rc, " You are missing the table name after the INDEX keyword. Kestralon requires the table name "
                               "in order to drop an index.");
        const char *end = c_.p;
        if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, "."))
            return Explain(rc, " You are missing the \".\" between the table and index names.");
        if (std::int32_t rc = Identifier(&index))
            return Explain(rc, " You are missing the name of the index after the \".\" seperator.");
        I t;
        if (std::int32_t rc = Alloc(NODE_TYPE_TABLE, &t)) return rc;
        N(t).u.table.Name = table;
        N(t).TextPosition = end;
        if (std::int32_t rc = Alloc(NODE_TYPE_DROPINDEX, out)) return rc;
        N(*out).u.dropindex.Index = index;
        N(*out).u.dropindex.Table = t;
        return 0;
    }
    QimSetDetail(st_, "");
    char *name;
    if (AcceptKeyword("TABLE")) {
        if (std::int32_t rc = Identifier(&name))
            return Explain(rc, " You are missing the table name after the keyword TABLE in DROP TABLE.");
        std::uint8_t fromDb = 0, deleteFiles = 1;
        if (AcceptKeyword("FROM")) {
            if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, "DATABASE")) return rc;
            fromDb = 1;
            QIM_CURSOR save = c_;
            if (QimExpectWord(st_, &c_, &t_, "NO_DELETE") == 0)
                deleteFiles = 0;
            else
                c_ = save;
        }
        if (std::int32_t rc = Alloc(NODE_TYPE_DROP, out)) return rc;
        N(*out).u.drop.Table = name;
        N(*out).u.drop.ucFromDatabase = fromDb;
        N(*out).u.drop.ucDeleteFiles = deleteFiles;
        return 0;
    }
    struct {
        const char *word;
        std::uint16_t kind;
        const char *missing;
    } static const kNamed[] = {
        {"VIEW", NODE_TYPE_DROPVIEW, " You are missing the view name after the keyword VIEW in DROP VIEW."},
        {"PROCEDURE", NODE_TYPE_DROPPROCEDURE, " You are missing the procedure name after the keyword PROCEDURE in DROP procedure."},
        {"TRIGGER", NODE_TYPE_DROPTRIGGER, " You are missing the trigger name after the keyword TRIGGER in DROP TRIGGER."},
    };
    QIM_CURSOR save = c_;
    if (QimExpectWord(st_, &c_, &t_, nullptr) == 0) {
        for (const auto &k : kNamed) {
            if (!QimSameWord(t_.szText, k.word)) continue;
            if (std::int32_t rc = Identifier(&name)) return Explain(rc, k.missing);
            if (std::int32_t rc = Alloc(k.kind, out)) return rc;
            N(*out).u.name.Name = name;
            return 0;
        }
    } else {
        c_ = save;
        QimScanToken(st_, &c_, &t_);
    }
    QimSetDetail(st_, t_.szText);
    QimAppendDetail(st_, " Looking for TABLE, INDEX, VIEW, TRIGGER or PROCEDURE after the keyword DROP.");
    return QIM_ERR_UNEXPECTED_TOKEN;
}

std::int32_t Parser::AlterTable(I *out) {
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "TABLE")) {
        QimSetDetail(st_, " The keyword TABLE must follow the keyword ALTER ");
        return rc;
    }
    char *table;
    if (std::int32_t rc = Identifier(&table)) return Explain(rc, " The table name must come after ALTER TABLE");
    I alter;
    if (std::int32_t rc = Alloc(NODE_TYPE_ALTER, &alter)) return rc;
    N(alter).u.alter.Table = table;
    I last = -1;
    int changes = 0;
    for (;;) {
        I change = -1;
        QIM_CURSOR save = c_;
        if (AcceptKeyword("ADD")) {
            AcceptKeyword("COLUMN");
            I def, pk = -1;
            if (std::int32_t rc = ColumnDefinition(&def, &pk)) return rc;
            if (std::int32_t rc = Alloc(NODE_TYPE_ALTER_COLUMN, &change)) return rc;
            N(change).u.altercolumn.Definition = def;
            N(change).u.altercolumn.lAction = QIM_ALTER_ADD;
        } else if (AcceptKeyword("ALTER")) {
            AcceptKeyword("COLUMN");
            char *name;
            if (std::int32_t rc = Identifier(&name)) return Explain(rc, " missing column name after \"ALTER\"");
            if (std::int32_t rc = Alloc(NODE_TYPE_ALTER_COLUMN, &change)) return rc;
            N(change).u.altercolumn.Column = name;
            N(change).u.altercolumn.lAction = QIM_ALTER_ALTER;
            if (AcceptKeyword("DROP")) {
                if (QimExpectWord(st_, &c_, &t_, nullptr) != 0)
                    return Explain(QIM_ERR_EXPECTED, " expecting constraint information after DROP.");
                int flag = -1;
                if (QimSameWord(t_.szText, "DEFAULT"))
                    flag = QIM_DROP_DEFAULT;
                else if (QimSameWord(t_.szText, "MINIMUM"))
                    flag = QIM_DROP_MINIMUM;
                else if (QimSameWord(t_.szText, "MAXIMUM"))
                    flag = QIM_DROP_MAXIMUM;
                else if (QimSameWord(t_.szText, "ERROR")) {
                    if (std::int32_t rc = QimExpectWord(st_, &c_, &t_, "MESSAGE")) return rc;
                    flag = QIM_DROP_ERROR_MESSAGE;
                } else if (QimSameWord(t_.szText, "NOT")) {
                    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "NULL")) return rc;
                    flag = QIM_DROP_NOT_NULL;
                } else {
                    QimSetDetail(st_, t_.szText);
                    QimAppendDetail(st_, " Expecting either \"DEFAULT\", \"MINIMUM\", \"MAXIMUM\", \"ERROR\", or \"NOT\".");
                    return QIM_ERR_UNEXPECTED_TOKEN;
                }
                N(change).u.altercolumn.alDrop[flag] = 1;
            } else {
                I def, pk = -1;
                if (std::int32_t rc = ColumnDefinition(&def, &pk)) return rc;
                N(change).u.altercolumn.Definition = def;
            }
        } else if (AcceptKeyword("DROP")) {
            AcceptKeyword("COLUMN");
            QIM_CURSOR beforeName = c_;
            bool constraint = AcceptKeyword("CONSTRAINT");
            if (AcceptKeyword("PRIMARY")) {
                if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, "KEY")) return rc;
                N(alter).u.alter.lDropPrimaryKey = 1;
                ++changes;
                continue;
            }
            if (constraint) c_ = beforeName;
            QIM_TOKEN tok;
            if (PeekToken(&tok) && tok.usKind == QIM_TOKEN_WORD && QimIsReservedWord(tok.szText) == QIM_TOKEN_KEYWORD) {
                QimScanToken(st_, &c_, &t_);
                return Fail(QIM_ERR_EXPECTED, "Expected column name or table constraint after \"DROP\"");
            }
            char *name;
            if (std::int32_t rc = Identifier(&name))
                return Fail(rc, "Missing column name or table constraint after \"DROP\"");
            if (std::int32_t rc = Alloc(NODE_TYPE_ALTER_COLUMN, &change)) return rc;
            N(change).u.altercolumn.Column = name;
            N(change).u.altercolumn.lAction = QIM_ALTER_DROP;
        } else {
            c_ = save;
            break;
        }
        if (N(alter).u.alter.FirstChange < 0)
            N(alter).u.alter.FirstChange = change;
        else
            N(last).u.altercolumn.Next = change;
        last = change;
        ++changes;
    }
    if (changes == 0) {
        QimScanToken(st_, &c_, &t_);
        return Explain(QIM_ERR_EXPECTED, " Expecting either \"ADD\", \"ALTER\", or \"DROP\".");
    }
    *out = alter;
    return 0;
}

// ---- control statements -------------------------------------------------------

std::int32_t Parser::Permission(I *out, bool *databaseWide) {
    std::int32_t rights = 0;
    std::uint16_t kind = QIM_OBJECT_NONE;
    char *column = nullptr;
    bool wide = false;
    auto columnPart = [&]() -> std::int32_t {
        if (!AcceptSymbol("(")) return 0;
        if (std::int32_t rc = Identifier(&column)) return Explain(rc, " You are missing the column identifier.");
        if (std::int32_t rc = QimExpectSymbol(st_, &c_, &t_, ")"))
            return Explain(rc, " You are missing the closing ')' after the column name.");
        kind = QIM_OBJECT_COLUMN;
        return 0;
    };
    auto createObject = [&](bool *found) -> std::int32_t {
        *found = false;
        QIM_CURSOR save = c_;
        if (QimExpectWord(st_, &c_, &t_, nullptr) != 0) {
            c_ = save;
            QimAppendDetail(st_, " You are missing the object type after the CREATE keyword.");
            return 0;
        }
        static const struct {
            const char *w;
            std::uint16_t k;
        } kObjects[] = {{"TABLE", QIM_OBJECT_TABLE}, {"VIEW", QIM_OBJECT_VIEW}, {"PROCEDURE", QIM_OBJECT_PROCEDURE},
                        {"LINK", QIM_OBJECT_LINK}, {"USER", QIM_OBJECT_USER}};
        for (const auto &o : kObjects)
            if (QimSameWord(t_.szText, o.w)) {
                kind = o.k;
                if (kind == QIM_OBJECT_USER) {
                    QIM_CURSOR g = c_;
                    if (QimExpectWord(st_, &c_, &t_, "GROUP") == 0)
                        kind = QIM_OBJECT_USER_GROUP;
                    else
                        c_ = g;
                }
                *found = true;
                return 0;
            }
        c_ = save;
        QimAppendDetail(st_, " Invalid object type found after the CREATE keyword.");
        return 0;
    };
    QIM_CURSOR start = c_;
    bool done = false;
    if (AcceptKeyword("SELECT")) {
        rights = QIM_RIGHT_SELECT;
        if (std::int32_t rc = columnPart()) return rc;
        done = true;
    } else if (AcceptKeyword("INSERT")) {
        rights = QIM_RIGHT_INSERT;
        if (std::int32_t rc = columnPart()) return rc;
        done = true;
    } else if (AcceptKeyword("UPDATE")) {
        rights = QIM_RIGHT_UPDATE;
        if (std::int32_t rc = columnPart()) return rc;
        done = true;
    } else if (AcceptKeyword("CREATE")) {
        bool found;
        createObject(&found);
        if (found) {
            rights = QIM_RIGHT_CREATE;
            wide = true;
            done = true;
        } else {
            c_ = start;
        }
    }
    if (!done) {
        if (AcceptKeyword("ALTER")) {
            rights = QIM_RIGHT_ALTER;
            QIM_CURSOR save = c_;
            if (QimExpectWord(st_, &c_, &t_, "DATABASE") == 0) {
                kind = QIM_OBJECT_DATABASE;
                wide = true;
            } else {
                c_ = save;
            }
        } else if (AcceptKeyword("DROP")) {
            rights = QIM_RIGHT_DROP;
        } else if (AcceptKeyword("DELETE")) {
            rights = QIM_RIGHT_DELETE;
        } else if (AcceptKeyword("EXECUTE")) {
            rights = QIM_RIGHT_EXECUTE;
        } else if (AcceptKeyword("ALL")) {
            rights = QIM_RIGHT_ALL;
        } else if (QimExpectWord(st_, &c_, &t_, "ACCESS") == 0) {
            rights = QIM_RIGHT_ACCESS;
        } else {
            c_ = start;
            if (QimExpectWord(st_, &c_, &t_, "INHERIT") == 0) {
                rights = QIM_RIGHT_INHERIT;
                QIM_CURSOR save = c_;
                if (AcceptKeyword("CREATE")) {
                    bool found;
                    createObject(&found);
                    if (found) {
                        rights = QIM_RIGHT_INHERIT | QIM_RIGHT_CREATE;
                        wide = true;
                    } else {
                        c_ = save;
                    }
                }
            } else {
                c_ = start;
                QimScanToken(st_, &c_, &t_);
                return Explain(QIM_ERR_EXPECTED, " You are missing the permission identifier.");
            }
        }
    }
    I perm;
    if (std::int32_t rc = Alloc(NODE_TYPE_PERMISSION, &perm)) return rc;
    N(perm).u.permission.lRights = rights;
    N(perm).u.permission.Column = column;
    N(perm).u.permission.usObjectKind = kind;
    *databaseWide = wide;
    return Values(perm, out);
}

std::int32_t Parser::Grant(I *out, bool grant) {
    if (!st_->bDictionaryConnection) {
        st_->lStorageLastError = QIM_ERR_NO_DICTIONARY;
        std::snprintf(st_->szStorageError, sizeof st_->szStorageError, "%s",
                      "  Permissions cannot be granted on free connections.");
        QimSetDetail(st_, "");
        return QIM_ERR_NO_DICTIONARY;
    }
    std::int32_t grantOption = 0;
    if (!grant && QimExpectWord(st_, &c_, &t_, "GRANT") == 0) {
        if (QimExpectWord(st_, &c_, &t_, "OPTION"))
            return Explain(QIM_ERR_EXPECTED, " You are missing the OPTION keyword after GRANT.");
        if (QimExpectKeyword(st_, &c_, &t_, "FOR"))
            return Explain(QIM_ERR_EXPECTED, " You are missing the FOR keyword after GRANT OPTION.");
        grantOption = 1;
    } else if (!grant) {
        // Not GRANT OPTION FOR: read the permissions from the start again.
    }
    if (!grant && grantOption == 0) {
        // The failed probe for GRANT consumed a token: nothing was there to keep.
    }
    I first = -1, last = -1;
    bool anyWide = false;
    QIM_CURSOR listStart = c_;
    (void)listStart;
    do {
        I e;
        bool wide = false;
        if (std::int32_t rc = Permission(&e, &wide)) return rc;
        anyWide = anyWide || wide;
        if (first < 0)
            first = e;
        else
            N(last).u.values.Next = e;
        last = e;
    } while (AcceptSymbol(","));
    char *object = nullptr;
    if (anyWide) {
        if (AcceptKeyword("ON")) return Fail(QIM_ERR_NOT_SUPPORTED, "ON");
    } else {
        if (QimExpectKeyword(st_, &c_, &t_, "ON"))
            return Explain(QIM_ERR_EXPECTED, " The ON <object> clause is required for object permissions.");
        if (std::int32_t rc = Identifier(&object))
            return Explain(rc, " You are missing the object identifier.  It needs to come after the ON keyword.");
    }
    if (std::int32_t rc = QimExpectKeyword(st_, &c_, &t_, grant ? "TO" : "FROM"))
        return Explain(rc, grant ? " The TO keyword needs to come after the object identifier."
                                 : " The FROM keyword needs to come after the object identifier.");
    char *grantee;
    if (std::int32_t rc = Identifier(&grantee))
        return Explain(rc, " You are missing the grantee identifier.  It needs to come after the TO keyword.");
    if (grant) {
        QIM_CURSOR save = c_;
        if (QimExpectWord(st_, &c_, &t_, "WITH") == 0) {
            if (QimExpectKeyword(st_, &c_, &t_, "GRANT"))
                return Explain(QIM_ERR_EXPECTED, " You are missing the GRANT keyword after WITH.");
            grantOption = 1;
        } else {
            c_ = save;
        }
    }
    if (std::int32_t rc = Alloc(NODE_TYPE_GRANT, out)) return rc;
    QIM_GRANT_FIELDS &f = N(*out).u.grant;
    f.Object = object;
    f.Grantee = grantee;
    f.lGrant = grant ? 1 : 0;
    f.Permissions = first;
    f.lGrantOption = grantOption;
    return 0;
}

std::int32_t Parser::Transaction(const char *word, I *out) {
    std::uint16_t action;
    if (QimSameWord(word, "BEGIN")) {
        action = 1;
        std::int32_t rc = QimExpectWord(st_, &c_, &t_, nullptr);
        if (rc == 0 && !QimSameWord(t_.szText, "TRANSACTION") && !QimSameWord(t_.szText, "TRAN")) rc = QIM_ERR_EXPECTED;
        if (rc) {
            QimSetDetail(st_, " You are missing the keyword TRANSACTION or TRAN after BEGIN.");
            return rc;
        }
    } else {
        action = QimSameWord(word, "COMMIT") ? 2 : 3;
        AcceptKeyword("WORK");
    }
    if (std::int32_t rc = Alloc(NODE_TYPE_TRANSACTION, out)) return rc;
    N(*out).u.transaction.usAction = action;
    return 0;
}

std::int32_t Parser::SetTransaction(I *out) {
    std::int32_t rc = QimExpectWord(st_, &c_, &t_, nullptr);
    if (rc == 0 && !QimSameWord(t_.szText, "TRANSACTION") && !QimSameWord(t_.szText, "TRAN")) rc = QIM_ERR_EXPECTED;
    if (rc) return Explain(QIM_ERR_EXPECTED, " You are missing the TRANSACTION keyword after the SET keyword.");
    std::int32_t mode = -1;
    if (QimExpectWord(st_, &c_, &t_, nullptr) == 0) {
        if (QimSameWord(t_.szText, "AUTOCOMMIT_ON"))
            mode = 0;
        else if (QimSameWord(t_.szText, "AUTOCOMMIT_OFF"))
            mode = 1;
        else if (QimSameWord(t_.szText, "EXPLICIT"))
            mode = 2;
    }
    if (mode < 0)
        return Explain(QIM_ERR_EXPECTED,
                       " You are missing the identifier AUTOCOMMIT_ON, AUTOCOMMIT_OFF, or EXPLICIT after SET TRANSACTION.");
    if (std::int32_t r = Alloc(NODE_TYPE_SETTRANSACTION, out)) return r;
    N(*out).u.settransaction.lMode = mode;
    return 0;
}

std::int32_t Parser::Top() {
    QIM_CURSOR save = c_;
    if (QimExpectWord(st_, &c_, &t_, "TOP") != 0) {
        c_ = save;
        return 0;
    }
    std::int32_t count;
    if (QimExpectInteger(st_, &c_, &t_, &count) != 0) {
        c_ = save;  // not a TOP clause: TOP is the first select-list item
        return 0;
    }
    st_->lTop = count;
    QIM_CURSOR p = c_;
    if (QimExpectWord(st_, &c_, &t_, "PERCENT") == 0) {
        if (st_->lTop > 100) st_->lTop = 100;
        st_->lTopPercent = 1;
    } else {
        c_ = p;
    }
    st_->lLiveAllowed = 0;
    return 0;
}

std::int32_t Parser::SelectStatement(int parens, I *out) {
    st_->lIntoState = 0;
    if (std::int32_t rc = Top()) return rc;
    I q;
    if (std::int32_t rc = QuerySelect(&q)) return rc;
    if (parens > 0) {
        if (N(q).NodeType != NODE_TYPE_UNION) return Fail(QIM_ERR_EXPECTED, "UNION");
        while (parens > 0) {
            while (parens > 0 && AcceptSymbol(")")) --parens;
            I u;
            bool found;
            if (std::int32_t rc = UnionTail(&u, &found)) return rc;
            if (!found) return Fail(QIM_ERR_EXPECTED, "UNION or ')'");
            N(u).u.unionq.Left = q;
            SetUnion(q, u);
            q = u;
        }
    }
    I first = FirstSelect(q);
    I order;
    if (std::int32_t rc = OrderBy(&order)) return rc;
    N(first).u.select.Sortcolumns = order;
    *out = first;
    return 0;
}

std::int32_t Parser::ShowPlan() {
    QIM_CURSOR save = c_;
    if (QimExpectWord(st_, &c_, &t_, "SHOW") != 0) {
        c_ = save;
        QimSetDetail(st_, "");
        return 0;
    }
    std::int32_t mode = 1;
    QIM_CURSOR afterShow = c_;
    if (AcceptKeyword("ALL") && QimExpectWord(st_, &c_, &t_, "INTERNAL") == 0)
        mode = 2;
    else
        c_ = afterShow;
    std::int32_t rc = QimExpectWord(st_, &c_, &t_, "PLAN");
    if (!rc) rc = QimExpectKeyword(st_, &c_, &t_, "FOR");
    if (rc) {
        const char *at = st_->pWork != nullptr && st_->pWork->pLastToken != nullptr ? st_->pWork->pLastToken : c_.p;
        QimSetErrorLocation(st_, nullptr, at, true);
        return rc;
    }
    return QimSetShowPlan(st_, mode);
}

std::int32_t Parser::Statement(I *out, bool *pbView, int parens) {
    *pbView = false;
    const char *word = t_.szText;
    if (QimSameWord(word, "SELECT")) return SelectStatement(parens, out);
    if (QimSameWord(word, "ALTER")) return AlterTable(out);
    if (QimSameWord(word, "CREATE")) {
        std::int32_t rc = Create(out);
        if (rc == 0 && N(*out).NodeType == NODE_TYPE_CREATEVIEW) *pbView = true;
        return rc;
    }
    if (QimSameWord(word, "DROP")) return Drop(out);
    if (QimSameWord(word, "INSERT")) return Insert(out);
    if (QimSameWord(word, "DELETE")) return Delete(out);
    if (QimSameWord(word, "UPDATE")) return Update(out);
    if (QimSameWord(word, "EXECUTE")) return ExecuteProcedure(out);
    if (QimSameWord(word, "SQL")) return Alloc(NODE_TYPE_PASSTHROUGH, out);
    if (QimSameWord(word, "GRANT")) return Grant(out, true);
    if (QimSameWord(word, "REVOKE")) return Grant(out, false);
    if (QimSameWord(word, "BEGIN") || QimSameWord(word, "COMMIT") || QimSameWord(word, "ROLLBACK")) {
        std::string w = word;
        return Transaction(w.c_str(), out);
    }
    if (QimSameWord(word, "SET")) return SetTransaction(out);
    return Fail(QIM_ERR_EXPECTED,
                "CREATE, DROP, SELECT, INSERT, UPDATE, ALTER, EXECUTE, DELETE, GRANT, REVOKE, BEGIN, COMMIT, ROLLBACK, or SET");
}

void ResetParseState(QIM_STATEMENT *st) {
    st->lIntoState = -1;
    st->pszIntoTarget = nullptr;
    st->lLiveOrderBy = -1;
    for (auto &o : st->aucOptimizer) o = 1;
    st->lLiveResult = 1;
    st->pResultTable = nullptr;
    st->lFinalDetail = 0;
    st->lRightsMode = 0;
    st->lTop = -1;
    st->lTopPercent = 0;
    st->lLiveAllowed = 1;
    st->pEndOfStatement = nullptr;
    st->szDetail[0] = 0;
}

}  // namespace

std::int32_t QimSetShowPlan(QIM_STATEMENT *st, std::int32_t lMode) {
    if (st->pPlan == nullptr) {
        st->pPlan = static_cast<QIM_PLAN_RECORD *>(std::calloc(1, sizeof(QIM_PLAN_RECORD)));
        if (st->pPlan == nullptr) {
            QimSetDetail(st, "");
            return QIM_ERR_MEMORY;
        }
    } else {
        std::free(st->pPlan->pszText);
    }
    std::int32_t number = st->pPlan->lStatementNumber;
    *st->pPlan = QIM_PLAN_RECORD{};
    st->pPlan->lStatementNumber = number;
    st->pPlan->lMode = lMode;
    return 0;
}

std::int32_t QimParseStatement(QIM_STATEMENT *st, void *pConnection, const char *pText, std::size_t ulLength,
                               QIM_NODE **ppTree) {
    *ppTree = nullptr;
    ResetParseState(st);
    st->pStackMark = static_cast<const char *>(__builtin_frame_address(0));
    // A nested parse (a trigger script's statement) keeps the outer text start
    // so that its locations count from the start of the whole statement.
    st->pTextStart = st->pOuterTextStart != nullptr ? st->pOuterTextStart : pText;
    if (st->pOuterTextStart == nullptr || st->pTextEnd == nullptr || st->pTextEnd < pText + ulLength)
        st->pTextEnd = pText + ulLength;
    std::unique_ptr<QIM_PARSE_WORK> work(new QIM_PARSE_WORK);
    work->ullBudget = 2000000ull + 400ull * ulLength;
    QIM_PARSE_WORK *outerWork = st->pWork;
    st->pWork = work.get();
    struct Restore {
        QIM_STATEMENT *st;
        QIM_PARSE_WORK *w;
        ~Restore() { st->pWork = w; }
    } restore{st, outerWork};

    QIM_NODE *tree = nullptr;
    QIM_CURSOR c{pText, ulLength};
    Parser pre(st, &tree, c);
    if (st->lStatementNumber == 1) {
        if (std::int32_t rc = pre.ShowPlan()) return rc;
    }
    QIM_CURSOR &cur = pre.Cursor();
    QimSkipBlanks(st, &cur);
    const char *ownStart = cur.p;
    int parens = 0;
    for (;;) {
        QIM_CURSOR save = cur;
        QIM_TOKEN tok;
        if (QimScanToken(st, &cur, &tok) == 0 && tok.usKind == QIM_TOKEN_SYMBOL && std::strcmp(tok.szText, "(") == 0) {
            ++parens;
            continue;
        }
        cur = save;
        break;
    }
    if (std::int32_t rc = QimExpectKeyword(st, &cur, &pre.Token(), nullptr)) {
        if (rc != QIM_ERR_STACK_LIMIT)
            QimSetDetail(st, "Your statement must start with CREATE, DROP, SELECT, INSERT, UPDATE, ALTER, EXECUTE, DELETE, "
                             "GRANT, REVOKE, BEGIN, COMMIT, ROLLBACK, or SET");
        return rc;
    }
    const bool select = QimSameWord(pre.Token().szText, "SELECT");
    if (parens > 0 && !select) QimSetDetail(st, "Looking for SELECT after opening '*'. ");
    tree = QimNewNodeArray(pConnection);
    if (tree == nullptr) {
        QimSetDetail(st, "");
        return QIM_ERR_MEMORY;
    }
    Parser p(st, &tree, cur);
    p.Token() = pre.Token();
    I stmt = -1;
    bool view = false;
    auto fail = [&](std::int32_t code) {
        QimSetErrorLocation(st, nullptr, work->pLastToken != nullptr ? work->pLastToken : p.Cursor().p, true);
        QimFreeNodes(st, tree);
        return code;
    };
    std::int32_t rc = p.Statement(&stmt, &view, select ? parens : 0);
    if (work->lFatal != 0) {
        // The error of the bound, not of the alternative that met it last.
        rc = work->lFatal;
        QimSetDetail(st, rc == QIM_ERR_STACK_LIMIT ? "Recursion depth exceeded." : "");
    }
    if (rc) return fail(rc);
    // End of statement.
    QIM_TOKEN &t = p.Token();
    QIM_CURSOR &pc = p.Cursor();
    if ((rc = QimScanToken(st, &pc, &t))) return fail(rc);
    if (t.usKind == QIM_TOKEN_END) {
        st->pEndOfStatement = nullptr;
    } else if (t.usKind == QIM_TOKEN_SYMBOL && std::strcmp(t.szText, ";") == 0) {
        QimSkipBlanks(st, &pc);
        st->pEndOfStatement = pc.p;
    } else {
        QimSetDetail(st, t.szText);
        if (view && QimSameWord(t.szText, "order"))
            QimAppendDetail(st, " : ORDER BY clause not legal in VIEW");
        else
            QimAppendDetail(st, " : found extra tokens after expected end of statement");
        return fail(QIM_ERR_UNEXPECTED_TOKEN);
    }
    if (st->pPlan != nullptr && st->pPlan->lMode != 0) {
        const char *end = st->pEndOfStatement != nullptr ? st->pEndOfStatement : pc.p;
        std::size_t len = static_cast<std::size_t>(end - ownStart);
        if (st->pPlan->ulTextRoom < len + 1) {
            char *text = static_cast<char *>(std::realloc(st->pPlan->pszText, len + 1));
            if (text == nullptr) {
                QimSetDetail(st, "");
                return fail(QIM_ERR_MEMORY);
            }
            st->pPlan->pszText = text;
            st->pPlan->ulTextRoom = len + 1;
        }
        std::memcpy(st->pPlan->pszText, ownStart, len);
        st->pPlan->pszText[len] = 0;
    }
    // Parameters in text order, numbered from 1.
    QIM_INDEX prev = -1;
    std::uint16_t id = 0;
    for (const auto &kv : work->mapParameters) {
        QIM_NODE &n = tree[kv.second];
        n.u.parameter.Id = ++id;
        n.u.parameter.Next = -1;
        if (prev < 0)
            tree[0].u.root.lFirstParameter = kv.second;
        else
            tree[prev].u.parameter.Next = kv.second;
        prev = kv.second;
    }
    tree[0].u.root.sql = stmt;
    *ppTree = tree;
    return 0;
}
