// Process-wide log: time-stamped lines (UTC+9) on standard error, optional redirection to a
// file, and a timed flush for long-running programs. Any thread may call any function here.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#define NET_PRINTF_LIKE(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// Writes "<stamp> " then the formatted text and a newline. At most 254 characters of the
// format are used. Returns the character count of the text part, or 0 when logging is off.
int log_printf(const char *format, ...) NET_PRINTF_LIKE(1, 2);
int log_vprintf(const char *format, va_list args) NET_PRINTF_LIKE(1, 0);

// Flushes standard error (and, with timed flushing on, restarts the 10 s period first).
int log_flush();

// Debug traces: same arguments as log_printf, never written. Returns 0.
int log_trace(const char *format, ...) NET_PRINTF_LIKE(1, 2);

// Standard input and output to /dev/null, standard error to `path` (truncated, then appended
// to). Returns the new standard error stream, or null (reported) when the file cannot be
// opened; standard error then still goes where it went before.
FILE *log_open(const char *path);
// Opens `path` again (appending; made as log_open makes it when missing), moves standard error
// there and writes out what the stream holds: for a log renamed by rotation, whose old file
// then gets no line more. False (reported on the old file) when it cannot be opened; lines
// then go on to the old file.
bool log_reopen(const char *path);
void log_close(FILE *stream);

// For a log that others write to directly (a script run with the log as its standard error):
// when they left its last line without a line end, writes one, so that the next log line
// starts a line of its own. A line end that cannot be written counts as a failed write.
void log_end_others_line();

// Flushes when timed flushing is on and 10 whole seconds have passed since the last flush.
void log_timed_flush();
void log_timed_flush_on();
int log_timed_flush_off();  // returns the previous setting
void log_disable();         // for the rest of the run

// What the log has written out since the program started. A line counts once it has left the
// stream whole; a line the stream dropped because its target could not be written (a full
// disk) is not written, nor is one whose front a failed write left in the file. The bytes are
// all that reached the target, such a front included. The note about a write failure (with the
// line end in front of it that ends such a front) is not counted as a line; its bytes are.
struct log_write_totals {
    uint64_t lines_written;
    uint64_t bytes_written;
    uint64_t lines_not_written;
};
log_write_totals log_write_counts();

// "Error: <source>(<line>): <strerror_r text of errno>", then log_flush. errno is kept.
void log_error_report(const char *source, int line);
// The same report for a failure whose cause is not an errno: "Error: <source>(<line>): <text>".
void log_error_text(const char *source, int line, const char *text);
// "exclusive lock: failed at <source>(<line>)" / "shared lock: failed at ...".
void log_lock_failure(bool exclusive, const char *source, int line);

// Each unit names itself with a constant `source_path` (its path without extension).
#define NET_ERROR_REPORT() log_error_report(source_path, __LINE__)
#define NET_ERROR_TEXT(text) log_error_text(source_path, __LINE__, (text))
