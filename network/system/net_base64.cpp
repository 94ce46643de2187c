/*
 * Converts bytes to and from base64 text with the standard alphabet and '=' padding. Encoding
 * indexes the alphabet directly. Decoding goes through a 256-entry table, built at compile time,
 * that maps each alphabet character to its 6-bit value and every other byte to 64, so one
 * comparison finds where the text ends.
 */
#include "network/system/net_base64.h"

#include <array>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char outside = 64;

constexpr std::array<unsigned char, 256> make_decode_table()
{
    std::array<unsigned char, 256> table{};
    // Everything starts as 64 so any byte not in the alphabet, '=' and NUL included, reads as
    // outside.
    for (auto &entry : table) entry = outside;
    for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr std::array<unsigned char, 256> decode_table = make_decode_table();

unsigned char value_of(char c) { return decode_table[static_cast<unsigned char>(c)]; }

}  // namespace

int base64_encode(char *out, const unsigned char *in, int length)
{
    char *start = out;
    int i = 0;
    // Each whole three-byte group becomes four characters, taking six bits at a time from the top.
    for (; i + 2 < length; i += 3) {
        unsigned group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        *out++ = alphabet[(group >> 18) & 63];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = alphabet[(group >> 6) & 63];
        *out++ = alphabet[group & 63];
    }
    // For length 4, one group is done and left is 1: two characters then '==', 8 characters plus
    // the NUL, so 9 is returned.
    int left = length - i;
    if (left > 0) {
        unsigned group = in[i] << 16;
        if (left == 2) group |= in[i + 1] << 8;
        *out++ = alphabet[(group >> 18) & 63];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = left == 2 ? alphabet[(group >> 6) & 63] : '=';
        *out++ = '=';
    }
    *out++ = '\0';
    return static_cast<int>(out - start);
}

int base64_decode(unsigned char *out, const char *in)
{
    int n = 0;
    while (value_of(in[n]) < outside) ++n;
    int result = 3 * ((n + 3) / 4);

    int remaining = n;
    const char *p = in;
    // Stops with 1 to 4 characters left (0 for empty text), so the last quartet, possibly short,
    // is handled below; a single leftover character yields no byte.
    for (; remaining > 4; remaining -= 4, p += 4) {
        *out++ = static_cast<unsigned char>(value_of(p[0]) << 2 | value_of(p[1]) >> 4);
        *out++ = static_cast<unsigned char>(value_of(p[1]) << 4 | value_of(p[2]) >> 2);
        *out++ = static_cast<unsigned char>(value_of(p[2]) << 6 | value_of(p[3]));
    }
    if (remaining >= 2) *out++ = static_cast<unsigned char>(value_of(p[0]) << 2 | value_of(p[1]) >> 4);
    if (remaining >= 3) *out++ = static_cast<unsigned char>(value_of(p[1]) << 4 | value_of(p[2]) >> 2);
    if (remaining == 4) *out++ = static_cast<unsigned char>(value_of(p[2]) << 6 | value_of(p[3]));
    // Three bytes per started quartet, less what a short one lacks: for "TWE=" n is 3, result 3,
    // remaining 3, so 3 - 1 = 2.
    return result - (4 - remaining) % 4;
}
