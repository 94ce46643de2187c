/*
 * Plays a framed TCP peer on one worker thread that either accepts a connection or reads from the
 * current one. Incoming bytes collect in pending; take_frames() cuts out complete length-prefixed
 * messages, records them and, when echoing is on, writes requests straight back. The mutex covers
 * the descriptor, the buffer, the record and every send, so sends from test threads never overlap
 * the reader closing or replacing the descriptor.
 */
#include "fakes/fake_master_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/bound_socket.h"
#include "support/wait.h"

fake_bytes fake_message(int send_id, int type, const fake_bytes &body)
{
    // The layout matches the accessors below: bytes 0-1 hold send_id big-endian, byte 4 the
    // satellite id (0 here), byte 8 the type. For example, send_id 0x0102 with type 7 gives 01 02
    // FF FF 00 FF FF FF 07.
    fake_bytes message = {static_cast<uint8_t>(send_id >> 8), static_cast<uint8_t>(send_id),
                          0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, static_cast<uint8_t>(type)};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

int fake_send_id(const fake_bytes &message)
{
    return message.size() < 2 ? -1 : (message[0] << 8) | message[1];
}

int fake_type(const fake_bytes &message) { return message.size() < 9 ? -1 : message[8]; }

int fake_satellite_id(const fake_bytes &message) { return message.size() < 5 ? -1 : message[4]; }

fake_master_server::fake_master_server(const char *address)
{
    // Port 0 lets the kernel choose; bound_port_of then reads the chosen port back for port().
    listen_fd = open_bound_socket(SOCK_STREAM, inet_addr(address), 0, 4);
    if (listen_fd == -1) return;
    bound_port = bound_port_of(listen_fd);
    thread = std::thread([this] { serve(); });
}

fake_master_server::~fake_master_server()
{
    stopping = true;
    if (thread.joinable()) thread.join();
    if (connection_fd != -1) close(connection_fd);
    if (listen_fd != -1) close(listen_fd);
}

void fake_master_server::serve()
{
    while (!stopping) {
        int fd;
        {
            std::lock_guard<std::mutex> hold(mutex);
            fd = connection_fd;
        }
        // Only one descriptor is polled at a time: the listening socket while no client is
        // connected, otherwise the connection. A second client therefore waits in the listen
        // backlog until the first one ends.
        struct pollfd p = {fd != -1 ? fd : listen_fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;

        if (fd == -1) {
            int accepted = accept(listen_fd, nullptr, nullptr);
            if (accepted == -1) continue;
            int on = 1;  // answers leave at once, as a real server's would
            setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard<std::mutex> hold(mutex);
            connection_fd = accepted;
            // Bytes left from a previous connection's partial frame are dropped, so they cannot
            // merge into the new stream.
            pending.clear();
            ++accepted_count;
            continue;
        }

        uint8_t chunk[8192];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            std::lock_guard<std::mutex> hold(mutex);
            pending.insert(pending.end(), chunk, chunk + n);
            take_frames();
            continue;
        }
        // recv returned 0 (the peer closed, or close_connection shut the socket down) or failed.
        // The connection counts as ended, and the next round accepts again.
        std::lock_guard<std::mutex> hold(mutex);
        close(connection_fd);
        connection_fd = -1;
        ++ended_count;
    }
}

// With `mutex` held: moves the complete frames out of `pending`, answering requests.
void fake_master_server::take_frames()
{
    size_t used = 0;
    while (pending.size() - used >= 2) {
        // For example, pending 00 03 AA BB CC 00 gives length 3, one message AA BB CC and used 5;
        // the lone 00 waits for the next recv.
        size_t length = (pending[used] << 8) | pending[used + 1];
        if (pending.size() - used - 2 < length) break;
        fake_bytes message(pending.begin() + used + 2, pending.begin() + used + 2 + length);
        used += 2 + length;
        if (fake_send_id(message) > 0) {
            for (int i = 0; i < echo_copies; ++i)
                send_locked(pending.data() + used - 2 - length, 2 + length);
        }
        received.push_back(std::move(message));
    }
    // Erasing once after the loop keeps every offset used above valid during it.
    pending.erase(pending.begin(), pending.begin() + used);
}

bool fake_master_server::send_locked(const uint8_t *bytes, size_t length)
{
    if (connection_fd == -1) return false;
    while (length > 0) {
        ssize_t n = send(connection_fd, bytes, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool fake_master_server::send_raw(const fake_bytes &bytes)
{
    std::lock_guard<std::mutex> hold(mutex);
    return send_locked(bytes.data(), bytes.size());
}

bool fake_master_server::send_frame(const fake_bytes &message)
{
    fake_bytes frame = {static_cast<uint8_t>(message.size() >> 8),
                        static_cast<uint8_t>(message.size())};
    frame.insert(frame.end(), message.begin(), message.end());
    return send_raw(frame);
}

void fake_master_server::close_connection()
{
    std::lock_guard<std::mutex> hold(mutex);
    // shutdown is used instead of close, so the reader's recv returns 0 and the reader itself
    // closes the socket and counts the ended connection.
    if (connection_fd != -1) shutdown(connection_fd, SHUT_RDWR);
}

std::vector<fake_bytes> fake_master_server::frames()
{
    std::lock_guard<std::mutex> hold(mutex);
    return received;
}

bool fake_master_server::wait_frames(size_t count, std::chrono::milliseconds timeout)
{
    return wait_until([&] { return frames().size() >= count; }, timeout);
}

bool fake_master_server::wait_accepted(int count, std::chrono::milliseconds timeout)
{
    return wait_until([&] { return accepted_count >= count; }, timeout);
}

bool fake_master_server::wait_ended(int count, std::chrono::milliseconds timeout)
{
    return wait_until([&] { return ended_count >= count; }, timeout);
}
