// Processor time that library threads use while they have nothing to do, per thread kind,
// each measured over 5 s by the kernel's per-thread run time (/proc/self/task/<tid>/schedstat).
// Only the threads that the case itself creates are counted, not the fake peers. Target: at
// most 1% of one core each.
#include <arpa/inet.h>
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "fakes/fake_master_server.h"
#include "network/client/net_connect_keeper.h"
#include "network/client/net_connect_thread.h"
#include "network/client/net_http_client.h"
#include "network/client/net_master_client.h"
#include "network/client/net_tls_session.h"
#include "network/server/net_worker_thread.h"
#include "support/bound_socket.h"

namespace {

constexpr double measured_seconds = 5.0;

std::set<int> task_ids()
{
    std::set<int> ids;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') ids.insert(atoi(entry->d_name));
        closedir(dir);
    }
    return ids;
}

// Nanoseconds on a processor, summed over `ids`.
uint64_t run_time_ns(const std::set<int> &ids)
{
    uint64_t total = 0;
    for (int id : ids) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", id);
        if (FILE *in = fopen(path, "r")) {
            unsigned long long ns = 0;
            if (fscanf(in, "%llu", &ns) == 1) total += ns;
            fclose(in);
        }
    }
    return total;
}

// `begin` creates the threads of the case and brings them to the idle state; `end` tears
// them down. Prints the share of one core they used meanwhile.
void measure(const char *name, const std::function<void()> &begin, const std::function<void()> &end)
{
    std::set<int> before = task_ids();
    begin();
    std::set<int> ours;
    for (int id : task_ids())
        if (!before.count(id)) ours.insert(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settle
    uint64_t start_ns = run_time_ns(ours);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(measured_seconds));
    uint64_t used_ns = run_time_ns(ours) - start_ns;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double percent = 100.0 * static_cast<double>(used_ns) / (seconds * 1e9);
    printf("%-48s %2zu thread(s) %8.3f %% of one core over %.1f s %s\n", name, ours.size(),
           percent, seconds, percent <= 1.0 ? "(<= 1%: ok)" : "(> 1%)");
    fflush(stdout);
    end();
}

class idle_connection : public net_connect_thread {
protected:
    int on_connect(int, int) override { return 1; }
    int on_disconnect() override { return 1; }
    int on_online() override { return 1; }
};

class idle_worker : public net_worker_thread {
protected:
    int on_connect(int, int) override { return 1; }
    int on_disconnect() override { return 1; }
    int on_online() override { return 1; }  // serves on; the socket stays silent
};

template <typename Done>
void yield_until(Done done)
{
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// An HTTP client whose server takes the connection (the kernel accepts it into the listen
// queue) and never says a word: over plain HTTP the answer to a request is outstanding, over
// HTTPS the server's part of the handshake. Either way the client waits on its socket and the
// answer time-out's deadline (30 s, past the measurement).
void measure_silent_web_server(const char *name, bool https)
{
    int listening = open_bound_socket(SOCK_STREAM, htonl(INADDR_LOOPBACK), 0);
    listen(listening, 4);
    net_http_client client;
    measure(
        name,
        [&] {
            if (https) client.set_https(nullptr);
            client.start();
            client.request_connect("127.0.0.1", bound_port_of(listening), 5, 1);
            yield_until([&] { return client.is_connect_done(); });
            if (!client.is_online()) printf("  (not online)\n");
            client.send_request("/", nullptr);
        },
        [&] {
            client.request_disconnect();
            yield_until([&] { return client.is_disconnect_done(); });
            client.stop();
        });
    close(listening);
}

}  // namespace

int main()
{
    printf("idle processor per thread kind (target <= 1%% of one core)\n");
    {
        idle_connection thread;
        measure("connection thread, never connected", [&] { thread.start(); }, [&] { thread.stop(); });
    }
    {
        fake_master_server server;
        net_master_client client;
        measure(
            "connection thread (master client), online idle",
            [&] {
                client.start();
                client.request_connect("127.0.0.1", server.port(), 5, 0);
                yield_until([&] { return client.is_connect_done(); });
                if (!client.is_online()) printf("  (not online)\n");
            },
            [&] {
                client.request_disconnect();
                yield_until([&] { return client.is_disconnect_done(); });
                client.stop();
            });
    }
    {
        fake_master_server server;
        net_master_client client;
        measure(
            "connection thread (master client), after disconnect",
            [&] {
                client.start();
                client.request_connect("127.0.0.1", server.port(), 5, 0);
                yield_until([&] { return client.is_connect_done(); });
                client.request_disconnect();
                yield_until([&] { return client.is_disconnect_done(); });
            },
            [&] { client.stop(); });
    }
    {
        // A bound port nobody listens on: every attempt is refused; a retry every 5 s.
        int refusing = open_bound_socket(SOCK_DGRAM, htonl(INADDR_LOOPBACK), 0);
        int port = bound_port_of(refusing);
        idle_connection thread;
        std::atomic<bool> stopping{false};
        std::thread owner;
        measure(
            "keeper retrying a down server every 5 s",
            [&] {
                thread.start();
                owner = std::thread([&] {
                    net_connect_keeper keeper(&thread, "127.0.0.1", nullptr, port, 1, 5, 0);
                    while (!stopping) {
                        keeper.step();
                        keeper.wait();
                    }
                });
            },
            [&] {
                stopping = true;
                owner.join();
                thread.stop();
            });
        close(refusing);
    }
    measure_silent_web_server("HTTP client, answer of a silent server due", false);
    if (net_tls_session::available())
        measure_silent_web_server("HTTPS client, handshake of a silent server due", true);
    {
        idle_worker worker;
        measure("server worker, idle", [&] { worker.start(); }, [&] { worker.stop(); });
    }
    {
        idle_worker worker;
        int pair[2] = {-1, -1};
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        measure(
            "server worker, serving a silent socket",
            [&] {
                worker.start();
                yield_until([&] { return worker.get_status() == net_worker_thread::OFFLINE; });
                worker.hand_over(pair[0]);
            },
            [&] { worker.stop(); });
        close(pair[0]);
        close(pair[1]);
    }
    return 0;
}
