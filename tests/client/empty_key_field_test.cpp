// The empty-key-field flag of a record write-back: for a JXB table it is set
// when any column the order's key names is empty in the record buffer, for
// single-column and compound keys alike, in the long and the short ("F" and
// the column number) name forms and through functions the scan does not know.
// A model over random records and key expressions gives the expected flag.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_column.h"
#include "client/vuk_object.h"
#include "client/vuk_order_keys.h"
#include "client/vuk_table.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"

namespace {

struct Field {
    const char *name;
    std::uint16_t type;
    std::uint16_t length;
};

// NAME C(10), CITY C(8), AGE integer, QTY short, PRICE double, NOTE C(4).
const std::vector<Field> kFields = {{"NAME", VUK_FT_CHARACTER, 10}, {"CITY", VUK_FT_CHARACTER, 8},
                                    {"AGE", VUK_FT_INTEGER, 4},     {"QTY", VUK_FT_SHORTINT, 2},
                                    {"PRICE", VUK_FT_DOUBLE, 8},    {"NOTE", VUK_FT_CHARACTER, 4}};

class EmptyKeyField : public testing::Test {
protected:
    void SetUp() override
    {
        t_ = VukNewObject<CTABLE>(nullptr, "model.jxb", "", VUK_TABLE_JXB, 1, 1, 1, 0);
        ASSERT_NE(t_, nullptr);
        JexClearLastError();
        std::uint16_t usOffset = 5;   // status byte and the record header
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            CCOLUMN *c = VukNewObject<CCOLUMN>();
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(c->SetName(kFields[i].name), 0u);
            c->usFieldType = c->usDataType = kFields[i].type;
            c->usLength = kFields[i].length;
            c->usOffset = usOffset;
            c->usFieldNumber = std::uint16_t(i + 1);
            usOffset = std::uint16_t(usOffset + kFields[i].length);
            t_->columns.push_back(c);
            ASSERT_EQ(t_->columnsByName.Add(c), 0u);
        }
        t_->columnsByName.Sort(VUK_KIND_NAME);
        t_->usFieldCount = std::uint16_t(kFields.size());
        t_->ulRecordLength = usOffset;
        t_->pucRecord = static_cast<std::uint8_t *>(MEM_ALLOC(usOffset));
        ASSERT_NE(t_->pucRecord, nullptr);
    }
    void TearDown() override { VukDeleteObject(t_); }

    // Column i empty (the JXB empty form of its type) or holding a value.
    void Put(std::size_t i, bool bEmpty)
    {
        std::uint8_t *p = t_->pucRecord + t_->columns[i]->usOffset;
        const Field &f = kFields[i];
        switch (f.type) {
        case VUK_FT_CHARACTER: std::memset(p, bEmpty ? 0 : 'x', f.length); break;
        case VUK_FT_INTEGER: plat::PutU32(p, bEmpty ? 0x80000000u : 7u); break;
        case VUK_FT_SHORTINT: plat::PutU16(p, bEmpty ? 0x8000u : 7u); break;
        case VUK_FT_DOUBLE: {
            static const std::uint8_t k[8] = {0x20, 0, 0, 0, 0, 0, 0, 0x80};
            if (bEmpty) std::memcpy(p, k, 8);
            else std::memset(p, 0x11, 8);
            break;
        }
        default: FAIL();
        }
    }
    std::uint8_t Flag(const std::string &key)
    {
        VUK_ORDER_KEYS k;
        std::strncpy(k.szKeyText, key.c_str(), sizeof k.szKeyText - 1);
        return VukHasEmptyKeyField(*t_, k);
    }
    CTABLE *t_ = nullptr;
};

// The key forms: which columns each names (0-based), as written.
struct KeyForm {
    std::string text;
    std::vector<std::size_t> columns;
};

const std::vector<KeyForm> kForms = {
    {"NAME", {0}},
    {"  city  ", {1}},
    {"NAME+CITY", {0, 1}},
    {"CITY+STR(AGE,5)", {1, 2}},
    {"STR(QTY,4)+STR(PRICE,10,2)+NAME", {3, 4, 0}},
    {"F1+F2", {0, 1}},
    {"F6+STR(F3,5)", {5, 2}},
    {"DESCEND(NAME)+NOTE", {0, 5}},
    {"UPPER(NOTE)+LEFT(CITY,3)", {5, 1}},   // functions the scan does not know: whole-word names
    {"'NAME'+CITY", {1}},                    // a quoted word names no column
};

TEST_F(EmptyKeyField, AnyEmptyKeyColumnSetsTheFlagAsTheModelSays)
{
    std::mt19937 gen(20261219);
    for (int round = 0; round < 400; ++round) {
        std::vector<bool> empty(kFields.size());
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            empty[i] = gen() % 3 == 0;
            Put(i, empty[i]);
        }
        for (const KeyForm &f : kForms) {
            bool bExpected = false;
            for (std::size_t c : f.columns) bExpected = bExpected || empty[c];
            ASSERT_EQ(Flag(f.text), bExpected ? 1 : 0) << f.text << " round " << round;
        }
    }
}

TEST_F(EmptyKeyField, OnlyJxbTablesAndNamedColumnsCount)
{
    for (std::size_t i = 0; i < kFields.size(); ++i) Put(i, true);
    EXPECT_EQ(Flag("NAME+CITY"), 1);
    EXPECT_EQ(Flag("'constant'"), 0) << "a key without columns";
    EXPECT_EQ(Flag("MISSING"), 0);
    t_->usTableType = VUK_TABLE_CDX;
    EXPECT_EQ(Flag("NAME+CITY"), 0) << "DBF keys carry no flag";
    t_->usTableType = VUK_TABLE_JXB;
}

} // namespace
