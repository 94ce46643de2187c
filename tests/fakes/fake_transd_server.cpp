/*
 * Scripts a file-transfer peer over TCP: an acceptor thread gives each connection a fresh session
 * record and a worker thread of its own. The worker reads a one-byte command, sends 1 to
 * serve_download and 2 to serve_upload, parses the fixed request fields, then plays the script,
 * stopping early or holding until release() as the script says. Every step writes into its session
 * record through update(), which takes the mutex and wakes wait_for(), so tests wait on observed
 * state rather than on timing. All socket waits poll in 20 ms slices and give up once stopping is
 * set.
 */
#include "fakes/fake_transd_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/bound_socket.h"

namespace {

constexpr int slice_ms = 20;  // how often waiting threads look at the stop flag
constexpr size_t text_field = 128;

uint32_t big_endian_u32(const uint8_t *p)
{
    // For example, bytes 00 00 10 00 give 4096.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A NUL-padded fixed field as text (up to its first NUL).
std::string field_text(const uint8_t *p, size_t width)
{
    size_t n = 0;
    while (n < width && p[n]) ++n;
    return std::string(reinterpret_cast<const char *>(p), n);
}

}  // namespace

fake_transd_server::fake_transd_server(fake_transd_script script_in, uint16_t port)
    : script(std::move(script_in))
{
    int fd = open_bound_socket(SOCK_STREAM, htonl(INADDR_ANY), port);
    if (fd == -1) return;
    listen_fd = fd;
    acceptor = std::thread([this] { accept_loop(); });
}

fake_transd_server::~fake_transd_server()
{
    stopping = true;
    if (acceptor.joinable()) acceptor.join();
    for (std::thread &worker : workers) worker.join();
    if (listen_fd >= 0) close(listen_fd);
}

void fake_transd_server::release() { ++releases; }

bool fake_transd_server::take_release()
{
    int available = releases.load();
    // On failure compare_exchange_weak reloads available, so concurrent takers each consume a
    // distinct release and none pushes the count below zero. Spurious failures just retry.
    while (available > 0)
        if (releases.compare_exchange_weak(available, available - 1)) return true;
    return false;
}

std::vector<fake_transd_session> fake_transd_server::sessions()
{
    std::lock_guard<std::mutex> lock(mutex);
    return records;
}

bool fake_transd_server::wait_for(
    const std::function<bool(const std::vector<fake_transd_session> &)> &done,
    std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is first checked on the current records, so a state reached before the call
    // returns true at once; false means timeout passed without done holding.
    return changed.wait_for(lock, timeout, [&] { return done(records); });
}

void fake_transd_server::update(size_t index,
                                const std::function<void(fake_transd_session &)> &change)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The index comes from accept_loop, which appended the record before starting the worker,
        // and records only grows, so the slot always exists.
        change(records[index]);
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once.
    changed.notify_all();
}

void fake_transd_server::accept_loop()
{
    while (!stopping) {
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, slice_ms) <= 0) continue;
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) continue;
        size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex);
            index = records.size();
            records.emplace_back();
        }
        // Only this thread adds workers; the destructor joins them after joining it.
        workers.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

void fake_transd_server::serve(int fd, size_t index)
{
    uint8_t command = 0;
    if (receive_exact(fd, &command, 1, index)) {
        update(index, [&](fake_transd_session &s) { s.command = command; });
        if (command == 1) serve_download(fd, index);
        if (command == 2) serve_upload(fd, index);
    }
    // finished is set only after close, so a test that sees it knows the socket is gone.
    close(fd);
    update(index, [](fake_transd_session &s) { s.finished = true; });
}

void fake_transd_server::serve_download(int fd, size_t index)
{
    // The request is a 128-byte NUL-padded path followed by block size and delay as big-endian
    // 32-bit values.
    uint8_t request[text_field + 8];
    if (!receive_exact(fd, request, sizeof request, index)) return;
    update(index, [&](fake_transd_session &s) {
        s.path = field_text(request, text_field);
        s.block_size = big_endian_u32(request + text_field);
        s.delay_ns = big_endian_u32(request + text_field + 4);
    });
    if (script.silent) {
        hold(fd, index);
        return;
    }
    uint32_t announced =
        static_cast<uint32_t>(script.announce < 0 ? script.content.size() : script.announce);
    uint8_t size[4] = {uint8_t(announced >> 24), uint8_t(announced >> 16), uint8_t(announced >> 8),
                       uint8_t(announced)};
    if (!send_all(fd, size, sizeof size)) return;

    size_t limit = script.content.size();
    if (script.send_limit >= 0) limit = std::min(limit, size_t(script.send_limit));
    size_t sent = 0;
    while (sent < limit) {
        if (script.hold_at >= 0 && sent == size_t(script.hold_at)) {
            hold(fd, index);
            // The transfer goes on only when the hold ended by release(), not by a stop or the
            // client's close.
            if (stopping || sessions()[index].client_closed) return;
        }
        size_t n = std::min(script.chunk, limit - sent);
        // Chunks are cut at hold_at so the pause happens exactly there. For example, chunk 1000
        // and hold_at 1500 send 1000, then 500, hold, then the rest.
        if (script.hold_at >= 0 && sent < size_t(script.hold_at))
            n = std::min(n, size_t(script.hold_at) - sent);
        if (!send_all(fd, script.content.data() + sent, n)) return;
        sent += n;
        update(index, [&](fake_transd_session &s) { s.bytes_sent = uint32_t(sent); });
    }
    if (script.send_limit >= 0) return;  // closing early is the point of the script

    uint8_t end = 0;
    if (!receive_exact(fd, &end, 1, index)) return;
    // The client is expected to send one byte after the payload; end_byte is true only when it is
    // 0xFF.
    update(index, [&](fake_transd_session &s) { s.end_byte = end == 0xFF; });
    if (script.hold_before_close) hold(fd, index);
}

void fake_transd_server::serve_upload(int fd, size_t index)
{
    // The request is two 128-byte NUL-padded fields, the name then the directory, followed by a
    // 4-byte big-endian size.
    uint8_t request[2 * text_field];
    if (!receive_exact(fd, request, sizeof request, index)) return;
    update(index, [&](fake_transd_session &s) {
        s.name = field_text(request, text_field);
        s.directory = field_text(request + text_field, text_field);
    });
    uint8_t size_bytes[4];
    if (!receive_exact(fd, size_bytes, sizeof size_bytes, index)) return;
    uint32_t size = big_endian_u32(size_bytes);
    update(index, [&](fake_transd_session &s) {
        s.size_arrived = true;
        s.size = size;
    });
    uint32_t got = 0;
    char chunk[8192];
    uint32_t limit = size;
    // A receive_limit below size makes the server stop reading and close partway through the
    // upload.
    if (script.receive_limit >= 0) limit = std::min(limit, uint32_t(script.receive_limit));
    while (got < limit) {
        size_t n = std::min<size_t>(sizeof chunk, limit - got);
        if (!receive_exact(fd, chunk, n, index)) return;
        got += uint32_t(n);
        update(index, [&](fake_transd_session &s) { s.data.append(chunk, n); });
    }
    if (script.receive_limit >= 0) return;  // closing early is the point of the script
    if (script.hold_before_close) hold(fd, index);
}

bool fake_transd_server::receive_exact(int fd, void *out, size_t n, size_t index)
{
    auto *bytes = static_cast<uint8_t *>(out);
    size_t got = 0;
    while (got < n) {
        if (stopping) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, slice_ms) <= 0) continue;
        ssize_t r = recv(fd, bytes + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += size_t(r);
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            update(index, [](fake_transd_session &s) { s.client_closed = true; });
            return false;
        }
    }
    return true;
}

bool fake_transd_server::send_all(int fd, const void *data, size_t n)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < n) {
        if (stopping) return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, slice_ms) <= 0) continue;
        ssize_t r = send(fd, bytes + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            done += size_t(r);
        } else if (r < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Waits for release() (except for a silent script), the client's close, or the end of the
// server; whatever the client sends meanwhile is dropped.
void fake_transd_server::hold(int fd, size_t index)
{
    // Each release() lets exactly one hold continue, since take_release() consumes one count;
    // releases given before a hold starts stay counted for it.
    while (!stopping && (script.silent || !take_release())) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, slice_ms) <= 0) continue;
        char scratch[512];
        ssize_t r = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        // Reading and dropping input is what lets the hold notice the client's close, seen as recv
        // returning 0.
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
            update(index, [](fake_transd_session &s) { s.client_closed = true; });
            return;
        }
    }
}
