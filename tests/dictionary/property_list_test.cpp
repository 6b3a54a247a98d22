// The property list of a dictionary row: slots across Property and More
// Property, the rewrite rule (same-length overwrite, spill past 275 bytes,
// shrink back with 0xFF padding), set-but-empty against unset, broken
// lists, and the hidden and sealed value forms. Random operation sequences
// are checked against a plain model of optional values, and byte for byte
// against the Python model of the list written from the format.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dictionary/dd_hex.h"
#include "dictionary/dd_property_list.h"
#include "platform/byteorder.h"
#include "support/scratch_root.h"
#include "support/server_process.h"
#include "table/table_test_util.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Stream(const DD_PROPERTY_LIST &l)
{
    Bytes s(l.aucProperty, l.aucProperty + DD_PROPERTY_SIZE);
    s.insert(s.end(), l.aucMore.begin(), l.aucMore.end());
    return s;
}

// 0 and the value, or the code.
std::pair<std::uint32_t, Bytes> Read(const DD_PROPERTY_LIST &l, std::uint16_t slot, std::uint16_t room = 65535)
{
    Bytes v(room ? room : 1);
    std::uint16_t n = room;
    const std::uint32_t e = DdReadPropertySlot(l, slot, room ? v.data() : nullptr, &n);
    v.resize(e == 0 ? n : 0);
    return {e, v};
}

Bytes Fill(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

void Write(DD_PROPERTY_LIST &l, std::uint16_t slot, const std::optional<Bytes> &v)
{
    ASSERT_EQ(DdWritePropertySlot(l, slot, v ? (v->empty() ? reinterpret_cast<const std::uint8_t *>("") : v->data())
                                             : nullptr,
                                  v ? std::uint16_t(v->size()) : 0),
              0u);
}

} // namespace

TEST(PropertyList, NinthSlotOfANewRowStoresEightUnsetHeaders)
{
    DD_PROPERTY_LIST l;
    DdResetPropertyList(l);
    Write(l, 9, Bytes{'a', 'b', 'c'});
    for (int i = 0; i < 16; ++i) EXPECT_EQ(l.aucProperty[i], 0xFF) << i;
    EXPECT_EQ(plat::GetU16(l.aucProperty + 16), 3);
    EXPECT_EQ(std::memcmp(l.aucProperty + 18, "abc", 3), 0);
    for (std::size_t i = 21; i < DD_PROPERTY_SIZE; ++i) EXPECT_EQ(l.aucProperty[i], 0xFF) << i;
    EXPECT_TRUE(l.aucMore.empty());
    for (std::uint16_t s = 1; s <= 8; ++s) EXPECT_EQ(Read(l, s).first, 5138u) << s;
    EXPECT_EQ(Read(l, 9).second, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(Read(l, 10).first, 5138u);
    EXPECT_EQ(Read(l, 0).first, 5138u);
}

TEST(PropertyList, SpillsIntoMorePropertyAndShrinksBack)
{
    DD_PROPERTY_LIST l;
    DdResetPropertyList(l);
    Write(l, 1, Bytes{'x'});
    Write(l, 3, Fill(300, 'y'));
    Write(l, 4, Bytes{'z', 'z'});
    // 3 + 2 + 302 + 4 bytes: all of Property and 36 of the memo.
    EXPECT_EQ(l.aucMore.size(), 311u - DD_PROPERTY_SIZE);
    EXPECT_EQ(Read(l, 3).second, Fill(300, 'y'));
    EXPECT_EQ(Read(l, 4).second, (Bytes{'z', 'z'}));
    EXPECT_EQ(Read(l, 2).first, 5138u);
    Write(l, 3, Bytes{'s'});
    EXPECT_TRUE(l.aucMore.empty());
    EXPECT_EQ(Read(l, 3).second, Bytes{'s'});
    EXPECT_EQ(Read(l, 4).second, (Bytes{'z', 'z'}));
    // 3 + 2 + 3 + 4 bytes used, the rest padded again.
    for (std::size_t i = 12; i < DD_PROPERTY_SIZE; ++i) ASSERT_EQ(l.aucProperty[i], 0xFF) << i;
}

TEST(PropertyList, EmptyIsNotUnset)
{
    DD_PROPERTY_LIST l;
    DdResetPropertyList(l);
    Write(l, 6, Bytes{});
    EXPECT_EQ(Read(l, 6).first, 0u);
    EXPECT_TRUE(Read(l, 6).second.empty());
    // A null buffer asks whether it is set: 0 or 5005 set, 5138 unset.
    EXPECT_EQ(Read(l, 6, 0).first, 0u);
    EXPECT_EQ(Read(l, 5, 0).first, 5138u);
    Write(l, 6, std::nullopt);
    EXPECT_EQ(Read(l, 6).first, 5138u);
    // Unset and set-empty are the same size: the change is in place.
    Write(l, 6, Bytes{});
    EXPECT_EQ(plat::GetU16(l.aucProperty + 10), 0);
}

TEST(PropertyList, ShortBufferGetsTheLengthAndTheFirstBytes)
{
    DD_PROPERTY_LIST l;
    DdResetPropertyList(l);
    Write(l, 2, Bytes{'1', '2', '3', '4', '5'});
    Bytes v(3);
    std::uint16_t n = 3;
    EXPECT_EQ(DdReadPropertySlot(l, 2, v.data(), &n), 5005u);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(v, (Bytes{'1', '2', '3'}));
    EXPECT_EQ(DdWritePropertySlot(l, 2, v.data(), 0xFFFF), 5127u) << "a value of length 0xFFFF";
}

// A slot whose length field straddles byte 275: one byte in Property, one
// in the memo.
TEST(PropertyList, HeaderAcrossTheEndOfProperty)
{
    DD_PROPERTY_LIST l;
    DdResetPropertyList(l);
    Write(l, 1, Fill(271, 'a'));    // 273 bytes
    Write(l, 2, Fill(10, 'b'));     // its header at 273 and 274, value in the memo
    Write(l, 3, Fill(5, 'c'));
    EXPECT_EQ(Read(l, 2).second, Fill(10, 'b'));
    EXPECT_EQ(Read(l, 3).second, Fill(5, 'c'));
    Write(l, 1, Fill(272, 'a'));    // now the header of slot 2 is split
    EXPECT_EQ(l.aucProperty[DD_PROPERTY_SIZE - 1], 10);
    EXPECT_EQ(l.aucMore[0], 0);
    EXPECT_EQ(Read(l, 2).second, Fill(10, 'b'));
    EXPECT_EQ(Read(l, 3).second, Fill(5, 'c'));
}

// Lengths that run past the end of the list (a damaged memo) read as not
// set and are dropped by the next write; nothing is read past the buffers.
TEST(PropertyList, BrokenListsReadAsNotSet)
{
    DD_PROPERTY_LIST l;
    DdResetPropertyList(l);
    Write(l, 1, Fill(200, 'a'));
    Write(l, 2, Fill(200, 'b'));
    l.aucMore.resize(40);                     // the memo cut short
    EXPECT_EQ(Read(l, 1).second, Fill(200, 'a'));
    EXPECT_EQ(Read(l, 2).first, 5138u);
    EXPECT_EQ(Read(l, 3).first, 5138u);
    plat::PutU16(l.aucProperty, 0xFFFE);      // a first slot longer than anything
    EXPECT_EQ(Read(l, 1).first, 5138u);
    Write(l, 4, Bytes{'d'});
    EXPECT_EQ(Read(l, 4).second, Bytes{'d'});
    EXPECT_EQ(Read(l, 1).first, 5138u);
}

// Random writes against a plain model: every slot reads as the model says
// after every step, and the stream is the shortest the rule allows.
TEST(PropertyList, RandomWritesMatchAModel)
{
    std::mt19937 rng(4242);
    for (int round = 0; round < 40; ++round) {
        DD_PROPERTY_LIST l;
        DdResetPropertyList(l);
        std::map<std::uint16_t, Bytes> model;
        for (int step = 0; step < 60; ++step) {
            const std::uint16_t slot = std::uint16_t(1 + rng() % 23);
            std::optional<Bytes> v;
            if (rng() % 5) v = Fill(rng() % (rng() % 4 ? 40 : 700), std::uint8_t('A' + rng() % 26));
            Write(l, slot, v);
            if (v) model[slot] = *v;
            else model.erase(slot);
            for (std::uint16_t s = 1; s <= 24; ++s) {
                const auto got = Read(l, s);
                if (model.count(s)) {
                    ASSERT_EQ(got.first, 0u) << "round " << round << " step " << step << " slot " << s;
                    ASSERT_EQ(got.second, model[s]);
                } else {
                    ASSERT_EQ(got.first, 5138u) << "round " << round << " step " << step << " slot " << s;
                }
            }
        }
    }
}

// The same random writes, replayed by the Python model: the bytes of
// Property and More Property agree after every step.
TEST(PropertyList, BytesAgreeWithThePythonModel)
{
    const std::string dir = jextest::MakeTempFolder("ddprop");
    std::ofstream ops(dir + "/ops.txt");
    std::mt19937 rng(777);
    DD_PROPERTY_LIST l;
    DdResetPropertyList(l);
    auto hex = [](const Bytes &b) { return b.empty() ? std::string("-") : ddtest::DdHex(b); };
    for (int step = 0; step < 400; ++step) {
        if (step % 100 == 0) {
            DdResetPropertyList(l);
            ops << "reset\n";
        }
        const std::uint16_t slot = std::uint16_t(1 + rng() % 20);
        const bool bUnset = rng() % 5 == 0;
        const Bytes v = Fill(rng() % (rng() % 3 ? 30 : 400), std::uint8_t(rng()));
        Write(l, slot, bUnset ? std::nullopt : std::optional<Bytes>(v));
        ops << slot << " " << (bUnset ? "unset" : hex(v)) << " " << hex(Stream(l)) << "\n";
    }
    ops.close();
    const std::string out = tabletest::RunPython(
        dir, "import sys\nsys.path.insert(0, '" + std::string(JEX_SOURCE_DIR) + "/tools/models')\nimport jxy\n"
             "prop, more = b'\\xff' * 275, b''\n"
             "bad = 0\n"
             "for n, line in enumerate(open('ops.txt')):\n"
             "    w = line.split()\n"
             "    if w[0] == 'reset':\n"
             "        prop, more = b'\\xff' * 275, b''\n"
             "        continue\n"
             "    v = None if w[1] == 'unset' else (b'' if w[1] == '-' else bytes.fromhex(w[1]))\n"
             "    prop, more = jxy.write_slot(prop, more, int(w[0]), v)\n"
             "    if (prop + more).hex() != w[2]:\n"
             "        bad += 1\n"
             "        print('step', n, 'differs')\n"
             "print('bad', bad)\n");
    EXPECT_EQ(out, "bad 0\n");
    jextest::RemoveTree(dir);
}

// Hidden values: the built-in key at block record + slot - 1; sealed values:
// the dictionary key at block id + slot with the CRC-32 behind, which a
// change of any stored byte breaks. The Python model reads both.
TEST(PropertyList, HiddenAndSealedValues)
{
    const Bytes key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't', '!'};
    Bytes hidden = plain;
    DdHideValue(7, 2, hidden.data(), std::uint32_t(hidden.size()));
    EXPECT_NE(hidden, plain);
    Bytes back = hidden;
    DdHideValue(7, 2, back.data(), std::uint32_t(back.size()));
    EXPECT_EQ(back, plain);

    Bytes sealed(plain.size() + 4);
    DdSealValue(key.data(), 40, 3, plain.data(), std::uint32_t(plain.size()), sealed.data());
    Bytes opened = sealed;
    std::uint32_t n = 0;
    EXPECT_EQ(DdUnsealValue(key.data(), 40, 3, opened.data(), std::uint32_t(opened.size()), &n), 0u);
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + n), plain);
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes bad = sealed;
        bad[i] ^= 0x01;
        EXPECT_EQ(DdUnsealValue(key.data(), 40, 3, bad.data(), std::uint32_t(bad.size()), &n), 5127u) << i;
    }
    Bytes wrongBlock = sealed;
    EXPECT_EQ(DdUnsealValue(key.data(), 41, 3, wrongBlock.data(), std::uint32_t(wrongBlock.size()), &n), 5127u);
    Bytes three(3, 0);
    EXPECT_EQ(DdUnsealValue(key.data(), 40, 3, three.data(), 3, &n), 5133u);
    EXPECT_EQ(DdUnsealValue(key.data(), 40, 3, three.data(), 0, &n), 0u);
    EXPECT_EQ(n, 0u);

    const std::string dir = jextest::MakeTempFolder("ddseal");
    auto hex = [](const Bytes &b) { return ddtest::DdHex(b); };
    const std::string out = tabletest::RunPython(
        dir, "import sys\nsys.path.insert(0, '" + std::string(JEX_SOURCE_DIR) + "/tools/models')\nimport jxy\n"
             "key = bytes(range(1, 21))\n"
             "print(jxy.hide(7, 2, bytes.fromhex('" + hex(hidden) + "')))\n"
             "print(jxy.unseal(key, 40, 3, bytes.fromhex('" + hex(sealed) + "')))\n"
             "print(jxy.seal(key, 40, 3, b'secret!').hex())\n");
    EXPECT_EQ(out, "b'secret!'\nb'secret!'\n" + hex(sealed) + "\n");
    jextest::RemoveTree(dir);
}
