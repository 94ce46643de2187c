#include "daylog_ship/ship_store.h"

#include <inttypes.h>
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

PGconn *pg(void *conn) { return static_cast<PGconn *>(conn); }

// The store's SQLSTATE classes that say "try again in a new session": connection exceptions
// (08), operator intervention (57: shutdown, crash recovery, a cancelled statement),
// insufficient resources (53), transaction rollback (40: serialisation, deadlock) and system
// errors (58). Everything else (a policy, a privilege, a value the table refuses) would fail
// the same way again: the carrier stops there.
bool transient(const char *sqlstate)
{
    if (!sqlstate || strlen(sqlstate) != 5) return true;
    static const char *const classes[] = {"08", "57", "53", "40", "58"};
    for (const char *c : classes)
        if (strncmp(sqlstate, c, 2) == 0) return true;
    return false;
}

std::string one_line(const char *text)
{
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    for (char &c : s)
        if (c == '\n' || c == '\t') c = ' ';
    return s;
}

}  // namespace

ship_store::~ship_store() { disconnect(); }

void ship_store::disconnect()
{
    if (conn) PQfinish(pg(conn));
    conn = nullptr;
}

bool ship_store::connect(const char *conninfo)
{
    disconnect();
    // Every wait on the store is bounded: the connect, and each later call by TCP's user
    // time-out and keep-alives, so a store or link that goes silent ends in a failure within
    // about 20 s. A statement held longer (a lock) is cancelled by the server. The operator's
    // conninfo (expanded from "dbname") overrides any of these.
    const char *const keys[] = {"connect_timeout", "keepalives", "keepalives_idle",
                                "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                                "options", "application_name", "dbname", nullptr};
    const char *const values[] = {"10", "1", "5", "2", "3", "20000",
                                  "-c statement_timeout=120s", "daylog-ship", conninfo, nullptr};
    PGconn *c = PQconnectdbParams(keys, values, 1);
    if (!c || PQstatus(c) != CONNECTION_OK) {
        error_text = c ? one_line(PQerrorMessage(c)) : "out of memory";
        if (c) PQfinish(c);
        return false;
    }
    conn = c;
    // Rows are staged per transaction (row-level security refuses COPY into the table itself).
    if (run("prepare", "CREATE TEMP TABLE daylog_stage (file_id bigint, off bigint, "
                       "ts timestamptz, level smallint, line bytea) ON COMMIT DELETE ROWS",
            0, nullptr) != ship_outcome::ok) {
        disconnect();
        return false;
    }
    return true;
}

ship_outcome ship_store::failed(const char *step, void *result)
{
    PGresult *r = static_cast<PGresult *>(result);
    // Copied: the result, which holds the field, is cleared below.
    const char *field = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    char sqlstate_copy[8] = "";
    if (field) snprintf(sqlstate_copy, sizeof sqlstate_copy, "%s", field);
    const char *sqlstate = field ? sqlstate_copy : nullptr;
    std::string message = r ? PQresultErrorMessage(r) : "";
    if (message.empty() && conn) message = PQerrorMessage(pg(conn));
    error_text = std::string(step) + ": " + one_line(message.c_str());
    if (sqlstate) error_text += std::string(" (SQLSTATE ") + sqlstate + ")";
    bool session_gone = !conn || PQstatus(pg(conn)) != CONNECTION_OK;
    // A line already in the store (the unique key on its place, the second guard): this batch
    // does not start where the store stands; the positions are read again.
    bool duplicate = sqlstate && strcmp(sqlstate, "23505") == 0;
    if (r) PQclear(r);
    if (session_gone || transient(sqlstate)) {
        disconnect();
        return ship_outcome::lost;
    }
    // Leave no transaction open behind a refusal.
    PGresult *rollback = PQexec(pg(conn), "ROLLBACK");
    if (rollback) PQclear(rollback);
    return duplicate ? ship_outcome::moved : ship_outcome::refused;
}

ship_outcome ship_store::run(const char *step, const char *sql, int n_params,
                             const char *const *params, void **result_out)
{
    if (!conn) {
        error_text = std::string(step) + ": no session";
        return ship_outcome::lost;
    }
    PGresult *r = PQexecParams(pg(conn), sql, n_params, nullptr, params, nullptr, nullptr, 0);
    ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failed(step, r);
    if (result_out)
        *result_out = r;
    else
        PQclear(r);
    return ship_outcome::ok;
}

ship_outcome ship_store::read_positions(const char *site, ship_positions &out)
{
    out.clear();
    void *result = nullptr;
    const char *params[] = {site};
    // Stamps as daylogd's own UTC+9 text reads back (ISO with the offset).
    ship_outcome o = run("read positions",
                         "SELECT file_id, end_offset, "
                         "coalesce(to_char(first_ts AT TIME ZONE INTERVAL '+09:00', "
                         "'YYYY-MM-DD HH24:MI:SS.MS') || '+09', ''), "
                         "coalesce(to_char(last_ts AT TIME ZONE INTERVAL '+09:00', "
                         "'YYYY-MM-DD HH24:MI:SS.MS') || '+09', ''), complete "
                         "FROM daylog_positions WHERE site = $1",
                         1, params, &result);
    if (o != ship_outcome::ok) return o;
    PGresult *r = static_cast<PGresult *>(result);
    for (int i = 0; i < PQntuples(r); ++i) {
        ship_position p;
        p.end_offset = strtoll(PQgetvalue(r, i, 1), nullptr, 10);
        p.first_ts = PQgetvalue(r, i, 2);
        p.last_ts = PQgetvalue(r, i, 3);
        p.complete = PQgetvalue(r, i, 4)[0] == 't';
        p.stored = true;
        out[strtoll(PQgetvalue(r, i, 0), nullptr, 10)] = p;
    }
    PQclear(r);
    return ship_outcome::ok;
}

ship_outcome ship_store::commit(const char *site, int64_t file_id, const ship_position &from,
                                const ship_position &to, const char *copy, size_t length,
                                uint64_t rows)
{
    ship_outcome o = run("begin", "BEGIN", 0, nullptr);
    if (o != ship_outcome::ok) return o;
    if (rows > 0) {
        PGresult *r = PQexec(pg(conn), "COPY daylog_stage FROM STDIN");
        if (!r || PQresultStatus(r) != PGRES_COPY_IN) return failed("copy", r);
        PQclear(r);
        // libpq takes the data in pieces of at most INT_MAX bytes; batches are far smaller.
        if (PQputCopyData(pg(conn), copy, static_cast<int>(length)) != 1 ||
            PQputCopyEnd(pg(conn), nullptr) != 1)
            return failed("copy", nullptr);
        r = PQgetResult(pg(conn));
        if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) {
            ship_outcome f = failed("copy", r);
            // Drain what the COPY left (libpq hands its results one by one).
            while (conn && (r = PQgetResult(pg(conn)))) PQclear(r);
            return f;
        }
        PQclear(r);
        while ((r = PQgetResult(pg(conn)))) PQclear(r);

        const char *params[] = {site};
        void *result = nullptr;
        // A plain INSERT: a line already there fails the whole batch on the unique key, and the
        // carrier reads the positions again. (ON CONFLICT DO NOTHING took the store about 10%
        // longer for 300 000 rows here, and would hide such a line.)
        o = run("insert", "INSERT INTO daylog_lines (site, file_id, off, ts, level, line) "
                          "SELECT $1, file_id, off, ts, level, line FROM daylog_stage",
                1, params, &result);
        if (o != ship_outcome::ok) return o;
        uint64_t inserted = strtoull(PQcmdTuples(static_cast<PGresult *>(result)), nullptr, 10);
        PQclear(static_cast<PGresult *>(result));
        if (inserted != rows) {
            char text[160];
            snprintf(text, sizeof text,
                     "%" PRIu64 " of %" PRIu64 " lines were in the store already", rows - inserted, rows);
            error_text = text;
            run("rollback", "ROLLBACK", 0, nullptr);
            return ship_outcome::moved;
        }
    }

    char id[24], old_end[24], new_end[24];
    snprintf(id, sizeof id, "%" PRId64, file_id);
    snprintf(old_end, sizeof old_end, "%" PRId64, from.end_offset);
    snprintf(new_end, sizeof new_end, "%" PRId64, to.end_offset);
    const char *params[] = {site,
                            id,
                            new_end,
                            to.first_ts.empty() ? nullptr : to.first_ts.c_str(),
                            to.last_ts.empty() ? nullptr : to.last_ts.c_str(),
                            to.complete ? "true" : "false",
                            old_end};
    void *result = nullptr;
    if (from.stored) {
        // Moves only from where this batch started: a position moved meanwhile by anyone else
        // makes the whole transaction go back.
        o = run("move position",
                "UPDATE daylog_positions SET end_offset = $3, first_ts = $4, last_ts = $5, "
                "complete = $6, updated = now() "
                "WHERE site = $1 AND file_id = $2 AND end_offset = $7",
                7, params, &result);
    } else {
        // A first position: the primary key refuses a second one made meanwhile.
        o = run("move position",
                "INSERT INTO daylog_positions (site, file_id, end_offset, first_ts, last_ts, complete) "
                "SELECT $1, $2, $3, $4, $5, $6 WHERE $7::bigint = 0 "
                "ON CONFLICT (site, file_id) DO NOTHING",
                7, params, &result);
    }
    if (o != ship_outcome::ok) return o;
    bool moved_one = strcmp(PQcmdTuples(static_cast<PGresult *>(result)), "1") == 0;
    PQclear(static_cast<PGresult *>(result));
    if (!moved_one) {
        error_text = "the store's position of this file is not where this batch starts";
        run("rollback", "ROLLBACK", 0, nullptr);
        return ship_outcome::moved;
    }
    return run("commit", "COMMIT", 0, nullptr);
}
