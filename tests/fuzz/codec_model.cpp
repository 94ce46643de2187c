/*
 * A reference model of the message format text. model_items splits a format into count-and-letter
 * items and stops at the first character that is not a codec letter. model_packed_size sums the
 * bytes those items describe. system_formats lists real formats that the fuzz targets compare the
 * library against.
 */
#include "codec_model.h"

#include <ctype.h>

std::vector<model_item> model_items(const std::string &format)
{
    std::vector<model_item> items;
    size_t at = 0;
    for (;;) {
        uint64_t count = 0;
        bool digits = false;
        while (at < format.size() && format[at] >= '0' && format[at] <= '9') {
            // Once the count reaches 2^40, further digits no longer multiply it, so the largest
            // value, below 2^44, never overflows 64 bits.
            if (count < (uint64_t(1) << 40)) count = count * 10 + uint64_t(format[at] - '0');
            digits = true;
            ++at;
        }
        // Past the end, the letter is 0, which falls to the default and ends the list; a trailing
        // count with no letter is dropped.
        char letter = at < format.size() ? static_cast<char>(toupper(static_cast<unsigned char>(format[at]))) : 0;
        ++at;
        switch (letter) {
        case 'B': case 'C': case 'E': case 'F': case 'H': case 'L': case 'M': case 'P': case 'S':
            // Without digits the count is 1, while "0E" keeps an explicit 0. For example, "2P1P"
            // gives {2,'P',2} and {1,'P',4}.
            items.push_back({digits ? count : 1, letter, at});
            break;
        default:
            return items;
        }
    }
}

uint64_t model_packed_size(const std::string &format)
{
    uint64_t size = 0;
    bool has_block = false;
    for (const model_item &item : model_items(format)) {
        switch (item.letter) {
        // B ignores its count; E likewise adds 1 whatever its count.
        case 'B': size += 2 + 1312; has_block = true; break;
        case 'E': size += 1; break;
        case 'H': size += 2 * item.count; break;
        case 'L': case 'F': size += 4 * item.count; break;
        default: size += item.count; break;
        }
    }
    // "2P2P1P2P1P5EBL" sums 8 for the P items, 1 for E, 1314 for B and 4 for L, which is 1327,
    // raised to 1406.
    return has_block && size < 1406 ? 1406 : size;
}

const char *const system_formats[] = {
    "H2P1P2P1P", "2PH1P2P1P", "2P2PC2P1P", "2P2P1PH1P", "2P2P1P2PC", "2P2P1P2P1PC",
    "2P2P1P2P1P0E", "2P2P1P2P1P1EL", "2P2P1P2P1P192EC256S",
    "2P2P1P2P1P37EL16S64S64S16SCCLCCFL", "2P2P1P2P1P129ELHHHHHHHHHHHH64M",
    "2P2P1P2P1P89EH", "2P2P1P2P1P97EHCCCCC", "2P2P1P2P1P98EHCCCCHHC", "2P2P1P2P1P98EC",
    "2P2P1P2P1P80ECCHCHCHCHC", "2P2P1P2P1P80EC", "2P2P1P2P1P79ECHCHC", "2P2P1P2P1P79EC",
    "2P2P1P2P1P81EH", "2P2P1P2P1P81EC", "2P2P1P2P1P91EH1024M", "2P2P1P2P1P91EC",
    "2P2P1P2P1P90E1024M", "2P2P1P2P1P83EH32M", "2P2P1P2P1P83EC", "2P2P1P2P1P87E32M",
    "2P2P1P2P1P82EH32M", "2P2P1P2P1P82EC", "2P2P1P2P1P84E32M", "2P2P1P2P1P85ECH",
    "2P2P1P2P1P88EH", "2P2P1P2P1P88EC", "C128SLL", "C128S128S", "128SLL", "128S128S", "L",
    // B is in no message of the system, but a peer may choose its length.
    "2P2P1P2P1P5EBL", "2P2P1P2P1P1PBHB",
};
// The count comes from the array's size, so formats added to the list are counted.
const int system_format_count = sizeof system_formats / sizeof system_formats[0];
