/*
 * Runs a background thread that polls one bound UDP socket and appends each received datagram's
 * text to a mutex-guarded list. Unless the service is silent, it then replies to the sender with
 * the fixed answer. The destructor sets the stop flag and joins the thread before closing the
 * socket, so the loop never polls a closed descriptor.
 */
#include "fakes/fake_enum_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/bound_socket.h"
#include "support/wait.h"

fake_enum_service::fake_enum_service(const char *address, std::string answer, bool silent)
    : answer(std::move(answer)), silent(silent)
{
    fd = open_bound_socket(SOCK_DGRAM, inet_addr(address), 30600);
    // No thread starts when binding failed, so the destructor's joinable check skips the join.
    if (fd != -1) thread = std::thread([this] { serve(); });
}

fake_enum_service::~fake_enum_service()
{
    stopping = true;
    if (thread.joinable()) thread.join();
    if (fd != -1) close(fd);
}

void fake_enum_service::serve()
{
    while (!stopping) {
        struct pollfd p = {fd, POLLIN, 0};
        // The 10 ms poll time-out bounds how long a stop request goes unseen by the loop.
        if (poll(&p, 1, 10) <= 0) continue;
        char text[2048];
        struct sockaddr_in from {};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(fd, text, sizeof text, 0, reinterpret_cast<struct sockaddr *>(&from),
                             &from_length);
        if (n < 0) continue;
        {
            std::lock_guard<std::mutex> hold(mutex);
            received.emplace_back(text, static_cast<size_t>(n));
        }
        if (!silent)
            sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<struct sockaddr *>(&from),
                   from_length);
    }
}

std::vector<std::string> fake_enum_service::requests()
{
    std::lock_guard<std::mutex> hold(mutex);
    return received;
}

bool fake_enum_service::wait_requests(size_t count, std::chrono::milliseconds timeout)
{
    return wait_until([&] { return requests().size() >= count; }, timeout);
}
