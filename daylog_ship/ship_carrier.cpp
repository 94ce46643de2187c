#include "daylog_ship/ship_carrier.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include "daylog_ship/ship_file_id.h"
#include "daylog_ship/ship_line.h"
#include "network/server/net_report_counters.h"
#include "network/system/net_logging.h"
#include "network/system/net_time.h"

static const char source_path[] = "daylog_ship/ship_carrier";

namespace {

// The most bytes of a piece taken in one read, and so the longest line kept whole: a longer
// one (never daylogd's own, whose lines stay under 1.1 KiB) is carried in rows of this size.
constexpr size_t read_capacity = 4 << 20;

// A line without a stamp before any stamped line in a file that has none: the epoch, which
// lands in the default partition where an operator sees it.
const char no_stamp[] = "1970-01-01 09:00:00.000+09";

}  // namespace

ship_carrier::ship_carrier(const ship_settings &s) : settings(s)
{
    buffer.resize(read_capacity);
}

ship_carrier::~ship_carrier()
{
    if (notify_fd >= 0) close(notify_fd);
    if (dir_fd >= 0) close(dir_fd);
}

bool ship_carrier::ensure_session()
{
    if (store.connected() && positions_known) return true;
    if (!store.connected()) {
        if (!store.connect(settings.conninfo.c_str())) {
            store_failed(ship_outcome::lost);
            return false;
        }
        if (counters.commits > 0 || store_away) ++counters.reconnects;
    }
    ship_outcome o = store.read_positions(settings.site.c_str(), positions);
    if (o != ship_outcome::ok) {
        store_failed(o);
        return false;
    }
    positions_known = true;
    counters.store_up = true;
    if (down_noted)
        log_printf("store reachable again after %ld s (%d tries); carrying on from its positions",
                   net_seconds_since(away_since), backoff.failed_tries());
    down_noted = false;
    store_away = false;
    backoff.reset();
    publish_counters(true);
    return true;
}

void ship_carrier::store_failed(ship_outcome outcome)
{
    positions_known = false;
    if (outcome == ship_outcome::moved) {
        // Not an outage: read the positions again at once.
        log_printf("position differs from the store's (%s): reading the positions again", store.error());
        store.disconnect();
        return;
    }
    store.disconnect();
    counters.store_up = false;
    if (!store_away) away_since.set_monotonic_now();
    store_away = true;
    // One line when the store goes away, one when it is back; not one per try.
    if (!down_noted) {
        log_printf("store unreachable: %s; trying again every 0.25-5 s", store.error());
        down_noted = true;
        publish_counters(true);
    }
}

void ship_carrier::publish_counters(bool force)
{
    if (settings.metrics_dir.empty()) return;
    if (!force && published && net_seconds_since(last_publish) < 5) return;
    last_publish.set_monotonic_now();
    published = true;
    char text[ship_counters_text_size];
    size_t length = ship_format_counters(counters, time(nullptr), text);
    std::string path = settings.metrics_dir + "/daylog-ship.prom";
    if (net_replace_file(path.c_str(), text, length, 0644)) {
        counters_failing = false;
        return;
    }
    // Once when it starts failing, naming the file; not once a pass.
    if (!counters_failing) {
        log_error_report(source_path, __LINE__);
        log_printf("cannot write the counters file %s", path.c_str());
    }
    counters_failing = true;
}

void ship_carrier::wait_for_change(int timeout_ms, volatile const int *stop, bool wake_on_change)
{
    if (*stop) return;
    // A signal (SIGTERM) ends the wait early: its handler is installed without SA_RESTART.
    struct pollfd p = {notify_fd, POLLIN, 0};
    int n = poll(&p, notify_fd >= 0 && wake_on_change ? 1 : 0, timeout_ms);
    if (n > 0) {
        // What changed is looked at by the next pass; the events only wake it.
        char events[4096];
        while (read(notify_fd, events, sizeof events) > 0) {
        }
    }
}

ship_carrier::pass_result ship_carrier::carry_pass(bool carry)
{
    std::vector<ship_piece_name> pieces;
    if (!ship_list_pieces(dir_fd, settings.base.c_str(), pieces)) {
        log_error_report(source_path, __LINE__);
        return pass_result::idle;
    }
    pass_result result = pass_result::idle;
    int64_t behind = 0;
    for (const ship_piece_name &piece : pieces) {
        if (*stop_flag) break;
        // After a failed commit the rest is only measured: the lag shows while the store is
        // away or refuses.
        pass_result r = carry_piece(piece, behind, carry && result != pass_result::store_failed);
        if (r != pass_result::idle) result = r;
    }
    counters.bytes_behind = behind;
    return result;
}

ship_carrier::pass_result ship_carrier::carry_piece(const ship_piece_name &piece, int64_t &behind, bool carry)
{
    ship_piece_reader reader;
    if (!reader.open(dir_fd, piece.name.c_str())) return pass_result::idle;  // gone meanwhile
    // Its identity, from its first bytes.
    size_t have = 0;
    for (;;) {
        ssize_t n = reader.read_at(static_cast<int64_t>(have), buffer.data() + have, ship_id_prefix_max - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        if (have == ship_id_prefix_max) break;
    }
    bool final = reader.compressed() && reader.at_end();
    ship_file_identity identity = ship_identify(buffer.data(), have, final);
    if (!identity.known) {
        behind += reader.compressed() ? reader.disk_size() : static_cast<int64_t>(have);
        return pass_result::idle;
    }
    ship_position &stored = positions[identity.id];
    if (stored.complete) return pass_result::idle;
    if (!reader.compressed()) behind += reader.disk_size() - stored.end_offset;
    else behind += reader.disk_size();
    if (!carry) return pass_result::idle;

    // Lines from the stored position on, one batch per transaction.
    pass_result result = pass_result::idle;
    int64_t buffer_offset = stored.end_offset;
    have = 0;
    for (;;) {
        ssize_t n = reader.read_at(buffer_offset + static_cast<int64_t>(have), buffer.data() + have,
                                   buffer.size() - have);
        if (n < 0) {
            ++counters.read_errors;
            if (read_failures_noted.insert(piece.name + reader.error_text()).second)
                log_printf("cannot read %s/%s: %s", settings.log_dir.c_str(), piece.name.c_str(),
                           reader.error_text());
            return result;
        }
        have += static_cast<size_t>(n);
        bool whole_piece = reader.compressed() && n == 0 && reader.at_end();
        if (n > 0 && have < buffer.size()) continue;  // fill the buffer first

        // Whole lines only; an unterminated last line waits for its end unless the piece is
        // final or the line fills the whole buffer.
        size_t used = 0;
        const unsigned char *last_newline =
            have ? static_cast<const unsigned char *>(memrchr(buffer.data(), '\n', have)) : nullptr;
        if (last_newline) used = static_cast<size_t>(last_newline - buffer.data()) + 1;
        if ((whole_piece || have == buffer.size()) && used < have && (!last_newline || whole_piece))
            used = have;

        ship_position next = stored;
        next.first_ts = identity.first_stamp;
        uint64_t rows = 0;
        size_t copy_length = 0;
        size_t start = 0;
        copy.resize(ship_copy_row_size(0) * 64 + 5 * used + size_t{64} * 1024);
        while (start < used && rows < settings.batch_lines) {
            const unsigned char *nl =
                static_cast<const unsigned char *>(memchr(buffer.data() + start, '\n', used - start));
            size_t end = nl ? static_cast<size_t>(nl - buffer.data()) : used;
            size_t length = end - start;
            ship_line_fields f = ship_parse_line(reinterpret_cast<const char *>(buffer.data() + start), length);
            if (f.has_stamp) next.last_ts = f.stamp;
            const char *ts = f.has_stamp ? f.stamp
                             : !next.last_ts.empty() ? next.last_ts.c_str()
                             : !next.first_ts.empty() ? next.first_ts.c_str()
                                                      : no_stamp;
            if (copy.size() - copy_length < ship_copy_row_size(length)) copy.resize(copy_length + ship_copy_row_size(length) + copy.size());
            copy_length += ship_copy_row(identity.id, buffer_offset + static_cast<int64_t>(start), ts, f.level,
                                         buffer.data() + start, length, copy.data() + copy_length);
            ++rows;
            start = nl ? end + 1 : end;
        }
        next.end_offset = buffer_offset + static_cast<int64_t>(start);
        next.complete = whole_piece && start == have;
        if (rows == 0 && !(next.complete && !stored.complete)) return result;

        ship_outcome o = store.commit(settings.site.c_str(), identity.id, stored, next, copy.data(),
                                      copy_length, rows);
        if (o != ship_outcome::ok) {
            if (o == ship_outcome::refused) {
                counters.refused = true;
                if (!refused_noted)
                    log_printf("the store refused the lines of %s/%s from byte %" PRId64
                               ": %s; carrying stops here until the store takes them",
                               settings.log_dir.c_str(), piece.name.c_str(), stored.end_offset, store.error());
                refused_noted = true;
                positions_known = false;
                store.disconnect();
                return pass_result::store_failed;
            }
            store_failed(o);
            return pass_result::store_failed;
        }
        if (refused_noted) log_printf("the store takes the lines of %s/%s again", settings.log_dir.c_str(),
                                      piece.name.c_str());
        refused_noted = false;
        counters.refused = false;
        counters.lines_carried += rows;
        counters.bytes_carried += static_cast<uint64_t>(next.end_offset - stored.end_offset);
        counters.last_commit_time = time(nullptr);
        ++counters.commits;
        behind -= next.end_offset - stored.end_offset;
        next.stored = true;
        stored = next;
        result = pass_result::carried;
        publish_counters(false);

        // Keep what was not committed at the front of the buffer and read on.
        memmove(buffer.data(), buffer.data() + start, have - start);
        have -= start;
        buffer_offset = stored.end_offset;
        // A stop ends the carrying between transactions, not after a whole backlog.
        if (next.complete || *stop_flag) return result;
    }
}

int ship_carrier::run(volatile const int *stop)
{
    stop_flag = stop;
    dir_fd = open(settings.log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        log_error_report(source_path, __LINE__);
        return 1;
    }
    // Changes in the directory (a line written, a rename, a new log) wake the carrier; without
    // inotify it looks once a second.
    notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd >= 0 &&
        inotify_add_watch(notify_fd, settings.log_dir.c_str(),
                          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
        log_error_report(source_path, __LINE__);
        close(notify_fd);
        notify_fd = -1;
    }
    counters.start_time = time(nullptr);
    log_printf("carrying %s/%s* of site %s to the store", settings.log_dir.c_str(),
               settings.base.c_str(), settings.site.c_str());
    publish_counters(true);
    while (!*stop) {
        if (!ensure_session()) {
            carry_pass(false);
            publish_counters(false);
            wait_for_change(backoff.next_delay_ms(), stop, false);
            continue;
        }
        pass_result r = carry_pass(true);
        publish_counters(false);
        if (r == pass_result::idle) wait_for_change(1000, stop, true);
        // A refused batch is tried again, unchanged, every 30 s: the operator may mend the
        // store (a privilege, a partition); nothing after it is carried before it.
        if (r == pass_result::store_failed) {
            publish_counters(true);
            wait_for_change(counters.refused ? 30000 : backoff.next_delay_ms(), stop, false);
        }
    }
    publish_counters(true);
    log_printf("stopped");
    return 0;
}
