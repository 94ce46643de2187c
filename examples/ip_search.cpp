// The IP search: an empty UDP datagram broadcast to port 30500 of the local network; the first
// word of the first answer names the server. It sends a broadcast, so it runs only when asked.
//
//   ip_search --broadcast
#include <network/system/net_arcade_misc.h>
#include <network/system/net_thread.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 2 || strcmp(argv[1], "--broadcast") != 0) {
        fprintf(stderr, "usage: %s --broadcast   (sends a broadcast to UDP port %d)\n", argv[0],
                net_ip_search::port);
        return 2;
    }
    net_ip_search search;
    search.start();
    // As for the enumeration query: step, then sleep on what the search declares; it gives up
    // after 20 s without an answer.
    net_waiter waiter;
    for (int steps = 0; search.get_status() != net_ip_search::DONE && steps < 100000; ++steps) {
        search.step();
        search.declare_wait(waiter);
        waiter.wait();
    }
    char server[64];
    if (!search.get_result(server, sizeof server) || strcmp(server, "127.0.0.1") == 0) {
        fprintf(stderr, "no server answered\n");
        return 1;
    }
    printf("server: %s\n", server);
    return 0;
}
