/*
 * Answers each accepted connection with the scripted raw response. The script is copied under the
 * mutex, so answer() only changes connections served after it. The request is read up to its empty
 * line and recorded, then the reply is sent. A held connection then waits for release(), the
 * server's stop or the client's end, with 10 s at most.
 */
#include "fakes/fake_web_server.h"

#include <errno.h>
#include <sys/socket.h>

#include "support/wait.h"

namespace {

bool request_complete(const std::string &bytes)
{
    // Either line ending ends the header: "GET / HTTP/1.0\r\n\r\n" and "GET /\n\n" both complete.
    return bytes.find("\n\n") != std::string::npos || bytes.find("\r\n\r\n") != std::string::npos;
}

}  // namespace

fake_web_server::fake_web_server(uint16_t port) : server(port, [this](int fd, int) { serve(fd); })
{}

void fake_web_server::answer(const std::string &raw_response, ending how)
{
    std::lock_guard<std::mutex> hold(mutex);
    scripted = raw_response;
    scripted_ending = how;
    released = false;  // a new script holds its connections again
}

std::vector<std::string> fake_web_server::requests() const
{
    std::lock_guard<std::mutex> hold(mutex);
    return received;
}

std::string fake_web_server::response(int code, const std::string &reason, const std::string &body,
                                      bool crlf)
{
    const std::string eol = crlf ? "\r\n" : "\n";
    // response(404, "Not Found", "x", false) gives "HTTP/1.0 404 Not Found\nContent-Type:
    // text/plain\n\nx".
    return "HTTP/1.0 " + std::to_string(code) + " " + reason + eol + "Content-Type: text/plain" +
           eol + eol + body;
}

void fake_web_server::serve(int fd)
{
    std::string reply;
    ending how;
    {
        std::lock_guard<std::mutex> hold(mutex);
        reply = scripted;
        how = scripted_ending;
    }
    // Returning before the read means a close_early connection records no request.
    if (how == ending::close_early) return;
    std::string request;
    // After 5 s, whatever arrived is recorded, even without the empty line.
    fake_read_until(server, fd, request, request_complete, 5000);
    {
        std::lock_guard<std::mutex> hold(mutex);
        received.push_back(request);
    }
    fake_send_all(server, fd, reply, 5000);
    if (how != ending::hold_open) return;
    // Held until released, or until the client ends the connection (which is counted).
    char byte;
    wait_until(
        [&] {
            if (released || server.stopping()) return true;
            ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
            // Data from the client is discarded and the hold goes on; only a close or a hard error
            // ends it.
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return false;
            // Counted only when the client ends first; a release or stop seen earlier returns
            // without counting.
            ++client_ends;
            return true;
        },
        std::chrono::milliseconds(10000));
}
