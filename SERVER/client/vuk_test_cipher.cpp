// The encryption side of the table-object test driver (test builds only):
// enabling and disabling with a password, whole-table and single-record
// passes, and the object's cipher flags. A failing step answers its code
// and the last error's text.
#ifdef JEX_FILE_FAULTS
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_table.h"

std::string VukTestCipherOp(CTABLE *t, const std::string &op, const std::vector<std::string> &a, bool *pbHandled);

std::string VukTestCipherOp(CTABLE *t, const std::string &op, const std::vector<std::string> &a, bool *pbHandled)
{
    *pbHandled = true;
    auto answer = [&](std::uint32_t e) {
        std::string s = op + " " + std::to_string(e);
        if (e) {
            const char *psz = VukGetLastErrorText();
            if (psz && *psz) s += std::string(" ") + psz;
        }
        return s;
    };
    auto has = [&](const char *w) {
        for (const auto &x : a)
            if (x == w) return true;
        return false;
    };
    // enable [PASSWORD]: no word is no password, "-" an empty one.
    if (op == "enable") {
        if (a.empty()) return answer(t->EnableEncryption(nullptr));
        return answer(t->EnableEncryption(a[0] == "-" ? "" : a[0].c_str()));
    }
    if (op == "disable") return answer(t->DisableEncryption());
    if (op == "encrypt") return answer(t->EncryptTable());
    if (op == "decrypt") return answer(t->DecryptTable());
    if (op == "encrec") return answer(t->EncryptRecord(!has("nomemo")));
    if (op == "decrec") return answer(t->DecryptRecord(!has("nomemo")));
    if (op == "dictenable") return answer(t->EnableDictionaryTableEncryption(nullptr, nullptr));
    if (op == "cipher") {
        // The flags: enabled, table encrypted, memos enciphered, version, fts-on-memo.
        bool b = false;
        t->IsEncryptionEnabled(&b);
        return op + " 0 enabled=" + (b ? "1" : "0") + " encrypted=" + (t->bEncrypted ? "1" : "0") +
               " memos=" + (t->bMemosEnciphered ? "1" : "0") + " version=" + std::to_string(t->ucEncryptionVersion) +
               " ftsmemo=" + (t->HasFtsOrderOnMemo() ? "1" : "0");
    }
    *pbHandled = false;
    return "";
}
#endif
