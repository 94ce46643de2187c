// daylogd's counters: what it took, dropped and could not write, since it started, and how
// they are shown to the operator's monitoring: a file in the text format that Prometheus and
// its node exporter's textfile collector read, replaced whole by a rename, so that a reader
// never sees half of it.
//
// Who writes what: each counter has one writing thread (the receiver, the daily job, or the
// log's writers under the stream lock); the main thread reads them all and writes the file.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "network/system/net_counter.h"

// A text in the exposition format of Prometheus, built in a fixed buffer: a heading (HELP and
// TYPE) and a sample for each value. The buffer is sized for the widest text, so a cut would be
// a programming error; the text then stays cut rather than overrun.
class net_exposition_text {
public:
    // `out` of `size` bytes holds the text, NUL-terminated, from here on.
    net_exposition_text(char *out, size_t size);
    void counter(const char *name, const char *help, uint64_t value);
    void gauge(const char *name, const char *help, int64_t value);
    // The heading alone, for samples with labels that the caller adds.
    void heading(const char *name, const char *type, const char *help);
    void add(const char *format, ...) __attribute__((format(printf, 2, 3)));
    size_t used() const { return length; }

private:
    char *out;
    size_t size;
    size_t length = 0;
};

// The server's own counters (the report reader and the log keep theirs).
struct net_report_counts {
    net_counter reports_logged;  // receiver thread
    net_counter short_payloads;  // receiver: payloads too short to hold a message type
    net_counter other_types;     // receiver: messages that are not reports
    net_counter script_runs;     // daily job thread
    // The last daily script's exit status as a shell gives it (128 + signal when killed, 127
    // when it could not be started); -1 before the first run.
    std::atomic<int32_t> last_script_status{-1};
};

// Every published value at one moment.
struct net_counters_snapshot {
    int64_t start_time = 0;            // seconds since the epoch
    int64_t receive_queue_bytes = 0;   // the socket's receive queue as the kernel granted it
    uint64_t datagrams_received = 0;
    uint64_t reports_logged = 0;
    uint64_t kernel_drops = 0;
    bool kernel_drops_known = true;  // false: the socket cannot tell them (left out)
    uint64_t dropped_bad_crc = 0;
    uint64_t dropped_bad_length = 0;
    uint64_t dropped_short = 0;
    uint64_t dropped_other_type = 0;
    uint64_t dropped_too_long = 0;
    uint64_t dropped_sender = 0;  // datagrams from senders outside the allowed networks
    uint64_t dropped_old_serial = 0;
    uint64_t log_lines_written = 0;
    uint64_t log_bytes_written = 0;
    uint64_t log_lines_not_written = 0;
    uint64_t script_runs = 0;
    int32_t last_script_status = -1;
};

// Room for the whole text with every value at its widest.
constexpr size_t net_counters_text_size = 4096;

// The exposition text of `values` in `out` (net_counters_text_size bytes); returns its length.
size_t net_format_counters(const net_counters_snapshot &values, char *out);

// The counters file's name in a directory: "<dir>/32730.prom" for the report port.
void net_counters_path(const char *dir, int port, char *out, size_t size);

// Publishes the counters file in the run directory and, when given, in a second directory
// (a textfile collector's), readable by all in both. Used by one thread.
class net_counters_publisher {
public:
    // `run_dir` and `extra_dir` (empty or null: none) end up in "<dir>/<port>.prom".
    net_counters_publisher(const char *run_dir, const char *extra_dir, int port);
    // Replaces both files with `values`. A target that cannot be written is reported once, and
    // again only after it has been written once more. True when every target was written.
    bool publish(const net_counters_snapshot &values);

    static constexpr int max_targets = 2;
    // After publish: the directory of target `i` (0: the run directory, 1: the second one) when
    // its last write failed, with that failure's errno in `error`; null when it was written or
    // is not used.
    const char *failing_directory(int i, int *error) const;

private:
    struct target {
        char directory[PATH_MAX] = "";
        char path[PATH_MAX + 16] = "";  // the directory and "/<port>.prom"
        bool failing = false;
        int error = 0;
    };
    bool publish_to(target &t, const char *text, size_t length);

    target targets[max_targets];
};

// Writes `text` to `path` as a whole: to a new file beside it first ("<path>.new", made by
// this call, never through a link), which then replaces `path` by a rename. Safe in a
// directory that others may write to: nothing they put at either name is written through or
// has its mode changed. The file gets `mode` whatever the umask. True when done; false (errno
// set, nothing left beside) when any step failed, and `path` is then left as it was.
bool net_replace_file(const char *path, const char *text, size_t length, mode_t mode);
