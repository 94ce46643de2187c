// HTTPS peers for tests: certificates made at test time with openssl's command-line tool, and
// Python's http.server behind its ssl module (tests/support/tls_http_server.py).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

// The directory of the test certificates (see make_test_certificates.sh: ca.pem, server,
// unknown-ca, wrong-name, expired), made once per test program and removed at its exit;
// empty when they could not be made.
const std::string &test_certificate_dir();
// <dir>/<name>, for example test_certificate("ca.pem").
std::string test_certificate(const std::string &name);

class python_tls_server {
public:
    enum class mode {
        files,       // the files of the root directory
        short_body,  // every GET: Content-Length 30000, then a close after 10000 bytes
        slow_body,   // every GET: 3000 bytes ("0123456789"...) in pieces of 100, 20 ms apart
        stalled_body,  // every GET: Content-Length 3000, 1000 bytes, then silence
        plain_http,  // no TLS at all: a plain "400 Bad Request" to whatever arrives
        close_body,  // every GET: 5000 bytes without Content-Length, close_notify, close
        bare_close_body,  // the same, closed without close_notify
        redirect_to_http,  // every GET: 301 to http://localhost/plain.txt
        partial_record,  // one record ("hello", Content-Length 5) in thirds: the first at
                         // once, the others once <root>/part2 and <root>/part3 exist
    };

    // Starts serving with <certificate>.pem and <certificate>.key of the test certificates on
    // 127.0.0.1:port (0: a free port). Python takes seconds to start on a loaded machine:
    // several servers started one after the other start at the same time, and the first
    // question waits until the server listens (at most 60 s). Stopped (SIGTERM) on destruction.
    python_tls_server(mode how, const std::string &certificate, const std::string &root = "/",
                      uint16_t port = 0);
    ~python_tls_server();
    python_tls_server(const python_tls_server &) = delete;
    python_tls_server &operator=(const python_tls_server &) = delete;

    // false when the certificates were missing, or python3 did not start or never listened.
    bool serving() { return port() != 0; }
    // The port it listens on; 0 when it does not.
    uint16_t port();

private:
    pid_t server = -1;
    int announcement = -1;  // the server's standard output: it writes its port when it listens
    uint16_t listening_port = 0;
};
