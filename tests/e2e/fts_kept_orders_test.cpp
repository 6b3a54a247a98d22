// CONTAINS checked record after record keeps the work area's content
// orders between records; every change of them in between must show in the
// next filter: an index closed, another opened into the same slot, a file
// of the same name rewritten with other word rules and opened again (same
// slot, same tag positions, only the options differ), a content tag added
// to an open file. On the fixture table (NOTE "memo text for record i"),
// each step's answer follows the rules of the orders open at that moment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/fts_support.h"

using namespace jextest;

namespace {

class FtsKeptOrdersE2e : public FtsE2eBase {
protected:
    // The records a filter lets through, or its error.
    std::uint32_t Count(WireClient &c, std::uint16_t h, const std::string &filter, std::uint32_t *pStatus)
    {
        *pStatus = SetFilter(c, h, filter);
        if (*pStatus) return 0;
        return std::uint32_t(Walk(c, h, pStatus).size());
    }

    // Each filter against what it must give: a record count or an error.
    struct STEP {
        const char *filter;
        std::uint32_t records;
        std::uint32_t status;
    };
    void Expect(WireClient &c, std::uint16_t h, const char *state, const std::vector<STEP> &steps)
    {
        for (const STEP &s : steps) {
            SCOPED_TRACE(std::string(state) + ": " + s.filter);
            std::uint32_t st = 0;
            const std::uint32_t n = Count(c, h, s.filter, &st);
            EXPECT_EQ(st, s.status);
            if (s.status == 0) {
                EXPECT_EQ(n, s.records);
            }
        }
    }

    static FtsBuildSpec Rules(const std::string &noise)
    {
        FtsBuildSpec s;
        s.noise = noise;
        return s;
    }
};

const std::uint32_t kNoWords = wire::Status(7000, 7103);

TEST_F(FtsKeptOrdersE2e, EveryChangeOfTheOrdersShowsInTheNextFilter)
{
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c);
    ASSERT_NE(h, 0);
    const std::string a = data_ + "/a.cdx", b = data_ + "/b.cdx";
    // No content order: the connection's rules, every word counts.
    Expect(c, h, "none", {{"CONTAINS(NOTE, 'text')", 1000, 0}, {"CONTAINS(NOTE, 'memo')", 1000, 0}});

    std::int16_t slot = -1;
    ASSERT_EQ(CreateIndex(c, h, a, 3, &slot), 0u);
    ASSERT_EQ(BuildContent(c, h, slot, Rules("text")), 0u);
    Expect(c, h, "a.cdx, 'text' noise",
           {{"CONTAINS(NOTE, 'text')", 0, kNoWords}, {"CONTAINS(NOTE, 'memo')", 1000, 0}, {"CONTAINS(NOTE, '77')", 1, 0}});

    ASSERT_EQ(CloseIndex(c, h, slot), 0u);
    Expect(c, h, "closed", {{"CONTAINS(NOTE, 'text')", 1000, 0}});

    std::int16_t slotB = -1;
    ASSERT_EQ(CreateIndex(c, h, b, 3, &slotB), 0u);
    ASSERT_EQ(slotB, slot);
    ASSERT_EQ(BuildContent(c, h, slotB, Rules("memo")), 0u);
    Expect(c, h, "b.cdx, 'memo' noise", {{"CONTAINS(NOTE, 'text')", 1000, 0}, {"CONTAINS(NOTE, 'memo')", 0, kNoWords}});

    // b.cdx rewritten with a.cdx's bytes: the same name, slot and tag
    // positions, other options.
    ASSERT_EQ(CloseIndex(c, h, slotB), 0u);
    const Bytes image = tabletest::ReadBytes(a);
    ASSERT_EQ(image.size(), tabletest::ReadBytes(b).size());
    tabletest::WriteBytes(b, image);
    ASSERT_EQ(OpenIndex(c, h, b, &slotB), 0u);
    ASSERT_EQ(slotB, slot);
    Expect(c, h, "b.cdx with a's rules", {{"CONTAINS(NOTE, 'text')", 0, kNoWords}, {"CONTAINS(NOTE, 'memo')", 1000, 0}});

    // A second content tag on NAME in the open file: CONTAINS(*) now
    // searches it too, with its own rules (NAME "N00001".. holds no "memo").
    FtsBuildSpec onName = Rules("");
    onName.name = "NAMES";
    onName.field = "NAME";
    onName.tag = 1;
    ASSERT_EQ(BuildContent(c, h, slotB, onName), 0u);
    Expect(c, h, "b.cdx and a tag on NAME",
           {{"CONTAINS(*, 'n00077')", 1, 0}, {"CONTAINS(NAME, 'n00077 or n00078')", 2, 0}, {"CONTAINS(NOTE, 'text')", 0, kNoWords}});
}

} // namespace
