#include "daylog_ship/ship_line.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// Reads 1 to `max_digits` decimal digits at `*at`; false when there are none.
bool read_number(const char *&at, const char *end, int max_digits, int &value)
{
    int digits = 0;
    value = 0;
    while (at < end && *at >= '0' && *at <= '9' && digits < max_digits) {
        value = value * 10 + (*at - '0');
        ++at;
        ++digits;
    }
    return digits > 0;
}

bool expect(const char *&at, const char *end, char c)
{
    if (at >= end || *at != c) return false;
    ++at;
    return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// "<Y/M/D hh:mm:ss.mmm> " at the front; `at` is left after the blank.
bool read_stamp(const char *&at, const char *end, ship_line_fields &f)
{
    int year, month, day, hour, minute, second, msec;
    const char *p = at;
    // Two digits exactly for the time of day and three for the milliseconds, as printed.
    auto fixed = [&](int digits, int &value) {
        const char *start = p;
        return read_number(p, end, digits, value) && p - start == digits;
    };
    if (!expect(p, end, '<') || !read_number(p, end, 4, year) || !expect(p, end, '/') ||
        !read_number(p, end, 2, month) || !expect(p, end, '/') || !read_number(p, end, 2, day) ||
        !expect(p, end, ' ') || !fixed(2, hour) || !expect(p, end, ':') || !fixed(2, minute) ||
        !expect(p, end, ':') || !fixed(2, second) || !expect(p, end, '.') || !fixed(3, msec) ||
        !expect(p, end, '>') || !expect(p, end, ' '))
        return false;
    // A value PostgreSQL would refuse must not stop the carrier: such a line counts as unstamped.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
        hour > 23 || minute > 59 || second > 60)
        return false;
    // A leap second (60) is what the system clock may print; PostgreSQL reads it as the next
    // minute's first second, which keeps the order.
    // "YYYY-MM-DD hh:mm:ss.mmm+09", each field within its width (checked above).
    char *o = f.stamp;
    auto put = [&o](int value, int digits, char after) {
        for (int i = digits - 1; i >= 0; --i, value /= 10) o[i] = static_cast<char>('0' + value % 10);
        o += digits;
        if (after) *o++ = after;
    };
    put(year, 4, '-');
    put(month, 2, '-');
    put(day, 2, ' ');
    put(hour, 2, ':');
    put(minute, 2, ':');
    put(second, 2, '.');
    put(msec, 3, '+');
    put(9, 2, '\0');
    *o = '\0';
    at = p;
    return true;
}

}  // namespace

ship_line_fields ship_parse_line(const char *line, size_t length)
{
    ship_line_fields f;
    const char *at = line;
    const char *end = line + length;
    if (!read_stamp(at, end, f)) {
        f.stamp[0] = '\0';
        return f;
    }
    f.has_stamp = true;
    static const char tag[] = "LEVEL ";
    const size_t tag_length = sizeof tag - 1;
    if (static_cast<size_t>(end - at) < tag_length || memcmp(at, tag, tag_length) != 0) return f;
    at += tag_length;
    int level;
    if (read_number(at, end, 3, level) && level <= 255 && expect(at, end, ':') &&
        expect(at, end, ' ') && expect(at, end, '('))
        f.level = level;
    return f;
}

namespace {

bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

}  // namespace

size_t ship_copy_bytea_size(const unsigned char *bytes, size_t length)
{
    size_t size = 0;
    for (size_t i = 0; i < length; ++i) size += is_plain(bytes[i]) ? 1 : (bytes[i] == '\\' ? 4 : 5);
    return size;
}

size_t ship_copy_bytea(const unsigned char *bytes, size_t length, char *out)
{
    char *o = out;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = bytes[i];
        if (is_plain(c)) {
            *o++ = static_cast<char>(c);
        } else if (c == '\\') {
            // bytea's "\\", each backslash doubled again for COPY.
            o = std::fill_n(o, 4, '\\');
        } else {
            // bytea's "\ooo", its backslash doubled for COPY.
            o[0] = '\\';
            o[1] = '\\';
            o[2] = static_cast<char>('0' + (c >> 6));
            o[3] = static_cast<char>('0' + ((c >> 3) & 7));
            o[4] = static_cast<char>('0' + (c & 7));
            o += 5;
        }
    }
    return static_cast<size_t>(o - out);
}

size_t ship_copy_row_size(size_t line_length)
{
    // Two 20-digit numbers, the stamp, a level, four tabs and the line end, then the line at
    // its widest (5 bytes for each byte).
    return 2 * 21 + 32 + 4 + 4 + 1 + 5 * line_length;
}

// COPY's NULL, "\\N", at `o`; returns the end.
static char *put_null(char *o)
{
    *o++ = '\\';
    *o++ = 'N';
    return o;
}

size_t ship_copy_row(int64_t file_id, int64_t offset, const char *stamp, int level,
                     const unsigned char *line, size_t length, char *out)
{
    int n = sprintf(out, "%" PRId64 "\t%" PRId64 "\t", file_id, offset);
    char *o = out + n;
    if (stamp && stamp[0]) {
        o = std::copy_n(stamp, strlen(stamp), o);
    } else {
        o = put_null(o);
    }
    *o++ = '\t';
    if (level >= 0) {
        o += sprintf(o, "%d", level);
    } else {
        o = put_null(o);
    }
    *o++ = '\t';
    o += ship_copy_bytea(line, length, o);
    *o++ = '\n';
    return static_cast<size_t>(o - out);
}
