// Round trip of a master client request answered by a fake master that echoes it, from send
// to has_message, against a bare blocking TCP echo of the same frame on loopback in the same
// run. Median and 99th percentile over 10,000 round trips each. Target: median at most 1.5x
// the bare echo.
//
// Both sides talk to the same peer, a blocking echo of whole frames with Nagle off, so that
// the difference is the client's alone (the test fake master polls, copies and records every
// frame, which would be counted against the client). The bare client is measured twice: once
// blocking in read, and once waiting the way the master client's callers wait, by looking and
// yielding the processor in between, which is the fair comparison on a loaded machine.
//
// Uses only operations every version of the client has, so that older builds can be measured
// with the same program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "network/client/net_master_client.h"
#include "support/bound_socket.h"

namespace {

constexpr int round_trips = 10000;
constexpr int warm_up = 200;
constexpr int turn = 500;
const char *const request_format = "2P2P1P2P1P50EL";  // 13-byte message, 15-byte frame
constexpr int frame_size = 15;

using clock_type = std::chrono::steady_clock;

struct figures {
    double median_us;
    double p99_us;
};

figures summarise(std::vector<double> &samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

bool read_exact(int fd, uint8_t *out, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The peer of both sides: answers every whole frame with itself until the client closes.
class echo_peer {
public:
    echo_peer() : listener(open_bound_socket(SOCK_STREAM, htonl(INADDR_LOOPBACK), 0))
    {
        thread = std::thread([this] { serve(); });
    }
    ~echo_peer()
    {
        thread.join();
        close(listener);
    }
    uint16_t port() const { return bound_port_of(listener); }

private:
    void serve()
    {
        int fd = accept(listener, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t frame[2 + 1408];
        while (read_exact(fd, frame, 2)) {
            size_t length = static_cast<size_t>(frame[0] << 8 | frame[1]);
            if (!read_exact(fd, frame + 2, length)) break;
            if (send(fd, frame, 2 + length, 0) != static_cast<ssize_t>(2 + length)) break;
        }
        close(fd);
    }

    int listener;
    std::thread thread;
};

enum class reply_wait { blocking, yielding };

double microseconds_since(clock_type::time_point begin)
{
    return std::chrono::duration<double, std::micro>(clock_type::now() - begin).count();
}

// A bare client on loopback, one frame per round trip, Nagle off.
class bare_client {
public:
    explicit bare_client(reply_wait how) : how(how), fd(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(peer.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~bare_client() { close(fd); }  // the peer ends on the close

    double round_trip(int)
    {
        uint8_t frame[frame_size] = {0, frame_size - 2};
        auto begin = clock_type::now();
        send(fd, frame, sizeof frame, 0);
        if (how == reply_wait::yielding) {
            uint8_t byte;
            while (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 1) sched_yield();
        }
        read_exact(fd, frame, sizeof frame);
        return microseconds_since(begin);
    }

private:
    echo_peer peer;
    reply_wait how;
    int fd;
};

class master_side {
public:
    master_side()
    {
        client.start();
        client.request_connect("127.0.0.1", peer.port(), 5, 0);
        while (!client.is_connect_done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!client.is_online()) {
            fprintf(stderr, "master client not online\n");
            exit(1);
        }
    }
    ~master_side()
    {
        client.request_disconnect();
        while (!client.is_disconnect_done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        client.stop();
    }

    double round_trip(int i)
    {
        int id = 0;
        auto begin = clock_type::now();
        if (client.send(&id, request_format, 0x10000 + i, i) != 1) {
            fprintf(stderr, "send refused\n");
            exit(1);
        }
        while (!client.has_message(id)) sched_yield();  // as the library's callers wait
        double us = microseconds_since(begin);
        int value = 0;
        client.receive(id, request_format, &value);
        return us;
    }

private:
    echo_peer peer;
    net_master_client client;
};

// Runs `trips` round trips of `side`, keeping the times when `samples` is not null.
template <typename Side>
void run(Side &side, int trips, std::vector<double> *samples)
{
    for (int i = 0; i < trips; ++i) {
        double us = side.round_trip(i);
        if (samples) samples->push_back(us);
    }
}

}  // namespace

int main()
{
    bare_client blocking(reply_wait::blocking);
    bare_client yielding(reply_wait::yielding);
    master_side client;
    run(blocking, warm_up, nullptr);
    run(yielding, warm_up, nullptr);
    run(client, warm_up, nullptr);
    // In turns of a few hundred, so that the three see the same load on a shared machine.
    std::vector<double> blocking_us, yielding_us, client_us;
    for (int done = 0; done < round_trips; done += turn) {
        run(blocking, turn, &blocking_us);
        run(yielding, turn, &yielding_us);
        run(client, turn, &client_us);
    }
    figures bare = summarise(blocking_us);
    figures looked = summarise(yielding_us);
    figures master = summarise(client_us);
    printf("round trip over %d requests (send -> has_message), microseconds\n", round_trips);
    printf("  bare TCP echo, blocking read     median %8.1f  p99 %8.1f\n", bare.median_us, bare.p99_us);
    printf("  bare TCP echo, look and yield    median %8.1f  p99 %8.1f\n", looked.median_us, looked.p99_us);
    printf("  master client, look and yield    median %8.1f  p99 %8.1f\n", master.median_us, master.p99_us);
    double ratio = master.median_us / bare.median_us;
    printf("  median ratio client/bare blocking %.2fx %s\n", ratio, ratio <= 1.5 ? "(<= 1.5x: ok)" : "(> 1.5x)");
    ratio = master.median_us / looked.median_us;
    printf("  median ratio client/bare yielding %.2fx %s\n", ratio, ratio <= 1.5 ? "(<= 1.5x: ok)" : "(> 1.5x)");
    return 0;
}
