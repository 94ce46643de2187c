/*
 * Serves each connection that the wrapped fake_tcp_server accepts. It copies the script under the
 * mutex, reads until the scripted number of command bytes is in, records them and sends the
 * connection's answer. Then it either returns or holds the connection open. The mutex guards the
 * script and the records; released and answered_count are atomics read without it.
 */
#include "fakes/fake_vendle_server.h"

#include <errno.h>
#include <sys/socket.h>

#include "support/wait.h"

fake_vendle_server::fake_vendle_server(uint16_t port)
    : server(port, [this](int fd, int index) { serve(fd, index); })
{}

void fake_vendle_server::script(const std::vector<std::string> &new_answers, size_t commands,
                                bool hold_open)
{
    std::lock_guard<std::mutex> lock(mutex);
    answers = new_answers;
    commands_per_answer = commands;
    hold = hold_open;
    released = false;  // a new script holds its connections again
}

std::vector<std::string> fake_vendle_server::commands() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

void fake_vendle_server::serve(int fd, int index)
{
    std::string answer;
    size_t expected;
    bool hold_open;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!answers.empty())
            answer = answers[std::min(static_cast<size_t>(index), answers.size() - 1)];
        expected = commands_per_answer;
        hold_open = hold;
    }
    std::string bytes;
    // The bytes are recorded below whether or not the 3 s wait reached `expected`.
    fake_read_until(
        server, fd, bytes, [expected](const std::string &b) { return b.size() >= expected; }, 3000);
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(bytes);
    }
    // Only a send that fake_send_all reports as complete is counted by answered().
    if (fake_send_all(server, fd, answer, 3000)) ++answered_count;
    if (!hold_open) return;
    // Held until released, or until the client ends the connection.
    char byte;
    wait_until(
        [&] {
            if (released || server.stopping()) return true;
            // A non-blocking one-byte read. Zero means the client closed, and a hard error means
            // it broke. EAGAIN, EWOULDBLOCK or EINTR keep the wait going, and any byte read is
            // discarded.
            ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        },
        std::chrono::milliseconds(10000));
}
