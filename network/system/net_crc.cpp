#include "network/system/net_crc.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> make_crc_table()
{
    std::array<uint16_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t reg = n << 8;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x8000) ? ((reg << 1) ^ 0x1021) : (reg << 1);
        table[n] = static_cast<uint16_t>(reg);
    }
    return table;
}

// The scramble table is the byte stream of a 32-bit xorshift generator (shifts 13, 17, 5)
// seeded with 0x2545F491, one byte (the low 8 bits) per step. Changing the rule or the seed
// breaks every peer that scrambles, so both stay fixed.
constexpr std::array<uint8_t, net_scramble_table_size> make_scramble_table()
{
    std::array<uint8_t, net_scramble_table_size> table{};
    uint32_t state = 0x2545F491u;
    for (size_t i = 0; i < table.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        table[i] = static_cast<uint8_t>(state);
    }
    return table;
}

constexpr std::array<uint16_t, 256> crc_table = make_crc_table();
constexpr std::array<uint8_t, net_scramble_table_size> scramble_table = make_scramble_table();

}  // namespace

const uint8_t *net_scramble_table() { return scramble_table.data(); }

void scramble_payload(uint8_t *out, const uint8_t *in, uint32_t length)
{
    size_t index = length % net_scramble_table_size;
    for (uint32_t i = 0; i < length; ++i) {
        out[i] = in[i] ^ scramble_table[index];
        if (++index == net_scramble_table_size) index = 0;
    }
}

void unscramble_payload(uint8_t *out, const uint8_t *in, uint32_t length)
{
    scramble_payload(out, in, length);
}

uint16_t crc16(const uint8_t *data, uint32_t length)
{
    uint16_t reg = 0xFFFF;
    for (uint32_t i = 0; i < length; ++i)
        reg = static_cast<uint16_t>((reg << 8) ^ crc_table[((reg >> 8) ^ data[i]) & 0xFF]);
    return static_cast<uint16_t>(reg ^ 0xFFFF);
}
