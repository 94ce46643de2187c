#include "network/system/net_crc.h"

#include <array>

namespace {

using crc_table = std::array<uint16_t, 256>;

// slice[0] is the usual table: the register after shifting byte n through eight steps of the
// polynomial. slice[k][n] is what byte n contributes when k more bytes follow it, so eight
// bytes can be folded into the register with eight look-ups instead of eight dependent steps.
constexpr std::array<crc_table, 8> make_crc_slices()
{
    std::array<crc_table, 8> slice{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t reg = n << 8;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x8000) ? ((reg << 1) ^ 0x1021) : (reg << 1);
        slice[0][n] = static_cast<uint16_t>(reg);
    }
    for (size_t k = 1; k < slice.size(); ++k)
        for (uint32_t n = 0; n < 256; ++n) {
            uint16_t previous = slice[k - 1][n];
            slice[k][n] = static_cast<uint16_t>((previous << 8) ^ slice[0][previous >> 8]);
        }
    return slice;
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

constexpr std::array<crc_table, 8> crc_slices = make_crc_slices();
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
    const auto &s = crc_slices;
    uint16_t reg = 0xFFFF;
    for (; length >= 8; length -= 8, data += 8)
        reg = s[7][data[0] ^ (reg >> 8)] ^ s[6][data[1] ^ (reg & 0xFF)] ^ s[5][data[2]] ^ s[4][data[3]] ^
              s[3][data[4]] ^ s[2][data[5]] ^ s[1][data[6]] ^ s[0][data[7]];
    for (; length > 0; --length, ++data)
        reg = static_cast<uint16_t>((reg << 8) ^ s[0][(reg >> 8) ^ *data]);
    return static_cast<uint16_t>(reg ^ 0xFFFF);
}
