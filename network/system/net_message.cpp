#include "network/system/net_message.h"

#include <string.h>

namespace {

// One parsed format item. `letter` is upper case, or 0 at the end of the format.
struct format_item {
    uint32_t count;
    char letter;
};

format_item next_item(const char *&format)
{
    uint32_t count = 0;
    bool has_digits = false;
    while (*format >= '0' && *format <= '9') {
        count = count * 10 + static_cast<uint32_t>(*format - '0');  // wraps on absurd counts
        has_digits = true;
        ++format;
    }
    char letter = *format;
    if (letter != '\0') ++format;
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (strchr("BCEFHLMPS", letter) == nullptr || letter == '\0') letter = 0;
    return {has_digits ? count : 1, letter};
}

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

void vunpack_message(const uint8_t *buffer, const char *format, va_list args)
{
    const uint8_t *in = buffer;
    for (;;) {
        format_item item = next_item(format);
        switch (item.letter) {
        case 0:
            return;
        case 'S': {
            char *text = va_arg(args, char *);
            if (text) {
                size_t copied = strnlen(reinterpret_cast<const char *>(in), item.count);
                memcpy(text, in, copied);
                text[copied] = '\0';
            }
            in += item.count;
            break;
        }
        case 'M': {
            uint8_t *data = va_arg(args, uint8_t *);
            if (data) memcpy(data, in, item.count);
            in += item.count;
            break;
        }
        case 'B': {
            int *length_out = va_arg(args, int *);
            uint8_t *data = va_arg(args, uint8_t *);
            uint32_t length = get_be(in, 2);
            in += 2;
            if (length_out) *length_out = static_cast<int>(length);
            if (data) memcpy(data, in, length < net_message_block_max ? length : net_message_block_max);
            in += length;
            break;
        }
        case 'E':
            in += 1;
            break;
        case 'P':
            in += item.count;
            break;
        case 'F':
            for (uint32_t i = 0; i < item.count; ++i, in += 4) {
                float *value = va_arg(args, float *);
                if (value) {
                    uint32_t bits = get_be(in, 4);
                    memcpy(value, &bits, sizeof bits);
                }
            }
            break;
        default: {  // C, H, L
            int width = value_width(item.letter);
            for (uint32_t i = 0; i < item.count; ++i, in += width) {
                int *value = va_arg(args, int *);
                if (value) *value = static_cast<int>(get_be(in, width));
            }
            break;
        }
        }
    }
}

void unpack_message(const uint8_t *buffer, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vunpack_message(buffer, format, args);
    va_end(args);
}

int packed_size(const char *format)
{
    int size = 0;
    for (;;) {
        format_item item = next_item(format);
        switch (item.letter) {
        case 0: return size;
        case 'B': return net_message_block_format_size;
        case 'E': size += 1; break;
        case 'H': size += 2 * static_cast<int>(item.count); break;
        case 'L':
        case 'F': size += 4 * static_cast<int>(item.count); break;
        default: size += static_cast<int>(item.count); break;  // C, P, S, M
        }
    }
}
