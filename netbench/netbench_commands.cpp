#include "netbench/netbench_commands.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "netbench/netbench_scenarios.h"
#include "network/client/net_transd_client.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Options. Each command takes a few of them; a value not given is the scenario's test value.
// ---------------------------------------------------------------------------------------------

enum option_id {
    HOST,     // a host name or dotted address
    ADDRESS,  // --host where only a dotted IPv4 address will do
    PORT,
    PATH,
    DIRECTORY,
    COUNT,
    PASSES,
    INTERVAL,
    TEXT,
    COMMAND,
    BLOCK_SIZE,
    DELAY_NS,
    TIMEOUT,
    option_count
};

enum value_kind { TEXT_VALUE, NUMBER_VALUE, IPV4_VALUE };

struct option_kind {
    const char *name;
    const char *value_name;
    value_kind kind;
    long min;  // numbers only
    long max;
};

const option_kind kinds[option_count] = {
    {"host", "HOST", TEXT_VALUE, 0, 0},
    {"host", "ADDRESS", IPV4_VALUE, 0, 0},
    {"port", "PORT", NUMBER_VALUE, 1, 65535},
    {"path", "PATH", TEXT_VALUE, 0, 0},
    {"dir", "DIR", TEXT_VALUE, 0, 0},
    {"count", "N", NUMBER_VALUE, 1, 100000},
    {"passes", "N", NUMBER_VALUE, 0, 1000000},
    {"interval", "MS", NUMBER_VALUE, 1, 60000},
    {"text", "TEXT", TEXT_VALUE, 0, 0},
    {"command", "BYTE", NUMBER_VALUE, 0, 255},
    {"block-size", "BYTES", NUMBER_VALUE, 0, 65536},
    {"delay-ns", "NS", NUMBER_VALUE, 0, 999999999},
    {"timeout", "SECONDS", NUMBER_VALUE, 1, 86400},
};

struct values {
    const char *text[option_count] = {};
    long number[option_count] = {};
};

struct option_help {
    option_id id;
    const char *help;  // null ends a command's list
};

constexpr int max_options = 8;

struct command {
    const char *name;  // as typed: "flood", "transfer get"
    const char *summary;
    const char *description;
    option_help options[max_options];
    void (*defaults)(values &);
    int (*run)(const values &, scenario_run &);
};

// ---------------------------------------------------------------------------------------------
// The commands: each fills its defaults from the scenario's own values and runs the scenario.
// ---------------------------------------------------------------------------------------------

// Long enough for the scenarios' own time-outs (10 s connect, 20 s answer) to speak first.
constexpr long default_timeout = 30;
// A transfer may also wait 20 s for its connection and 10 s for each silent stretch.
constexpr long transfer_timeout = 60;
constexpr int web_port = 80;
constexpr const char *web_host = "localhost";
constexpr const char *web_path = "/";

void flood_defaults(values &v)
{
    const flood_options d;
    v.text[ADDRESS] = d.host;
    v.number[PORT] = d.port;
    v.number[COUNT] = d.frames;
    v.number[PASSES] = d.passes;
    v.number[INTERVAL] = d.interval_ms;
    v.number[TIMEOUT] = default_timeout;
}

int flood_run(const values &v, scenario_run &run)
{
    flood_options o;
    o.host = v.text[ADDRESS];
    o.port = static_cast<int>(v.number[PORT]);
    o.frames = static_cast<int>(v.number[COUNT]);
    o.passes = static_cast<int>(v.number[PASSES]);
    o.interval_ms = static_cast<int>(v.number[INTERVAL]);
    return test_dgram_flood(o, &run);
}

void no_defaults(values &) {}

int base64_run(const values &, scenario_run &run) { return test_base64(&run); }

int sizes_run(const values &, scenario_run &run) { return test_message_sizes(&run); }

void transfer_defaults_from(values &v, const transfer_options &d)
{
    v.text[HOST] = d.host;
    v.text[PATH] = d.path;
    v.text[DIRECTORY] = d.directory;
    v.number[BLOCK_SIZE] = d.block_size;
    v.number[DELAY_NS] = d.delay_ns;
    v.number[TIMEOUT] = transfer_timeout;
}

void get_defaults(values &v) { transfer_defaults_from(v, transfer_options()); }

void put_defaults(values &v) { transfer_defaults_from(v, transfer_upload_options()); }

int transfer_run(const values &v, scenario_run &run, transfer_options o)
{
    o.host = v.text[HOST];
    o.path = v.text[PATH];
    o.directory = v.text[DIRECTORY];
    o.block_size = static_cast<unsigned int>(v.number[BLOCK_SIZE]);
    o.delay_ns = static_cast<int>(v.number[DELAY_NS]);
    return test_transfer(o, &run);
}

int get_run(const values &v, scenario_run &run)
{
    // The transfer client ends a download it cannot store without a word; say why beforehand.
    if (access(v.text[DIRECTORY], W_OK) != 0) {
        run.fail("cannot write into %s: %s", v.text[DIRECTORY], strerror(errno));
        return 0;
    }
    return transfer_run(v, run, transfer_options());
}

int put_run(const values &v, scenario_run &run)
{
    // An upload whose file cannot be read does not count as failed for the transfer client.
    FILE *file = fopen(v.text[PATH], "rb");
    if (!file) {
        run.fail("cannot read %s: %s", v.text[PATH], strerror(errno));
        return 0;
    }
    fclose(file);
    return transfer_run(v, run, transfer_upload_options());
}

void enum_defaults(values &v)
{
    const enum_options d;
    v.text[ADDRESS] = d.server;
    v.text[TEXT] = d.text;
    v.number[INTERVAL] = d.interval_ms;
    v.number[TIMEOUT] = default_timeout;
}

int enum_run(const values &v, scenario_run &run)
{
    enum_options o;
    o.server = v.text[ADDRESS];
    o.text = v.text[TEXT];
    o.interval_ms = static_cast<int>(v.number[INTERVAL]);
    return test_enum_string(o, &run);
}

void search_defaults(values &v)
{
    v.number[INTERVAL] = 1000;
    v.number[TIMEOUT] = default_timeout;
}

int search_run(const values &v, scenario_run &run)
{
    return test_ip_search(static_cast<int>(v.number[INTERVAL]), &run);
}

void http_defaults(values &v)
{
    v.text[HOST] = web_host;
    v.number[PORT] = web_port;
    v.text[PATH] = web_path;
    v.number[TIMEOUT] = default_timeout;
}

int http_run(const values &v, scenario_run &run)
{
    return test_http_get(v.text[HOST], static_cast<int>(v.number[PORT]), v.text[PATH], &run);
}

void vendle_defaults(values &v)
{
    const vendle_options d;
    v.text[HOST] = d.host;
    v.number[PORT] = d.port;
    v.number[COMMAND] = d.command;
    v.number[TIMEOUT] = default_timeout;
}

int vendle_run(const values &v, scenario_run &run)
{
    vendle_options o;
    o.host = v.text[HOST];
    o.port = static_cast<int>(v.number[PORT]);
    o.command = static_cast<int>(v.number[COMMAND]);
    return test_vendle(o, &run);
}

const option_help timeout_help = {TIMEOUT, "give up after this many seconds"};

const command commands[] = {
    {"flood", "send checked test frames over UDP",
     "Sends passes of checked test frames (101-byte messages, type 129) to a UDP port: each\n"
     "pass queues N frames, then steps the sender ten times, INTERVAL ms apart; after the\n"
     "last pass the queued frames still go out. Succeeds when every frame was sent.\n",
     {{ADDRESS, "destination, a dotted IPv4 address"},
      {PORT, "destination port"},
      {COUNT, "frames per pass"},
      {PASSES, "passes; 0 sends until the time-out, which then is the normal end"},
      {INTERVAL, "milliseconds between the sender's steps"},
      {TIMEOUT, "stop after this many seconds"}},
     flood_defaults, flood_run},
    {"base64", "show the Base64 text of 16 and 32 zero bytes",
     "Encodes 16 and 32 zero bytes in Base64 and shows the texts.\n", {}, no_defaults,
     base64_run},
    {"sizes", "show the packed sizes of the master-server messages",
     "Shows the packed size of each master-server message layout: its name, its size in\n"
     "bytes and its format string.\n",
     {}, no_defaults, sizes_run},
    {"transfer get", "download a file from a file server (TCP port 32400)",
     "Downloads PATH from the file server into DIR, through DIR/NAME.tmp. Succeeds when the\n"
     "whole announced file arrived.\n",
     {{HOST, "file server"},
      {PATH, "remote file"},
      {DIRECTORY, "local directory"},
      {BLOCK_SIZE, "block size asked of the server (0: 65536)"},
      {DELAY_NS, "delay between blocks asked of the server, in nanoseconds"},
      timeout_help},
     get_defaults, get_run},
    {"transfer put", "upload a file to a file server (TCP port 32400)",
     "Uploads the local file PATH into the remote directory DIR. Succeeds when the transfer\n"
     "ended without an error.\n",
     {{HOST, "file server"},
      {PATH, "local file"},
      {DIRECTORY, "remote directory"},
      {BLOCK_SIZE, "bytes per block"},
      {DELAY_NS, "pause before each block, in nanoseconds"},
      timeout_help},
     put_defaults, put_run},
    {"enum", "ask the enumeration service (UDP port 30600) for a number",
     "Sends TEXT (its first 23 characters) to the enumeration service and shows the number\n"
     "that comes back. Succeeds when a number came within the query's 20 s.\n",
     {{ADDRESS, "the service, a dotted IPv4 address"},
      {TEXT, "request text"},
      {INTERVAL, "milliseconds between the query's steps"},
      timeout_help},
     enum_defaults, enum_run},
    {"ip-search", "find a server on the LAN (broadcast to UDP port 30500)",
     "Broadcasts an empty datagram to port 30500 and shows the address the first answer\n"
     "gives. Succeeds when an answer named an address within the search's 20 s.\n",
     {{INTERVAL, "milliseconds between the search's steps"}, timeout_help},
     search_defaults, search_run},
    {"http-get", "fetch a document over HTTP/1.0",
     "Fetches PATH from the web server and shows its status code and body size (the body is\n"
     "in the log). Succeeds on a 2xx status once the server has closed the connection.\n",
     {{HOST, "web server"}, {PORT, "web server port"}, {PATH, "document"}, timeout_help},
     http_defaults, http_run},
    {"vendle", "send one command byte to the byte-command service",
     "Sends one command byte and shows the first byte of the answer, which the service gives\n"
     "by closing the connection. Succeeds when a reply came.\n",
     {{HOST, "the service"}, {PORT, "service port"}, {COMMAND, "command byte"}, timeout_help},
     vendle_defaults, vendle_run},
};

// ---------------------------------------------------------------------------------------------
// Usage
// ---------------------------------------------------------------------------------------------

void print_overview(FILE *out)
{
    fputs("usage: netbench [COMMAND [options]]\n"
          "Without a command: the codec self-test (two log lines on standard error).\n"
          "Commands:\n",
          out);
    for (const command &c : commands) fprintf(out, "  %-14s%s\n", c.name, c.summary);
    fputs("'netbench COMMAND -h' shows a command's options.\n"
          "Log lines go to standard error, the answer to standard output. Exit status: 0 the\n"
          "peer answered as expected, 1 it did not (the reason on standard error), 2 bad use.\n",
          out);
}

void print_usage(FILE *out, const command &c)
{
    fprintf(out, "usage: netbench %s", c.name);
    for (const option_help &o : c.options) {
        if (!o.help) break;
        fprintf(out, " [--%s %s]", kinds[o.id].name, kinds[o.id].value_name);
    }
    fprintf(out, "\n%s", c.description);
    values defaults;
    c.defaults(defaults);
    for (const option_help &o : c.options) {
        if (!o.help) break;
        const option_kind &k = kinds[o.id];
        char left[40];
        snprintf(left, sizeof left, "--%s %s", k.name, k.value_name);
        if (k.kind == NUMBER_VALUE) {
            fprintf(out, "  %-22s%s [%ld]\n", left, o.help, defaults.number[o.id]);
        } else {
            fprintf(out, "  %-22s%s [%s]\n", left, o.help, defaults.text[o.id]);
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

const option_help *find_option(const command &c, const char *name, size_t length)
{
    for (const option_help &o : c.options) {
        if (!o.help) break;
        const char *known = kinds[o.id].name;
        if (strlen(known) == length && strncmp(known, name, length) == 0) return &o;
    }
    return nullptr;
}

bool is_help(const char *argument)
{
    return strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0;
}

// Fills `v` from the options in argv[first..]; -1 when they are sound, else the exit status
// (usage printed for -h, complaint for bad use).
int parse_options(const command &c, int argc, char **argv, int first, values &v)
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
        const option_help *o = find_option(c, name, length);
        if (!o) return bad_use(c.name, "unknown option '%s'", argument);
        const char *value = equals ? equals + 1 : (i + 1 < argc ? argv[++i] : nullptr);
        if (!value) return bad_use(c.name, "'%s' needs a value", argument);
        const option_kind &k = kinds[o->id];
        struct in_addr address;
        if (k.kind == NUMBER_VALUE) {
            if (!parse_number(value, k.min, k.max, &v.number[o->id])) {
                return bad_use(c.name, "--%s takes a number from %ld to %ld, not '%s'", k.name,
                               k.min, k.max, value);
            }
        } else if (k.kind == IPV4_VALUE && inet_pton(AF_INET, value, &address) != 1) {
            return bad_use(c.name, "--host takes a dotted IPv4 address, not '%s'", value);
        } else {
            v.text[o->id] = value;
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
                    if (strncmp(t.name, "transfer ", 9) == 0) print_usage(stdout, t);
                }
                return NETBENCH_AS_EXPECTED;
            }
            return bad_use("transfer", "say 'get' or 'put'");
        }
        fprintf(stderr, "netbench: unknown command '%s'\n(see 'netbench -h')\n", argv[1]);
        return NETBENCH_BAD_USE;
    }
    values v;
    c->defaults(v);
    int status = parse_options(*c, argc, argv, first, v);
    if (status != -1) return status;

    scenario_run run(static_cast<int>(v.number[TIMEOUT]), progress_stream());
    const int as_expected = c->run(v, run);
    fputs(run.result(), stdout);
    fflush(stdout);
    if (as_expected) return NETBENCH_AS_EXPECTED;
    fprintf(stderr, "netbench: %s: %s\n", c->name, run.reason());
    return NETBENCH_NOT_AS_EXPECTED;
}
