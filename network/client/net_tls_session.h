// One TLS client session over a connected TCP socket, without blocking: every call does what
// the socket allows at once, and what it waits for (input or room) becomes the watched event
// of the caller's waiter, as for a plain socket. TLS 1.2 or newer; the server's name is sent
// (SNI) and checked against its certificate, and the certificate's chain is checked against
// the system's trust store (/etc/ssl/certs) or against a CA file the owner names. Nothing
// turns the checks off.
//
// Who owns what: the owner connects and closes the socket; the session only uses it, through
// the same non-blocking socket calls as the stream objects. One thread (the connection
// thread) makes every call. As a stream transport it carries the bytes of a reader and a
// writer on that socket once the handshake is done.
//
// A build without OpenSSL (the CMake option NET_WITH_TLS off) keeps the class: begin then
// fails with "HTTPS is not built into this program".
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "network/system/net_stream_io.h"

class net_waiter;
struct ssl_st;

class net_tls_session : public net_stream_transport {
public:
    enum handshake_result { HANDSHAKE_FAILED = -1, HANDSHAKE_PENDING = 0, HANDSHAKE_DONE = 1 };

    net_tls_session();
    // Frees a session still open, without a word to the peer (the socket may be gone).
    ~net_tls_session();
    net_tls_session(const net_tls_session &) = delete;
    net_tls_session &operator=(const net_tls_session &) = delete;

    // true when this build can speak TLS.
    static bool available();

    // A new session on the connected socket `fd` to the server `host`: a name (sent and
    // checked) or a dotted IPv4 address (checked against the certificate's IP addresses).
    // The chain is checked against `ca_file` when it is given and not empty, else against the
    // system's store. true when the handshake may start; false, reported, when this build has
    // no TLS, the CA file cannot be read or the session cannot be made. A session still open
    // is freed first.
    bool begin(int fd, const char *host, const char *ca_file);
    // One step of the handshake. PENDING: what it waits for is declared on `waiter`. FAILED:
    // reported with its cause (certificate not trusted, expired, name mismatch, the peer spoke
    // plain HTTP, the handshake failed), and the session cannot be used any more.
    int handshake(net_waiter &waiter);
    // Tells the peer the session ends (close_notify) when the socket takes it at once and the
    // session is sound, then frees it. Nothing when none is open.
    void end();
    bool is_open() const { return ssl != nullptr; }
    // Once the handshake is done: the protocol spoken ("TLSv1.3"), else "".
    const char *protocol() const;
    // The cause of this session's last failure, as reported after "TLS with <host>: "
    // ("certificate expired (certificate has expired)"); "" while none failed.
    const char *failure() const { return failure_text; }

    // Stream transport, once the handshake is done. A failure of the session itself is
    // reported here with its cause and comes back as errno EPROTO. A server that ends the
    // TCP stream without TLS's closing message (close_notify) ends the stream as a plain close
    // does, and closed_cleanly() then tells it apart: a body delimited by the close is whole
    // only after a close_notify.
    // The peer's close_notify came; false while the session runs and after a bare close.
    bool closed_cleanly() const { return close_notify_seen; }
    // Bytes the socket delivered to this session, records and parts of records alike: a
    // record that comes slowly still shows that the peer is sending.
    uint64_t socket_bytes() const { return link.bytes; }
    ssize_t receive(void *buffer, size_t length) override;
    ssize_t send(const void *buffer, size_t length) override;
    void declare_wait(net_waiter &waiter, int fd, short events) const override;

    // What the session's socket link saw, for the cause of a failure (kept by the link's
    // callbacks).
    struct socket_link {
        int fd = -1;
        int error = 0;            // errno of the last failed socket call
        bool peer_closed = false;  // a receive saw the peer's end
        uint8_t first[5] = {};    // the first bytes the peer sent
        uint32_t first_count = 0;
        uint64_t bytes = 0;       // received from the socket
    };

private:
    ssize_t transfer_result(int result, short *wants);
    // The cause of a failed handshake, most telling first: the certificate check, a plain HTTP
    // answer, the socket, then OpenSSL's own reason.
    void describe_handshake_failure(int ssl_error, char *reason, size_t size) const;
    // "Error: ...: TLS with <host>: <cause>" naming the caller's line, the cause kept for
    // failure().
    void report_failure(const char *cause, int line = __builtin_LINE());
    void free_session();
    // false, reported, when `ca_file` is named and cannot be opened for reading.
    bool ca_file_readable(const char *ca_file);

    ssl_st *ssl = nullptr;
    socket_link link;
    char host[128] = "";
    char failure_text[256] = "";
    bool broken = false;  // a fatal error: no close_notify, no further calls
    bool close_notify_seen = false;
    short read_wants;     // what the last receive waited for: POLLIN, or POLLOUT
    short write_wants;    // the same for the last send
};
