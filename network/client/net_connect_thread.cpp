/*
 * Implements the connection thread's state machine: start() launches a worker that runs run_pass
 * forever, and each pass dispatches on the status that machine reports and says whether that
 * status was just entered. Callers on other threads only set request flags under param_lock and
 * wake the worker. pass_offline takes a connect request, begin_attempt resolves the server and
 * starts a non-blocking connect, and poll_attempt checks it without waiting, moving to ONLINE or
 * failing into DISCONNECT. DISCONNECT closes the socket and returns to OFFLINE. The connecting and
 * disconnecting flags stay set from the request until the worker has acted, so callers never
 * mistake a not-yet-taken request for a finished one.
 */
#include "network/client/net_connect_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/client/net_address_command.h"
#include "network/system/net_logging.h"
#include "network/system/net_text.h"
#include "network/system/net_thread.h"

static const char source_path[] = "network/client/net_connect_thread";

namespace {

// 0x100000 bytes, 1 MiB, asked of the kernel for both the receive and the send buffer in
// begin_attempt.
constexpr int socket_buffer_size = 0x100000;

// strncpy leaves no NUL when the text fills `length` bytes, so the last byte is forced to 0: with
// length 4 and host "example" the buffer gets "exa". A length below 1 leaves the buffer untouched.
void copy_out(char *buffer, int length, const char *text)
{
    if (length < 1) return;
    strncpy(buffer, text, static_cast<size_t>(length));
    buffer[length - 1] = '\0';
}

// The object's address as an integer, for the "%lx" traces.
unsigned long address_of(const void *object)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(object));
}

}  // namespace

// self holds this so that start() can hand the thread &self. When a lock cannot be made,
// locks_made stays false and start() refuses.
net_connect_thread::net_connect_thread()
    : net_thread_status(BOOT, source_path, nullptr),
      self(this),
      error(ERROR_NONE),
      connect_requested(false),
      disconnect_requested(false),
      connecting(false),
      disconnecting(false),
      nagle(0),
      socket_fd(-1),
      saved_flags(-1),
      host(),
      mac_text(),
      port(0),
      connect_timeout(0),
      address_mode(0),
      address_command(),
      locks_made(false)
{
    if (machine.create() != 0 || error_lock.init() != 0 || param_lock.init() != 0) {
        NET_ERROR_REPORT();
        return;  // such an object refuses to start
    }
    locks_made = true;
}

net_connect_thread::~net_connect_thread()
{
    // The owner has stopped the thread, perhaps mid-connection: the socket is nobody's now,
    // and the peer must see the end rather than a connection left open for good.
    if (socket_fd != -1) {
        shutdown(socket_fd, SHUT_RDWR);
        if (close(socket_fd) == -1) NET_ERROR_REPORT();
    }
    if (machine.destroy() != 0) log_printf("section destroy: failed");
    if (error_lock.destroy() != 0) log_printf("section destroy: failed");
    if (param_lock.destroy() != 0) log_printf("section destroy: failed");
}

bool net_connect_thread::start()
{
    // After a successful start, the wait ends only once pass_boot's move has taken effect, so a
    // request_connect right after start is not refused for a status still reading BOOT.
    if (!locks_made || !runner.start(thread_main, &self)) return false;
    machine.wait_until([&] { return !is_status(BOOT); });
    return true;
}

bool net_connect_thread::stop() { return runner.stop(); }

bool net_connect_thread::request_connect(const char *host_text, int port_number,
                                         int timeout_seconds, int nagle_on)
{
    // Mode 0: host, port and time-out are taken as given.
    return post_connect(0, host_text, port_number, timeout_seconds, nagle_on);
}

bool net_connect_thread::request_connect_command(const char *command, int nagle_on)
{
    // Mode 1: the address comes from running the command at each attempt; port and time-out are
    // not set here.
    return post_connect(1, command, 0, 0, nagle_on);
}

bool net_connect_thread::post_connect(int mode, const char *text, int port_number,
                                      int timeout_seconds, int nagle_on)
{
    // The status is read before the lock is taken; the flags below are checked under it.
    if (!is_status(OFFLINE)) {
        refuse(ERROR_NOT_OFFLINE);
        return false;
    }
    NET_EXCLUSIVE(param_lock);
    // `connecting` also covers the moment between the thread taking a request and CONNECT
    // becoming current, when the status still reads OFFLINE.
    if (connect_requested || connecting) return false;
    // sizeof host is 128, so a 127-character name passes and a 128-character one is refused.
    if (mode == 0 && (text == nullptr || strlen(text) >= sizeof host)) {
        log_printf("connect to a host name of %zu characters refused: at most %zu fit",
                   text != nullptr ? strlen(text) : 0, sizeof host - 1);
        refuse(ERROR_HOST_TOO_LONG);
        return false;
    }
    address_mode = mode;
    if (mode == 0) {
        copy_text(host, text, sizeof host);
        port = port_number;
        connect_timeout = timeout_seconds;
    } else {
        copy_text(address_command, text, sizeof address_command);
    }
    nagle = nagle_on;
    connect_requested = true;
    // Set together with the request, so is_connect_done reads false at once, until poll_attempt or
    // fail_attempt clears it.
    connecting = true;
    wake_thread();
    return true;
}

bool net_connect_thread::request_disconnect()
{
    if (!is_status(ONLINE)) {
        refuse(ERROR_NOT_ONLINE);
        return false;
    }
    NET_EXCLUSIVE(param_lock);
    // A second request before the worker has closed the socket returns false without touching the
    // refusal code.
    if (disconnect_requested || disconnecting) return false;
    disconnect_requested = true;
    disconnecting = true;
    wake_thread();
    return true;
}

// Both tests must pass: after a success connecting is cleared while the status still reads CONNECT
// until the next pass, so the status test keeps the answer false until then.
bool net_connect_thread::is_connect_done()
{
    {
        NET_SHARED(param_lock);
        if (connecting) return false;
    }
    return !is_status(CONNECT);
}

bool net_connect_thread::is_disconnect_done()
{
    {
        NET_SHARED(param_lock);
        if (disconnecting) return false;
    }
    return !is_status(DISCONNECT);
}

void net_connect_thread::wait_connect_done()
{
    machine.wait_until([&] { return is_connect_done(); });
}

void net_connect_thread::wait_disconnect_done()
{
    machine.wait_until([&] { return is_disconnect_done(); });
}

// Waits for a change after the count read now; a change between that read and the wait is not
// waited for.
void net_connect_thread::wait_status_change() { machine.wait_change(machine.change_count()); }

bool net_connect_thread::is_online() { return is_status(ONLINE); }

bool net_connect_thread::is_offline() { return is_status(OFFLINE); }

int net_connect_thread::get_error()
{
    NET_SHARED(error_lock);
    return error;
}

void net_connect_thread::get_host(char *buffer, int length)
{
    NET_SHARED(param_lock);
    copy_out(buffer, length, host);
}

bool net_connect_thread::set_interface(const char *name)
{
    if (!net_machine_name::is_interface_name(name)) return false;
    NET_EXCLUSIVE(param_lock);
    // is_interface_name has already checked the length, so snprintf copies the name whole.
    snprintf(interface_name, sizeof interface_name, "%s", name);
    return true;
}

void net_connect_thread::get_mac_text(char *buffer, int length)
{
    NET_SHARED(param_lock);
    copy_out(buffer, length, mac_text);
}

void net_connect_thread::get_connect_failure(char *buffer, int length)
{
    NET_SHARED(param_lock);
    copy_out(buffer, length, connect_failure);
}

void net_connect_thread::get_port(int *out)
{
    NET_SHARED(param_lock);
    *out = port;
}

// In command mode this prints the host and port the last command gave.
void net_connect_thread::describe_peer(char *out, size_t size)
{
    NET_SHARED(param_lock);
    snprintf(out, size, "%s:%d", host, port);
}

// The base raises SIGTRAP, whose default action ends the process, so a derived class that does not
// override this stops at once.
int net_connect_thread::on_connect(int, int)
{
    raise(SIGTRAP);
    return 0;
}

int net_connect_thread::on_disconnect()
{
    raise(SIGTRAP);
    return 0;
}

// Returning 0 makes pass_online end every connection of a class that does not override it.
int net_connect_thread::on_online() { return 0; }

void net_connect_thread::on_connect_error() {}

bool net_connect_thread::is_status(int wanted) { return get_status() == wanted; }

void net_connect_thread::refuse(int code)
{
    NET_EXCLUSIVE(error_lock);
    error = code;
}

// The argument is &self; the loop never ends by itself, only by cancellation at the end of a pass.
void *net_connect_thread::thread_main(void *argument)
{
    net_connect_thread *object = *static_cast<net_connect_thread **>(argument);
    net_thread_begin();
    log_trace("child entry point");
    log_trace("this = %lx", address_of(object));
    for (;;) object->run_pass();
    return nullptr;
}

// Handed to net_thread_cancel_window together with this, and only traces the object's address.
void net_connect_thread::trace_cancel(void *argument)
{
    log_trace("child cancel point");
    log_trace("this = %lx", address_of(argument));
}

void net_connect_thread::run_pass()
{
    int32_t current;
    bool entering = machine.begin_pass(&current);
    switch (current) {
    case BOOT: pass_boot(entering); break;
    case OFFLINE: pass_offline(entering); break;
    case CONNECT: pass_connect(entering); break;
    case ONLINE: pass_online(entering); break;
    case DISCONNECT: pass_disconnect(entering); break;
    default: break;
    }
    // A change takes effect at the top of the next pass: run it at once.
    if (machine.is_entering()) waiter.no_wait();
    // The pass waits here on what the hooks declared on waiter during the pass.
    net_thread_cancel_window(trace_cancel, this, waiter);
}

void net_connect_thread::pass_boot(bool entering)
{
    if (entering) log_trace("--- status BOOT");
    request_status(OFFLINE);
}

void net_connect_thread::pass_offline(bool entering)
{
    if (entering) log_trace("--- status OFFLINE");
    bool taken;
    {
        NET_EXCLUSIVE(param_lock);
        // Read and cleared under one lock, so each request is taken once; connecting stays true
        // until the attempt ends.
        taken = connect_requested;
        connect_requested = false;
    }
    if (taken) request_status(CONNECT);
}

// On entry begin_attempt starts the connect, and when it fails fail_attempt has already asked for
// DISCONNECT, so there is nothing to poll. Later passes only poll.
void net_connect_thread::pass_connect(bool entering)
{
    bool attempt_on = true;
    if (entering) attempt_on = begin_attempt();
    if (attempt_on) poll_attempt();
    end_connect_pass();
}

// The entry of CONNECT: everything up to a connect in progress. false when the attempt
// failed (the failure procedure has run).
bool net_connect_thread::begin_attempt()
{
    log_trace("--- status CONNECT");
    {
        NET_EXCLUSIVE(param_lock);
        // Cleared first, so get_connect_failure reads empty while this attempt runs.
        connect_failure[0] = '\0';
    }
    int mode;
    {
        NET_SHARED(param_lock);
        mode = address_mode;
    }
    if (mode == 1 && !read_address_command()) {
        fail_attempt_errno();
        return false;
    }

    // Host, port and nagle are copied out so that resolve_host runs with no lock held.
    char server[sizeof host];
    int server_port;
    int nagle_on;
    {
        NET_SHARED(param_lock);
        memcpy(server, host, sizeof server);
        server_port = port;
        nagle_on = nagle;
    }
    char **addresses = resolve_host(server);
    if (addresses == nullptr || addresses[0] == nullptr) {
        fail_attempt(resolve_failure());
        return false;
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server_port));
    // Only the first resolved address is tried, as 4 bytes of IPv4.
    memcpy(&address.sin_addr, addresses[0], 4);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&address.sin_addr);
    log_trace("ADDRESS=%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);

    socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket_fd == -1) {
        NET_ERROR_REPORT();
        fail_attempt_errno();
        return false;
    }
    store_mac_text();

    saved_flags = fcntl(socket_fd, F_GETFL);
    if (saved_flags == -1) NET_ERROR_REPORT();
    // When F_GETFL failed the socket gets O_NONBLOCK alone, and saved_flags stays -1, so
    // end_connect_pass leaves it non-blocking.
    int flags = saved_flags == -1 ? O_NONBLOCK : saved_flags | O_NONBLOCK;
    if (fcntl(socket_fd, F_SETFL, flags) == -1) {
        NET_ERROR_REPORT();
        fail_attempt_errno();
        return false;
    }
    int size = socket_buffer_size;
    // Buffer sizes that the kernel refuses are only reported; the attempt goes on.
    if (setsockopt(socket_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == -1) NET_ERROR_REPORT();
    if (setsockopt(socket_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == -1) NET_ERROR_REPORT();
    int no_delay = nagle_on == 0 ? 1 : 0;
    setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);

    // A non-blocking connect usually returns -1 with EINPROGRESS; that, or an immediate 0, leaves
    // the outcome to poll_attempt.
    if (connect(socket_fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address) ==
            -1 &&
        errno != EINPROGRESS) {
        NET_ERROR_REPORT();
        fail_attempt_errno();
        return false;
    }
    // The monotonic start against which poll_attempt measures the time-out.
    connect_start.set_monotonic_now();
    return true;
}

// Host, port and time-out from the command's output; a field it does not print keeps its
// value. The command runs with no lock held: it may take its time.
bool net_connect_thread::read_address_command()
{
    char command[sizeof address_command];
    net_address_command_output output;
    {
        NET_SHARED(param_lock);
        memcpy(command, address_command, sizeof command);
    }
    const int fields = net_run_address_command(command, &output);
    if (fields == -1) {
        NET_ERROR_REPORT();
        return false;
    }
    static_assert(sizeof output.host == sizeof host, "the command's host word fits the host field");
    NET_EXCLUSIVE(param_lock);
    // A command that prints only a host gives fields 1: the host is replaced and port and time-out
    // keep their last values.
    if (fields >= 1) memcpy(host, output.host, sizeof host);
    if (fields >= 2) port = output.port;
    if (fields >= 3) connect_timeout = output.timeout_seconds;
    return true;
}

void net_connect_thread::store_mac_text()
{
    char name[sizeof interface_name];
    {
        NET_SHARED(param_lock);
        memcpy(name, interface_name, sizeof name);
    }
    char text[sizeof mac_text];
    // The lookup runs between the two locked copies, with no lock held.
    machine_name.describe(*this, name, text, sizeof text);
    NET_EXCLUSIVE(param_lock);
    memcpy(mac_text, text, sizeof mac_text);
}

// One poll of the connect in progress; never waits. poll rather than select: the socket
// number may lie beyond what an fd_set holds. The readiness is read as select would.
void net_connect_thread::poll_attempt()
{
    struct pollfd watch;
    watch.fd = socket_fd;
    watch.events = POLLIN | POLLOUT | POLLPRI;
    watch.revents = 0;
    // A zero time-out: poll only reports the socket's state.
    int ready = poll(&watch, 1, 0);
    if (ready < 0) {
        NET_ERROR_REPORT();
        fail_attempt_errno();
        return;
    }
    if (ready == 0) {
        int timeout_seconds;
        {
            NET_SHARED(param_lock);
            timeout_seconds = connect_timeout;
        }
        // With a 20-second time-out and 5 seconds gone, the pass waits on the socket and on the
        // deadline; once 20 seconds have passed, the attempt fails with ETIMEDOUT's text. A
        // time-out of 0 or less fails on the first pass that finds no readiness.
        if (net_seconds_since(connect_start) < timeout_seconds) {
            waiter.watch(socket_fd, POLLIN | POLLOUT | POLLPRI);
            waiter.wake_after(connect_start, timeout_seconds);
            return;
        }
        log_printf("connect() timed out");
        fail_attempt(strerror(ETIMEDOUT));
        return;
    }
    // As select would report it: a hang-up or error counts as readable, an error also as writable.
    bool readable = (watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    bool writable = (watch.revents & (POLLOUT | POLLERR)) != 0;
    if (!readable && !writable) {
        log_printf("not connected");
        fail_attempt("not connected");
        return;
    }
    int pending = 0;
    socklen_t length = sizeof pending;
    // SO_ERROR holds the connect's outcome; 0 means connected.
    if (getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &pending, &length) == -1) {
        NET_ERROR_REPORT();
        fail_attempt_errno();
        return;
    }
    if (pending != 0) {
        // Put into errno so that the report and fail_attempt_errno both give the connect's own
        // error.
        errno = pending;
        NET_ERROR_REPORT();
        fail_attempt_errno();
        return;
    }
    {
        NET_EXCLUSIVE(param_lock);
        connecting = false;
    }
    // on_connect's result is not read. end_connect_pass, later in this pass, gives the socket its
    // flags back.
    on_connect(socket_fd, socket_fd);
    request_status(ONLINE);
}

// On leaving CONNECT the socket gets its own flags back: blocking again while online.
void net_connect_thread::end_connect_pass()
{
    // True here when this pass asked for a new status (ONLINE or DISCONNECT), which means CONNECT
    // is being left.
    bool leaving = machine.is_entering();
    if (!leaving || socket_fd == -1 || saved_flags == -1) return;
    if (fcntl(socket_fd, F_SETFL, saved_flags) == -1) {
        NET_ERROR_REPORT();
        fail_attempt_errno();
    }
}

// Every failed attempt ends here, with its cause for get_connect_failure; the socket stays
// open until DISCONNECT closes it.
void net_connect_thread::fail_attempt(const char *cause)
{
    {
        NET_EXCLUSIVE(param_lock);
        // Clearing connecting lets is_connect_done turn true once the status has left CONNECT.
        connecting = false;
        snprintf(connect_failure, sizeof connect_failure, "%s", cause);
    }
    on_connect_error();
    request_status(DISCONNECT);
}

// A failed system call: its errno text is the cause.
void net_connect_thread::fail_attempt_errno()
{
    char text[sizeof connect_failure];
    // The result of strerror_r is used as the text, whether or not it points into `text`.
    fail_attempt(strerror_r(errno, text, sizeof text));
}

void net_connect_thread::pass_online(bool entering)
{
    if (entering) log_trace("--- status ONLINE");
    bool taken;
    {
        NET_EXCLUSIVE(param_lock);
        taken = disconnect_requested;
        disconnect_requested = false;
    }
    // When a request was taken, on_online still runs in this pass, and a 0 from it calls
    // on_disconnect a second time.
    if (taken) {
        on_disconnect();
        request_status(DISCONNECT);
    }
    if (on_online() == 0) {
        on_disconnect();
        request_status(DISCONNECT);
    }
}

int net_connect_thread::finish_stream_pass(net_stream_reader &reader, net_rwlock &reader_lock,
                                           net_stream_writer &writer, net_rwlock &writer_lock)
{
    int writer_status;
    {
        NET_EXCLUSIVE(writer_lock);
        writer.step();
        writer_status = writer.get_status();
        writer.declare_wait(waiter);
    }
    // 0 tells the caller, typically on_online, to end the connection.
    if (writer_status == STREAM_CLOSE || writer_status == STREAM_ERROR) return 0;
    // The writer's wait is declared under its exclusive lock, the reader's under a shared one.
    NET_SHARED(reader_lock);
    reader.declare_wait(waiter);
    return 1;
}

void net_connect_thread::pass_disconnect(bool entering)
{
    if (entering) {
        log_trace("--- status DISCONNECT");
        // Reached also from a failed attempt, where the socket may never have been made. Setting
        // it to -1 keeps the destructor from closing it again.
        if (socket_fd != -1) {
            shutdown(socket_fd, SHUT_RDWR);
            if (close(socket_fd) == -1) NET_ERROR_REPORT();
            socket_fd = -1;
        }
    }
    {
        // A request that came while the pass before was already ending the connection is
        // answered by this close; left pending it would end the next connection at once.
        NET_EXCLUSIVE(param_lock);
        disconnect_requested = false;
        disconnecting = false;
    }
    // Back to OFFLINE, where the next request_connect is accepted.
    request_status(OFFLINE);
}
