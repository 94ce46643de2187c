#include "daylog_ship/ship_counters.h"

#include <inttypes.h>
#include <stdio.h>

namespace {

void add(char *out, size_t &length, const char *name, const char *type, const char *help,
         const char *value)
{
    if (length >= ship_counters_text_size) return;
    int n = snprintf(out + length, ship_counters_text_size - length,
                     "# HELP %s %s\n# TYPE %s %s\n%s %s\n", name, help, name, type, name, value);
    if (n > 0) length += static_cast<size_t>(n);
    if (length >= ship_counters_text_size) length = ship_counters_text_size - 1;
}

const char *number(char *buffer, size_t size, int64_t value)
{
    snprintf(buffer, size, "%" PRId64, value);
    return buffer;
}

}  // namespace

size_t ship_format_counters(const ship_counters &v, int64_t now, char *out)
{
    size_t length = 0;
    out[0] = '\0';
    char b[32];
    const size_t s = sizeof b;
    add(out, length, "daylog_ship_start_time_seconds", "gauge",
        "Start time of daylog-ship in seconds since the epoch.", number(b, s, v.start_time));
    add(out, length, "daylog_ship_lines_total", "counter",
        "Log lines committed at the central store since the start.",
        number(b, s, static_cast<int64_t>(v.lines_carried)));
    add(out, length, "daylog_ship_bytes_total", "counter",
        "Bytes of those lines, line ends included.", number(b, s, static_cast<int64_t>(v.bytes_carried)));
    add(out, length, "daylog_ship_bytes_behind", "gauge",
        "Bytes of the log (compressed pieces as stored) not yet committed at the store.",
        number(b, s, v.bytes_behind));
    add(out, length, "daylog_ship_last_commit_timestamp_seconds", "gauge",
        "Time of the last commit at the store in seconds since the epoch (0: none yet).",
        number(b, s, v.last_commit_time));
    add(out, length, "daylog_ship_seconds_since_last_commit", "gauge",
        "Seconds from the last commit (or the start, before one) to this file's writing.",
        number(b, s, now - (v.last_commit_time ? v.last_commit_time : v.start_time)));
    add(out, length, "daylog_ship_commits_total", "counter", "Transactions committed at the store.",
        number(b, s, static_cast<int64_t>(v.commits)));
    add(out, length, "daylog_ship_reconnects_total", "counter",
        "Sessions with the store opened after the first.", number(b, s, static_cast<int64_t>(v.reconnects)));
    add(out, length, "daylog_ship_store_up", "gauge", "1 while a session with the store is open.",
        v.store_up ? "1" : "0");
    add(out, length, "daylog_ship_refused", "gauge",
        "1 while carrying is stopped at a line the store refused (the reason is in the log).",
        v.refused ? "1" : "0");
    add(out, length, "daylog_ship_read_errors_total", "counter",
        "Reads of a log piece that failed (a damaged or cut compressed piece).",
        number(b, s, static_cast<int64_t>(v.read_errors)));
    return length;
}
