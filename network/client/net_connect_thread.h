// The base of every TCP client: one thread per object keeps one connection. It waits for a
// connect request, resolves the server, connects without blocking under a time-out, hands the
// socket to the derived class (on_connect), calls it once per pass while connected (on_online)
// and closes the socket when the connection ends.
//
// Who owns what: the connection thread alone creates, uses and closes the socket; callers on
// other threads only post requests and ask questions, which take one lock briefly and return
// at once. Hooks run on the connection thread with no lock held. The thread can be cancelled
// only at the end of a pass, never inside a hook.
//
// net_connect_keeper (net_connect_keeper.h, included here for the programs that look for it
// in this header) keeps one such thread connected by reconnecting after a fixed interval.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include "network/client/net_connect_keeper.h"
#include "network/client/net_machine_name.h"
#include "network/system/net_function.h"
#include "network/system/net_lock.h"
#include "network/system/net_locked_status.h"
#include "network/system/net_stream_io.h"
#include "network/system/net_thread.h"
#include "network/system/net_time.h"

class net_connect_thread : public net_function, private net_thread_status {
public:
    enum connect_status { BOOT = 0, OFFLINE = 1, CONNECT = 2, ONLINE = 3, DISCONNECT = 4 };
    enum refusal_code {
        ERROR_NONE = 0,
        ERROR_NOT_ONLINE = 1,
        ERROR_NOT_OFFLINE = 2,
        ERROR_HOST_TOO_LONG = 3,  // the name would not fit whole: a cut one may be another host
    };
    static constexpr int host_capacity = 128;  // 127 characters and a NUL

    net_connect_thread();
    // Stop the thread first. Closes the socket of a connection that the stopped thread left
    // open (the peer sees the end), and destroys the locks.
    ~net_connect_thread() override;

    // true once the thread runs and has left BOOT; false when it could not be created, when
    // one of the locks could not be made, or when the thread already runs.
    bool start();
    // Cancel at the end of the current pass, then join. false when either step failed or
    // there was no thread to stop.
    bool stop();

    // true when the request is queued. false when not OFFLINE (refusal code ERROR_NOT_OFFLINE)
    // or when a connect request is already pending or under way (refusal code unchanged).
    // `host`: a name or dotted IPv4 address of at most 127 characters, resolved by the
    // thread; a longer one is refused (code ERROR_HOST_TOO_LONG, logged), never cut, since
    // the connection and a certificate check would use the cut name.
    // `timeout_seconds`: whole seconds the connect may take before the attempt fails.
    // `nagle`: 0 sets TCP_NODELAY, so every small write leaves at once (what request/answer
    // traffic wants); nonzero leaves Nagle's algorithm on, so the kernel may hold a small
    // write back until the previous one is acknowledged and send them together.
    bool request_connect(const char *host, int port, int timeout_seconds, int nagle);
    // As request_connect; host, port and time-out come from the first three words that
    // `command` (run by /bin/sh at the start of each attempt) prints, for example
    // "10.0.0.5 32400 20"; words it leaves out keep their last values.
    bool request_connect_command(const char *command, int nagle);
    // true when queued. false when not ONLINE (refusal code ERROR_NOT_ONLINE) or when a
    // disconnect request is already pending or under way (code unchanged).
    bool request_disconnect();

    // true once the last connect request has ended, either way.
    bool is_connect_done();
    // true once the last disconnect request has closed the socket.
    bool is_disconnect_done();
    bool is_online();
    bool is_offline();
    // Sleep until is_connect_done() / is_disconnect_done() holds (they return at once when it
    // already does), for an owner with nothing else to do meanwhile. The thread must run.
    void wait_connect_done();
    void wait_disconnect_done();
    // Sleeps until the status changes, at most about 100 ms (a change just before the call
    // may be seen only then); for owners that step their own loop on this thread's progress.
    void wait_status_change();
    using net_thread_status::get_status;
    // The code of the last refused request; ERROR_NONE when none was ever refused.
    int get_error();
    // Copy at most `length` bytes; the buffer's last byte is always 0. Nothing for length 0.
    void get_host(char *buffer, int length);
    // The network interface whose hardware address names this machine (get_mac_text; the
    // master client asks the enumeration service for its satellite ID by it). "eth0" unless
    // set; read at each connect attempt. When the machine has no interface of that name, the
    // first interface that is up, is not loopback and has a hardware address names it instead,
    // and a line says which (once, and again only when the choice changes). false, and the
    // name unchanged, for a null or empty name or one longer than an interface name can be
    // (15 characters).
    bool set_interface(const char *name);
    // "XX:XX:XX:XX:XX:XX" of the interface (set_interface, or the one taken in its place),
    // "00:00:00:00:00:00" when there is none or its address could not be read, empty before
    // the first attempt.
    void get_mac_text(char *buffer, int length);
    void get_port(int *out);
    // Why the last connect attempt failed ("Connection refused", the resolver's "Name or
    // service not known", "Connection timed out", ...); empty while an attempt runs and after
    // one that succeeded. Copied as get_host copies.
    void get_connect_failure(char *buffer, int length);

protected:
    // The connection is made: the socket is `read_fd` (= `write_fd`), non-blocking until the
    // end of this pass. The result is ignored. The base raises SIGTRAP: derived classes
    // override it.
    virtual int on_connect(int read_fd, int write_fd);
    // The connection ends (may come twice in a pass). Result ignored; the base raises SIGTRAP.
    virtual int on_disconnect();
    // Once per ONLINE pass: nonzero keeps the connection, 0 ends it. The base returns 0.
    virtual int on_online();
    // A connection attempt failed. The base does nothing.
    virtual void on_connect_error();

    // What the end of this pass waits for: an ONLINE hook declares its descriptors and
    // deadlines here (connection thread only). Without a declaration the pass waits for a
    // wake or the waiter's cap.
    net_waiter &pass_waiter() { return waiter; }
    // Any thread: a request was queued, the connection thread should look at once.
    void wake_thread() { waiter.wake(); }
    // "<host>:<port>" of the connection (`size` bytes at most, cut if need be), for the
    // reports that say where a request failed.
    void describe_peer(char *out, size_t size);
    // Connection thread: stop() was called. A hook that waits (on pass_waiter, which stop
    // wakes) ends its wait when this turns true, so that the thread reaches its end of pass.
    // A hook called on another thread (a test driving the hooks itself) is never stopped.
    bool is_stopping() const { return runner.is_own_thread() && !runner.is_running(); }
    // The end of an ONLINE pass of a client with a raw reader and writer: one writer step
    // under writer_lock; 0 when the writer closed or failed, else 1 with the pass's wait
    // declared (input for the reader, room for the writer's queue), each under its own lock.
    int finish_stream_pass(net_stream_reader &reader, net_rwlock &reader_lock,
                           net_stream_writer &writer, net_rwlock &writer_lock);

private:
    static void *thread_main(void *argument);
    static void trace_cancel(void *argument);
    void run_pass();

    // Status changes (request_status): only the connection thread makes them.
    bool is_status(int status);
    void refuse(int code);
    bool post_connect(int mode, const char *text, int port, int timeout_seconds, int nagle);

    // `entering`: the status was entered at the top of this pass; its entry actions are due.
    void pass_boot(bool entering);
    void pass_offline(bool entering);
    void pass_connect(bool entering);
    void pass_online(bool entering);
    void pass_disconnect(bool entering);

    bool begin_attempt();
    bool read_address_command();
    void store_mac_text();
    void poll_attempt();
    void end_connect_pass();
    void fail_attempt(const char *cause);
    void fail_attempt_errno();

    net_connect_thread *self;
    net_rwlock error_lock;
    net_rwlock param_lock;
    net_waiter waiter;
    net_thread_runner runner{&waiter};
    int error;  // error_lock
    // param_lock: the requests, what they carry, and what the thread learns for callers.
    bool connect_requested;
    bool disconnect_requested;
    bool connecting;
    bool disconnecting;
    int nagle;
    // Connection thread only.
    int socket_fd;
    int saved_flags;
    // param_lock
    char host[host_capacity];
    char mac_text[128];
    char interface_name[net_machine_name::interface_capacity] = "eth0";
    char connect_failure[128] = "";
    int port;
    int connect_timeout;
    int address_mode;
    char address_command[256];
    // Connection thread only.
    net_time connect_start;
    net_machine_name machine_name;
    // Every lock was made.
    bool locks_made;
};
