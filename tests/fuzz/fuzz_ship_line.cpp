// daylog-ship's line to row: any bytes daylogd may have written (a report's text is a sender's)
// read for their stamp and level, and written as one row of COPY's text format into exactly the
// room the carrier gives it. The row must hold its five fields and one line end, whatever the
// line holds, and its bytea field must give the line back byte for byte.
#include <string.h>

#include "daylog_ship/ship_line.h"
#include "fuzz_support.h"

namespace {

// The bytes a bytea field in COPY's escape form stands for: COPY takes "\\" as one backslash,
// then bytea reads "\\" as a backslash and "\ooo" as the byte of that octal value.
fuzz_bytes decode_bytea_field(const char *field, size_t length)
{
    std::string unescaped;  // COPY's level
    for (size_t i = 0; i < length; ++i) {
        FUZZ_CHECK(field[i] != '\t' && field[i] != '\n' && field[i] != '\r');
        if (field[i] == '\\') {
            FUZZ_CHECK(i + 1 < length && field[i + 1] == '\\');
            ++i;
        }
        unescaped += field[i];
    }
    fuzz_bytes bytes;  // bytea's level
    for (size_t i = 0; i < unescaped.size(); ++i) {
        if (unescaped[i] != '\\') {
            bytes.push_back(static_cast<uint8_t>(unescaped[i]));
            continue;
        }
        FUZZ_CHECK(i + 1 < unescaped.size());
        if (unescaped[i + 1] == '\\') {
            bytes.push_back('\\');
            ++i;
            continue;
        }
        FUZZ_CHECK(i + 3 < unescaped.size());
        int value = 0;
        for (int k = 1; k <= 3; ++k) {
            const char digit = unescaped[i + static_cast<size_t>(k)];
            FUZZ_CHECK(digit >= '0' && digit <= '7');
            value = value * 8 + (digit - '0');
        }
        FUZZ_CHECK(value <= 255);
        bytes.push_back(static_cast<uint8_t>(value));
        i += 3;
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const ship_line_fields fields = ship_parse_line(reinterpret_cast<const char *>(data), size);
    FUZZ_CHECK(memchr(fields.stamp, '\0', sizeof fields.stamp) != nullptr);
    FUZZ_CHECK(fields.has_stamp == (fields.stamp[0] != '\0'));
    FUZZ_CHECK(fields.level >= -1 && fields.level <= 255);

    const size_t room = ship_copy_row_size(size);
    auto row_block = exact_block(room);
    char *row = reinterpret_cast<char *>(row_block.get());
    const size_t length = ship_copy_row(INT64_MAX, INT64_MAX, fields.has_stamp ? fields.stamp : nullptr,
                                        fields.level, data, size, row);
    FUZZ_CHECK(length <= room);
    FUZZ_CHECK(length > 0 && row[length - 1] == '\n');
    FUZZ_CHECK(memchr(row, '\n', length - 1) == nullptr);

    // Five fields: the line is the last, after the fourth tab.
    size_t tabs = 0;
    size_t line_start = 0;
    for (size_t i = 0; i + 1 < length; ++i) {
        if (row[i] != '\t') continue;
        if (++tabs == 4) line_start = i + 1;
    }
    FUZZ_CHECK(tabs == 4);
    const fuzz_bytes back = decode_bytea_field(row + line_start, length - 1 - line_start);
    FUZZ_CHECK(back == fuzz_bytes(data, data + size));
    return 0;
}
