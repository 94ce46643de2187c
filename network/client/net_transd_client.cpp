#include "network/client/net_transd_client.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <linux/sockios.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <time.h>

#include "network/system/net_logging.h"
#include "network/system/net_message.h"
#include "network/system/net_text.h"

static const char source_path[] = "network/client/net_transd_client";

namespace {

constexpr int transfer_timeout_seconds = 10;
constexpr uint32_t stream_limit = net_transd_client::block_max;
constexpr int command_recv = 1;
constexpr int command_send = 2;
constexpr int end_of_file_byte = 0xFF;
constexpr unsigned int default_block_size = 65536;

// Byte layouts of the requests (no common header on this protocol).
constexpr const char *recv_request_format = "C128SLL";
constexpr const char *send_request_format = "C128S128S";
constexpr const char *size_format = "L";
constexpr int recv_request_size = 1 + 136;
constexpr int send_request_size = 1 + 256;
constexpr int size_field = 4;

// The part after the last '/', or the whole path when it has none.
const char *base_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// "<directory>/<base><suffix>" into `out`; false, with `out` untouched, when it does not fit.
bool join_path(char (&out)[net_transd_client::text_size], const char *directory, const char *base,
               const char *suffix)
{
    size_t d = strlen(directory), b = strlen(base), x = strlen(suffix);
    if (d + 1 + b + x >= sizeof out) return false;
    memcpy(out, directory, d);
    out[d] = '/';
    memcpy(out + d + 1, base, b);
    memcpy(out + d + 1 + b, suffix, x + 1);
    return true;
}

// A download needs a base name, and "<directory>/<base>.tmp" (so also the final name) must
// fit the path field whole: a cut name would write, and on failure remove, some other file.
bool download_names_usable(const char *directory, const char *base)
{
    char scratch[net_transd_client::text_size];
    return base[0] != '\0' && join_path(scratch, directory, base, ".tmp");
}

int64_t monotonic_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleep_ns(int64_t total_ns)
{
    if (total_ns <= 0) return;
    struct timespec pause = {static_cast<time_t>(total_ns / 1000000000),
                             static_cast<long>(total_ns % 1000000000)};
    nanosleep(&pause, nullptr);
}

}  // namespace

// ---- net_transd_client ----

net_transd_client::net_transd_client()
{
    if (job_lock.init() != 0) {
        NET_ERROR_REPORT();
        return;
    }
    memset(upload_buffer, 0, sizeof upload_buffer);
}

net_transd_client::~net_transd_client()
{
    // Deleted mid-job (its thread stopped): the job ends here as at the connection's end, so an
    // unfinished download leaves no temporary file behind. The base then closes the socket.
    if (file || temp_path[0] != '\0') on_disconnect();
    if (job_lock.destroy() != 0) log_printf("pthread_mutex_destroy: failed");
}

void net_transd_client::set_flag(int *flag, int value)
{
    NET_EXCLUSIVE(job_lock);
    *flag = value;
}

bool net_transd_client::start_job(int mode_in, const char *host_in, const char *path,
                                  const char *directory_in, unsigned int block_size_in,
                                  int delay_ns_in, int abortable_in)
{
    // Job parameters may only change while the connection thread is not using them.
    if (!is_offline()) return false;
    char path_text[text_size];
    char directory_text[text_size];
    char base_text[text_size];
    copy_text(path_text, path);
    copy_text(directory_text, directory_in);
    copy_text(base_text, base_of(path_text));
    if (mode_in == RECV && !download_names_usable(directory_text, base_text)) {
        // No usable local name: the job fails before it connects.
        NET_EXCLUSIVE(job_lock);
        if (!busy) failed = 1;
        return false;
    }
    {
        NET_EXCLUSIVE(job_lock);
        if (busy) return false;
        failed = 0;
        busy = 1;
        mode = mode_in;
    }
    copy_text(host, host_in);
    memcpy(file_path, path_text, sizeof file_path);
    memcpy(directory, directory_text, sizeof directory);
    memcpy(base_name, base_text, sizeof base_name);
    block_size = block_size_in;
    delay_ns = delay_ns_in;
    abortable = abortable_in;
    phase = 0;
    return request_connect(host, server_port, connect_timeout_seconds, 0);
}

int net_transd_client::get_mode()
{
    NET_SHARED(job_lock);
    return busy ? mode : 0;
}

int net_transd_client::abort()
{
    if (!abortable) return 0;
    {
        NET_EXCLUSIVE(job_lock);
        if (!busy) return 0;
        busy = 0;
        failed = 0;
    }
    return request_disconnect() ? 1 : 0;
}

bool net_transd_client::is_busy()
{
    NET_SHARED(job_lock);
    return busy != 0;
}

bool net_transd_client::is_failed()
{
    NET_SHARED(job_lock);
    return failed != 0;
}

int net_transd_client::on_connect(int read_fd, int write_fd)
{
    reader.open(read_fd, stream_limit);
    reader.reset();
    writer.open(write_fd, stream_limit);
    writer.reset();
    last_receive.set_monotonic_now();
    last_send.set_monotonic_now();
    temp_path[0] = '\0';
    file = nullptr;
    file_size = 0;
    transferred = 0;
    pause_end_ns = 0;
    confirmed = false;
    socket_fd = write_fd;
    unacknowledged_seen = -1;
    return 1;
}

int net_transd_client::on_online()
{
    if (phase == phase_ended) return 0;

    if (reader.step() > 0) {
        last_receive.set_monotonic_now();
    } else if (mode == RECV && net_seconds_since(last_receive) >= transfer_timeout_seconds) {
        log_printf("TRANSFER(RECV) TIMEOUT");
        return 0;
    }
    if (reader.get_status() == STREAM_CLOSE) {
        if (mode == SEND) confirmed = upload_confirmed();
        return 0;
    }
    if (reader.get_status() == STREAM_ERROR) {
        if (mode == SEND) report_unconfirmed("the connection broke");
        set_flag(&failed, 1);
        return 0;
    }

    // An upload looks at its send queue every pass, also when it sent: a decrease is measured
    // from the count after the last byte went in.
    const bool sent = writer.step() > 0;
    const bool acknowledged = mode == SEND && acknowledgements_came();
    if (sent || acknowledged) {
        last_send.set_monotonic_now();
    } else if (mode == SEND && net_seconds_since(last_send) >= transfer_timeout_seconds) {
        log_printf("TRANSFER(SEND) TIMEOUT");
        report_unconfirmed("no close within 10 s of the last byte sent or acknowledged");
        return 0;
    }
    if (writer.get_status() == STREAM_CLOSE || writer.get_status() == STREAM_ERROR) {
        if (mode == SEND) report_unconfirmed("the connection broke");
        if (writer.get_status() == STREAM_ERROR) set_flag(&failed, 1);
        return 0;
    }

    int phase_before = phase;
    uint32_t transferred_before = transferred;
    int keep = mode == RECV ? step_receive() : step_send();
    if (keep) declare_wait(phase != phase_before || transferred != transferred_before);
    return keep;
}

// Until the next pass: nothing when this step moved the job on (the next one may too);
// otherwise input, room for what is queued, and the transfer time-out. Aborts and new jobs
// wake the thread through their requests.
void net_transd_client::declare_wait(bool moved_on)
{
    net_waiter &waiter = pass_waiter();
    if (moved_on) {
        waiter.no_wait();
        return;
    }
    reader.declare_wait(waiter);
    writer.declare_wait(waiter);
    waiter.wake_after(mode == RECV ? last_receive : last_send, transfer_timeout_seconds);
}

// One download step; 0 ends the connection.
int net_transd_client::step_receive()
{
    switch (phase) {
    case 0: {
        uint8_t request[recv_request_size];
        pack_message(request, recv_request_format, command_recv, file_path,
                     static_cast<int>(block_size), delay_ns);
        writer.write(request, sizeof request);
        phase = 1;
        return 1;
    }
    case 1: {
        uint8_t size_bytes[size_field];
        if (!reader.read_exact(size_bytes, sizeof size_bytes)) return 1;
        int size = 0;
        unpack_message(size_bytes, size_format, &size);
        file_size = static_cast<uint32_t>(size);
        log_trace("REMOTE FILESIZE = %u", file_size);
        char final_path[text_size];
        join_path(final_path, directory, base_name, "");
        join_path(temp_path, directory, base_name, ".tmp");
        // A file new to this job: whatever already has that name (a file of the user's, a
        // link) is left as it is, and the job fails saying so.
        if (!download.create_named(final_path, temp_path, 0666)) {
            log_printf("%s", download.failure());
            return 0;
        }
        phase = 2;
        return 1;
    }
    case 2: {
        uint8_t block[block_max];
        uint32_t want = file_size - transferred;
        if (want > block_max) want = block_max;
        uint32_t n = reader.read(block, want);
        if (n == 0) return 1;
        if (!download.write(block, n)) return 0;
        transferred += n;
        if (transferred < file_size) return 1;
        // On the disk before the end byte tells the server the file arrived; a file that is
        // not stays short of phase 3 and is dropped when the connection ends.
        if (!download.finish_writing()) return 0;
        phase = 3;
        return 1;
    }
    case 3: {
        uint8_t end = end_of_file_byte;
        writer.write(&end, 1);
        phase = 4;
        return 1;
    }
    default:
        return 1;  // the server closes, or the receive time-out ends the connection
    }
}

// One upload step; 0 ends the connection.
int net_transd_client::step_send()
{
    switch (phase) {
    case 0: {
        uint8_t request[send_request_size];
        pack_message(request, send_request_format, command_send, base_name, directory);
        writer.write(request, sizeof request);
        phase = 1;
        return 1;
    }
    case 1: {
        file = fopen(file_path, "rbe");
        if (!file || fseek(file, 0, SEEK_END) != 0) {
            NET_ERROR_REPORT();
            return 0;
        }
        off_t size = ftello(file);
        if (size < 0 || fseek(file, 0, SEEK_SET) != 0) {
            NET_ERROR_REPORT();
            return 0;
        }
        // The size field has 32 bits: a larger file would be announced, and stored, cut short.
        if (static_cast<uint64_t>(size) > UINT32_MAX) {
            errno = EFBIG;
            NET_ERROR_REPORT();
            return 0;
        }
        file_size = static_cast<uint32_t>(size);
        uint8_t size_bytes[size_field];
        pack_message(size_bytes, size_format, static_cast<int>(file_size));
        writer.write(size_bytes, sizeof size_bytes);
        phase = file_size == 0 ? 4 : 2;
        return 1;
    }
    case 2: {
        if (!block_pause_over()) return 1;
        // Never more than was announced: a file that grew meanwhile is sent as it was measured.
        uint32_t want = block_size < block_max ? block_size : block_max;
        if (want > file_size - transferred) want = file_size - transferred;
        upload_count = static_cast<uint32_t>(fread(upload_buffer, 1, want, file));
        if (ferror(file)) {
            NET_ERROR_REPORT();
            return 0;
        }
        phase = 3;
        return 1;
    }
    case 3:
        if (!writer.write(upload_buffer, upload_count)) return 1;  // full: again next pass
        transferred += upload_count;
        // Done with the last announced byte: the server may close as soon as it has it, so
        // the upload must not wait for one more read (and pause) to find the end of the file.
        phase = transferred == file_size || feof(file) ? 4 : 2;
        return 1;
    default:
        return 1;  // the server closes, or the send time-out ends the connection
    }
}

int net_transd_client::unacknowledged_bytes()
{
    int queued = 0;
    if (ioctl(socket_fd, SIOCOUTQ, &queued) != 0) {
        NET_ERROR_REPORT();
        return -1;
    }
    return queued;
}

// A slow uplink drains the socket's send queue long after the last byte was handed to it:
// while the count of unacknowledged bytes goes down, the server is still taking the upload.
bool net_transd_client::acknowledgements_came()
{
    const int unacknowledged = unacknowledged_bytes();
    if (unacknowledged < 0) return false;
    const bool fewer = unacknowledged_seen >= 0 && unacknowledged < unacknowledged_seen;
    unacknowledged_seen = unacknowledged;
    return fewer;
}

// The server closes once it has the announced size; the close confirms the upload only when
// nothing of it is left on this side: every block queued, sent and acknowledged.
bool net_transd_client::upload_confirmed()
{
    if (phase == 4 && transferred == file_size && writer.pending() == 0 &&
        unacknowledged_bytes() == 0)
        return true;
    report_unconfirmed("the server closed before it had every byte");
    return false;
}

void net_transd_client::report_unconfirmed(const char *why)
{
    // The file's bytes end the stream, behind the request and the size: what is still in the
    // writer or unacknowledged in the socket is the tail of the `transferred` bytes queued.
    const int in_socket = socket_fd == -1 ? -1 : unacknowledged_bytes();
    uint64_t acknowledged = 0;
    const uint64_t unconfirmed = writer.pending() + static_cast<uint64_t>(in_socket);
    if (in_socket >= 0 && transferred > unconfirmed) acknowledged = transferred - unconfirmed;
    log_printf("TRANSFER(SEND) %s to %s: the server did not confirm it, %llu of %u bytes "
               "acknowledged (%s)",
               file_path, host, static_cast<unsigned long long>(acknowledged), file_size, why);
}

// The pause before each uploaded block: a wait of the pass, not a sleep in it, so that
// aborts, requests and stop are taken meanwhile. Real time on the monotonic clock, as the
// sleep it replaces was, whatever a test does to the clock of the time-outs.
bool net_transd_client::block_pause_over()
{
    if (delay_ns <= 0) return true;
    const int64_t now = monotonic_ns();
    if (pause_end_ns == 0) pause_end_ns = now + delay_ns;
    const int64_t left = pause_end_ns - now;
    if (left >= 1000000) {
        pass_waiter().pause_for(static_cast<int>(left / 1000000));
        return false;
    }
    sleep_ns(left);  // the last fraction of a millisecond, finer than a wait can time
    pause_end_ns = 0;
    return true;
}

// A download's end: the temporary file gets its final name only when it is whole and on
// the disk; anything else removes it (only a file this job made) and fails the job.
void net_transd_client::finish_download()
{
    bool whole = file_size > 0 && transferred >= file_size && phase >= 3;
    if (whole) {
        if (download.commit()) return;
        download.report_failure(source_path, __LINE__);
    } else {
        log_trace("CORRUPT FILE (%d < %d) %s", static_cast<int>(transferred),
                  static_cast<int>(file_size), temp_path);
    }
    download.discard();
    set_flag(&failed, 1);
}

int net_transd_client::on_disconnect()
{
    // A job that ends short of its goal has failed, whatever ended it: a download whose size
    // never arrived, or an upload that the server's close did not confirm (its local file could
    // not be read or had shrunk, its bytes did not all reach the server, no close came).
    bool upload_short = mode == SEND && !confirmed;
    bool download_without_size = mode == RECV && temp_path[0] == '\0';
    if (phase != phase_ended && (upload_short || download_without_size)) set_flag(&failed, 1);

    reader.reset();
    writer.reset();
    if (file) {
        // Still open only when the job did not finish (a whole download was closed and checked
        // with its last byte; an upload's file was only read): a failed close changes nothing.
        fclose(file);  // NOLINT(cert-err33-c)
        file = nullptr;
    }
    if (mode == RECV && temp_path[0] != '\0') {
        finish_download();
        temp_path[0] = '\0';  // a second call in the same pass finds nothing left to do
    }
    phase = phase_ended;
    socket_fd = -1;
    set_flag(&busy, 0);
    return 1;
}

void net_transd_client::on_connect_error()
{
    NET_EXCLUSIVE(job_lock);
    busy = 0;
    failed = 1;
}

// ---- net_transd_pool ----

net_transd_pool::net_transd_pool()
{
    for (int i = 0; i < client_count; ++i) {
        clients[i] = new net_transd_client;
        clients[i]->start();
    }
}

net_transd_pool::~net_transd_pool()
{
    for (int i = 0; i < client_count; ++i) clients[i]->stop();
    for (int i = 0; i < client_count; ++i) delete clients[i];
}

net_transd_client *net_transd_pool::client(int index)
{
    return index >= 0 && index < client_count ? clients[index] : nullptr;
}

bool net_transd_pool::set_interface(const char *name)
{
    for (int i = 0; i < client_count; ++i)
        if (!clients[i]->set_interface(name)) return false;
    return true;
}

int net_transd_pool::find_free()
{
    for (int i = 0; i < client_count; ++i)
        if (!clients[i]->is_busy() && clients[i]->is_offline()) return i;
    return -1;
}

int net_transd_pool::start(int mode, const char *host, const char *path, const char *directory,
                           unsigned int block_size, int delay_ns, int abortable)
{
    int index = find_free();
    if (index < 0) return -1;
    if (block_size == 0) block_size = default_block_size;
    return clients[index]->start_job(mode, host, path, directory, block_size, delay_ns, abortable)
               ? index
               : -1;
}

int net_transd_pool::get_file(const char *host, const char *remote_path, const char *local_dir,
                              unsigned int block_size, int delay_ns, int abortable)
{
    return start(net_transd_client::RECV, host, remote_path, local_dir, block_size, delay_ns,
                 abortable);
}

int net_transd_pool::put_file(const char *host, const char *local_path, const char *remote_dir,
                              unsigned int block_size, int delay_ns, int abortable)
{
    return start(net_transd_client::SEND, host, local_path, remote_dir, block_size, delay_ns,
                 abortable);
}

bool net_transd_pool::is_busy(int index)
{
    net_transd_client *c = client(index);
    return c && c->is_busy();
}

bool net_transd_pool::is_failed(int index)
{
    net_transd_client *c = client(index);
    return c && c->is_failed();
}

int net_transd_pool::busy_count()
{
    int count = 0;
    for (int i = 0; i < client_count; ++i) count += clients[i]->is_busy() ? 1 : 0;
    return count;
}

int net_transd_pool::abort_mode(int mode)
{
    for (int i = 0; i < client_count; ++i)
        if (clients[i]->get_mode() == mode) clients[i]->abort();
    return 1;
}

int net_transd_pool::abort_uploads() { return abort_mode(net_transd_client::SEND); }

int net_transd_pool::abort_downloads() { return abort_mode(net_transd_client::RECV); }
