// Records that arrive packed to a table's restricted columns (the fields an
// SQL result read transfers) are expanded in place into full images: each
// listed field at its offset, the status byte and JXB record header kept,
// the record numbers of a batch kept, every other field empty; and nothing
// is touched when the reply carries whole records (no list, a list of every
// field, a locked or exclusive table).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_column.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "client/vuk_table.h"
#include "platform/byteorder.h"
#include "served_connection.h"

namespace {

class RestrictedColumns : public ServedEngineConnection, public testing::WithParamInterface<std::uint16_t> {
protected:
    void SetUp() override
    {
        ServedEngineConnection::SetUp();
        ASSERT_NE(c_, nullptr);
        // The columns come from an in-memory create; the object then stands
        // for a shared table whose replies the server may pack.
        t_ = VukNewObject<CTABLE>(c_, "packed", "", GetParam(), 1, 1, 2, VUK_OPEN_IN_MEMORY);
        ASSERT_NE(t_, nullptr);
        t_->ulMemCapacity = 1;
        const char *pszFields = GetParam() == VUK_TABLE_JXB ? "A,character,3;I,integer,4;B,character,2;D,double,8"
                                                            : "A,character,3;N,numeric,5,1;B,character,2;L,logical,1";
        ASSERT_EQ(t_->CreateFromFieldText(pszFields, 0), 0u);
        t_->bInMemory = false;
        t_->bShared = true;
    }
    void TearDown() override
    {
        if (t_) t_->bInMemory = true;
        ServedEngineConnection::TearDown();
    }
    std::uint32_t Prefix() const { return 1u + (GetParam() == VUK_TABLE_JXB ? t_->usJxbRecordHeader : 0u); }
    // A full image: status, header bytes 'h', A = a, field 1 empty, B = b, field 3 empty.
    std::vector<std::uint8_t> Expected(char status, const std::string &a, const std::string &b)
    {
        std::vector<std::uint8_t> v(t_->ulRecordLength, 0);
        std::uint8_t *saved = t_->pucRecord;
        t_->pucRecord = v.data();
        for (std::uint16_t f = 0; f < 4; ++f) t_->SetEmpty(f, false);
        t_->pucRecord = saved;
        v[0] = std::uint8_t(status);
        for (std::uint32_t i = 1; i < Prefix(); ++i) v[i] = 'h';
        std::memcpy(v.data() + t_->columns[0]->usOffset, a.data(), 3);
        std::memcpy(v.data() + t_->columns[2]->usOffset, b.data(), 2);
        return v;
    }
    // The packed form of the same record with fields 0 and 2 listed.
    std::vector<std::uint8_t> Packed(char status, const std::string &a, const std::string &b)
    {
        std::vector<std::uint8_t> v(Prefix(), 'h');
        v[0] = std::uint8_t(status);
        v.insert(v.end(), a.begin(), a.end());
        v.insert(v.end(), b.begin(), b.end());
        return v;
    }
    CTABLE *t_ = nullptr;
};

TEST_P(RestrictedColumns, ListIsSortedWithoutRepeats)
{
    t_->SetRestrictedColumns({2, 0, 2, 0});
    EXPECT_EQ(t_->restrictedColumns, (std::vector<std::uint16_t>{0, 2}));
}

TEST_P(RestrictedColumns, OneRecordExpandsInPlace)
{
    t_->SetRestrictedColumns({2, 0});
    std::vector<std::uint8_t> buf(t_->ulRecordLength, 0xEE);
    const std::vector<std::uint8_t> p = Packed(' ', "abc", "xy");
    std::copy(p.begin(), p.end(), buf.begin());
    t_->ExpandRestrictedRecords(buf.data(), 1, false);
    EXPECT_EQ(buf, Expected(' ', "abc", "xy"));
}

TEST_P(RestrictedColumns, ABatchKeepsItsRecordNumbers)
{
    t_->SetRestrictedColumns({0, 2});
    const std::uint32_t slot = t_->ulRecordLength + 4;
    std::vector<std::uint8_t> buf(3 * slot, 0xEE), packed;
    const char *names[] = {"one", "two", "six"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        std::uint8_t n[4];
        plat::PutU32(n, 100 + i);
        packed.insert(packed.end(), n, n + 4);
        const std::vector<std::uint8_t> p = Packed(i == 1 ? '*' : ' ', names[i], "b" + std::to_string(i));
        packed.insert(packed.end(), p.begin(), p.end());
    }
    std::copy(packed.begin(), packed.end(), buf.begin());
    t_->ExpandRestrictedRecords(buf.data(), 3, true);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(plat::GetU32(buf.data() + i * slot), 100 + i);
        const std::vector<std::uint8_t> got(buf.begin() + i * slot + 4, buf.begin() + (i + 1) * slot);
        EXPECT_EQ(got, Expected(i == 1 ? '*' : ' ', names[i], "b" + std::to_string(i))) << i;
    }
}

TEST_P(RestrictedColumns, WholeRecordsAreLeftAlone)
{
    const std::vector<std::uint8_t> whole(t_->ulRecordLength, 0x41);
    struct Case {
        const char *label;
        std::vector<std::uint16_t> list;
        bool shared;
        bool locked;
    } cases[] = {{"no list", {}, true, false},
                 {"every field", {0, 1, 2, 3}, true, false},
                 {"exclusive", {0, 2}, false, false},
                 {"table locked", {0, 2}, true, true}};
    for (const Case &k : cases) {
        t_->SetRestrictedColumns(k.list);
        t_->bShared = k.shared;
        t_->bTableLocked = k.locked;
        std::vector<std::uint8_t> buf = whole;
        t_->ExpandRestrictedRecords(buf.data(), 1, false);
        EXPECT_EQ(buf, whole) << k.label;
    }
    t_->bShared = true;
    t_->bTableLocked = false;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RestrictedColumns, testing::Values(VUK_TABLE_CDX, VUK_TABLE_JXB),
                         [](const testing::TestParamInfo<std::uint16_t> &i) {
                             return i.param == VUK_TABLE_JXB ? std::string("jxb") : std::string("cdx");
                         });

} // namespace
