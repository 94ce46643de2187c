// The carrier's counters for the operator's monitoring, in the text format of Prometheus,
// written as a whole file that replaces the last one by a rename (net_replace_file), so that
// the node exporter's textfile collector never reads half of it.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ship_counters {
    int64_t start_time = 0;           // seconds since the epoch
    uint64_t lines_carried = 0;       // rows committed at the store
    uint64_t bytes_carried = 0;       // their bytes, line ends included
    int64_t bytes_behind = 0;         // bytes in the log not yet committed
    int64_t last_commit_time = 0;     // seconds since the epoch; 0 before the first
    uint64_t reconnects = 0;          // sessions opened after the first
    uint64_t commits = 0;
    bool store_up = false;
    bool refused = false;             // stopped at a row the store refused
    uint64_t read_errors = 0;         // pieces that could not be read (a damaged .gz)
};

constexpr size_t ship_counters_text_size = 4096;

// The exposition text in `out` (ship_counters_text_size bytes) at time `now`; returns its length.
size_t ship_format_counters(const ship_counters &values, int64_t now, char *out);
