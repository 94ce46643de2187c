// The byte-command client: connect, send one command byte, wait for the service's answer
// (it answers by closing the connection; every answer byte becomes one reply value), then
// disconnect and stop.
//
//   byte_command HOST PORT COMMAND      (COMMAND: 0..255)
#include <network/client/net_vendle_client.h>
#include <stdio.h>
#include <stdlib.h>

#include "example_wait.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s HOST PORT COMMAND\n", argv[0]);
        return 2;
    }
    const char *host = argv[1];
    const int port = atoi(argv[2]);
    const int command = atoi(argv[3]);

    net_vendle_client client;
    if (!client.start()) return 1;
    // 5 s to connect; nagle 0: TCP_NODELAY, the single byte leaves at once.
    client.request_connect(host, port, 5, 0);
    client.wait_connect_done();
    int status = 1;
    if (!client.is_online()) {
        fprintf(stderr, "no connection to %s:%d\n", host, port);
    } else if (!client.send_command(command)) {
        fprintf(stderr, "the command could not be queued\n");
    } else if (!wait_until([&] { return client.get_reply(nullptr); }, 10)) {
        fprintf(stderr, "no answer from %s:%d\n", host, port);
    } else {
        int value = 0;
        printf("command %d, answer bytes:", command);
        while (client.get_reply(&value)) printf(" %d", value);
        printf("\n");
        status = 0;
    }
    // The service's close does not end the connection: the owner does.
    if (client.request_disconnect()) client.wait_disconnect_done();
    client.stop();
    return status;
}
