/*
 * Renders the carrier's counters as Prometheus exposition text into the caller's fixed buffer
 * through net_exposition_text. Each field becomes one metric with its help line, and the length
 * written is returned.
 */
#include "daylog_ship/ship_counters.h"

#include "network/server/net_report_counters.h"

size_t ship_format_counters(const ship_counters &v, int64_t now, char *out)
{
    // Writes are bounded by ship_counters_text_size, which is the size the caller must give `out`.
    net_exposition_text text(out, ship_counters_text_size);
    text.gauge("daylog_ship_start_time_seconds", "Start time of daylog-ship in seconds since the epoch.",
               v.start_time);
    // Totals that only grow are counters; points in time and present levels are gauges.
    text.counter("daylog_ship_lines_total", "Log lines committed at the central store since the start.",
                 v.lines_carried);
    text.counter("daylog_ship_bytes_total", "Bytes of those lines, line ends included.", v.bytes_carried);
    text.gauge("daylog_ship_bytes_behind",
               "Bytes of the log (compressed pieces as stored) not yet committed at the store.",
               v.bytes_behind);
    text.gauge("daylog_ship_last_commit_timestamp_seconds",
               "Time of the last commit at the store in seconds since the epoch (0: none yet).",
               v.last_commit_time);
    // Before any commit this counts from the start. For example, with start 1000, no commit yet
    // and now 1300, it reports 300.
    text.gauge("daylog_ship_seconds_since_last_commit",
               "Seconds from the last commit (or the start, before one) to this file's writing.",
               now - (v.last_commit_time ? v.last_commit_time : v.start_time));
    text.counter("daylog_ship_commits_total", "Transactions committed at the store.", v.commits);
    text.counter("daylog_ship_reconnects_total", "Sessions with the store opened after the first.",
                 v.reconnects);
    // The two flags are exported as 1 or 0.
    text.gauge("daylog_ship_store_up", "1 while a session with the store is open.", v.store_up ? 1 : 0);
    text.gauge("daylog_ship_refused",
               "1 while carrying is stopped at a line the store refused (the reason is in the log).",
               v.refused ? 1 : 0);
    text.counter("daylog_ship_read_errors_total",
                 "Reads of a log piece that failed (a damaged or cut compressed piece).", v.read_errors);
    return text.used();
}
