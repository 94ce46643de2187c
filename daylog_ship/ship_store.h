// The carrier's session with the central store (PostgreSQL, through libpq): reads the site's
// positions, and commits a batch of rows together with the position after them, in one
// transaction. Blocking calls, each bounded by the session's TCP time-outs (set in connect).
// One thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

// Where a site stands in one of its log files.
struct ship_position {
    int64_t end_offset = 0;  // the next line's first byte
    std::string first_ts;    // the file's first stamp ("" when unknown)
    std::string last_ts;     // the stamp an unstamped line at end_offset takes ("" when none)
    bool complete = false;   // a compressed piece carried to its end
    bool stored = false;     // the store has a row for this file
};

using ship_positions = std::map<int64_t, ship_position>;

enum class ship_outcome {
    ok,
    lost,     // the session failed (store away, link cut, server restarting): reconnect, read
              // the positions again, retry; what was not committed was not written
    moved,    // the store's position is not the one this batch starts at (a second carrier of
              // the site, or rows already there): read the positions again
    refused,  // the store refused the rows or the position for another reason: stop here
};

class ship_store {
public:
    ship_store() = default;
    ~ship_store();
    ship_store(const ship_store &) = delete;
    ship_store &operator=(const ship_store &) = delete;

    // Opens a session with `conninfo` (libpq's keywords or URI; time-outs not given there get
    // bounded defaults) and prepares the staging table. False with error() when it failed.
    bool connect(const char *conninfo);
    void disconnect();
    bool connected() const { return conn != nullptr; }

    // Reads every position of `site` into `out` (replacing it).
    ship_outcome read_positions(const char *site, ship_positions &out);

    // One transaction: `rows` rows in COPY's text format (`copy`, `length` bytes; see
    // ship_copy_row) into the site's lines, and the position of `file_id` moved from `from`
    // (as read from the store) to `to`. `ok` only when the store has committed both.
    ship_outcome commit(const char *site, int64_t file_id, const ship_position &from,
                        const ship_position &to, const char *copy, size_t length, uint64_t rows);

    // What went wrong in the last call, with the store's SQLSTATE where it gave one.
    const char *error() const { return error_text.c_str(); }

private:
    ship_outcome failed(const char *step, void *result);
    ship_outcome run(const char *step, const char *sql, int n_params, const char *const *params,
                     void **result_out = nullptr);

    void *conn = nullptr;  // PGconn, kept out of this header
    std::string error_text;
};
