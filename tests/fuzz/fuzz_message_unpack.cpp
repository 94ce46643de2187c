// Unpacking messages: the formats the system uses and arbitrary format strings, over arbitrary
// bytes. The message buffer is exactly as long as the format allows and every destination is
// exactly as large as its item needs, so any byte read or written past them is reported.
// Every stored item is compared with the codec's description.
#include <string.h>

#include "codec_model.h"
#include "fuzz_support.h"
#include "network/system/net_message.h"

namespace {

constexpr int max_pointers = 48;
constexpr uint64_t max_message = 1 << 18;

struct destination {
    char letter;
    uint64_t size;  // bytes of the block
    std::unique_ptr<uint8_t[]> block;
};

uint32_t big_endian(const uint8_t *in, int width)
{
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | in[i];
    return value;
}

int width_of(char letter) { return letter == 'C' ? 1 : letter == 'H' ? 2 : 4; }

// Compares what one pointer received with what the description says it gets from `in`.
void check_item(const destination &d, uint64_t count, const uint8_t *in)
{
    const uint8_t *out = d.block.get();
    switch (d.letter) {
    case 'C': case 'H': case 'L': case 'F': {
        uint32_t expected = big_endian(in, width_of(d.letter));
        uint32_t stored;
        memcpy(&stored, out, 4);
        FUZZ_CHECK(stored == expected);
        break;
    }
    case 'S': {
        size_t copied = strnlen(reinterpret_cast<const char *>(in), count);
        FUZZ_CHECK(memcmp(out, in, copied) == 0);
        FUZZ_CHECK(out[copied] == 0);
        for (uint64_t i = copied + 1; i < d.size; ++i) FUZZ_CHECK(out[i] == 0xA5);
        break;
    }
    case 'M':
        FUZZ_CHECK(count == 0 || memcmp(out, in, count) == 0);
        break;
    default:
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    std::string format;
    if (input.ConsumeBool())
        format = system_formats[input.ConsumeIntegralInRange<int>(0, system_format_count - 1)];
    else
        format = input.ConsumeRandomLengthString(48);
    uint64_t null_mask = input.ConsumeIntegral<uint64_t>();

    // The destinations, one per pointer the format takes; the format is cut before an item
    // that would take more than we pass.
    std::vector<model_item> items = model_items(format);
    std::vector<destination> destinations;
    uint64_t message_size = 0;
    bool has_block = false;
    size_t kept = 0;
    for (const model_item &item : items) {
        uint64_t pointers = 0, bytes = 0;
        switch (item.letter) {
        case 'C': case 'H': case 'L': case 'F':
            pointers = item.count;
            bytes = item.count * uint64_t(width_of(item.letter));
            break;
        case 'S': case 'M': pointers = 1; bytes = item.count; break;
        case 'B': pointers = 2; bytes = 2 + net_message_block_max; break;
        case 'E': bytes = 1; break;
        default: bytes = item.count; break;  // P
        }
        if (destinations.size() + pointers > max_pointers || message_size + bytes > max_message) break;
        message_size += bytes;
        if (item.letter == 'B') {
            has_block = true;
            destinations.push_back({'B', 4, exact_block(4)});
            destinations.push_back({'b', net_message_block_max, exact_block(net_message_block_max)});
        } else if (item.letter == 'S' || item.letter == 'M') {
            uint64_t n = item.letter == 'S' ? item.count + 1 : item.count;
            destinations.push_back({item.letter, n, exact_block(n)});
        } else {
            for (uint64_t i = 0; i < pointers; ++i) destinations.push_back({item.letter, 4, exact_block(4)});
        }
        ++kept;
    }
    format.resize(kept ? items[kept - 1].end : 0);
    items.resize(kept);
    if (has_block && message_size < net_message_block_format_size) message_size = net_message_block_format_size;

    std::unique_ptr<uint8_t[]> message = exact_block(message_size, 0);
    fuzz_bytes bytes = input.ConsumeRemainingBytes<uint8_t>();
    size_t copied = bytes.size() < message_size ? bytes.size() : message_size;
    if (copied) memcpy(message.get(), bytes.data(), copied);

    void *p[max_pointers] = {};
    for (size_t i = 0; i < destinations.size(); ++i)
        if (!(null_mask >> (i % 64) & 1)) p[i] = destinations[i].block.get();
    unpack_message(message.get(), format.c_str(), p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
                   p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15], p[16], p[17], p[18],
                   p[19], p[20], p[21], p[22], p[23], p[24], p[25], p[26], p[27], p[28], p[29],
                   p[30], p[31], p[32], p[33], p[34], p[35], p[36], p[37], p[38], p[39], p[40],
                   p[41], p[42], p[43], p[44], p[45], p[46], p[47]);

    // Walk the format again and compare every stored item with the bytes it came from. After
    // a B field that claims more than 1312 bytes the message no longer says where later items
    // lie: they read as zero (texts empty), and a later B field stores length 0 and no data.
    const uint8_t *in = message.get();
    bool zeros = false;
    size_t d = 0;
    static const uint8_t nothing[8] = {};
    for (const model_item &item : items) {
        switch (item.letter) {
        case 'C': case 'H': case 'L': case 'F':
            for (uint64_t i = 0; i < item.count; ++i, ++d) {
                if (p[d]) check_item(destinations[d], 1, zeros ? nothing : in);
                if (!zeros) in += width_of(item.letter);
            }
            break;
        case 'S': case 'M':
            if (p[d]) check_item(destinations[d], zeros ? 0 : item.count, zeros ? nothing : in);
            if (zeros && p[d] && item.letter == 'M') {
                for (uint64_t i = 0; i < item.count; ++i) FUZZ_CHECK(destinations[d].block[i] == 0);
            }
            ++d;
            if (!zeros) in += item.count;
            break;
        case 'B': {
            uint32_t length = zeros ? 0 : big_endian(in, 2);
            uint32_t carried = length < net_message_block_max ? length : net_message_block_max;
            if (p[d]) {
                int stored;
                memcpy(&stored, destinations[d].block.get(), 4);
                FUZZ_CHECK(stored == static_cast<int>(length));
            }
            if (p[d + 1]) {
                const uint8_t *out = destinations[d + 1].block.get();
                FUZZ_CHECK(carried == 0 || memcmp(out, in + 2, carried) == 0);
                for (uint32_t i = carried; i < net_message_block_max; ++i) FUZZ_CHECK(out[i] == 0xA5);
            }
            d += 2;
            if (!zeros) in += 2 + carried;
            zeros = zeros || length > carried;
            break;
        }
        case 'E': if (!zeros) in += 1; break;
        default: if (!zeros) in += item.count; break;  // P
        }
    }
    FUZZ_CHECK(static_cast<uint64_t>(in - message.get()) <= message_size);
    return 0;
}
