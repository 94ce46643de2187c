// The enumeration query: one short text sent to a server's enumeration service (UDP port
// 30600); the number at the front of its answer comes back.
//
//   enum_query SERVER_ADDRESS TEXT      (SERVER_ADDRESS: dotted IPv4)
#include <network/system/net_arcade_misc.h>
#include <network/system/net_thread.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s SERVER_ADDRESS TEXT\n", argv[0]);
        return 2;
    }
    net_enum_string query(argv[1]);
    query.start(argv[2]);  // the first 23 characters are sent
    // The owner steps the query and sleeps in between on what it declares (its socket, its
    // 20 s time-out), so the loop ends within about 20 s.
    net_waiter waiter;
    for (int steps = 0; query.get_status() != net_enum_string::DONE && steps < 100000; ++steps) {
        query.step();
        query.declare_wait(waiter);
        waiter.wait();
    }
    int32_t number = -1;
    if (!query.get_result(&number) || number == -1) {
        fprintf(stderr, "no number came from %s:%d\n", argv[1], net_enum_string::port);
        return 1;
    }
    printf("%s = %d\n", argv[2], static_cast<int>(number));
    return 0;
}
