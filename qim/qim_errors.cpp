/*
 * Turns numeric error codes into SQLSTATE pairs and message texts. The data is one constant table
 * whose rows hold a code, the ODBC 2 state, the ODBC 3 state and a message. QimFindError searches
 * it by code, QimErrorCount and QimErrorAt walk it by position, and QimGetErrorText builds a line
 * from the row it finds and copies as much as fits into the caller's buffer. Because the search is
 * binary, a new row must go in at its place by code. The table never changes and each text is
 * built in a local buffer, so calls share no changing state.
 */
#include "qim/qim_errors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Sorted by code; looked up by binary search.
const QIM_ERROR kErrors[] = {
    {0, "00000", "00000", ""},
    {2001, "S0000", "S0000", "[ISAM]No data found"},
    {2002, "01004", "01004", "[ISAM]Data truncated"},
    {2003, "S0000", "S0000", "[ISAM]Not supported"},
    {2004, "S0000", "S0000", "[ISAM]ISAM error"},
    {2005, "S0000", "S0000", "[ISAM]ISAM communication error"},
    {2006, "S0000", "S0000", "[ISAM]ISAM client/server version mismatch error"},
    {2007, "S0000", "S0000", "[ISAM]ISAM netISAM parameter error"},
    {2008, "S0000", "S0000", "[ISAM]ISAM memory allocation failure"},
    {2009, "S0000", "S0000", "[ISAM]ISAM path or file name too long"},
    {2010, "S0000", "S0000", "[ISAM]ISAM table already exists"},
    {2011, "S0000", "S0000", "[ISAM]ISAM index expression not valid"},
    {2012, "S0000", "S0000", "[ISAM]ISAM column name too long"},
    {2013, "S0000", "S0000", "[ISAM]Stack limit exceeded due to recursion."},
    {2014, "S0000", "S0000", "[ISAM]Invalid ROWID."},
    {2101, "S1001", "HY001", "Memory allocation error"},
    {2102, "01004", "01004", "Data truncated"},
    {2103, "IM001", "IM001", "Not supported"},
    {2104, "34000", "34000", "Invalid cursor name"},
    {2105, "3C000", "3C000", "Cursor name in use"},
    {2106, "08002", "08002", "Connection in use"},
    {2107, "24000", "24000", "Invalid cursor state"},
    {2108, "S1002", "07009", "Invalid column id"},
    {2109, "07006", "07006", "Conversion error"},
    {2110, "S1C00", "IM001", "Driver not capable"},
    {2111, "22003", "22003", "Out of range"},
    {2112, "22005", "22018", "Assignment error"},
    {2113, "37000", "42000", "Unexpected end of SQL statement"},
    {2114, "37000", "42000", "Lexical element too large: %s"},
    {2115, "37000", "42000", "Expected lexical element not found: %s"},
    {2116, "37000", "42000", "Malformed number: %s"},
    {2117, "37000", "42000", "Unexpected token: %s"},
    {2118, "37000", "42000", "Malformed escape clause: %s"},
    {2119, "S0000", "S0000", "Internal error"},
    {2120, "S0000", "S0000", "ISAM error"},
    {2121, "S0000", "S0000", "Column not found: %s"},
    {2122, "S0000", "S0000", "Table or alias not found: %s"},
    {2123, "S0000", "S0000", "Data type of parameter cannot be determined"},
    {2124, "S0000", "S0000", "Invalid operand for operator: %s"},
    {2125, "S0000", "S0000", "Invalid table name: %s"},
    {2126, "S0000", "S0000", "ORDER BY or GROUP BY ordinal greater than select list count"},
    {2127, "S0000", "S0000", "ORDER BY contains too many columns"},
    {2128, "S0000", "S0000", "Cannot ORDER BY an expression"},
    {2129, "S0000", "S0000", "Unequal number of insert columns and insert values or the incorrect number of stored procedure input parameters"},
    {2130, "S0000", "S0000", "Insert value was not valid"},
    {2131, "S0000", "S0000", "Value in an IN expression must be a simple value"},
    {2132, "S0000", "S0000", "Table alias used multiple times: %s"},
    {2133, "S0000", "S0000", "Column on list multiple times: %s"},
    {2134, "S0000", "S0000", "Invalid column name: %s"},
    {2135, "S0000", "S0000", "No such type: %s"},
    {2136, "S0000", "S0000", "Invalid number of parameters for: %s"},
    {2137, "S0000", "S0000", "Column found in multiple tables: %s"},
    {2138, "S0000", "S0000", "No data found"},
    {2139, "S0000", "S0000", "Invalid connection string"},
    {2140, "08001", "08001", "Unable to connect"},
    {2141, "07001", "07002", "Parameter missing"},
    {2142, "S1091", "HY091", "Descriptor type out of range"},
    {2143, "S1092", "HY092", "Option type out of range"},
    {2144, "S1096", "HY096", "Info type out of range"},
    {2145, "S0000", "S0000", "Unable to ORDER BY this column: %s"},
    {2146, "S0000", "S0000", "Unable to do ORDER BY"},
    {2147, "S0000", "S0000", "GROUP BY contains too many columns"},
    {2148, "S0000", "S0000", "Unable to GROUP BY this column: %s"},
    {2149, "S0000", "S0000", "Aggregate function not allowed in this context: %s"},
    {2150, "S0000", "S0000", "SELECT * not allowed if there is a GROUP BY"},
    {2151, "S0000", "S0000", "Unable to do GROUP BY"},
    {2152, "S0000", "S0000", "HAVING specified without a GROUP BY"},
    {2153, "S1096", "22012", "Division by zero"},
    {2154, "S0000", "S0000", "The data type of a parameter cannot be determined"},
    {2155, "S0000", "S0000", "String concatenation overflow"},
    {2156, "S0000", "S0000", "Invalid index name: %s"},
    {2157, "S0000", "S0000", "Too many key columns for index"},
    {2158, "S0000", "S0000", "Scalar function not found: %s"},
    {2159, "S0000", "S0000", "Invalid argument to scalar function: %s"},
    {2160, "S0000", "S0000", "Scalar function not supported: %s"},
    {2161, "25000", "25000", "Transaction still active"},
    {2162, "S0000", "S0000", "DDL statement encountered within a transaction"},
    {2163, "01000", "01000", "DDL statement has been ignored"},
    {2164, "01000", "01000", "Transaction committed before DDL statement was executed"},
    {2165, "S0000", "S0000", "Prepared DDL statement deleted (due to commit) before it could be executed."},
    {2166, "S0000", "S0000", "SELECT sub-query returns more than one column."},
    {2167, "S0000", "S0000", "SELECT sub-query returned more than one row."},
    {2168, "S1093", "07009", "Invalid parameter number."},
    {2169, "01S02", "01S02", "Option value changed."},
    {2170, "S0000", "S0000", "Unable to create keyset."},
    {2171, "S1106", "HY106", "Fetch type out of range."},
    {2172, "S1111", "HY111", "Invalid bookmark value."},
    {2173, "S1107", "S1107", "Row value out of range."},
    {2174, "S1109", "S1109", "Invalid cursor position."},
    {2175, "S0000", "S0000", "Cursor is read-only."},
    {2176, "S0000", "S0000", "Cannot assign value to an expression."},
    {2177, "S1C00", "HYC00", "Optional feature not implemented."},
    {2178, "S0000", "HY007", "Associated statement is not prepared."},
    {2179, "S1010", "HY010", "Function sequence error."},
    {2180, "S0000", "HY016", "Cannot modify an implementation row descriptor."},
    {2181, "S0000", "HY017", "Invalid use of an automatically allocated descriptor handle."},
    {2182, "S1009", "HY024", "Invalid attribute value."},
    {2183, "S1009", "HY091", "Invalid descriptor field identifier."},
    {2184, "S1009", "HY092", "Invalid attribute identifier."},
    {2185, "S1C00", "HYC00", "Optional feature not implemented."},
    {2186, "S0000", "22002", "Indicator variable required but not supplied."},
    {2187, "S0000", "07009", "Invalid descriptor index."},
    {2188, "S0000", "S0000", "Cannot position to a row you added to the row set."},
    {2189, "S1000", "HY000", "Inconsistent number of columns in the result sets participating in the union statement."},
    {2190, "S1000", "HY000", "Incompatible column data types in the result sets participating in the union statement."},
    {2191, "S1000", "HY000", "Union statement can only be ordered by ordinal number."},
    {2192, "IM001", "IM001", "Group By and Having are not supported in Union statement."},
    {2193, "S0000", "S0000", "DISTINCT contains too many columns"},
    {2194, "S0000", "S0000", "Unable to perform DISTINCT operation on this column: %s"},
    {2195, "S1000", "HY000", "Column in the Order By clause is not in the result set: %s"},
    {2196, "S1000", "HY000", "Column not found in GROUP BY clause: %s"},
    {2197, "S1000", "HY000", "The operation attempted is not legal on VIEWs"},
    {2198, "S1000", "HY000", "The stored procedure name is invalid"},
    {2200, "S1000", "HY000", "The temporary file used as input to the stored procedures could not be deleted. Make sure the file is closed by the stored procedure DLL.  To prevent problems, do not open the input or output tables with a connection that is in a transaction.,1"},
    {2201, "S1000", "HY000", "The column ordinal in the ORDER BY or GROUP BY clause is not valid: %s"},
    {2202, "S1000", "HY000", "Constant values are not allowed in this context: %s"},
    {2203, "S0000", "S0000", "An error was encountered while reading an intermediate or temporary file."},
    {2204, "S1000", "HY000", "The size of the defined key is too large."},
    {2205, "S1000", "HY000", "A column specified in the key's column list is of an invalid type: %s"},
    {2206, "S1000", "HY000", "The table \"%s\" is ambiguous. It is used more than once in the FROM clause of the UPDATE statement."},
    {2207, "S1000", "HY000", "An error was encountered generating a temp file name for input/output parameters. Contact Kestralon Technical Services and provide your jex_err.dbf log file."},
    {2208, "S1000", "HY000", "An input value was larger than the input parameter.  Check the stored procedure's input parameter definition."},
    {2209, "S0000", "S0000", "A reference to all columns in a table was not unique. It must be qualified with an alias. %s"},
    {2210, "S0000", "S0000", "An option in a CREATE INDEX statement was not valid. If you specified options for creating a full text search index, verify that the keyword CONTENT is provided."},
    {2211, "S0000", "S0000", "CONTAINS (or SCORE) with wild card not allowed in GROUP BY statement."},
    {2212, "S0000", "HY000", "Aggregate function cannot be nested: %s"},
    {2213, "S0000", "HY000", "Invalid comparison or operation on strings with different collations."},
    {2214, "S0000", "HY000", "Invalid coercion: %s"},
    {2215, "S0000", "HY000", "Invalid create options: %s"},
};

// Taken from the table itself, so the count follows when rows are added or removed.
constexpr std::size_t kErrorCount = sizeof kErrors / sizeof kErrors[0];

// strncpy without the padding: copies up to ulLength characters and ends
// the text when room is left.
std::size_t CopyBounded(const char *pszText, char *pszOut, std::size_t ulLength)
{
    // The return value is this count, without a terminator. If it equals ulLength, the text filled
    // the buffer and has no NUL, so the caller must rely on the count and not on strlen.
    const std::size_t n = std::min(std::strlen(pszText), ulLength);
    std::memcpy(pszOut, pszText, n);
    // Twelve characters in a 13-byte buffer get their NUL at index 12; in a 12-byte buffer they
    // are all delivered, without one.
    if (n < ulLength)
        pszOut[n] = '\0';
    return n;
}

} // namespace

// Gives the table row of a code, or null when the table has none, so callers must test the
// pointer. Code 0 has a row of its own and is found like the others. The row lives as long as the
// program and must not be freed.
const QIM_ERROR *QimFindError(std::uint16_t usCode)
{
    // Finds the first row whose code is not below the one wanted. The comparison takes a row on
    // the left and a bare code on the right, as lower_bound calls it, so no dummy row has to be
    // built for the search.
    const QIM_ERROR *p = std::lower_bound(std::begin(kErrors), std::end(kErrors), usCode,
                                          [](const QIM_ERROR &e, std::uint16_t c) { return e.usCode < c; });
    // The search gives a position even when the code is absent, so the code has to be compared as
    // well. 2199 lands on the row of 2200 and is refused here, and a code above the last row gives
    // the end, which must not be dereferenced.
    if (p == std::end(kErrors) || p->usCode != usCode)
        return nullptr;
    return p;
}

// Upper bound for QimErrorAt: valid positions run from 0 to one less than this. The row of code 0
// is counted too.
std::size_t QimErrorCount() { return kErrorCount; }

// The argument is a position in the table, not an error code: position 1 holds code 2001. Nothing
// checks the range, so i must be below QimErrorCount().
const QIM_ERROR &QimErrorAt(std::size_t i) { return kErrors[i]; }

// Builds the line in a local buffer first and cuts it only when copying, so every case shares the
// same length rule. Each line starts with two five-character states, each followed by a space, so
// the message part begins at offset 12 whichever case applies.
std::size_t QimGetErrorText(std::uint32_t ulCode, char *pszOut, std::size_t ulLength)
{
    // With no buffer or no room there is nothing to deliver, and 0 is returned before any lookup.
    if (pszOut == nullptr || ulLength == 0)
        return 0;
    // Only the low 16 bits select the message; higher bits are dropped without notice. 67638 is
    // 65536 + 2102 and gives the text of 2102, and 65536 itself is treated as code 0.
    const std::uint16_t usCode = std::uint16_t(ulCode & 0xFFFFu);
    // Holds the longest message of the table together with its states. The snprintf calls below
    // are given its size, so a longer text would be shortened and still terminated.
    char szText[640];
    const QIM_ERROR *pst = QimFindError(usCode);
    if (pst == nullptr) {
        // An unknown code is named in the text only when the caller has more than 100 bytes,
        // enough for the whole line with a five-digit number. A smaller buffer gets the fixed
        // wording, which CopyBounded may still shorten.
        if (ulLength > 100)
            std::snprintf(szText, sizeof szText, "00000 00000 %s (%d)",
                          "[Velmora][Kestralon SQL Engine]Unknown error code", int(usCode));
        else
            std::snprintf(szText, sizeof szText, "00000 00000 [Velmora][Kestralon SQL Engine]Unknown error code.");
    } else if (usCode == 0) {
        // Success has no message, so the engine prefix is left out as well. The line is just the
        // two states and ends with a space, 12 characters in all.
        std::snprintf(szText, sizeof szText, "00000 00000 ");
    } else {
        // The message is passed as an argument and not as the format, so a %s inside it, as in the
        // row of 2114, is not expanded but reaches the caller as those two characters. For 2108
        // the line begins "S1002 07009 ", the ODBC 2 state first, followed by the prefix and
        // "Invalid column id".
        std::snprintf(szText, sizeof szText, "%s %s %s%s", pst->pszOdbc2State, pst->pszOdbc3State,
                      QIM_ERROR_PREFIX, pst->pszMessage);
    }
    // Returns the number of characters delivered, not the full length of the line, so a result
    // equal to ulLength can mean that the text was cut.
    return CopyBounded(szText, pszOut, ulLength);
}
