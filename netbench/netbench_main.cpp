// netbench: without arguments, packs the codec's test message, unpacks it twice and logs the
// second text field; with a command, runs that scenario against real peers; with --version,
// shows its version.
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "netbench/netbench_commands.h"
#include "network/system/net_logging.h"
#include "network/system/net_file_replace.h"
#include "network/system/net_message.h"

namespace {

constexpr const char *self_test_format = "2P2P1P2P1P37EL16S64S64S16SCCLCCFL";

// Ctrl-C or kill during a fetch or a download: its unfinished temporary file goes, then the
// program ends by the same signal, as it did without this handler.
void end_by_signal(int signal_number)
{
    net_file_replace::remove_unfinished();
    raise(signal_number);  // delivered once the handler returns: SA_RESETHAND restored the default
}

void remove_unfinished_files_on_signal()
{
    static const int ending_signals[] = {SIGINT, SIGTERM};
    for (int signal_number : ending_signals) {
        struct sigaction action {};
        // A signal the starting shell ignores (a background job's SIGINT) stays ignored.
        if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
        action.sa_handler = end_by_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        (void)sigaction(signal_number, &action, nullptr);  // without it, only the cleanup is lost
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("netbench %s\n", NET_VERSION);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc > 1) {
        remove_unfinished_files_on_signal();
        return netbench_command(argc, argv);
    }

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
