// daylog-ship: carries a site's daylogd log into the central store, every line exactly once.
// Start-up reads top to bottom: options, signals, then the carrier until SIGTERM.
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "daylog_ship/ship_carrier.h"
#include "network/system/net_logging.h"

namespace {

// The name printed in the usage text, in error lines and by --version.
const char program[] = "daylog-ship";
// Above any char value, so getopt_long returns it only for --version, which has no short letter.
constexpr int version_option = 256;

volatile sig_atomic_t stop_requested = 0;
// The flag the carrier polls, passed to run(); on_stop sets it together with stop_requested.
volatile int stop_flag = 0;

// Only stores to the two volatile flags; the carrier notices the stop at its next check of
// stop_flag.
void on_stop(int) { stop_requested = 1; stop_flag = 1; }

void print_usage(FILE *out)
{
    fprintf(out,
            "Usage: %s -c CONNINFO [options]\n"
            "Carries daylogd's log (the live file and the pieces rotation left) into the central\n"
            "PostgreSQL store, every line once, and follows it until SIGTERM.\n"
            "\n"
            "  -c, --store CONNINFO    the store, in libpq's terms (keywords or a URI)\n"
            "  -s, --site NAME         the site's name, as its role in the store (default: host name)\n"
            "  -l, --logdir DIR        daylogd's log directory (default /var/log/daylogd)\n"
            "  -f, --file NAME         the log's name in it (default 32730.log)\n"
            "  -m, --metricsdir DIR    write the counters to DIR/daylog-ship.prom\n"
            "  -b, --batch LINES       at most this many lines per transaction (default 20000)\n"
            "  -h, --help              show this message\n"
            "      --version           show the version\n",
            program);
}

// Prints what was wrong and the value, then the usage on stderr, and exits with 2, the same status
// as an unknown option.
[[noreturn]] void usage_error(const char *what, const char *value)
{
    fprintf(stderr, "%s: %s: %s\n", program, what, value);
    print_usage(stderr);
    exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    ship_settings settings;
    // Each long option returns its short letter, so one switch serves both spellings; the all-null
    // entry ends the table for getopt_long.
    static const struct option long_options[] = {
        {"store", required_argument, nullptr, 'c'},   {"site", required_argument, nullptr, 's'},
        {"logdir", required_argument, nullptr, 'l'},  {"file", required_argument, nullptr, 'f'},
        {"metricsdir", required_argument, nullptr, 'm'}, {"batch", required_argument, nullptr, 'b'},
        {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, version_option},
        {nullptr, 0, nullptr, 0}};
    int option;
    while ((option = getopt_long(argc, argv, "c:s:l:f:m:b:h", long_options, nullptr)) != -1) {
        switch (option) {
        case 'c': settings.conninfo = optarg; break;
        case 's': settings.site = optarg; break;
        case 'l': settings.log_dir = optarg; break;
        case 'f': settings.base = optarg; break;
        case 'm': settings.metrics_dir = optarg; break;
        case 'b': {
            char *end = nullptr;
            long lines = strtol(optarg, &end, 10);
            // Refuses an empty value, trailing characters and anything outside 1-1000000: for
            // "20k" end stops at 'k', "0" is below 1, and a number strtol clamps to LONG_MAX is
            // above the limit.
            if (!*optarg || *end || lines < 1 || lines > 1000000) usage_error("not a batch size of 1-1000000", optarg);
            settings.batch_lines = static_cast<size_t>(lines);
            break;
        }
        case 'h': print_usage(stdout); return 0;
        case version_option: printf("%s %s\n", program, NET_VERSION); return 0;
        default: print_usage(stderr); return 2;
        }
    }
    // Every setting is an option, so any word left after the options is an error.
    if (optind < argc) usage_error("unexpected argument", argv[optind]);
    if (settings.conninfo.empty()) usage_error("missing option", "-c CONNINFO (the store)");
    // The log's name must be a bare file name in the -l directory: "sub/x.log" is refused, as is
    // an empty -f "".
    if (settings.base.empty() || strchr(settings.base.c_str(), '/')) usage_error("not a file name", settings.base.c_str());
    if (settings.site.empty()) {
        char host[256] = "";
        // Passing one byte less than the buffer leaves its zeroed last byte to end the string if
        // gethostname truncates; an empty name is refused too.
        if (gethostname(host, sizeof host - 1) != 0 || !host[0]) usage_error("no host name", "give -s NAME");
        settings.site = host;
    }

    // SIGTERM and SIGINT end the run after the transaction in progress; no SA_RESTART, so
    // they also end a wait at once.
    struct sigaction stop_action = {};
    stop_action.sa_handler = on_stop;
    sigemptyset(&stop_action.sa_mask);
    (void)sigaction(SIGTERM, &stop_action, nullptr);  // valid arguments: cannot fail
    (void)sigaction(SIGINT, &stop_action, nullptr);
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGHUP, SIG_IGN);

    // The journal (or whoever started it) gets the log: flush each line at once.
    (void)setvbuf(stderr, nullptr, _IOLBF, 0);  // stderr unused yet: cannot fail
    // The carrier keeps its own copy of the settings; run() returns the exit status: 0 after a
    // stop, 1 when the log directory cannot be opened.
    ship_carrier carrier(settings);
    return carrier.run(&stop_flag);
}
