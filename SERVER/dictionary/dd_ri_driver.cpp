// Test builds only: the referential-integrity operations of the script
// driver (dd_ri_driver.h lists them).
#ifdef JEX_FILE_FAULTS
#include "dictionary/dd_ri_driver.h"

#include <cstdio>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "dictionary/cdiction.h"

// Turns one line of a test script into a call on the dictionary and its result into one line of
// text. The return value says whether the operation was recognized, not whether it succeeded;
// success or failure is in strOut. Arguments and options pass through the text callback before
// use, and most branches format their answer with the shared answer lambda, which reads the last
// error and so has to run right after the call.
bool DdRiScriptOp(CDICTIONARY &d, const std::string &op, const std::vector<std::string> &a,
                  std::map<std::string, std::string> &opt, std::string (*text)(const std::string &),
                  std::string &strOut)
{
    if (op.rfind("ri", 0) != 0 && op != "objid") return false;
    if (d.pConnection) d.pConnection->pvDictionary = &d;
    // An argument missing from the line reads as an empty string.
    auto arg = [&](std::size_t i) { return i < a.size() ? text(a[i]) : std::string(); };
    auto has = [&](const char *k) { return opt.count(k) != 0; };
    auto answer = [&](std::uint32_t e, const std::string &rest = std::string()) {
        // Only the low 16 bits of the code are printed, and 0 means success. A failed removal of
        // an unknown rule starts with riremove 5132 and ends with the message.
        std::string s = op + " " + std::to_string(e & 0xFFFF);
        if (!rest.empty()) s += " " + rest;
        if (e) s += std::string(" msg=") + VukGetLastErrorText();
        return s;
    };
    auto lookup = [&](const std::string &name, std::uint32_t *pulId) {
        return d.FindObject(1, "Table", name.c_str(), pulId) == 1;
    };
    if (op == "ricreate") {
        if (a.size() < 7) return strOut = op + " 5021", true;
        const std::string fail = has("fail") ? text(opt["fail"]) : std::string();
        const std::string nokey = has("nokey") ? text(opt["nokey"]) : std::string();
        const std::string msg = has("msg") ? text(opt["msg"]) : std::string();
        // A dash stands for no primary key name, so the rule accepts whichever primary key the
        // parent has.
        const std::string pk = arg(2);
        strOut = answer(d.CreateRefIntegrity(arg(0).c_str(), has("fail") ? fail.c_str() : nullptr, arg(1).c_str(),
                                             pk == "-" ? nullptr : pk.c_str(), arg(3).c_str(), arg(4).c_str(),
                                             std::uint16_t(std::stoul(arg(5))), std::uint16_t(std::stoul(arg(6))),
                                             has("nokey") ? nokey.c_str() : nullptr, has("msg") ? msg.c_str() : nullptr,
                                             has("skip")));
        return true;
    }
    if (op == "riremove") return strOut = answer(d.RemoveRefIntegrity(arg(0).c_str())), true;
    if (op == "riverify")
        return strOut = answer(d.VerifyRefIntegrity(has("opt") ? std::uint32_t(std::stoul(opt["opt"])) : 0)), true;
    if (op == "rirecreate") return strOut = answer(d.RecreateTableRI(arg(0).c_str(), arg(1).c_str())), true;
    if (op == "rigraph" || op == "riparent") {
        std::uint32_t ulTable = 0;
        // An unknown table name does not end the operation; the call is made with this id, and its
        // answer is printed.
        if (!lookup(arg(0), &ulTable)) ulTable = 0xFFFFFF;
        std::uint32_t v = 0;
        std::uint32_t e = 0;
        if (op == "rigraph") {
            e = d.GetTableRIGraphID(ulTable, &v);
        } else {
            bool b = false;
            e = d.IsRIParentTable(ulTable, &b);
            v = b;
        }
        return strOut = answer(e, std::to_string(v)), true;
    }
    if (op == "riorder") {
        std::uint32_t ulTable = 0, ulOrder = 0;
        lookup(arg(0), &ulTable);
        d.FindObject(ulTable, "Key", arg(1).c_str(), &ulOrder);
        bool b = false;
        // With an order id of 0 the call returns at once and the answer is 0.
        const std::uint32_t e = d.IsOrderInRIRule(ulOrder, &b);
        return strOut = answer(e, b ? "1" : "0"), true;
    }
    if (op == "riget") {
        // The buffer length can be set to try the length rules. The default of 4000 suits names,
        // but a rule code such as property 505 needs buf to be 1 and otherwise gives 5133 with
        // length 1.
        std::uint16_t n = std::uint16_t(has("buf") ? std::stoul(opt["buf"]) : 4000);
        std::vector<std::uint8_t> b(n ? n : 1);
        // A length of 0 passes a null buffer, which asks for the size only.
        const std::uint32_t e = d.GetRefIntegrityProperty(arg(0).c_str(), std::uint16_t(std::stoul(arg(1))),
                                                          n ? b.data() : nullptr, &n);
        // This is the length after the call, so a buffer that was too short shows the size needed.
        // The bytes follow in hex only on success.
        std::string rest = std::to_string(n);
        if (!e) {
            rest += " ";
            for (std::uint16_t i = 0; i < n; ++i) {
                char ac[3];
                std::snprintf(ac, sizeof ac, "%02x", b[i]);
                rest += ac;
            }
        }
        return strOut = answer(e, rest), true;
    }
    if (op == "objid") {
        std::uint32_t ulId = 0;
        d.FindObject(std::uint32_t(std::stoul(arg(0))), arg(1).c_str(), arg(2).c_str(), &ulId);
        return strOut = "objid " + std::to_string(ulId), true;
    }
    return false;
}

#endif
