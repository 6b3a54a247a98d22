// Test-seam operations (test builds only) of the table's index file names,
// temporary index files and the dictionary path in the header: one answer
// line each, "<op> <code>" and what the operation reports.
#ifdef JEX_FILE_FAULTS
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_index.h"
#include "client/vuk_table.h"

std::string VukTestCopyOp(CTABLE *t, const std::string &op, const std::vector<std::string> &a, bool *pbHandled);

std::string VukTestCopyOp(CTABLE *t, const std::string &op, const std::vector<std::string> &a, bool *pbHandled)
{
    *pbHandled = true;
    auto has = [&](const char *w) {
        for (const auto &x : a)
            if (x == w) return true;
        return false;
    };
    auto answer = [&](std::uint32_t e, const std::string &more) {
        std::string s = op + " " + std::to_string(e);
        if (e && VukGetLastErrorText() && *VukGetLastErrorText()) s += std::string(" ") + VukGetLastErrorText();
        return e ? s : s + more;
    };
    if (op == "idxname") {
        // idxname NAME|- [create] [compound] [room=N]: the completed name
        std::string room = "261";
        for (const auto &x : a)
            if (x.rfind("room=", 0) == 0) room = x.substr(5);
        std::vector<char> buf(std::stoul(room) + 1, 0);
        const std::string name = a.empty() || a[0] == "-" ? "" : a[0];
        if (name.size() >= buf.size()) return op + " 5021";
        name.copy(buf.data(), name.size());
        const std::uint32_t e = t->ResolveIndexFileName(has("create"), has("compound"), buf.data(),
                                                        std::uint32_t(buf.size() - 1));
        return answer(e, std::string(" ") + buf.data());
    }
    if (op == "marktemp") {
        // marktemp: the last index file marked twice; the requests each sent
        if (t->indexFiles.empty()) return op + " 5018";
        CINDEX_FILE *f = t->indexFiles.back();
        const std::uint32_t ul0 = t->pConnection->ulRequestCounter;
        std::uint32_t e = t->MarkIndexFileTemporary(f);
        const std::uint32_t ul1 = t->pConnection->ulRequestCounter;
        if (!e) e = t->MarkIndexFileTemporary(f);
        const std::uint32_t ul2 = t->pConnection->ulRequestCounter;
        return answer(e, " sent=" + std::to_string(ul1 - ul0) + "," + std::to_string(ul2 - ul1));
    }
    if (op == "ddpath") {
        // ddpath ID PATH|-|n:COUNT: the path stored in the header, or removed
        if (a.size() < 2) return op + " 5021";
        const std::uint32_t ulId = std::uint32_t(std::stoul(a[0]));
        std::string path = a[1];
        if (path.rfind("n:", 0) == 0) path = std::string(std::stoul(path.substr(2)), 'p');
        return answer(t->SetDictionaryPathInHeader(ulId, path == "-" ? nullptr : path.c_str()), "");
    }
    *pbHandled = false;
    return {};
}
#endif
