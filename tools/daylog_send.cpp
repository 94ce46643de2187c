// daylog-send: sends level-tagged text reports to daylogd as checked frames over UDP.
// The text comes from the arguments (joined by blanks, one report) or, without arguments,
// from standard input (one report per line).
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "network/server/net_report_server.h"
#include "network/system/net_dgram_io.h"
#include "network/system/net_message.h"
#include "network/system/net_udp_socket.h"

namespace {

const char program[] = "daylog-send";
constexpr int version_option = 256;  // --version has no short form

// The text field of a report: this many bytes, with no room needed for a terminator.
constexpr size_t report_text_size = 256;
static_assert(net_report_size == 8 + 1 + 1 + report_text_size, "header, type and level come before the text");

struct send_options {
    const char *host = "127.0.0.1";
    int port = report_port;
    int level = 0;
    int satellite = 0;
};

void print_usage(FILE *out)
{
    fprintf(out,
            "Usage: %s [options] [text ...]\n"
            "Sends a report to daylogd: the text arguments joined by blanks, or, without\n"
            "text arguments, one report per line of standard input, each sent before the next\n"
            "line is read. A text longer than %zu bytes is sent cut to that length, with a warning.\n"
            "\n"
            "  -n, --server HOST      daemon's host name or IPv4 address (default 127.0.0.1)\n"
            "  -P, --port PORT        daemon's UDP port (default %d)\n"
            "  -p, --level LEVEL      report level, 0 to 255 (default 0)\n"
            "  -s, --satellite ID     satellite number in the message header, 0 to 255 (default 0)\n"
            "  -h, --help             show this message\n"
            "      --version          show the version\n",
            program, report_text_size, report_port);
}

// Reads a whole decimal number in [low, high]; false when `text` is anything else.
bool read_number(const char *text, int low, int high, int *out)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
    *out = static_cast<int>(value);
    return true;
}

// Returns 0 with the options read, 1 to end with success (help or version shown), 2 on a
// usage error.
int read_options(int argc, char **argv, send_options *options)
{
    static const struct option long_options[] = {
        {"server", required_argument, nullptr, 'n'},
        {"port", required_argument, nullptr, 'P'},
        {"level", required_argument, nullptr, 'p'},
        {"satellite", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, version_option},
        {nullptr, 0, nullptr, 0},
    };
    int option;
    while ((option = getopt_long(argc, argv, "n:P:p:s:h", long_options, nullptr)) != -1) {
        switch (option) {
        case 'n':
            options->host = optarg;
            break;
        case 'P':
            if (!read_number(optarg, 1, 65535, &options->port)) {
                fprintf(stderr, "%s: bad port: %s\n", program, optarg);
                return 2;
            }
            break;
        case 'p':
            if (!read_number(optarg, 0, 255, &options->level)) {
                fprintf(stderr, "%s: bad level (0 to 255): %s\n", program, optarg);
                return 2;
            }
            break;
        case 's':
            if (!read_number(optarg, 0, 255, &options->satellite)) {
                fprintf(stderr, "%s: bad satellite number (0 to 255): %s\n", program, optarg);
                return 2;
            }
            break;
        case 'h':
            print_usage(stdout);
            return 1;
        case version_option:
            printf("daylog-send %s\n", NET_VERSION);
            return 1;
        default:
            print_usage(stderr);
            return 2;
        }
    }
    return 0;
}

bool resolve(const char *host, int port, struct sockaddr_in *address)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *found = nullptr;
    int failure = getaddrinfo(host, nullptr, &hints, &found);
    if (failure != 0) {
        fprintf(stderr, "%s: %s: %s\n", program, host, gai_strerror(failure));
        return false;
    }
    memcpy(address, found->ai_addr, sizeof *address);
    address->sin_port = htons(static_cast<uint16_t>(port));
    freeaddrinfo(found);
    return true;
}

// Sends reports as checked frames, each one whole before the next is taken, so that no report
// is lost to a full queue and none waits for the one after it.
class report_sender {
public:
    report_sender(int level, int satellite) : level(level), satellite(satellite) {}

    bool open(const struct sockaddr_in *destination)
    {
        socket_fd = net_udp_open(nullptr, false, nullptr);
        if (socket_fd == -1) {
            fprintf(stderr, "%s: socket: %s\n", program, strerror(errno));
            return false;
        }
        writer.open(socket_fd, 0, destination);
        writer.reset();
        return true;
    }

    ~report_sender()
    {
        if (socket_fd != -1) close(socket_fd);
    }

    // Sends one report before returning: a line from a pipe that stays open (tail -f) must
    // not wait for the next one. False when the socket failed.
    bool send(const char *text)
    {
        uint8_t payload[net_report_size];
        build_report(text, payload);
        writer.write_frame(payload, net_report_size);  // fits: the queue is empty between reports
        return flush();
    }

private:
    // Steps until the queue is empty; false when the socket failed.
    bool flush()
    {
        for (;;) {
            int32_t did_io = 0;
            if (!step(&did_io)) return false;
            // An active writer makes a send call on every step while it holds bytes.
            if (writer.get_status() == DGRAM_ACTIVE && !did_io) return true;
        }
    }

    void build_report(const char *text, uint8_t *payload)
    {
        memset(payload, 0, net_report_size);
        pack_header(payload, 0, satellite);
        pack_message(payload, net_report_format, level, text);
    }

    bool step(int32_t *did_io)
    {
        int32_t sent = writer.step(did_io);
        if (writer.get_status() == DGRAM_ERROR) {
            fprintf(stderr, "%s: sending failed\n", program);
            return false;
        }
        // A send that could not go now: wait until the socket takes data again.
        if (*did_io && sent == 0) {
            struct pollfd writable = {socket_fd, POLLOUT, 0};
            poll(&writable, 1, 100);
        }
        return true;
    }

    int level;
    int satellite;
    int socket_fd = -1;
    net_dgram_frame_writer writer;
};

// A text the field cannot hold is still sent, cut; the user learns that it was. `where` names
// the text's origin for the warning ("" for the arguments).
void warn_if_cut(const char *text, const char *where)
{
    size_t length = strlen(text);
    if (length > report_text_size)
        fprintf(stderr, "%s: %stext of %zu bytes cut to the %zu bytes a report holds\n", program, where, length,
                report_text_size);
}

bool send_arguments(report_sender *sender, int count, char **texts)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i) text += ' ';
        text += texts[i];
    }
    warn_if_cut(text.c_str(), "");
    return sender->send(text.c_str());
}

bool send_lines(report_sender *sender)
{
    char *line = nullptr;
    size_t size = 0;
    ssize_t length;
    bool sent = true;
    unsigned long number = 0;
    while (sent && (length = getline(&line, &size, stdin)) != -1) {
        if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
        char where[32];
        snprintf(where, sizeof where, "line %lu: ", ++number);
        warn_if_cut(line, where);
        sent = sender->send(line);
    }
    if (sent && ferror(stdin)) {
        fprintf(stderr, "%s: reading standard input: %s\n", program, strerror(errno));
        sent = false;
    }
    free(line);
    return sent;
}

}  // namespace

int main(int argc, char **argv)
{
    send_options options;
    int read = read_options(argc, argv, &options);
    if (read == 1) return 0;
    if (read != 0) return 2;

    struct sockaddr_in destination;
    if (!resolve(options.host, options.port, &destination)) return 1;

    static report_sender sender(options.level, options.satellite);  // 64 KiB queue: not on the stack
    if (!sender.open(&destination)) return 1;
    bool sent = optind < argc ? send_arguments(&sender, argc - optind, argv + optind) : send_lines(&sender);
    return sent ? 0 : 1;
}
