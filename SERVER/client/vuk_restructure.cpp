/*
 * Turns add, delete and change lists, each a text of items between semicolons, into one ordered
 * column list that describes a table restructure, and derives texts from it. The planner parses
 * the items, checks them against the old fields and fills places in stages: added, deleted,
 * changed, then kept fields. The field text and the renames afterwards read the finished plan, so
 * they need a planner call that returned 0. A shared name scan decides both whether a deletion is
 * blocked by an expression and where a rename applies, so the two follow the same rules.
 */
#include "client/vuk_restructure.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "client/client_errors.h"
#include "client/vuk_column.h"
#include "client/vuk_field_text.h"
#include "client/vuk_string.h"

namespace {

constexpr std::size_t kMessageRoom = 600;

// The trimmed pieces of a text between separators.
std::vector<std::string> Split(const std::string &s, char c)
{
    std::vector<std::string> v = VukSplitAt(s, c);
    for (std::string &x : v) x = VukTrimBlanks(x);
    return v;
}

// The items of a list: pieces between ';', empty ones left out.
std::vector<std::string> Items(const char *psz)
{
    // A null list, an empty one and one of bare separators all give no items. Since empty pieces
    // are dropped here, the item numbers stored in the plan count the remaining items: in
    // "A,L;;B,L" the second item has index 1.
    std::vector<std::string> v;
    for (const std::string &s : Split(psz ? psz : "", ';'))
        if (!s.empty()) v.push_back(s);
    return v;
}

// Puts pieces back together with commas, starting at index from: {"OLD","NEW","N","5"} from 1
// gives "NEW,N,5". Empty pieces in the middle keep their comma, so later parts stay in their
// position.
std::string Join(const std::vector<std::string> &parts, std::size_t from)
{
    std::string s;
    for (std::size_t i = from; i < parts.size(); ++i) s += (i > from ? "," : "") + parts[i];
    return s;
}

// Formats a message into the room the error text has: a text that would
// not fit is cut; a format that does not fit at all gives "Internal Error.".
std::uint32_t Fail(std::uint32_t ulCode, const char *pszFormat, const std::string &a = "", const std::string &b = "")
{
    if (std::strlen(pszFormat) >= kMessageRoom) return JexSetLastError(ulCode, "Internal Error.");
    char ac[kMessageRoom];
    std::snprintf(ac, sizeof ac, pszFormat, a.c_str(), b.c_str());
    return JexSetLastError(ulCode, ac);
}

// The one test for equal field names, shared by the field lookup and the rename filter so that
// both agree on what counts as the same name.
bool SameName(const std::string &a, const std::string &b) { return VukStrCmpI(a.c_str(), b.c_str()) == 0; }

// Returns the 0-based index of the first match, or -1. The plan stores this index plus 1, because
// 0 there means no old field.
int FindField(const std::vector<VUK_OLD_FIELD> &fields, const std::string &name)
{
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (SameName(fields[i].strName, name)) return int(i);
    return -1;
}

// A trailing "(n)" part: true with *pusPosition set, and the part removed.
// A last part that opens a parenthesis but is no such position: *pbBad.
bool TakePosition(std::vector<std::string> &parts, std::uint32_t *pulPosition, bool *pbBad)
{
    *pbBad = false;
    if (parts.empty() || parts.back().empty() || parts.back()[0] != '(') return false;
    const std::string &p = parts.back();
    // Accepts one to six digits: "(12)" gives 12, while "()", "(x)" and "(1234567)" are bad. The
    // length limit keeps the conversion below from overflowing. "(0)" passes here and is refused
    // by the caller's range check.
    if (p.size() < 3 || p.back() != ')' ||
        !std::all_of(p.begin() + 1, p.end() - 1, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        p.size() > 8) {
        *pbBad = true;
        return false;
    }
    *pulPosition = std::uint32_t(std::stoul(p.substr(1, p.size() - 2)));
    parts.pop_back();
    return true;
}

// The cast is needed because isalnum is undefined for negative char values, which characters above
// 127 can have.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Positions of the whole-word occurrences of name in expression that a
// rename takes: outside quoted literals, not a function name, not behind ";;".
std::vector<std::size_t> NameOccurrences(const std::string &expr, const std::string &name)
{
    std::vector<std::size_t> at;
    if (name.empty()) return at;
    char quote = 0;
    for (std::size_t i = 0; i < expr.size(); ++i) {
        const char c = expr[i];
        // Inside a literal only the same quote character ends it, so the other kind may appear
        // within. An unclosed quote hides the rest of the expression.
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            continue;
        }
        if (i + name.size() > expr.size() || VukStrNCmpI(expr.c_str() + i, name.c_str(), name.size()) != 0) continue;
        // Both neighbours must be non-word characters: "ID" is not found in "GRID" or "ID_2", but
        // in "'ID'+ID" it is found at offset 5.
        if (i > 0 && IsWordChar(expr[i - 1])) continue;
        if (i >= 2 && expr[i - 1] == ';' && expr[i - 2] == ';') continue;
        const std::size_t e = i + name.size();
        if (e < expr.size() && (IsWordChar(expr[e]) || expr[e] == '(')) continue;
        at.push_back(i);
        // The loop's own increment then resumes right behind the match, so the reported
        // occurrences of one name cannot overlap.
        i = e - 1;
    }
    return at;
}

// Gives the type code used in the field-definition text, or null for a type without one, which
// makes the text builder fail with 5012.
const char *TypeCode(std::uint16_t t)
{
    switch (t) {
    case VUK_FT_LOGICAL: return "L";
    case VUK_FT_NUMERIC: return "N";
    case VUK_FT_DATE: return "D";
    case VUK_FT_CHARACTER: return "CH";
    case VUK_FT_MEMO: return "M";
    case VUK_FT_BINARY: return "B";
    case VUK_FT_IMAGE: return "IM";
    case VUK_FT_VARCHAR: return "V";
    case VUK_FT_SHORTDATE: return "SHORTDATE";
    case VUK_FT_DOUBLE: return "DO";
    case VUK_FT_INTEGER: return "I";
    case VUK_FT_SHORTINT: return "SHORTI";
    case VUK_FT_TIME: return "TIME";
    case VUK_FT_TIMESTAMP: return "TIMESTAMP";
    case VUK_FT_AUTOINC: return "A";
    case VUK_FT_RAW: return "RAW";
    case VUK_FT_CURDOUBLE: return "CU";
    case VUK_FT_MONEY: return "MONEY";
    case VUK_FT_CICHARACTER: return "CI";
    default: return nullptr;
    }
}

} // namespace

// Works directly in pPlan, so after an error the change list may be partly filled while the counts
// are still 0. Example: fields A, B, C with add "D,N,5,0,(1)" and delete "B" give three new places
// and one deleted entry: D, A, C, then B. The stages must keep their order, since each one relies
// on the places and marks left by those before it.
std::uint32_t VukPlanRestructure(const std::vector<VUK_OLD_FIELD> &fields, const char *pszAdd, const char *pszDelete,
                                 const char *pszChange, const std::vector<VUK_ORDER_TEXTS> &orders,
                                 const char *pszValidation, VUK_RESTRUCTURE_PLAN *pPlan)
{
    *pPlan = VUK_RESTRUCTURE_PLAN{};
    const std::vector<std::string> adds = Items(pszAdd), deletes = Items(pszDelete), changes = Items(pszChange);
    if (adds.empty() && deletes.empty() && changes.empty()) return Fail(5152, "Nothing to be done.");
    // At least one old field has to remain. This also keeps the subtraction for nNew from
    // wrapping, and the limit on adds lets their index and count fit 16 bits.
    if (deletes.size() >= fields.size() || adds.size() > 0xFFFF)
        return Fail(5152, "Cannot delete all fields in the source table.");
    const std::size_t nNew = fields.size() + adds.size() - deletes.size();
    std::vector<VUK_COLUMN_CHANGE> &e = pPlan->changes;
    // A marker of 0 means a free place, and every later stage tests for that. The blank entries
    // behind nNew are reserved for the deleted fields.
    e.assign(nNew + deletes.size(), VUK_COLUMN_CHANGE{});
    // Set for deleted fields only; the change stage refuses such fields and the last stage skips
    // them.
    std::vector<bool> taken(fields.size(), false);

    // Added fields: those with a position first, the others behind.
    std::vector<std::size_t> unplaced;
    for (std::size_t i = 0; i < adds.size(); ++i) {
        std::vector<std::string> parts = Split(adds[i], ',');
        std::uint32_t ulPos = 0;
        bool bBad = false;
        const bool bPos = TakePosition(parts, &ulPos, &bBad);
        // The position is already removed here, so the two parts required are a name and at least
        // a type.
        if (bBad || parts.size() < 2) return Fail(5012, "The add field information is incorrect.  The info is \"%s\".", adds[i]);
        if (FindField(fields, parts[0]) >= 0)
            return Fail(5012, "The field to be added named \"%s\" already exists in the table.", parts[0]);
        VUK_COLUMN_CHANGE c;
        c.strNew = parts[0];
        c.cMarker = 'A';
        c.usItem = std::uint16_t(i);
        // The joined text starts with the field name and leaves out the position. Changed fields
        // join from 1 for the same reason: their definition has to start with the new name.
        c.strDefinition = Join(parts, 0);
        if (!bPos) {
            unplaced.push_back(i);
            e.push_back(c);   // parked behind the plan until placed
            continue;
        }
        // Positions are 1-based and count places in the new table, so the upper limit is nNew
        // rather than the old field count.
        if (ulPos < 1 || ulPos > nNew)
            return Fail(5012, "The add field information specified an incorrect position.  The info is \"%s\".", adds[i]);
        if (e[ulPos - 1].cMarker)
            return Fail(5011,
                        "The add field information specified a position that is in conflict with another added "
                        "field.  The info is \"%s\".",
                        adds[i]);
        e[ulPos - 1] = c;
    }
    {
        // The unplaced ones take the last free places, in list order.
        std::vector<std::size_t> free;
        for (std::size_t k = 0; k < nNew; ++k)
            if (!e[k].cMarker) free.push_back(k);
        const std::size_t parkedAt = nNew + deletes.size();
        for (std::size_t u = 0; u < unplaced.size(); ++u) {
            // There are always at least as many free places as unplaced fields, because some old
            // field remains. With nNew 5, place 2 taken and two fields unplaced, the free indexes
            // are 0, 2, 3, 4 and the fields get indexes 3 and 4, the end of the table.
            const std::size_t k = free[free.size() - unplaced.size() + u];
            e[k] = e[parkedAt + u];
        }
        // Cuts off the parked copies, so the list is back to new places plus deleted entries.
        e.resize(parkedAt);
    }

    // Deleted fields, behind the new ones.
    for (std::size_t i = 0; i < deletes.size(); ++i) {
        const int f = FindField(fields, deletes[i]);
        if (f < 0) return Fail(5011, "The field to be deleted named \"%s\" does not exist in the table.", deletes[i]);
        if (taken[std::size_t(f)])
            return Fail(5152, "The field to be deleted named \"%s\" is specified twice.", deletes[i]);
        // Keys and conditions are searched by the rename rules, so a name that appears only inside
        // a quoted literal does not block the deletion.
        for (const VUK_ORDER_TEXTS &o : orders)
            if (!NameOccurrences(o.strKey, fields[std::size_t(f)].strName).empty() ||
                !NameOccurrences(o.strCondition, fields[std::size_t(f)].strName).empty())
                return Fail(5152,
                            "The restructure may not proceed because the field to be deleted named \"%s\" is used "
                            "by an index named \"%s\".",
                            deletes[i], o.strIndexFile);
        if (pszValidation && !NameOccurrences(pszValidation, fields[std::size_t(f)].strName).empty())
            return Fail(5152, "A field to be deleted named \"%s\" is used in the table validation expression.",
                        deletes[i]);
        taken[std::size_t(f)] = true;
        VUK_COLUMN_CHANGE &c = e[nNew + i];
        c.strOld = c.strNew = fields[std::size_t(f)].strName;
        c.cMarker = 'D';
        c.usOldField = std::uint16_t(f + 1);
        c.usItem = std::uint16_t(i);
    }

    // Changed fields: those with a position go there, the others keep their
    // turn among the kept fields.
    std::vector<int> changeOf(fields.size(), -1);
    // Holds every parsed change, because those without a position are placed only in the last
    // stage, when their old field's turn comes.
    std::vector<VUK_COLUMN_CHANGE> changed(changes.size());
    std::vector<bool> changedPlaced(changes.size(), false);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].find(',') == std::string::npos) return Fail(5012, "No comma after field name.");
        std::vector<std::string> parts = Split(changes[i], ',');
        std::uint32_t ulPos = 0;
        bool bBad = false;
        const bool bPos = TakePosition(parts, &ulPos, &bBad);
        // Three parts at least: old name, new name and type, again without the position.
        if (bBad || parts.size() < 3)
            return Fail(5012, "The change field information is incorrect.  The info is \"%s\".", changes[i]);
        const int f = FindField(fields, parts[0]);
        // A field that is also in the delete list is reported as not existing, since it is already
        // marked as taken.
        if (f < 0 || taken[std::size_t(f)])
            return Fail(5011, "The field to be changed named \"%s\" does not exist in the table.", parts[0]);
        if (changeOf[std::size_t(f)] >= 0)
            return Fail(5012, "The field to be changed named \"%s\" is defined twice.", parts[0]);
        changeOf[std::size_t(f)] = int(i);
        VUK_COLUMN_CHANGE &c = changed[i];
        c.strOld = fields[std::size_t(f)].strName;
        c.strNew = parts[1];
        c.cMarker = 'C';
        c.usOldField = std::uint16_t(f + 1);
        c.usItem = std::uint16_t(i);
        c.strDefinition = Join(parts, 1);
        // Leaves changedPlaced false, which tells the last stage to put this change at its field's
        // turn.
        if (!bPos) continue;
        if (ulPos < 1 || ulPos > nNew)
            return Fail(5012, "The changed field information specified an incorrect position.  The info is \"%s\".",
                        changes[i]);
        // Added fields without a position are already placed by now and conflict too: with three
        // old fields and one such addition, the addition sits at place 4, and a change asking for
        // "(4)" fails here.
        if (e[ulPos - 1].cMarker == 'A')
            return Fail(5012,
                        "The changed field information specified a position that is in conflict with an added "
                        "field.  The info is \"%s\".",
                        changes[i]);
        if (e[ulPos - 1].cMarker == 'C')
            return Fail(5012,
                        "The changed field information specified a position that is in conflict with another "
                        "changed field definition.  The info is  \"%s\".",
                        changes[i]);
        e[ulPos - 1] = c;
        changedPlaced[i] = true;
    }

    // Every other old field, in order, into the free places.
    std::size_t k = 0;
    // The index k only moves forward, which keeps the old order. The blank marker of a kept field
    // is a space, not 0, so a filled place is passed over. The fields left equal the free places
    // in number, as additions, deletions and placed changes have been taken off both sides.
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (taken[f] || (changeOf[f] >= 0 && changedPlaced[std::size_t(changeOf[f])])) continue;
        while (k < nNew && e[k].cMarker) ++k;
        if (k == nNew) return JexSetInternalError(5101, __FILE__, __LINE__);
        if (changeOf[f] >= 0) {
            e[k] = changed[std::size_t(changeOf[f])];
        } else {
            e[k].strOld = e[k].strNew = fields[f].strName;
            e[k].cMarker = ' ';
            e[k].usOldField = std::uint16_t(f + 1);
        }
    }
    // Final check of the whole list: a new place holds either an addition without an old field or
    // a kept or changed field with one, and the entries behind are all deletions.
    for (std::size_t i = 0; i < e.size(); ++i) {
        const VUK_COLUMN_CHANGE &c = e[i];
        const bool bOk = i < nNew ? (c.cMarker == 'A' ? c.usOldField == 0 : (c.cMarker == ' ' || c.cMarker == 'C') && c.usOldField)
                                  : c.cMarker == 'D';
        if (!bOk) return JexSetInternalError(5101, __FILE__, __LINE__);
    }
    pPlan->usNewFields = std::uint16_t(nNew);
    pPlan->usAdded = std::uint16_t(adds.size());
    pPlan->usDeleted = std::uint16_t(deletes.size());
    pPlan->usChanged = std::uint16_t(changes.size());
    return 0;
}

// Checking the changed entries is enough: with nothing added or deleted, and each change at its
// old place, the kept fields fill the remaining places in their old order. Field 2 changed with
// "(1)" gives old field 2 at index 0, so the answer is false.
bool VukPlanIsRenameOnly(const VUK_RESTRUCTURE_PLAN &plan)
{
    if (plan.usAdded || plan.usDeleted || !plan.usChanged) return false;
    for (std::size_t i = 0; i < plan.usNewFields; ++i)
        if (plan.changes[i].cMarker == 'C' && plan.changes[i].usOldField != i + 1) return false;
    return true;
}

// Needs the same field list the plan was built from, because kept entries refer to it by number.
// After an error pText holds the part built so far.
std::uint32_t VukRestructureFieldText(const VUK_RESTRUCTURE_PLAN &plan, const std::vector<VUK_OLD_FIELD> &fields,
                                      std::string *pText)
{
    pText->clear();
    for (std::size_t i = 0; i < plan.usNewFields; ++i) {
        const VUK_COLUMN_CHANGE &c = plan.changes[i];
        // The loop stops before the deleted entries, so a marker other than a space means added or
        // changed here, and both carry a definition.
        if (c.cMarker != ' ') {
            *pText += c.strDefinition + ";";
            continue;
        }
        const VUK_OLD_FIELD &f = fields[c.usOldField - 1u];
        const char *pszCode = TypeCode(f.usType);
        if (!pszCode) return JexSetLastError(5012, nullptr);
        // Written without length and decimals, unlike the other types: a kept character field of
        // length 20 becomes "NAME,CH,20,0;".
        if (f.usType == VUK_FT_AUTOINC) {
            *pText += f.strName + ",A;";
            continue;
        }
        char ac[48];
        std::snprintf(ac, sizeof ac, ",%ld,%ld;", long(f.usLength), long(f.usDecimals));
        *pText += f.strName + "," + pszCode + ac;
    }
    return 0;
}

// Applies a single rename. The expression is assigned only after the length check, so it is
// unchanged on error. Without an occurrence the call returns 0 and the room is not checked.
std::uint32_t VukReplaceFieldName(std::string *pExpression, const std::string &strOld, const std::string &strNew,
                                  std::uint32_t ulRoom)
{
    const std::vector<std::size_t> at = NameOccurrences(*pExpression, strOld);
    if (at.empty()) return 0;
    std::string out;
    std::size_t from = 0;
    for (std::size_t i : at) {
        out += pExpression->substr(from, i - from) + strNew;
        from = i + strOld.size();
    }
    out += pExpression->substr(from);
    // The extra byte is the terminating NUL: with a room of 10, a result of 9 characters fits and
    // one of 10 fails.
    if (out.size() + 1 > ulRoom)
        return JexSetLastError(5012, "The change field information results in an index expression that is too long.");
    *pExpression = out;
    return 0;
}

std::uint32_t VukApplyRenames(const VUK_RESTRUCTURE_PLAN &plan, std::string *pExpression, std::uint32_t ulRoom)
{
    // Each rename works on the original text: a field renamed to the old
    // name of another is not renamed twice.
    const std::string original = *pExpression;
    // Offsets refer to the original text, which makes swaps work: with A renamed to B and B to A,
    // "A+B" becomes "B+A", where one rename after the other would give "A+A". The pointers refer
    // into the plan, which does not change during the call.
    std::vector<std::pair<std::size_t, const VUK_COLUMN_CHANGE *>> hits;
    for (std::size_t i = 0; i < plan.usNewFields; ++i) {
        const VUK_COLUMN_CHANGE &c = plan.changes[i];
        // A change that alters only the definition or the position leaves expressions alone.
        if (c.cMarker != 'C' || SameName(c.strOld, c.strNew)) continue;
        for (std::size_t p : NameOccurrences(original, c.strOld)) hits.push_back({p, &c});
    }
    if (hits.empty()) return 0;
    // Hits were gathered field by field, but the copy below runs left to right and needs them by
    // offset.
    std::sort(hits.begin(), hits.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::string out;
    std::size_t from = 0;
    for (const auto &[p, c] : hits) {
        if (p < from) continue;   // a longer name already replaced these bytes
        out += original.substr(from, p - from) + c->strNew;
        from = p + c->strOld.size();
    }
    out += original.substr(from);
    if (out.size() + 1 > ulRoom)
        return JexSetLastError(5012, "The change field information results in an index expression that is too long.");
    *pExpression = out;
    return 0;
}
