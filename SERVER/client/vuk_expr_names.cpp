// Long and short forms of an expression.
#include "client/vuk_expr_names.h"

#include "client/vuk_table.h"

#include <cctype>
#include <strings.h>

namespace {

// Rewrites column names in an expression to F-numbers and back by scanning the text, without
// parsing it. Both directions ask QuotedPositions which bytes belong to literals and start a
// replacement only outside them. The way to the short form takes two passes, names to ";;n"
// markers and then markers to "Fn"; the way back is one pass over the input. The CTABLE methods
// supply the names in column order and return the text as it is for any table type but JXB.
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// For each position: inside a quoted literal (the quote characters too).
std::vector<bool> QuotedPositions(const std::string &s)
{
    std::vector<bool> q(s.size(), false);
    char close = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Until its own closing character comes, other quote characters are plain text, as the '
        // in "it's". An unclosed literal runs to the end.
        if (close) {
            q[i] = true;
            if (c == close) close = 0;
        } else if (c == '"' || c == '\'' || c == '[') {
            close = c == '[' ? ']' : c;
            q[i] = true;
        }
    }
    return q;
}

} // namespace

std::string VukExpressionLongToShort(const std::vector<std::string> &names, const std::string &text)
{
    std::string s = text;
    for (std::size_t col = 0; col < names.size(); ++col) {
        const std::string &name = names[col];
        if (name.empty()) continue;
        // With columns ID and F1, writing F1 for ID at once would let column 2 turn it into F2;
        // ";;1" cannot be taken for that name.
        const std::string marker = ";;" + std::to_string(col + 1);
        std::vector<bool> quoted = QuotedPositions(s);
        for (std::size_t at = 0; at + name.size() <= s.size();) {
            if (quoted[at] || strncasecmp(s.c_str() + at, name.c_str(), name.size()) != 0) {
                ++at;
                continue;
            }
            const bool bAfterName = at > 0 && IsNameChar(s[at - 1]);
            // Keeps a column named 1 from matching the digit of a marker ";;1".
            const bool bAfterMarker = at >= 2 && s[at - 1] == ';' && s[at - 2] == ';';
            const std::size_t end = at + name.size();
            const bool bBeforeName = end < s.size() && (IsNameChar(s[end]) || s[end] == '(' || s[end] == '.');
            if (bAfterName || bAfterMarker || bBeforeName) {
                ++at;
                continue;
            }
            s.replace(at, name.size(), marker);
            // The marker may differ in length from the name, so the positions behind it have
            // moved.
            quoted = QuotedPositions(s);
            at += marker.size();
        }
    }
    std::string out;
    const std::vector<bool> quoted = QuotedPositions(s);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!quoted[i] && s[i] == ';' && i + 2 < s.size() && s[i + 1] == ';') {
            out += 'F';
            ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

std::string VukExpressionShortToLong(const std::vector<std::string> &names, const std::string &text)
{
    const std::vector<bool> quoted = QuotedPositions(text);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == 'F' && !quoted[i] && !(i > 0 && IsNameChar(text[i - 1]))) {
            std::size_t j = i + 1;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
            // Five digits at most keep stoul within range; F123456 stays as written.
            const bool bDigits = j > i + 1 && j - i - 1 <= 5;
            if (bDigits && !(j < text.size() && (std::isalpha(static_cast<unsigned char>(text[j])) || text[j] == '_'))) {
                const unsigned long n = std::stoul(text.substr(i + 1, j - i - 1));
                // F0 or a number past the last column stays in the text.
                if (n >= 1 && n <= names.size()) {
                    out += names[n - 1];
                    // The loop's ++i then lands on the first character behind the digits.
                    i = j - 1;
                    continue;
                }
            }
        }
        out += text[i];
    }
    return out;
}

namespace {

std::vector<std::string> ColumnNames(const CTABLE &t)
{
    std::vector<std::string> v;
    for (const CCOLUMN *c : t.columns) v.emplace_back(c->GetName());
    return v;
}

} // namespace

std::string CTABLE::ExpressionLongToShort(const char *pszText) const
{
    const std::string text = pszText ? pszText : "";
    if (usTableType != VUK_TABLE_JXB) return text;
    return VukExpressionLongToShort(ColumnNames(*this), text);
}

// A field of a DBF table may itself be called F1: only a JXB table's
// expressions carry column numbers.
std::string CTABLE::ExpressionShortToLong(const char *pszText) const
{
    const std::string text = pszText ? pszText : "";
    if (usTableType != VUK_TABLE_JXB) return text;
    return VukExpressionShortToLong(ColumnNames(*this), text);
}
