#include "network/system/net_crc.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/report_frames.h"

namespace {

TEST(Crc16, KnownValues)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16(digits, 9), 0xD64E);
    EXPECT_EQ(crc16(digits, 0), 0x0000);
    const uint8_t one_zero[] = {0};
    EXPECT_NE(crc16(one_zero, 1), crc16(digits, 0));
}

// The CRC computed one bit at a time, straight from its parameters.
uint16_t crc16_bitwise(const uint8_t *data, size_t length)
{
    uint16_t reg = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        reg ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            reg = static_cast<uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
    }
    return static_cast<uint16_t>(reg ^ 0xFFFF);
}

TEST(Crc16, AgreesWithTheBitwiseDefinitionForEveryLengthAndAlignment)
{
    std::vector<uint8_t> data(320);
    uint32_t state = 12345;
    for (auto &byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t length = 0; length + offset <= 300; ++length)
            ASSERT_EQ(crc16(data.data() + offset, static_cast<uint32_t>(length)),
                      crc16_bitwise(data.data() + offset, length))
                << "offset " << offset << " length " << length;
}

// Known answers, computed apart from this code: every build (32-bit ones too) must give them.
TEST(Crc16, KnownAnswers)
{
    bytes all_values(256);
    for (size_t i = 0; i < all_values.size(); ++i) all_values[i] = static_cast<uint8_t>(i);
    const struct {
        const char *name;
        bytes data;
        uint16_t crc;
    } cases[] = {
        {"A", {'A'}, 0x46EA},
        {"0..255", all_values, 0xC042},
        {"1400 x FF", bytes(1400, 0xFF), 0xC4F4},
        {"disk full report", report_payload(5, "disk full"), 0x1C93},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(crc16(c.data.data(), static_cast<uint32_t>(c.data.size())), c.crc);
    }
}

// The table follows from its generator rule and seed; peers depend on every byte of it.
TEST(Scramble, KnownAnswers)
{
    const uint8_t *table = net_scramble_table();
    EXPECT_EQ(crc16(table, static_cast<uint32_t>(net_scramble_table_size)), 0x0C0A);
    EXPECT_EQ(table[0], 58);
    EXPECT_EQ(table[1023], 130);
    const uint8_t abc[] = {'a', 'b', 'c'};
    uint8_t out[3];
    scramble_payload(out, abc, 3);
    EXPECT_EQ(bytes(out, out + 3), from_hex("47cd40"));
}

TEST(Scramble, TableIndexStartsAtTheLengthAndWraps)
{
    const uint8_t *table = net_scramble_table();
    struct {
        uint32_t length;
        size_t first_entry;
    } cases[] = {{3, 3}, {1023, 1023}, {2048, 0}, {1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> zeros(c.length, 0), out(c.length, 0);
        scramble_payload(out.data(), zeros.data(), c.length);
        for (uint32_t i = 0; i < c.length; ++i)
            ASSERT_EQ(out[i], table[(c.first_entry + i) % 1024]) << "byte " << i;
    }
}

TEST(Scramble, LengthZeroWritesNothingAndRoundTripsInPlace)
{
    uint8_t untouched = 0x77;
    scramble_payload(&untouched, &untouched, 0);
    EXPECT_EQ(untouched, 0x77);

    std::vector<uint8_t> data(1500);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> copy = data;
    scramble_payload(copy.data(), copy.data(), static_cast<uint32_t>(copy.size()));
    EXPECT_NE(copy, data);
    unscramble_payload(copy.data(), copy.data(), static_cast<uint32_t>(copy.size()));
    EXPECT_EQ(copy, data);
}

// Every peer that scrambles must hold this very table: its CRC-16 and a few entries pin it, so
// a change of the generator, its seed or its byte order cannot pass unnoticed. (The values were
// worked out apart from this code, from the xorshift rule and seed.)
TEST(Scramble, TableIsTheAgreedOne)
{
    const uint8_t *table = net_scramble_table();
    EXPECT_EQ(crc16(table, net_scramble_table_size), 0x0C0A);
    struct {
        size_t index;
        uint8_t value;
    } entries[] = {
        {0, 0x3A}, {1, 0xAB}, {2, 0xAC}, {3, 0x26}, {511, 0x83}, {512, 0x53}, {1022, 0x23}, {1023, 0x82},
    };
    for (const auto &e : entries) {
        SCOPED_TRACE(e.index);
        EXPECT_EQ(table[e.index], e.value);
    }
}

TEST(Scramble, TableIsNotTrivial)
{
    // A table of equal bytes would hide nothing; check the bytes are spread.
    const uint8_t *table = net_scramble_table();
    int seen[256] = {};
    for (size_t i = 0; i < net_scramble_table_size; ++i) seen[table[i]] = 1;
    int distinct = 0;
    for (int s : seen) distinct += s;
    EXPECT_GT(distinct, 200);
}

}  // namespace
