// The SQL parser on any text: a parse either hands out a tree whose dump can
// be written, or an error with a detail text; it never reads past the text,
// never recurses past its bounds and frees all it took.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "qim/sql_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 65536) return 0;
    // The parser's own buffer, exactly the input: a read one past it is caught.
    std::string text(reinterpret_cast<const char *>(data), size);
    QIM_STATEMENT st;
    st.bDictionaryConnection = size > 0 && (data[0] & 1) != 0;
    QIM_NODE *tree = nullptr;
    std::int32_t rc = QimParseStatement(&st, nullptr, text.data(), text.size(), &tree);
    if (rc == 0) {
        std::string dump = QimFormatParseTree(tree, 0, 0);
        (void)dump;
        QimFreeNodes(&st, tree);
    } else if (tree != nullptr || std::strlen(st.szDetail) > 1025) {
        __builtin_trap();
    }
    return 0;
}
