// The carrier: follows daylogd's log directory and commits every whole line it has not
// committed yet, each exactly once, piece after piece (oldest first), with the position after
// them in the same transaction. Its only state that matters lives in the store: the positions
// are read from there at every start and after every reconnect, so a crash at any instant
// replays exactly what was not committed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "daylog_ship/ship_backoff.h"
#include "daylog_ship/ship_counters.h"
#include "daylog_ship/ship_pieces.h"
#include "daylog_ship/ship_store.h"
#include "network/system/net_time.h"

struct ship_settings {
    std::string log_dir = "/var/log/daylogd";
    std::string base = "32730.log";
    std::string site;
    std::string conninfo;
    std::string metrics_dir;  // "" : no counters file
    size_t batch_lines = 20000;
};

class ship_carrier {
public:
    explicit ship_carrier(const ship_settings &settings);
    ~ship_carrier();

    // Runs until *stop becomes true (a signal). Returns the exit status: 0 after a stop, 1 when
    // the log directory cannot be opened.
    int run(volatile const int *stop);

private:
    enum class pass_result { idle, carried, store_failed };
    // One pass over the pieces; `carry` false: only the bytes behind are measured.
    pass_result carry_pass(bool carry);
    pass_result carry_piece(const ship_piece_name &piece, int64_t &behind, bool carry);
    bool ensure_session();
    void store_failed(ship_outcome outcome);
    void publish_counters(bool force);
    void wait_for_change(int timeout_ms, volatile const int *stop, bool wake_on_change);

    ship_settings settings;
    volatile const int *stop_flag = nullptr;  // set by run(): a signal asks for the end
    int dir_fd = -1;
    int notify_fd = -1;
    ship_store store;
    ship_positions positions;
    bool positions_known = false;
    ship_backoff backoff{250, 5000};
    bool store_away = false;  // since the last session failed, until one is back
    net_time away_since;      // monotonic: when the store went away
    bool down_noted = false;
    bool refused_noted = false;
    bool published = false;
    net_time last_publish;  // monotonic
    bool counters_failing = false;  // the last write of the counters file failed (logged)
    ship_counters counters;
    std::set<std::string> read_failures_noted;
    std::vector<unsigned char> buffer;
    std::vector<char> copy;
};
