// Request 41 over UDP for the compiler codes that need a long text or a
// JXB column (named F1, F2, ... in expressions): a literal longer than the
// compiler takes answers 3404, a collation name that does not exist 3424;
// the valid forms answer 0, and COLLATE on a DBF column is an unknown
// function there (3407).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "e2e/e2e_fixture.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

struct ValidityCase {
    const char *name;
    bool jxb;
    std::string text;
    std::uint16_t code;
};

void PrintTo(const ValidityCase &c, std::ostream *os) { *os << c.name; }

class ExprValidity : public ServerProcessTest<::testing::TestWithParam<ValidityCase>> {};

TEST_P(ExprValidity, AnswersTheCompilersCode)
{
    const ValidityCase &k = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    const std::string path = data_ + (k.jxb ? "/names.jxb" : "/names.dbf");
    tabletest::WriteBytes(path, k.jxb ? NameJxbHeader(0) : NameTableHeader(0));
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    Reply r;
    std::uint16_t h = 0;
    ASSERT_TRUE(OpenShared(c, path, k.jxb ? 1 : 2, k.jxb ? 2 : 1, &r, &h)) << r.status;
    Bytes d(k.text.begin(), k.text.end());
    d.push_back(0);
    ASSERT_TRUE(c.Request(RequestHeader(41, h), d, &r));
    EXPECT_EQ(r.status, 0u);
    ASSERT_GE(r.header.size(), 6u);
    EXPECT_EQ(GetLe16(r.header, 4), k.code);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ExprValidity,
    ::testing::Values(ValidityCase{"LiteralTooLong", false, "'" + std::string(32767, 'x') + "'", 3404},
                      ValidityCase{"LongLiteral", false, "'" + std::string(4000, 'x') + "' = NAME", 0},
                      ValidityCase{"UnknownCollation", true, "COLLATE(F1, 'bogus')", 3424},
                      ValidityCase{"KnownCollation", true, "COLLATE(F1, 'JEX_DEFAULT_CI') = 'abc'", 0},
                      ValidityCase{"CollateOnADbfColumn", false, "COLLATE(NAME, 'JEX_DEFAULT_CI')", 3407}),
    [](const auto &i) { return std::string(i.param.name); });

} // namespace
