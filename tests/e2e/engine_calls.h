// Reading what the test library's entries answer through the test seam:
// the entry's result and its out text of "name value" lines, and the hex
// texts of the bytes a builder sent and received.
#pragma once
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "e2e/e2e_fixture.h"
#include "table/table_test_util.h"

namespace jextest {

inline Bytes FromHex(const std::string &s)
{
    Bytes v;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(std::uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

// "name value" lines by name.
inline std::map<std::string, std::string> EntryLines(const std::string &text)
{
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto sp = line.find(' ');
        m[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return m;
}

// Set command 250 on the client: false when no reply came; with status 0
// the entry's result and its out text.
inline bool RunEntryText(WireClient &c, const std::string &entry, const std::string &argument, Reply *r,
                         std::uint32_t *result, std::string *out)
{
    if (!RunTestEntry(c, entry, argument, r)) return false;
    if (r->status != 0 || r->data.size() < 4) return true;
    *result = GetLe32(r->data, 0);
    out->assign(r->data.begin() + 4, r->data.end());
    return true;
}

// people.dbf in dir, written by python3-dbf: NAME C(10), AGE N(3,0), rows
// with NAME "row" and the row number in `digits` digits, AGE the number
// modulo 1000. The program's output ("ok" when written).
inline std::string WritePeopleTable(const std::string &dir, int rows, int digits)
{
    return tabletest::RunPython(dir, "import dbf\n"
                                     "t = dbf.Table('people.dbf', 'NAME C(10); AGE N(3,0)', dbf_type='db3')\n"
                                     "t.open(dbf.READ_WRITE)\n"
                                     "for i in range(" + std::to_string(rows) + "): t.append(('row%0" +
                                         std::to_string(digits) + "d' % i, i % 1000))\n"
                                     "t.close()\nprint('ok')\n");
}

} // namespace jextest
