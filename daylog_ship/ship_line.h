// One line of daylogd's log as a row of the central store: its time stamp and level read from
// the line, and the row written in the text format of PostgreSQL's COPY. Pure functions: no
// I/O, no allocation.
#pragma once

#include <stddef.h>
#include <stdint.h>

// What a line says about itself. daylogd writes "<2026/1/5 09:03:07.042> LEVEL 5: (text)":
// the stamp in UTC+9, month and day without leading zeros; other lines (its own notes, the
// daily script's output) may lack the level, the script's lines the stamp too.
struct ship_line_fields {
    bool has_stamp = false;
    // "2026-01-05 09:03:07.042+09", the stamp as PostgreSQL reads a timestamptz.
    char stamp[32] = "";
    int level = -1;  // 0-255 when the line carries "LEVEL n: (", else -1
};

// Reads the stamp and the level at the front of `line` (`length` bytes, no line end).
// Returns the fields; a stamp that is not a valid calendar time counts as none.
ship_line_fields ship_parse_line(const char *line, size_t length);

// The bytes one value of type bytea takes in COPY's text format: the escape form ("\\ooo" for
// bytes outside printable ASCII, "\\\\" for a backslash), with COPY's own backslash doubled.
// Every byte of the result is printable ASCII, so a line can hold anything and never ends a
// field or a row early.
size_t ship_copy_bytea_size(const unsigned char *bytes, size_t length);
// Writes that form to `out` (room for ship_copy_bytea_size bytes); returns the bytes written.
size_t ship_copy_bytea(const unsigned char *bytes, size_t length, char *out);

// One row of the staging table in COPY's text format, ending in a line feed:
// file id, byte offset, stamp (\N when none), level (\N when none), line.
// Returns the bytes written to `out`, which must hold ship_copy_row_size bytes.
size_t ship_copy_row_size(size_t line_length);
size_t ship_copy_row(int64_t file_id, int64_t offset, const char *stamp, int level,
                     const unsigned char *line, size_t length, char *out);
