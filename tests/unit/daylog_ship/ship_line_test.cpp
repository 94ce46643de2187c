// Lines of daylogd's log as rows: the stamp and level read from the front, and the bytes of
// the line in COPY's text format. The encoding is checked by decoding it as PostgreSQL does
// (COPY's backslashes first, then bytea's escape form), so any byte value round-trips.
#include "daylog_ship/ship_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ship_line_fields parse(const std::string &line) { return ship_parse_line(line.data(), line.size()); }

TEST(ShipLine, StampAndLevelAreReadFromTheFront)
{
    const struct {
        const char *line;
        const char *stamp;  // "" : none
        int level;
    } rows[] = {
        {"<2026/1/5 09:03:07.042> LEVEL 5: (disk full)", "2026-01-05 09:03:07.042+09", 5},
        {"<2026/12/31 23:59:59.999> LEVEL 255: ()", "2026-12-31 23:59:59.999+09", 255},
        {"<2026/12/17 02:00:00.000> LEVEL 0: (x)", "2026-12-17 02:00:00.000+09", 0},
        {"<2026/12/17 02:00:00.000> Server Name = site-1", "2026-12-17 02:00:00.000+09", -1},
        {"<2028/2/29 00:00:00.000> 0.0.0.0", "2028-02-29 00:00:00.000+09", -1},
        {"<2026/12/17 02:00:00.000> LEVEL 256: (x)", "2026-12-17 02:00:00.000+09", -1},
        {"<2026/12/17 02:00:00.000> LEVEL 5 (x)", "2026-12-17 02:00:00.000+09", -1},
        {"<2026/12/17 02:00:00.000> LEVEL : (x)", "2026-12-17 02:00:00.000+09", -1},
        {"LEVEL 5: (no stamp)", "", -1},
        {"", "", -1},
        {"sh: 1: /home/disk1//etc/center/rp.daily: not found", "", -1},
        {"<2026/2/29 00:00:00.000> not a day", "", -1},
        {"<2026/13/1 00:00:00.000> no month 13", "", -1},
        {"<2026/1/5 9:03:07.042> hour without its zero", "", -1},
        {"<2026/1/5 09:03:07.42> two-digit milliseconds", "", -1},
        {"<2026/1/5 09:03:07.042>no blank", "", -1},
        {"<2026/1/5 09:03:07.042", "", -1},
        {"<2026/1/5 24:00:00.000> hour 24", "", -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        ship_line_fields f = parse(row.line);
        EXPECT_EQ(f.has_stamp, row.stamp[0] != '\0');
        EXPECT_STREQ(f.stamp, row.stamp);
        EXPECT_EQ(f.level, row.level);
    }
}

// Undoes COPY's text format for one field, then bytea's escape form: what the store keeps.
std::string decode_as_store(const std::string &field)
{
    std::string copy_level;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 1 < field.size()) {
            copy_level += field[++i];  // only "\\" occurs: every other byte is printable
        } else {
            copy_level += field[i];
        }
    }
    std::string bytes;
    for (size_t i = 0; i < copy_level.size(); ++i) {
        if (copy_level[i] != '\\') {
            bytes += copy_level[i];
        } else if (copy_level[i + 1] == '\\') {
            bytes += '\\';
            ++i;
        } else {
            bytes += static_cast<char>((copy_level[i + 1] - '0') * 64 + (copy_level[i + 2] - '0') * 8 +
                                       (copy_level[i + 3] - '0'));
            i += 3;
        }
    }
    return bytes;
}

TEST(ShipLine, EveryByteValueRoundTripsThroughCopyAndBytea)
{
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    const std::string lines[] = {
        all,
        "",
        "\\x41 not hex: a line that starts with a backslash and x",
        "caf\xe9 \xff\xfe not UTF-8 #012 escaped line feed",
        std::string(4096, '\\'),
        "tab\there, CR\rthere, NUL\0inside",
    };
    for (const std::string &line : lines) {
        SCOPED_TRACE(line.size());
        const auto *bytes = reinterpret_cast<const unsigned char *>(line.data());
        size_t size = ship_copy_bytea_size(bytes, line.size());
        std::string out(size + 16, '#');  // junk beyond: the call writes exactly `size` bytes
        ASSERT_EQ(ship_copy_bytea(bytes, line.size(), &out[0]), size);
        EXPECT_EQ(out.substr(size), std::string(16, '#'));
        std::string field = out.substr(0, size);
        for (char c : field) ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << static_cast<int>(c);
        // A value that began "\x" after COPY's decoding would be read as hex by bytea.
        EXPECT_NE(field.compare(0, 3, "\\\\x"), 0);
        EXPECT_EQ(decode_as_store(field), line);
    }
}

TEST(ShipLine, RowHoldsFiveTabSeparatedFieldsAndOneLineEnd)
{
    const std::string line = "<2026/1/5 09:03:07.042> LEVEL 5: (a\tb\\c \x80)";
    std::string out(ship_copy_row_size(line.size()), '#');
    size_t n = ship_copy_row(-42, 1234567890123LL, "2026-01-05 09:03:07.042+09", 5,
                             reinterpret_cast<const unsigned char *>(line.data()), line.size(), &out[0]);
    ASSERT_LE(n, out.size());
    out.resize(n);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), n - 1);
    size_t tabs = 0;
    for (char c : out) tabs += c == '\t';
    EXPECT_EQ(tabs, 4u);
    EXPECT_EQ(out.substr(0, out.find("\t2026")), "-42\t1234567890123");
    EXPECT_NE(out.find("\t2026-01-05 09:03:07.042+09\t5\t"), std::string::npos);
    EXPECT_EQ(decode_as_store(out.substr(out.rfind('\t') + 1, n - 1 - out.rfind('\t') - 1)), line);

    std::string none(ship_copy_row_size(0), '#');
    none.resize(ship_copy_row(1, 0, "", -1, nullptr, 0, &none[0]));
    EXPECT_EQ(none, "1\t0\t\\N\t\\N\t\n");
}

TEST(ShipLine, LongestLineDaylogdWritesFitsItsRowSize)
{
    // 256 text bytes, each escaped by daylogd as "#ooo", behind the widest stamp and level.
    std::string line = "<2026/12/31 23:59:59.999> LEVEL 255: (";
    for (int i = 0; i < 256; ++i) line += "#001";
    line += ")";
    ship_line_fields f = parse(line);
    EXPECT_EQ(f.level, 255);
    std::string out(ship_copy_row_size(line.size()), '#');
    size_t n = ship_copy_row(7, 0, f.stamp, f.level, reinterpret_cast<const unsigned char *>(line.data()),
                             line.size(), &out[0]);
    EXPECT_LE(n, ship_copy_row_size(line.size()));
    EXPECT_EQ(decode_as_store(out.substr(out.rfind('\t') + 1, n - 1 - out.rfind('\t') - 1)), line);
}

}  // namespace
