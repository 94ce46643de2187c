// A master-server client's life: a keeper connects it (and would reconnect it after a loss),
// one request goes out, its answer comes back, then the client disconnects and stops.
//
//   master_client HOST PORT [INTERFACE]
//
// HOST is the master server's dotted IPv4 address; on every connection the client first asks
// the enumeration service on HOST (UDP 30600) for this machine's satellite ID by the hardware
// address of INTERFACE (default eth0). The request is message type 10 carrying one 4-byte
// number; the example expects an answer of the same type carrying a number too.
#include <network/client/net_connect_keeper.h>
#include <network/client/net_master_client.h>
#include <stdio.h>
#include <stdlib.h>

#include "example_wait.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s HOST PORT [INTERFACE]\n", argv[0]);
        return 2;
    }
    const char *host = argv[1];
    const int port = atoi(argv[2]);

    net_master_client client;
    if (argc > 3 && !client.set_interface(argv[3])) {
        fprintf(stderr, "%s: not an interface name: %s\n", argv[0], argv[3]);
        return 2;
    }
    if (!client.start()) return 1;
    int status = 1;
    {
        // 5 s connect time-out, 5 s between attempts, no keeper file, nagle 0 (TCP_NODELAY:
        // small messages go out at once).
        net_connect_keeper keeper(&client, host, nullptr, port, 5, 5, 0);
        const bool online = wait_until([&] {
            keeper.step();
            return client.is_online();
        }, 30);
        int send_id = 0;
        if (!online) {
            fprintf(stderr, "no connection to %s:%d\n", host, port);
        } else if (!client.send(&send_id, "2P2P1P2P1P10EL", 12345)) {
            fprintf(stderr, "the request could not be queued\n");
        } else if (!wait_until([&] { return client.has_message(send_id) != 0; }, 10)) {
            client.kick(send_id);  // a late answer is dropped
            fprintf(stderr, "no answer to request %d\n", send_id);
        } else {
            int type = client.peek_type(send_id);
            int number = 0;
            client.receive(send_id, "2P2P1P2P1P1PL", &number);
            printf("answer to request %d: type %d, number %d\n", send_id, type, number);
            status = 0;
        }
    }  // the keeper's end disconnects the client and waits until it has
    client.stop();
    return status;
}
