// The report server of daylogd: one bound UDP socket and two threads. The receiver thread
// reads checked frames and writes each report as one log line; the daily job thread runs the
// daily script once per UTC+9 day at 02:00. The two meet at `log_lock`, so the script never
// runs while a report line is written.
//
// Who owns what: the daemon's main thread creates, starts, stops and deletes the server and
// only reads its status otherwise. The server owns the socket and closes it when deleted. The
// socket and the report reader are used by the receiver thread alone (or by the owner while
// no thread runs).
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "network/server/net_allowed_senders.h"
#include "network/server/net_report_counters.h"
#include "network/system/net_dgram_io.h"
#include "network/system/net_function.h"
#include "network/system/net_lock.h"
#include "network/system/net_locked_status.h"
#include "network/system/net_thread.h"
#include "network/system/net_time.h"

constexpr int report_port = 32730;

// Where the daily script lies, run through the shell without arguments.
constexpr const char *net_daily_script_path = "/home/disk1//etc/center/rp.daily";

// The wire size of one report: header, type, level and the 256-byte text field.
constexpr uint32_t net_report_size = 266;
// Longest text of a report line once control bytes are escaped ("#ooo" for each byte).
constexpr uint32_t net_report_escaped_size = 256 * 4 + 1;

// Copies `text` to `out` with every byte below 0x20 and 0x7F written as '#' and three octal
// digits, so that a report can never start a second log line. `out` holds at least
// net_report_escaped_size bytes. Returns `text` itself when nothing needs escaping, else `out`.
const char *net_escape_report_text(const char *text, char *out);

// The UTC+9 date of a breakdown as one number (yyyymmdd); no date ever gives -1.
int32_t net_daily_date(const net_calendar *utc9);
// True when the daily script is due: the UTC+9 clock reads 02:00 and the script has not yet
// run on that UTC+9 date (`last_run_date` as given by net_daily_date, -1 for never).
bool net_daily_job_due(const net_calendar *utc9, int32_t last_run_date);
// The first moment after `now` at which the UTC+9 clock turns to 02:00:00.
net_time net_next_daily_check(const net_time &now);

class net_report_server : public net_function, public net_thread_status {
public:
    // Statuses: BOOT until the receiver's first pass; WORK while reports are received; ERROR
    // once the report reader has failed (final: the daemon then shuts down).
    enum status {
        BOOT = 0,
        WORK = 1,
        ERROR = 2,
    };

    // Binds a UDP socket on 0.0.0.0:`port` (0 picks a free port). Failures are reported and
    // leave the server not ready (see is_ready); nothing ends the process here.
    explicit net_report_server(int port);
    // Closes the socket and destroys the locks. Stop the threads first.
    ~net_report_server() override;

    // True when locks, socket and reader were all set up; only a ready server may start.
    bool is_ready() const { return ready; }

    // Starts the receiver thread, then the daily job thread. False when they already run, or
    // ("pthread_create: failed" logged) when either could not be created; no thread of this
    // server runs then.
    bool start();
    // Stops whichever threads run; false when a cancel or join failed.
    bool stop();

    // Takes datagrams only from the networks of `senders` (a copy is kept); those of any other
    // sender are dropped before they are read, counted, and noted in the log once per address
    // and hour. Call before start.
    void allow_senders(const net_allowed_senders &senders);

    // One receive pass: takes what the socket has queued, up to a bound, in batches of
    // datagrams, and handles every frame in arrival order. 0 when the report reader has failed,
    // else 1. socket_drained() then tells whether the socket was found empty.
    int receive_step();
    bool socket_drained() const { return drained; }

    // get_status, request_status, init_status, advance_status, is_entering, clear_entering:
    // net_thread_status.

    // Runs `command` through the shell under log_lock, after writing the log out: whatever
    // the command prints to the log then follows every report line logged before it, and
    // starts on a line of its own; so does the next line after it. Its exit status changes
    // nothing.
    void run_daily_script(const char *command);

    // Moves the log to a new file at `path` (see log_reopen) under log_lock: between two
    // batches of report lines, never while the daily script runs (it waits for the script).
    // False (reported) when the file cannot be opened; the lines then go on to the old one.
    bool reopen_log(const char *path);
    // Any thread, without waiting: the receiver thread moves the log to `path` (reopen_log) at
    // its next pass, that is once a running daily script has ended. A failure is logged.
    // `path` must stay valid while the server runs.
    void request_log_reopen(const char *path);

    // The bound socket, for a test that needs to know its port.
    int get_socket() const { return socket; }

    // Every counter of the server, its reader and the log, as they stand; any thread.
    void collect_counters(net_counters_snapshot *out) const;

private:
    static void *receiver_main(void *self_address);
    static void *daily_job_main(void *self_address);
    void receiver_pass();
    void daily_job_pass();
    void log_frames();
    // Called with log_lock held.
    void log_report(const uint8_t *payload);
    void reopen_log_if_requested();
    static bool take_sender(void *self_pointer, const struct sockaddr_in *sender);
    void note_refused(uint32_t address);
    void set_receive_buffer();
    void ask_for_kernel_drops();

    int port;
    net_report_server *self = this;  // the threads' argument; never written again
    net_rwlock log_lock;
    int socket = -1;
    net_dgram_frame_reader report_reader;
    net_report_counts counted;
    int64_t start_time = 0;
    // The socket's receive queue as the kernel granted it (0: unknown); set at construction.
    // Only a large one lets bursts gather in it.
    int64_t receive_queue_bytes = 0;
    bool kernel_drops_known = false;
    // A log reopen asked for and not yet done: the log's path, else null.
    std::atomic<const char *> reopen_path{nullptr};
    // Used by the receiver thread alone: the last receive_step found the socket empty, and it
    // took at least one datagram.
    bool drained = false;
    bool took_any = false;
    net_waiter receiver_waiter{net_waiter::NEVER_SPIN};
    net_waiter daily_job_waiter;
    net_thread_runner receiver{&receiver_waiter};
    net_thread_runner daily_job{&daily_job_waiter};

    bool locks_created = false;
    bool ready = false;
    // Used by the daily job thread alone.
    int32_t daily_last_run_date = -1;
    // The pause after a run of the script: until daily_pause_end on the monotonic clock.
    bool daily_pausing = false;
    net_time daily_pause_end;
    // When the last run of the daily script returned, on the monotonic clock; written by the
    // thread that ran it.
    net_time script_ended;
    // Read by the receiver thread; set before it starts.
    net_allowed_senders allowed;
    // Used by the receiver thread alone.
    net_refusal_notes refusal_notes;
};
