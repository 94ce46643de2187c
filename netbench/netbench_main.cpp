// netbench: without arguments, packs the codec's test message, unpacks it twice and logs the
// second text field; with a command, runs that scenario against real peers; with --version,
// shows its version.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "netbench/netbench_commands.h"
#include "network/system/net_logging.h"
#include "network/system/net_message.h"

namespace {

constexpr const char *self_test_format = "2P2P1P2P1P37EL16S64S64S16SCCLCCFL";

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("netbench %s\n", NET_VERSION);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc > 1) return netbench_command(argc, argv);

    uint8_t message[512];
    memset(message, 0, sizeof message);
    pack_message(message, self_test_format, 777, "STR1", "STR2", "STR3", "STR3", 1, 3, 5, 7, 9, 11.0, 13);

    int number = 0;
    char first[100] = {};
    char second[100] = {};
    unpack_message(message, self_test_format, &number, nullptr, second, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    log_printf("AAAAA=%s", second);

    unpack_message(message, self_test_format, &number, first, second, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    log_printf("AAAAA=%s", second);
    return 0;
}
