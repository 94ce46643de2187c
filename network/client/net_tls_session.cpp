#include "network/client/net_tls_session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "network/system/net_logging.h"
#include "network/system/net_socket_calls.h"
#include "network/system/net_thread.h"

#if NET_WITH_TLS
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

static const char source_path[] = "network/client/net_tls_session";

net_tls_session::net_tls_session() : read_wants(POLLIN), write_wants(POLLOUT) {}

net_tls_session::~net_tls_session() { free_session(); }

void net_tls_session::report_failure(const char *cause, int line)
{
    snprintf(failure_text, sizeof failure_text, "%s", cause);
    char text[sizeof host + sizeof failure_text + 16];
    snprintf(text, sizeof text, "TLS with %s: %s", host, failure_text);
    log_error_text(source_path, line, text);
}

#if NET_WITH_TLS

namespace {

// The system's trust store: one certificate per file, found by the hash of its subject.
const char system_ca_directory[] = "/etc/ssl/certs";

// A peer that answers a TLS greeting with text is a plain web server: an HTTP response
// ("HTTP/1.1 400 ..."), or an error page without a status line, as Python's http.server sends
// to a request line it cannot read. A TLS record starts with its content type, 20 to 24, which
// is no text.
bool looks_like_http(const net_tls_session::socket_link &link)
{
    if (link.first_count == 0) return false;
    for (uint32_t i = 0; i < link.first_count; ++i) {
        const uint8_t c = link.first[i];
        const bool text = (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n' || c == '\t';
        if (!text) return false;
    }
    return true;
}

net_tls_session::socket_link *link_of(BIO *bio)
{
    return static_cast<net_tls_session::socket_link *>(BIO_get_data(bio));
}

int link_read(BIO *bio, char *out, int length)
{
    net_tls_session::socket_link *link = link_of(bio);
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    ssize_t n = net_socket_calls.recv(link->fd, out, static_cast<size_t>(length), MSG_DONTWAIT);
    int error = errno;
    if (n > 0) {
        const size_t got = static_cast<size_t>(n);
        link->bytes += got;
        // The first bytes in the order the peer sent them, however the reads split them.
        for (size_t i = 0; i < got && link->first_count < sizeof link->first; ++i)
            link->first[link->first_count++] = static_cast<uint8_t>(out[i]);
        return static_cast<int>(n);
    }
    if (n == 0) {
        link->peer_closed = true;
        return 0;
    }
    if (net_call_must_wait(error)) {
        BIO_set_retry_read(bio);
    } else {
        link->error = error;
    }
    errno = error;
    return -1;
}

int link_write(BIO *bio, const char *in, int length)
{
    net_tls_session::socket_link *link = link_of(bio);
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    ssize_t n = net_socket_calls.send(link->fd, in, static_cast<size_t>(length),
                                      MSG_DONTWAIT | MSG_NOSIGNAL);
    int error = errno;
    if (n >= 0) return static_cast<int>(n);
    if (net_call_must_wait(error)) {
        BIO_set_retry_write(bio);
    } else {
        link->error = error;
    }
    errno = error;
    return -1;
}

long link_control(BIO *bio, int command, long, void *)
{
    switch (command) {
    case BIO_CTRL_FLUSH: return 1;  // nothing is held back
    case BIO_CTRL_EOF: return link_of(bio)->peer_closed ? 1 : 0;
    default: return 0;
    }
}

// OpenSSL's own socket link would read and write with the socket's flags, and the
// connection thread's socket blocks while online: this one never waits, and goes through
// the same call table as the stream objects.
BIO_METHOD *make_link_method()
{
    BIO_METHOD *method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "net socket");
    if (method == nullptr) return nullptr;
    BIO_meth_set_read(method, link_read);
    BIO_meth_set_write(method, link_write);
    BIO_meth_set_ctrl(method, link_control);
    return method;
}

BIO_METHOD *link_method()
{
    static BIO_METHOD *method = make_link_method();  // made once, by the first session
    return method;
}

// The last OpenSSL reason on this thread's queue, or `fallback`.
const char *openssl_reason(const char *fallback)
{
    const char *reason = ERR_reason_error_string(ERR_peek_last_error());
    return reason != nullptr ? reason : fallback;
}

const char *verify_cause(long result)
{
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "certificate not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "name mismatch";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED: return "certificate not trusted";
    default: return "certificate rejected";
    }
}

bool is_ipv4_text(const char *text)
{
    struct in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
}

// The context of one session: what is trusted, what is spoken. false when the trust cannot
// be loaded.
bool configure(SSL_CTX *context, const char *ca_file)
{
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // The writer sends from the front of its buffer, which moves and may grow between tries.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (ca_file != nullptr && ca_file[0] != '\0')
        return SSL_CTX_load_verify_file(context, ca_file) == 1;
    return SSL_CTX_load_verify_dir(context, system_ca_directory) == 1;
}

// The name the certificate must carry, and the name sent (none for an address).
bool set_peer_name(SSL *ssl, const char *host)
{
    if (is_ipv4_text(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
}

// OpenSSL 3 reports a TCP end without close_notify as this error; older ones as a syscall
// error with no errno.
bool is_unexpected_eof(int ssl_error)
{
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    return ssl_error == SSL_ERROR_SSL &&
           ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
#else
    (void)ssl_error;
    return false;
#endif
}

}  // namespace

// A CA file that cannot be opened is named as such, not left to OpenSSL's loader, whose
// reason ("no certificate or CRL found") hides that the file is missing or unreadable.
bool net_tls_session::ca_file_readable(const char *ca_file)
{
    if (ca_file == nullptr || ca_file[0] == '\0') return true;
    FILE *file = fopen(ca_file, "re");
    if (file != nullptr) {
        (void)fclose(file);  // only opened to see that it can be read
        return true;
    }
    char error_text[128];
    char cause[sizeof failure_text];
    snprintf(cause, sizeof cause, "CA file %s unreadable (%s)", ca_file,
             strerror_r(errno, error_text, sizeof error_text));
    report_failure(cause);
    return false;
}

bool net_tls_session::available() { return true; }

bool net_tls_session::begin(int fd, const char *server, const char *ca_file)
{
    free_session();
    snprintf(host, sizeof host, "%s", server != nullptr ? server : "");
    link = socket_link();
    link.fd = fd;
    broken = false;
    close_notify_seen = false;
    read_wants = POLLIN;
    write_wants = POLLOUT;
    failure_text[0] = '\0';
    if (host[0] == '\0') {
        report_failure("no server name to check the certificate against");
        return false;
    }
    ERR_clear_error();
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        report_failure(openssl_reason("no TLS context"));
        return false;
    }
    if (!ca_file_readable(ca_file)) {
        SSL_CTX_free(context);
        return false;
    }
    if (!configure(context, ca_file)) {
        char cause[sizeof failure_text];
        snprintf(cause, sizeof cause, "cannot load the trusted certificates of %s (%s)",
                 ca_file != nullptr && ca_file[0] != '\0' ? ca_file : system_ca_directory,
                 openssl_reason("unreadable"));
        report_failure(cause);
        SSL_CTX_free(context);
        return false;
    }
    ssl = SSL_new(context);
    SSL_CTX_free(context);  // the session holds its own reference
    BIO *bio = ssl != nullptr && link_method() != nullptr ? BIO_new(link_method()) : nullptr;
    if (bio == nullptr || !set_peer_name(ssl, host)) {
        BIO_free(bio);
        report_failure(openssl_reason("cannot make the session"));
        free_session();
        return false;
    }
    BIO_set_data(bio, &link);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);
    return true;
}

int net_tls_session::handshake(net_waiter &waiter)
{
    if (ssl == nullptr || broken) return HANDSHAKE_FAILED;
    ERR_clear_error();
    int result = SSL_connect(ssl);
    if (result == 1) {
        log_trace("TLS with %s: %s", host, SSL_get_version(ssl));
        return HANDSHAKE_DONE;
    }
    int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        waiter.watch(link.fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        return HANDSHAKE_PENDING;
    }
    broken = true;
    char cause[sizeof failure_text];
    describe_handshake_failure(error, cause, sizeof cause);
    report_failure(cause);
    return HANDSHAKE_FAILED;
}

void net_tls_session::describe_handshake_failure(int ssl_error, char *reason, size_t size) const
{
    long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        snprintf(reason, size, "%s (%s)", verify_cause(verified),
                 X509_verify_cert_error_string(verified));
    } else if (looks_like_http(link)) {
        snprintf(reason, size, "the peer spoke plain HTTP, not TLS");
    } else if (link.error != 0) {
        char error_text[128];
        snprintf(reason, size, "handshake failed: %s",
                 strerror_r(link.error, error_text, sizeof error_text));
    } else if (link.peer_closed) {
        snprintf(reason, size, "handshake failed: the peer closed the connection");
    } else {
        const char *fallback = ssl_error == SSL_ERROR_SYSCALL ? "socket failure" : "protocol error";
        snprintf(reason, size, "handshake failed: %s", openssl_reason(fallback));
    }
}

ssize_t net_tls_session::transfer_result(int result, short *wants)
{
    int error = SSL_get_error(ssl, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        *wants = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:  // the peer ended the session with its close_notify
        close_notify_seen = true;
        return 0;
    default: break;
    }
    broken = true;
    if (link.error != 0) {  // the socket failed: its own error tells why
        errno = link.error;
        return -1;
    }
    // The TCP stream ended without close_notify: an end of stream, which the owner may not
    // take as the end of a document (closed_cleanly stays false).
    if (link.peer_closed && (error == SSL_ERROR_SYSCALL || is_unexpected_eof(error))) return 0;
    report_failure(openssl_reason("session failed"));
    errno = EPROTO;
    return -1;
}

ssize_t net_tls_session::receive(void *buffer, size_t length)
{
    if (ssl == nullptr || broken) {
        errno = EPROTO;
        return -1;
    }
    int count = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    ERR_clear_error();
    int result = SSL_read(ssl, buffer, count);
    if (result > 0) {
        read_wants = POLLIN;
        return result;
    }
    return transfer_result(result, &read_wants);
}

ssize_t net_tls_session::send(const void *buffer, size_t length)
{
    if (ssl == nullptr || broken) {
        errno = EPROTO;
        return -1;
    }
    int count = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    ERR_clear_error();
    int result = SSL_write(ssl, buffer, count);
    if (result > 0) {
        write_wants = POLLOUT;
        return result;
    }
    ssize_t n = transfer_result(result, &write_wants);
    if (n == 0) errno = EPIPE;  // nothing more can be sent on an ended session
    return n == 0 ? -1 : n;
}

void net_tls_session::declare_wait(net_waiter &waiter, int fd, short events) const
{
    // Bytes already decrypted need no socket event.
    if ((events & POLLIN) != 0 && ssl != nullptr && SSL_pending(ssl) > 0) {
        waiter.no_wait();
        return;
    }
    waiter.watch(fd, (events & POLLIN) != 0 ? read_wants : write_wants);
}

const char *net_tls_session::protocol() const
{
    return ssl != nullptr && SSL_is_init_finished(ssl) ? SSL_get_version(ssl) : "";
}

void net_tls_session::end()
{
    if (ssl == nullptr) return;
    if (!broken && !link.peer_closed && SSL_is_init_finished(ssl)) {
        ERR_clear_error();
        SSL_shutdown(ssl);  // one try: the connection ends either way
    }
    free_session();
}

void net_tls_session::free_session()
{
    if (ssl == nullptr) return;
    SSL_free(ssl);  // frees the link's BIO too
    ssl = nullptr;
    ERR_clear_error();
}

#else  // built without OpenSSL

bool net_tls_session::available() { return false; }

bool net_tls_session::begin(int fd, const char *server, const char *)
{
    link = socket_link();
    link.fd = fd;
    snprintf(host, sizeof host, "%s", server != nullptr ? server : "");
    report_failure("HTTPS is not built into this program");
    return false;
}

int net_tls_session::handshake(net_waiter &) { return HANDSHAKE_FAILED; }

void net_tls_session::end() {}

void net_tls_session::free_session() {}

const char *net_tls_session::protocol() const { return ""; }

ssize_t net_tls_session::receive(void *, size_t)
{
    errno = EPROTO;
    return -1;
}

ssize_t net_tls_session::send(const void *, size_t)
{
    errno = EPROTO;
    return -1;
}

void net_tls_session::declare_wait(net_waiter &waiter, int fd, short events) const
{
    waiter.watch(fd, events);
}

#endif
