#include "netbench/netbench_commands.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "netbench/netbench_scenarios.h"
#include "network/client/net_http_client.h"
#include "network/client/net_transd_client.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Options. Each command takes a few of them; a value not given is the scenario's test value.
// ---------------------------------------------------------------------------------------------

enum value_kind { TEXT_VALUE, NUMBER_VALUE, IPV4_VALUE, INTERFACE_VALUE, NO_VALUE };

// What an option takes; `min` and `max` bound numbers, and the length of an interface name.
struct option_kind {
    const char *name;
    const char *value_name;
    value_kind kind;
    long min;
    long max;
};

const option_kind host = {"host", "HOST", TEXT_VALUE, 0, 0};
const option_kind address = {"host", "ADDRESS", IPV4_VALUE, 0, 0};  // where only dotted IPv4 will do
const option_kind port = {"port", "PORT", NUMBER_VALUE, 1, 65535};
const option_kind path = {"path", "PATH", TEXT_VALUE, 0, 0};
const option_kind directory = {"dir", "DIR", TEXT_VALUE, 0, 0};
const option_kind count = {"count", "N", NUMBER_VALUE, 1, 100000};
const option_kind passes = {"passes", "N", NUMBER_VALUE, 0, 1000000};
const option_kind interval = {"interval", "MS", NUMBER_VALUE, 1, 60000};
const option_kind text = {"text", "TEXT", TEXT_VALUE, 0, 0};
const option_kind command_byte = {"command", "BYTE", NUMBER_VALUE, 0, 255};
const option_kind block_size = {"block-size", "BYTES", NUMBER_VALUE, 0, 65536};
const option_kind delay_ns = {"delay-ns", "NS", NUMBER_VALUE, 0, 999999999};
const option_kind timeout = {"timeout", "SECONDS", NUMBER_VALUE, 1, 86400};
const option_kind tls = {"tls", "", NO_VALUE, 0, 0};
const option_kind ca_file = {"cafile", "FILE", TEXT_VALUE, 0, 0};
const option_kind interface = {"interface", "NAME", INTERFACE_VALUE, 1, IF_NAMESIZE - 1};
const option_kind output = {"output", "FILE", TEXT_VALUE, 0, 0};
const option_kind location = {"location", "", NO_VALUE, 0, 0};

// One option of one command, bound to the field of the scenario's options that it sets; the
// field's value before parsing is the default. An option without a value sets its number to
// 1. A null `help` ends a command's list. `given`, when there is one, is set to 1 when the
// option was given.
struct option {
    const option_kind *kind;
    const char *help;
    const char **text;
    int *number;
    int *given;
};

option text_option(const option_kind &kind, const char *help, const char **field)
{
    return {&kind, help, field, nullptr, nullptr};
}

option number_option(const option_kind &kind, const char *help, int *field, int *given = nullptr)
{
    return {&kind, help, nullptr, field, given};
}

constexpr int max_options = 9;

struct command {
    const char *name;  // as typed: "flood", "transfer get"
    const char *summary;
    const char *description;
    option options[max_options];
    int (*run)(scenario_run &);
    int timeout;  // seconds, the --timeout default; 0 for commands that never wait
    // The complaint about options that do not go together, or null; none when not given.
    const char *(*misuse)() = nullptr;
    // The --timeout default when it depends on the other options; null: `timeout`.
    int (*timeout_for)() = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The commands: their options start as the scenarios' test values.
// ---------------------------------------------------------------------------------------------

flood_options flood;
transfer_options download;
transfer_options upload = transfer_upload_options();
enum_options enumeration;
vendle_options vendle;
int search_interval_ms = 1000;

// The web fetch has no test values of its own: the site's root on the usual port.
struct {
    const char *host = "localhost";
    int port = 80;
    int port_given = 0;
    const char *path = "/";
    int tls = 0;
    const char *ca_file = "";  // empty: the system's trusted certificates
    const char *interface = "eth0";
    const char *output = "";   // empty: the body goes to the log
    int location = 0;
} web;

// Long enough for the scenarios' own time-outs (10 s connect, 20 s answer) to speak first; a
// transfer may also wait 20 s for its connection and 10 s for each silent stretch.
constexpr int default_timeout = 30;
constexpr int transfer_timeout = 60;
int timeout_seconds = 0;  // the chosen command's
int timeout_given = 0;

int run_flood(scenario_run &run) { return test_dgram_flood(flood, &run); }

// A number of passes takes its time: the default leaves the usual time-out on top of it, so a
// flood that goes as planned ends by its passes, not by the time-out.
int flood_timeout()
{
    const long needed = dgram_flood_seconds(flood) + default_timeout;
    return needed < 86400 ? static_cast<int>(needed) : 86400;
}

int run_base64(scenario_run &run) { return test_base64(&run); }

int run_sizes(scenario_run &run) { return test_message_sizes(&run); }

int run_download(scenario_run &run)
{
    // The transfer client ends a download it cannot store without a word; say why beforehand.
    if (access(download.directory, W_OK) != 0) {
        run.fail("cannot write into %s: %s", download.directory, strerror(errno));
        return 0;
    }
    return test_transfer(download, &run);
}

int run_upload(scenario_run &run)
{
    // An upload whose file cannot be read does not count as failed for the transfer client.
    FILE *file = fopen(upload.path, "rb");
    if (!file) {
        run.fail("cannot read %s: %s", upload.path, strerror(errno));
        return 0;
    }
    (void)fclose(file);  // only opened to see that it can be read
    return test_transfer(upload, &run);
}

int run_enum(scenario_run &run) { return test_enum_string(enumeration, &run); }

int run_search(scenario_run &run) { return test_ip_search(search_interval_ms, &run); }

// A CA file only means something for HTTPS; taken alone it would fetch over plain HTTP.
const char *http_misuse()
{
    return web.ca_file[0] != '\0' && !web.tls ? "--cafile needs --tls" : nullptr;
}

int run_http(scenario_run &run)
{
    http_get_options options;
    options.host = web.host;
    options.port = web.tls && !web.port_given ? net_http_client::https_port : web.port;
    options.path = web.path;
    options.tls = web.tls != 0;
    options.ca_file = web.ca_file;
    options.interface = web.interface;
    options.output = web.output;
    options.follow = web.location != 0;
    return test_http_get(options, &run);
}

int run_vendle(scenario_run &run) { return test_vendle(vendle, &run); }

const option timeout_option = number_option(timeout, "give up after this many seconds",
                                            &timeout_seconds);

// Without it: eth0, or on a machine without eth0 the first interface up with a hardware address.
const char interface_help[] = "network interface whose hardware address names this machine";

const command commands[] = {
    {"flood", "send checked test frames over UDP",
     "Sends passes of checked test frames (101-byte messages, type 129) to a UDP port: each\n"
     "pass sends N frames in ten steps, INTERVAL ms apart, each step its share of the pass's\n"
     "datagrams (13 frames to a datagram); what a full socket held back still goes out after\n"
     "the last pass. A pass larger than the sender's 64 KiB buffer is queued in parts as it\n"
     "drains. Succeeds when every frame was sent.\n",
     {text_option(address, "destination, a dotted IPv4 address", &flood.host),
      number_option(port, "destination port", &flood.port),
      number_option(count, "frames per pass", &flood.frames),
      number_option(passes, "passes; 0 sends until the time-out, which then is the normal end",
                    &flood.passes),
      number_option(interval, "milliseconds between the sender's steps", &flood.interval_ms),
      number_option(timeout, "stop after this many seconds (with --passes: their time and 30 more)",
                    &timeout_seconds, &timeout_given)},
     run_flood, default_timeout, nullptr, flood_timeout},
    {"base64", "show the Base64 text of 16 and 32 zero bytes",
     "Encodes 16 and 32 zero bytes in Base64 and shows the texts.\n", {}, run_base64, 0},
    {"sizes", "show the packed sizes of the master-server messages",
     "Shows the packed size of each master-server message layout: its name, its size in\n"
     "bytes and its format string.\n",
     {}, run_sizes, 0},
    {"transfer get", "download a file from a file server (TCP port 32400)",
     "Downloads PATH from the file server into DIR, through DIR/NAME.tmp. Succeeds when the\n"
     "whole announced file arrived.\n",
     {text_option(host, "file server", &download.host),
      text_option(path, "remote file", &download.path),
      text_option(directory, "local directory", &download.directory),
      number_option(block_size, "block size asked of the server (0: 65536)", &download.block_size),
      number_option(delay_ns, "delay between blocks asked of the server, in nanoseconds",
                    &download.delay_ns),
      text_option(interface, interface_help, &download.interface), timeout_option},
     run_download, transfer_timeout},
    {"transfer put", "upload a file to a file server (TCP port 32400)",
     "Uploads the local file PATH into the remote directory DIR. Succeeds when the transfer\n"
     "ended without an error.\n",
     {text_option(host, "file server", &upload.host),
      text_option(path, "local file", &upload.path),
      text_option(directory, "remote directory", &upload.directory),
      number_option(block_size, "bytes per block", &upload.block_size),
      number_option(delay_ns, "pause before each block, in nanoseconds", &upload.delay_ns),
      text_option(interface, interface_help, &upload.interface), timeout_option},
     run_upload, transfer_timeout},
    {"enum", "ask the enumeration service (UDP port 30600) for a number",
     "Sends TEXT (its first 23 characters) to the enumeration service and shows the number\n"
     "that comes back. Succeeds when a number came within the query's 20 s.\n",
     {text_option(address, "the service, a dotted IPv4 address", &enumeration.server),
      text_option(text, "request text", &enumeration.text),
      number_option(interval, "milliseconds between the query's steps", &enumeration.interval_ms),
      timeout_option},
     run_enum, default_timeout},
    {"ip-search", "find a server on the LAN (broadcast to UDP port 30500)",
     "Broadcasts an empty datagram to port 30500 and shows the address the first answer\n"
     "gives. Succeeds when an answer named an address within the search's 20 s.\n",
     {number_option(interval, "milliseconds between the search's steps", &search_interval_ms),
      timeout_option},
     run_search, default_timeout},
    {"http-get", "fetch a document over HTTP/1.0",
     "Fetches PATH from the web server and shows its status code and body size (the body is\n"
     "in the log, at most 65536 bytes). Succeeds on a whole 2xx answer: its Content-Length met,\n"
     "its chunks complete, or else the server's close (over TLS with its close_notify).\n"
     "With --tls over HTTPS: the server's certificate must be for HOST and trusted by the\n"
     "system's certificates (or by those in --cafile FILE); port 443 unless --port is given.\n"
     "With --output FILE the body is stored in FILE exactly as sent, of any size, through\n"
     "FILE.tmp, which replaces FILE only after a whole 2xx answer. With --location a redirect\n"
     "(301, 302, 303, 307, 308) is followed, at most 5 times, never from HTTPS to HTTP;\n"
     "without it a redirect fails with its Location.\n",
     {text_option(host, "web server", &web.host),
      number_option(port, "web server port", &web.port, &web.port_given),
      text_option(path, "document", &web.path),
      number_option(tls, "fetch over HTTPS, the server's certificate checked", &web.tls),
      text_option(ca_file, "trust only the CA certificates in this file (none: the system's)",
                  &web.ca_file),
      text_option(output, "store the body in FILE as sent, of any size", &web.output),
      number_option(location, "follow redirects (at most 5, never HTTPS to HTTP)",
                    &web.location),
      text_option(interface, interface_help, &web.interface), timeout_option},
     run_http, default_timeout, http_misuse},
    {"vendle", "send one command byte to the byte-command service",
     "Sends one command byte and shows the first byte of the answer, which the service gives\n"
     "by closing the connection. Succeeds when a reply came.\n",
     {text_option(host, "the service", &vendle.host), number_option(port, "service port", &vendle.port),
      number_option(command_byte, "command byte", &vendle.command),
      text_option(interface, interface_help, &vendle.interface), timeout_option},
     run_vendle, default_timeout},
};

// ---------------------------------------------------------------------------------------------
// Usage
// ---------------------------------------------------------------------------------------------

// Usage text: like fprintf, a failed write of it has nowhere else to be reported.
void print_overview(FILE *out)
{
    (void)fputs("usage: netbench [COMMAND [options]]\n"
          "Without a command: the codec self-test (two log lines on standard error).\n"
          "Commands:\n",
          out);
    for (const command &c : commands) fprintf(out, "  %-14s%s\n", c.name, c.summary);
    (void)fputs("'netbench COMMAND -h' shows a command's options; 'netbench --version' its version.\n"
          "Log lines go to standard error, the answer to standard output. Exit status: 0 the\n"
          "peer answered as expected, 1 it did not (the reason on standard error), 2 bad use.\n",
          out);
}

void print_usage(FILE *out, const command &c)
{
    fprintf(out, "usage: netbench %s", c.name);
    for (const option &o : c.options) {
        if (!o.help) break;
        if (o.kind->kind == NO_VALUE) {
            fprintf(out, " [--%s]", o.kind->name);
        } else {
            fprintf(out, " [--%s %s]", o.kind->name, o.kind->value_name);
        }
    }
    fprintf(out, "\n%s", c.description);
    for (const option &o : c.options) {
        if (!o.help) break;
        char left[40];
        snprintf(left, sizeof left, "--%s %s", o.kind->name, o.kind->value_name);
        if (o.kind->kind == NO_VALUE) {
            fprintf(out, "  %-22s%s\n", left, o.help);
        } else if (o.number) {
            fprintf(out, "  %-22s%s [%d]\n", left, o.help, *o.number);
        } else {
            fprintf(out, "  %-22s%s [%s]\n", left, o.help, *o.text);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------------------------

int bad_use(const char *name, const char *format, ...) NET_PRINTF_LIKE(2, 3);

int bad_use(const char *name, const char *format, ...)
{
    fprintf(stderr, "netbench: %s: ", name);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n(see 'netbench %s -h')\n", name);
    return NETBENCH_BAD_USE;
}

bool parse_number(const char *text, long min, long max, long *out)
{
    char *end = nullptr;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < min || n > max) return false;
    *out = n;
    return true;
}

const option *find_option(const command &c, const char *name, size_t length)
{
    for (const option &o : c.options) {
        if (!o.help) break;
        const char *known = o.kind->name;
        if (strlen(known) == length && strncmp(known, name, length) == 0) return &o;
    }
    return nullptr;
}

bool is_help(const char *argument)
{
    return strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0;
}

// Sets the command's options from argv[first..]; -1 when they are sound, else the exit status
// (usage printed for -h, complaint for bad use).
int parse_options(const command &c, int argc, char **argv, int first)
{
    for (int i = first; i < argc; ++i) {
        const char *argument = argv[i];
        if (is_help(argument)) {
            print_usage(stdout, c);
            return NETBENCH_AS_EXPECTED;
        }
        if (strncmp(argument, "--", 2) != 0) return bad_use(c.name, "unexpected '%s'", argument);
        const char *name = argument + 2;
        const char *equals = strchr(name, '=');
        const size_t length = equals ? static_cast<size_t>(equals - name) : strlen(name);
        const option *o = find_option(c, name, length);
        if (!o) return bad_use(c.name, "unknown option '%s'", argument);
        if (o->given) *o->given = 1;
        if (o->kind->kind == NO_VALUE) {
            if (equals) return bad_use(c.name, "--%s takes no value", o->kind->name);
            *o->number = 1;
            continue;
        }
        const char *value = equals ? equals + 1 : (i + 1 < argc ? argv[++i] : nullptr);
        if (!value) return bad_use(c.name, "'%s' needs a value", argument);
        const option_kind &k = *o->kind;
        struct in_addr parsed_address;
        long number = 0;
        if (k.kind == NUMBER_VALUE) {
            if (!parse_number(value, k.min, k.max, &number)) {
                return bad_use(c.name, "--%s takes a number from %ld to %ld, not '%s'", k.name,
                               k.min, k.max, value);
            }
            *o->number = static_cast<int>(number);
        } else if (k.kind == IPV4_VALUE && inet_pton(AF_INET, value, &parsed_address) != 1) {
            return bad_use(c.name, "--host takes a dotted IPv4 address, not '%s'", value);
        } else if (k.kind == INTERFACE_VALUE &&
                   (strlen(value) < static_cast<size_t>(k.min) || strlen(value) > static_cast<size_t>(k.max))) {
            return bad_use(c.name, "--%s takes an interface name of %ld to %ld characters, not '%s'",
                           k.name, k.min, k.max, value);
        } else {
            *o->text = value;
        }
    }
    return -1;
}

// The command named by argv[1] (and, for transfer, argv[2]); null when there is none.
const command *find_command(int argc, char **argv, int *first_option)
{
    char name[64];
    snprintf(name, sizeof name, "%s", argv[1]);
    *first_option = 2;
    if (strcmp(argv[1], "transfer") == 0 && argc > 2 && !is_help(argv[2])) {
        snprintf(name, sizeof name, "%s %s", argv[1], argv[2]);
        *first_option = 3;
    }
    for (const command &c : commands) {
        if (strcmp(c.name, name) == 0) return &c;
    }
    return nullptr;
}

// Waits are shown on the terminal, if either output stream is one.
FILE *progress_stream()
{
    if (isatty(STDERR_FILENO)) return stderr;
    if (isatty(STDOUT_FILENO)) return stdout;
    return nullptr;
}

}  // namespace

int netbench_command(int argc, char **argv)
{
    if (is_help(argv[1])) {
        print_overview(stdout);
        return NETBENCH_AS_EXPECTED;
    }
    int first = 0;
    const command *c = find_command(argc, argv, &first);
    if (!c) {
        if (strcmp(argv[1], "transfer") == 0) {
            if (argc > 2 && is_help(argv[2])) {
                for (const command &t : commands) {
                    if (strncmp(t.name, "transfer ", 9) != 0) continue;
                    timeout_seconds = t.timeout;
                    print_usage(stdout, t);
                }
                return NETBENCH_AS_EXPECTED;
            }
            return bad_use("transfer", "say 'get' or 'put'");
        }
        fprintf(stderr, "netbench: unknown command '%s'\n(see 'netbench -h')\n", argv[1]);
        return NETBENCH_BAD_USE;
    }
    timeout_seconds = c->timeout;
    int status = parse_options(*c, argc, argv, first);
    if (status != -1) return status;
    const char *misuse = c->misuse ? c->misuse() : nullptr;
    if (misuse) return bad_use(c->name, "%s", misuse);
    if (c->timeout_for && !timeout_given) timeout_seconds = c->timeout_for();

    // Without a time-out option (base64, sizes) nothing waits.
    scenario_run run(timeout_seconds, progress_stream());
    const int as_expected = c->run(run);
    // The status tells the outcome; output that cannot be written has nowhere else to go.
    (void)fputs(run.result(), stdout);
    (void)fflush(stdout);
    if (as_expected) return NETBENCH_AS_EXPECTED;
    fprintf(stderr, "netbench: %s: %s\n", c->name, run.reason());
    return NETBENCH_NOT_AS_EXPECTED;
}
