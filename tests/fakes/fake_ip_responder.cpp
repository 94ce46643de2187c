/*
 * Serves scripted UDP replies from a worker thread. Each datagram received on the bound socket has
 * its length recorded under the mutex, then every scripted answer is sent back to its sender in
 * order. Stopping sets the flag that the loop checks between 20 ms polls, joins the thread, and
 * only then closes the socket.
 */
#include "fakes/fake_ip_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/bound_socket.h"

fake_ip_responder::fake_ip_responder(const std::vector<std::string> &answers, uint16_t port)
    : answers(answers)
{
    fd = open_bound_socket(SOCK_DGRAM, htonl(INADDR_ANY), port);
    // When binding failed no thread starts; listening() reports false and the destructor skips
    // both join and close.
    if (fd == -1) return;
    thread = std::thread([this] { run(); });
}

fake_ip_responder::~fake_ip_responder()
{
    stop_requested = true;
    if (thread.joinable()) thread.join();
    if (fd != -1) close(fd);
}

std::vector<size_t> fake_ip_responder::requests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

void fake_ip_responder::run()
{
    while (!stop_requested) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char request[2048];
        struct sockaddr_in sender {};
        socklen_t length = sizeof sender;
        ssize_t n = recvfrom(fd, request, sizeof request, MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&sender), &length);
        if (n < 0) continue;
        {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(static_cast<size_t>(n));
        }
        for (const std::string &answer : answers) {
            sendto(fd, answer.data(), answer.size(), 0,
                   reinterpret_cast<struct sockaddr *>(&sender), length);
        }
    }
}
