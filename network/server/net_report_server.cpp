#include "network/server/net_report_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "network/system/net_logging.h"
#include "network/system/net_message.h"
#include "network/system/net_thread.h"
#include "network/system/net_udp_socket.h"

static const char source_path[] = "network/server/net_report_server";

namespace {

// A payload shorter than the header and the type byte carries no message type.
constexpr int shortest_message = 9;
constexpr int daily_job_minute = 2 * 60;  // 02:00 on the UTC+9 clock
constexpr time_t pause_after_script_seconds = 10;
constexpr long seconds_per_day = 86400;
// Batches of datagrams taken in one pass at most (256 datagrams), so that the status machine
// and a stop are not kept waiting behind a flood.
constexpr int batches_per_pass = 8;
// How long a receiver that found datagrams lets the next ones gather before it looks again.
constexpr int gather_milliseconds = 1;
// Asked for the report socket's receive queue, so that bursts wait in the kernel instead of
// being dropped there; the kernel caps what is asked unless the process may force it.
constexpr int receive_buffer_bytes = 8 * 1024 * 1024;
// The queue that the gathering pause needs, as the kernel counts it (about 830 bytes for each
// report datagram): room for some 400 datagrams, what 200 000 a second bring in 2 ms. Below
// that a pause, or a wake-up that comes late after it, would overflow the queue. (Measured
// without root, with the system's default maximum of 208 KiB, which holds about 500 reports:
// the pause lost less than looking again at once did, which costs a wake-up per burst.)
constexpr int gather_queue_bytes = 320 * 1024;

bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Runs a command through the shell and waits for it; returns its exit status as a shell gives
// it (128 + signal when it was killed, 127 when the shell could not be started). The library's threads block SIGTERM and
// SIGPIPE, and a child inherits the mask: the script, and whatever it leaves running, would
// ignore both for good. The child starts with an empty mask and both signals at their default
// actions instead. What the command ends with changes nothing here; it is only counted.
int run_shell_command(const char *command)
{
    constexpr int not_started = 127;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        NET_ERROR_REPORT();
        return not_started;
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    char shell[] = "/bin/sh";
    char option[] = "-c";
    char *arguments[] = {shell, option, const_cast<char *>(command), nullptr};
    pid_t pid;
    int failed = posix_spawn(&pid, shell, nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        errno = failed;
        NET_ERROR_REPORT();
        return not_started;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return not_started;
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace

const char *net_escape_report_text(const char *text, char *out)
{
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
    size_t clean = 0;
    while (in[clean] != '\0' && !needs_escape(in[clean])) ++clean;
    if (in[clean] == '\0') return text;  // the common case: printed as it stands

    memcpy(out, text, clean);
    char *next = out + clean;
    for (const unsigned char *c = in + clean; *c != '\0'; ++c) {
        if (needs_escape(*c)) {
            *next++ = '#';
            *next++ = static_cast<char>('0' + (*c >> 6));
            *next++ = static_cast<char>('0' + ((*c >> 3) & 7));
            *next++ = static_cast<char>('0' + (*c & 7));
        } else {
            *next++ = static_cast<char>(*c);
        }
    }
    *next = '\0';
    return out;
}

int32_t net_daily_date(const net_calendar *utc9)
{
    return utc9->year * 10000 + (utc9->month + 1) * 100 + (utc9->day + 1);
}

bool net_daily_job_due(const net_calendar *utc9, int32_t last_run_date)
{
    return utc9->hour * 60 + utc9->min == daily_job_minute && net_daily_date(utc9) != last_run_date;
}

net_time net_next_daily_check(const net_time &now)
{
    const time_t utc9_seconds = now.get_timeval()->tv_sec + net_time::utc9_offset;
    const time_t into_day = ((utc9_seconds % seconds_per_day) + seconds_per_day) % seconds_per_day;
    time_t ahead = (static_cast<time_t>(daily_job_minute) * 60 - into_day + seconds_per_day) % seconds_per_day;
    if (ahead == 0) ahead = seconds_per_day;
    net_time next;
    next.set(now.get_timeval()->tv_sec + ahead, 0);
    return next;
}

net_report_server::net_report_server(int port_to_bind)
    : net_thread_status(BOOT, source_path, nullptr), port(port_to_bind)
{
    log_trace("started");

    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    log_printf("Server Name = %s", get_host_name());
    log_address(address.sin_addr.s_addr);

    if (machine.create() != 0) {
        NET_ERROR_REPORT();
        return;
    }
    if (log_lock.init() != 0) {
        NET_ERROR_REPORT();
        machine.destroy();
        return;
    }
    locks_created = true;

    socket = net_udp_open(nullptr, false, nullptr);  // bound below, to say which step failed
    if (socket == -1) {
        NET_ERROR_REPORT();
        log_printf("cannot make the UDP socket for port %d", port);
        return;
    }
    if (bind(socket, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        NET_ERROR_REPORT();
        log_printf("cannot bind UDP port %d", port);
        return;
    }
    set_receive_buffer();
    ask_for_kernel_drops();
    net_time now;
    now.set_now();
    start_time = now.get_timeval()->tv_sec;
    report_reader.open(socket, 0, 0);
    report_reader.reset();
    init_status(BOOT);
    ready = true;
}

void net_report_server::set_receive_buffer()
{
    // Best effort: a smaller queue than asked only means that longer bursts are lost, which
    // the operator is told once.
    int bytes = receive_buffer_bytes;
    if (setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        int ignored = setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        (void)ignored;
    }
    int reported = 0;
    socklen_t length = sizeof reported;
    if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &reported, &length) != 0) return;
    receive_queue_bytes = reported;  // for the operator, as the kernel granted it
    const int obtained = reported / 2;  // the kernel reports twice what it was given
    if (obtained < receive_buffer_bytes)
        log_printf("receive queue: %d bytes of the %d asked; longer bursts are lost (the system's "
                   "net.core.rmem_max caps it without root)",
                   obtained, receive_buffer_bytes);
}

void net_report_server::ask_for_kernel_drops()
{
    // Each received datagram then brings the kernel's count of the socket's drops along. Best
    // effort, as the queue's size: where the option is missing (an emulator) the count is
    // left out of the counters file rather than shown as nothing lost.
    int on = 1;
    kernel_drops_known = setsockopt(socket, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
}

net_report_server::~net_report_server()
{
    if (socket != -1 && close(socket) != 0) NET_ERROR_REPORT();
    if (locks_created) {
        if (machine.destroy() != 0) log_printf("pthread_mutex_destroy: failed");
        if (log_lock.destroy() != 0) log_printf("pthread_mutex_destroy: failed");
    }
    log_trace("terminated");
}

bool net_report_server::start()
{
    if (!receiver.start(receiver_main, &self)) return false;
    if (!daily_job.start(daily_job_main, &self)) {
        // The receiver uses the socket and the locks: it must end before the server goes.
        receiver.stop();
        return false;
    }
    return true;
}

bool net_report_server::stop()
{
    bool stopped = true;
    if (receiver.is_running()) stopped = receiver.stop() && stopped;
    if (daily_job.is_running()) stopped = daily_job.stop() && stopped;
    return stopped;
}

void net_report_server::allow_senders(const net_allowed_senders &senders)
{
    allowed = senders;
    report_reader.check_senders(allowed.restricts() ? take_sender : nullptr, this);
}

bool net_report_server::take_sender(void *self_pointer, const struct sockaddr_in *sender)
{
    net_report_server *server = static_cast<net_report_server *>(self_pointer);
    const uint32_t address = ntohl(sender->sin_addr.s_addr);
    if (server->allowed.allows(address)) return true;
    server->note_refused(address);
    return false;
}

void net_report_server::note_refused(uint32_t address)
{
    net_time now;
    now.set_monotonic_now();  // "once an hour" is an interval, whatever the wall clock does
    const net_refusal_notes::verdict verdict = refusal_notes.decide(address, now.get_timeval()->tv_sec);
    if (verdict == net_refusal_notes::QUIET) return;
    char sender[INET_ADDRSTRLEN];
    const struct in_addr in = {htonl(address)};
    inet_ntop(AF_INET, &in, sender, sizeof sender);
    // Like a report line, never in the middle of what the daily script writes.
    NET_EXCLUSIVE(log_lock);
    if (verdict == net_refusal_notes::NOTE)
        log_printf("refused datagrams from %s: not an allowed sender (noted once an hour for each address)", sender);
    else
        log_printf("refused datagrams from %s: not an allowed sender; %d senders were noted within the hour, "
                   "so new ones are only counted until it is over",
                   sender, net_refusal_note_slots);
}

int net_report_server::receive_step()
{
    drained = false;
    took_any = false;
    for (int batch = 0; batch < batches_per_pass && !drained; ++batch) {
        if (report_reader.step_batch(nullptr, &drained) > 0) took_any = true;
        if (report_reader.get_status() == DGRAM_ERROR) return 0;
        log_frames();
    }
    return 1;
}

void net_report_server::log_frames()
{
    uint8_t payload[1408];
    int length = 0;
    // One hold for the batch: the daily script waits for at most one batch of lines either way.
    NET_EXCLUSIVE(log_lock);
    while (report_reader.read_frame(payload, &length, sizeof payload)) {
        if (length < shortest_message) {
            counted.short_payloads.add();
            continue;
        }
        // The bytes a short report lacks read as zero, never as what an earlier frame left.
        if (static_cast<uint32_t>(length) < net_report_size)
            memset(payload + length, 0, net_report_size - static_cast<uint32_t>(length));
        int type = 0;
        unpack_message(payload, net_header::type, &type);
        if (type == NET_MESSAGE_REPORT) {
            log_report(payload);
            counted.reports_logged.add();
        } else {
            counted.other_types.add();
        }
    }
}

void net_report_server::log_report(const uint8_t *payload)
{
    int level = 0;
    char text[260];
    unpack_message(payload, net_report_format, &level, text);
    char escaped[net_report_escaped_size];
    const char *line_text = net_escape_report_text(text, escaped);
    log_printf("LEVEL %d: (%s)", level, line_text);
}

void *net_report_server::receiver_main(void *self_address)
{
    net_report_server *server = *static_cast<net_report_server **>(self_address);
    net_thread_begin();
    for (;;) {
        server->receiver_pass();
        net_thread_cancel_window(net_thread_no_cleanup, nullptr, server->receiver_waiter, true);
    }
    return nullptr;
}

void net_report_server::receiver_pass()
{
    // One lock hold makes a requested status current and takes its entry.
    int32_t current;
    bool entering = machine.begin_pass(&current);
    reopen_log_if_requested();
    switch (current) {
    case BOOT:
        request_status(WORK);
        receiver_waiter.no_wait();
        break;
    case WORK:
        if (receive_step() == 0) {
            request_status(ERROR);
            receiver_waiter.no_wait();
        } else if (!drained) {
            receiver_waiter.no_wait();  // more is queued
        } else if (took_any && receive_queue_bytes >= gather_queue_bytes) {
            // Reports come in bursts from many senders: a wake-up per burst costs more than
            // handling its few reports. Letting them gather in the socket's queue for a moment
            // makes one wake-up take many; nothing is lost (the queue is large) and no line is
            // written out later than the stream's own buffering writes it anyway.
            receiver_waiter.pause_for(gather_milliseconds);
        } else {
            receiver_waiter.watch(socket, POLLIN);
        }
        break;
    case ERROR:
        if (entering) log_trace("+++ status ERROR");
        break;
    default:
        break;
    }
}

void *net_report_server::daily_job_main(void *self_address)
{
    net_report_server *server = *static_cast<net_report_server **>(self_address);
    net_thread_begin();
    for (;;) {
        server->daily_job_pass();
        net_thread_cancel_window(net_thread_no_cleanup, nullptr, server->daily_job_waiter, true);
    }
    return nullptr;
}

void net_report_server::daily_job_pass()
{
    // The pause after a run lasts over many passes (each wait ends at the waiter's cap at the
    // latest); a stop ends it at once. It is an interval: counted on the monotonic clock, as
    // the waiter counts.
    if (daily_pausing) {
        net_time monotonic_now;
        monotonic_now.set_monotonic_now();
        if (net_time::compare(monotonic_now, daily_pause_end) < 0) {
            daily_job_waiter.wake_at(daily_pause_end);
            return;
        }
        daily_pausing = false;
    }
    net_time now;
    now.set_now();
    const net_calendar *utc9 = now.utc9_fields();
    if (net_daily_job_due(utc9, daily_last_run_date)) {
        daily_last_run_date = net_daily_date(utc9);
        log_trace("NOW!!");
        run_daily_script(net_daily_script_path);
        const struct timeval *ended = script_ended.get_timeval();
        daily_pause_end.set(ended->tv_sec + pause_after_script_seconds, static_cast<long>(ended->tv_usec));
        daily_pausing = true;
        daily_job_waiter.wake_at(daily_pause_end);
        return;
    }
    // Nothing to do before the next 02:00; the waiter's cap notices a clock that was moved.
    // The waiter counts on the monotonic clock: the time of day becomes a distance.
    const long until_check = static_cast<long>(net_next_daily_check(now).get_timeval()->tv_sec - now.get_timeval()->tv_sec);
    net_time from;
    from.set_monotonic_now();
    daily_job_waiter.wake_after(from, until_check);
}

void net_report_server::run_daily_script(const char *command)
{
    NET_EXCLUSIVE(log_lock);
    // The script writes to the log's descriptor directly, past the stream's buffer.
    log_flush();
    const int status = run_shell_command(command);
    script_ended.set_monotonic_now();  // before the run is counted: whoever sees it, sees this
    counted.last_script_status.store(status, std::memory_order_relaxed);
    counted.script_runs.add();
    // A reader that takes one message per line must not get a report glued to the script's
    // last words.
    log_end_others_line();
}

bool net_report_server::reopen_log(const char *path)
{
    // Not while the script writes to the log, nor in the middle of a batch of report lines.
    NET_EXCLUSIVE(log_lock);
    return log_reopen(path);
}

void net_report_server::request_log_reopen(const char *path)
{
    // The main thread asks; waiting here for a running daily script would keep it from the
    // signals and the counters file until the script ends.
    reopen_path.store(path, std::memory_order_release);
    receiver_waiter.wake();
}

void net_report_server::reopen_log_if_requested()
{
    const char *path = reopen_path.exchange(nullptr, std::memory_order_acquire);
    if (path != nullptr && !reopen_log(path))
        log_printf("cannot reopen the log %s: writing on to the old file", path);
}

void net_report_server::collect_counters(net_counters_snapshot *out) const
{
    const net_dgram_receive_counts &reader = report_reader.counts();
    const log_write_totals log = log_write_counts();
    out->start_time = start_time;
    out->receive_queue_bytes = receive_queue_bytes;
    out->datagrams_received = reader.datagrams.get();
    out->reports_logged = counted.reports_logged.get();
    out->kernel_drops = reader.kernel_drops.get();
    out->kernel_drops_known = kernel_drops_known;
    out->dropped_bad_crc = reader.bad_crc.get();
    out->dropped_bad_length = reader.bad_length.get();
    out->dropped_short = counted.short_payloads.get();
    out->dropped_other_type = counted.other_types.get();
    out->dropped_too_long = reader.too_long.get();
    out->dropped_sender = reader.refused_senders.get();
    out->dropped_old_serial = reader.old_serial.get();
    out->log_lines_written = log.lines_written;
    out->log_bytes_written = log.bytes_written;
    out->log_lines_not_written = log.lines_not_written;
    out->script_runs = counted.script_runs.get();
    out->last_script_status = counted.last_script_status.load(std::memory_order_relaxed);
}
