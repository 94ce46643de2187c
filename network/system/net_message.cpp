/*
 * Packs and unpacks messages by format string: next_item yields one item at a time and advances
 * the format pointer, and packing, unpacking and packed_size each loop until it yields letter 0.
 * Numbers are big-endian fields of the width value_width gives, and floats travel as
 * single-precision bit patterns. Unpacking keeps a flag that turns every item after an overlong B
 * length into zeros.
 */
#include "network/system/net_message.h"

#include <limits.h>
#include <string.h>

namespace {

// One parsed format item. `letter` is upper case, or 0 at the end of the format. `count` keeps
// the low 32 bits of the written number (an E byte takes its low 8 bits); `huge` tells that
// the number itself does not fit them, so no size can be taken from `count`.
struct format_item {
    uint32_t count;
    bool huge;
    char letter;
};

// Keeps the low 32 bits of the number at every digit, so "4294967297C" gives count 1 with huge
// set; no digits means a count of 1. The NUL is never stepped over, so a call at the end returns
// letter 0 again.
format_item next_item(const char *&format)
{
    uint32_t count = 0;
    bool huge = false;
    bool has_digits = false;
    while (*format >= '0' && *format <= '9') {
        uint64_t wide = uint64_t{count} * 10 + static_cast<uint32_t>(*format - '0');
        huge = huge || wide > UINT32_MAX;
        count = static_cast<uint32_t>(wide);
        has_digits = true;
        ++format;
    }
    char letter = *format;
    if (letter != '\0') ++format;
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (strchr("BCEFHLMPS", letter) == nullptr || letter == '\0') letter = 0;
    return {has_digits ? count : 1, huge, letter};
}

// Writes the low `width` bytes of value, most significant first: 0x1234 with width 2 gives 0x12
// 0x34, and with width 1 only 0x34.
void put_be(uint8_t *out, uint32_t value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint32_t get_be(const uint8_t *in, int width)
{
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | in[i];
    return value;
}

// Narrows to float first, so the bits sent are those of the single-precision value.
uint32_t float_bits(double value)
{
    float single = static_cast<float>(value);
    uint32_t bits;
    memcpy(&bits, &single, sizeof bits);
    return bits;
}

int value_width(char letter)
{
    switch (letter) {
    case 'C': return 1;
    case 'H': return 2;
    default: return 4;  // L, F
    }
}

}  // namespace

// Returns how far out moved, trailing P items included, so "2P1C" returns 3. A text of count bytes
// or more is cut and sent with no NUL; a null S, M or B pointer packs zeros. B takes its length
// argument before its data pointer.
int vpack_message(uint8_t *buffer, const char *format, va_list args)
{
    uint8_t *out = buffer;
    for (;;) {
        format_item item = next_item(format);
        switch (item.letter) {
        case 0:
            return static_cast<int>(out - buffer);
        case 'S': {
            const char *text = va_arg(args, const char *);
            size_t copied = text ? strnlen(text, item.count) : 0;
            if (copied) memcpy(out, text, copied);
            memset(out + copied, 0, item.count - copied);
            out += item.count;
            break;
        }
        case 'M': {
            const uint8_t *data = va_arg(args, const uint8_t *);
            if (data)
                memcpy(out, data, item.count);
            else
                memset(out, 0, item.count);
            out += item.count;
            break;
        }
        case 'B': {
            unsigned length = va_arg(args, unsigned);
            const uint8_t *data = va_arg(args, const uint8_t *);
            // Both the stored length and the bytes copied are capped: a length of 2000 sends
            // length 1312 and 1312 bytes.
            if (length > net_message_block_max) length = net_message_block_max;
            put_be(out, length, 2);
            out += 2;
            if (data)
                memcpy(out, data, length);
            else
                memset(out, 0, length);
            out += length;
            break;
        }
        // Takes no argument: "192E" writes 192, and a count above 255 keeps its low 8 bits.
        case 'E':
            *out++ = static_cast<uint8_t>(item.count);
            break;
        case 'P':
            out += item.count;
            break;
        case 'F':
            for (uint32_t i = 0; i < item.count; ++i, out += 4) put_be(out, float_bits(va_arg(args, double)), 4);
            break;
        default: {  // C, H, L
            int width = value_width(item.letter);
            for (uint32_t i = 0; i < item.count; ++i, out += width)
                put_be(out, static_cast<uint32_t>(va_arg(args, int)), width);
            break;
        }
        }
    }
}

int pack_message(uint8_t *buffer, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int length = vpack_message(buffer, format, args);
    va_end(args);
    return length;
}

// Takes pointers in packing's order; until zeros is set, in moves past every item's bytes even
// when its pointer is null. A received B length of 2000 is stored as 2000, 1312 bytes are copied,
// and the call returns 0.
int vunpack_message(const uint8_t *buffer, const char *format, va_list args)
{
    // After a B field that claims more than it may carry, the message no longer says where the
    // later items lie: they read as zero instead of from wherever its length points.
    const uint8_t *in = buffer;
    bool zeros = false;
    for (;;) {
        format_item item = next_item(format);
        switch (item.letter) {
        case 0:
            return zeros ? 0 : 1;
        case 'S': {
            char *text = va_arg(args, char *);
            if (text) {
                size_t copied = zeros ? 0 : strnlen(reinterpret_cast<const char *>(in), item.count);
                memcpy(text, in, copied);
                text[copied] = '\0';
            }
            in += zeros ? 0 : item.count;
            break;
        }
        case 'M': {
            uint8_t *data = va_arg(args, uint8_t *);
            if (data && zeros)
                memset(data, 0, item.count);
            else if (data)
                memcpy(data, in, item.count);
            in += zeros ? 0 : item.count;
            break;
        }
        case 'B': {
            int *length_out = va_arg(args, int *);
            uint8_t *data = va_arg(args, uint8_t *);
            uint32_t length = zeros ? 0 : get_be(in, 2);
            if (length_out) *length_out = static_cast<int>(length);
            // After the flag, a B reports length 0 and leaves its data buffer as it was, while S
            // and M are cleared.
            if (zeros) break;
            in += 2;
            uint32_t carried = length < net_message_block_max ? length : net_message_block_max;
            if (data) memcpy(data, in, carried);
            in += carried;
            // Reached only while zeros is false, so the flag is never cleared once set.
            zeros = length > carried;
            break;
        }
        case 'E':
        case 'P':
            in += zeros ? 0 : (item.letter == 'E' ? 1 : item.count);
            break;
        case 'F':
            for (uint32_t i = 0; i < item.count; ++i) {
                float *value = va_arg(args, float *);
                uint32_t bits = zeros ? 0 : get_be(in, 4);
                if (value) memcpy(value, &bits, sizeof bits);
                in += zeros ? 0 : 4;
            }
            break;
        default: {  // C, H, L
            int width = value_width(item.letter);
            for (uint32_t i = 0; i < item.count; ++i) {
                int *value = va_arg(args, int *);
                // get_be is unsigned, so C and H come out zero-extended: byte 0xFF gives 255.
                if (value) *value = zeros ? 0 : static_cast<int>(get_be(in, width));
                in += zeros ? 0 : width;
            }
            break;
        }
        }
    }
}

int unpack_message(const uint8_t *buffer, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int whole = vunpack_message(buffer, format, args);
    va_end(args);
    return whole;
}

// B items are counted apart because their data size varies: "2P2P1P2P1P1EB" sums 8 + 1 + 2 = 11,
// adds 1312 to make 1323, and returns 1406.
int packed_size(const char *format)
{
    // Summed in 64 bits and given up once past INT_MAX: no count can wrap the result into a
    // size that a caller's check would let through.
    uint64_t fixed = 0;
    uint64_t blocks = 0;
    for (;;) {
        format_item item = next_item(format);
        switch (item.letter) {
        case 0: {
            if (blocks == 0) return static_cast<int>(fixed);
            // Each B may carry its full data; the result is never below the datagram bound.
            uint64_t size = fixed + blocks * net_message_block_max;
            if (size > INT_MAX) return INT_MAX;
            return size > net_message_block_format_size ? static_cast<int>(size) : net_message_block_format_size;
        }
        case 'B': fixed += 2; ++blocks; break;
        case 'E': fixed += 1; break;
        case 'H': fixed += 2 * uint64_t{item.count}; break;
        case 'L':
        case 'F': fixed += 4 * uint64_t{item.count}; break;
        default: fixed += item.count; break;  // C, P, S, M
        }
        // E and B take no size from their count.
        bool sized = item.letter != 'E' && item.letter != 'B';
        // Checked after every item: "5000000000P" returns INT_MAX at once through the huge flag,
        // before later items are added.
        if (fixed > INT_MAX || (item.huge && sized)) return INT_MAX;
    }
}

// Each format skips the other seven bytes with P, so each call writes one field only; every call
// returns 8, and the last result is returned.
int pack_header(uint8_t *message, int send_id, int satellite_id)
{
    pack_message(message, net_header::send_id, send_id);
    pack_message(message, net_header::word_a, net_header::word_a_value);
    pack_message(message, net_header::satellite_id, satellite_id);
    pack_message(message, net_header::word_b, net_header::word_b_value);
    return pack_message(message, net_header::byte_c, net_header::byte_c_value);
}
