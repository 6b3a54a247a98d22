// The jex executable exports exactly the client API of its exports table, so
// that extension libraries bind to it and nothing else leaks out.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> ExportsTable()
{
    std::set<std::string> names;
    std::ifstream in(JEX_EXPORTS_TABLE);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Jex", 0) != 0 && line.rfind("ObsJex", 0) != 0)
            continue;
        std::istringstream row(line);
        std::string name, mark;
        row >> name >> mark;
#ifndef JEX_FILE_FAULTS
        if (mark == "test")
            continue; // test builds only
#endif
        names.insert(name);
    }
    return names;
}

// Defined symbols of the executable's dynamic symbol table.
std::set<std::string> DynamicExports()
{
    std::set<std::string> names;
    const std::string cmd = std::string("nm -D --defined-only '") + JEX_BINARY + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return names;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p)) {
        std::istringstream row(buf);
        std::string addr, type, name;
        if (row >> addr >> type >> name)
            names.insert(name);
    }
    pclose(p);
    return names;
}

} // namespace

// Every name the public header declares as a function.
std::set<std::string> HeaderExports()
{
    std::set<std::string> names;
    std::ifstream in(std::string(JEX_SOURCE_DIR) + "/SERVER/client/jexi.h");
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find("JEXI_API");
        if (at == std::string::npos || line.find('(') == std::string::npos)
            continue;
        const auto open = line.find('(');
        auto start = line.rfind(' ', open);
        std::string name = line.substr(start + 1, open - start - 1);
        if (name.rfind("Jex", 0) == 0)
            names.insert(name);
    }
    return names;
}

TEST(Exports, PublicHeaderDeclaresEveryExport)
{
    std::set<std::string> all;
    std::ifstream in(JEX_EXPORTS_TABLE);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Jex", 0) == 0)
            all.insert(line.substr(0, line.find_first_of(" \t")));
    EXPECT_EQ(HeaderExports(), all);
}

TEST(Exports, ExecutableExportsExactlyTheClientApi)
{
    const std::set<std::string> expected = ExportsTable();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(DynamicExports(), expected);
}
