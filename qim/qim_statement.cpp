// Statement context: detail texts and error locations.
#include "qim/qim_statement.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The plan record and its text go back through std::free, so both must come from the malloc
// family. pPlanTable is not freed here.
QIM_STATEMENT::~QIM_STATEMENT() {
    if (pPlan != nullptr) {
        std::free(pPlan->pszText);
        std::free(pPlan);
    }
}

// memmove lets pszText point into szDetail itself. The two spare bytes of szDetail leave room for
// the terminator after a full 1024 characters.
void QimSetDetail(QIM_STATEMENT *st, const char *pszText) {
    std::size_t len = std::strlen(pszText);
    if (len > QIM_DETAIL_MAX) len = QIM_DETAIL_MAX;
    std::memmove(st->szDetail, pszText, len);
    st->szDetail[len] = 0;
}

// The room left is 1024 minus what is there: with 1000 characters present, 24 of a 100-character
// text are kept. The subtraction relies on szDetail never exceeding QIM_DETAIL_MAX, and pszText
// must not lie inside szDetail.
void QimAppendDetail(QIM_STATEMENT *st, const char *pszText) {
    std::size_t have = std::strlen(st->szDetail);
    std::size_t len = std::strlen(pszText);
    if (have + len > QIM_DETAIL_MAX) len = QIM_DETAIL_MAX - have;
    std::memcpy(st->szDetail + have, pszText, len);
    st->szDetail[have + len] = 0;
}

void QimExplain(QIM_STATEMENT *st, const char *pszText) {
    if (pszText[0] == ' ')
        QimAppendDetail(st, pszText);
    else
        QimSetDetail(st, pszText);
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

void QimSetErrorLocation(QIM_STATEMENT *st, const char *pszText, const char *pPosition, bool bAppend) {
    if (st->lFinalDetail) return;
    if (pszText != nullptr) {
        if (!bAppend) {
            QimSetDetail(st, pszText);
        } else if (std::strlen(st->szDetail) < QIM_DETAIL_MAX - 1) {
            QimAppendDetail(st, pszText);
        }
    }
    const char *start = st->pTextStart;
    if (pPosition == nullptr || start == nullptr || pPosition < start) return;
    const char *end = st->pTextEnd;
    const char *p = pPosition;
    // A position past the text counts as its end, which then moves back to the last word: for
    // "SELECT a FROM" that reports offset 10, the F.
    if (end != nullptr && p > end) p = end;
    auto at = [&](const char *q) -> char { return (end != nullptr && q >= end) ? '\0' : *q; };
    // On a word (or at the end of the text, just after one): back to its start.
    if (!IsSpace(at(p)) && (IsWordChar(at(p)) || at(p) == '\0')) {
        while (p > start && IsWordChar(p[-1])) --p;
    }
    while (at(p) == '\t' || at(p) == '\n' || at(p) == '\r' || at(p) == ' ' || at(p) == '.') ++p;
    // Offset, line and column, counted back to the start of the statement;
    // quoted parts are passed over as blocks (their line feeds add no line).
    long offset = p - start + 1;
    long line = 1, column = 0;
    bool columnDone = false;
    const char *q = p;
    long back = 0;
    while (q > start) {
        --q;
        ++back;
        char ch = *q;
        if (ch == '\'' || ch == '"') {
            const char *open = q;
            while (open > start) {
                --open;
                if (*open == ch) break;
            }
            // Without an opening quote before it, the character is passed over alone and the scan
            // goes on.
            if (*open == ch && open != q) {
                back += q - open;
                q = open;
            }
            continue;
        }
        if (ch == '\n') {
            if (!columnDone) {
                column = back;
                columnDone = true;
            }
            ++line;
            // A CR LF pair counts as one character in the reported offset.
            if (q > start && q[-1] == '\r') --offset;
        }
    }
    if (!columnDone) column = back + 1;
    if (std::strlen(st->szDetail) >= QIM_DETAIL_MAX - 1) return;
    char buf[128];
    if (line == 1)
        std::snprintf(buf, sizeof buf, " -- Location of error in the SQL statement is: %ld", offset);
    else
        std::snprintf(buf, sizeof buf, " -- Location of error in the SQL statement is: %ld (line: %ld column: %ld)", offset,
                      line, column);
    QimAppendDetail(st, buf);
}
