// jex_sqlparse: reads one SQL statement per line from standard input and
// writes, for each, the parse-tree dump, or the syntax error's code and its
// detail text (which ends with the error's location). A blank line between
// the answers. For looking at what the parser makes of a statement, and for
// building the parser's tables of cases.
//
//   echo "SELECT a FROM t WHERE b = 1" | build/test/jex_sqlparse
//   build/test/jex_sqlparse --tree < statements.txt     (the tree only)
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "qim/qim_errors.h"
#include "qim/sql_parser.h"

int main(int argc, char **argv) {
    bool treeOnly = argc > 1 && std::strcmp(argv[1], "--tree") == 0;
    std::string line;
    int failures = 0;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        QIM_STATEMENT st;
        QIM_NODE *tree = nullptr;
        std::int32_t rc = QimParseStatement(&st, nullptr, line.data(), line.size(), &tree);
        std::cout << "> " << line << "\n";
        if (rc != 0) {
            ++failures;
            // The message as a client sees it: the detail fills its "%s".
            std::string message;
            if (const QIM_ERROR *e = QimFindError(static_cast<std::uint16_t>(rc))) {
                std::string m = std::string(QIM_ERROR_PREFIX) + e->pszMessage;
                std::size_t at = m.find("%s");
                message = at == std::string::npos ? m : m.substr(0, at) + st.szDetail + m.substr(at + 2);
                std::cout << "error " << rc << " " << e->pszOdbc3State << ": " << message << "\n";
            } else {
                std::cout << "error " << rc << ": " << st.szDetail << "\n";
            }
            std::cout << "\n";
            continue;
        }
        std::string dump = treeOnly ? QimFormatTree(tree, 0, 0) : QimFormatParseTree(tree, 0, 0);
        std::cout << dump << "\n";
        QimFreeNodes(&st, tree);
    }
    return failures == 0 ? 0 : 1;
}
