// A scriptable web server for tests: reads a request up to its empty line, then answers every
// connection the same way (a given response, nothing at all, or a close before reading), and
// records the requests it got.
#pragma once

#include <atomic>
#include <mutex>
#include <stdint.h>
#include <string>
#include <vector>

#include "fakes/fake_tcp_server.h"

class fake_web_server {
public:
    enum class ending {
        close,        // send the response, then close
        close_early,  // close as soon as the connection is taken, before the request
        hold_open,    // send the response, keep the connection until release() or the client's end
    };

    // Port 0 picks a free loopback port. Answers with an empty response until scripted.
    explicit fake_web_server(uint16_t port = 0);

    // Scripts the answer to the next connections; held ones are held until the next release().
    void answer(const std::string &raw_response, ending how = ending::close);
    void release() { released = true; }

    uint16_t port() const { return server.port(); }
    bool listening() const { return server.listening(); }
    int connections() const { return server.accepted(); }
    // Held connections that the client ended (closed or reset) before the release.
    int client_ended() const { return client_ends.load(); }
    std::vector<std::string> requests() const;

    // "HTTP/1.0 <code> <reason>", one header, the empty line and the body; header lines end in
    // CR LF or in a bare LF.
    static std::string response(int code, const std::string &reason, const std::string &body,
                                bool crlf);

private:
    void serve(int fd);

    mutable std::mutex mutex;
    std::string scripted;
    ending scripted_ending = ending::close;
    std::vector<std::string> received;
    std::atomic<bool> released{false};
    std::atomic<int> client_ends{0};
    fake_tcp_server server;  // last: its thread starts once everything above is ready
};
