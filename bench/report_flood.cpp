// Load generator for report receivers: sends numbered reports over UDP to 127.0.0.1, either as
// daylogd checked frames (1..5 report frames per datagram) or as one plain syslog message per
// datagram, so that a counter can tell lost and duplicated reports exactly. Every report's text
// is "seq=<n> " padded to 100 characters, the same for both kinds.
//
//   report_flood frames|syslog PORT COUNT RATE [REPORTS_PER_DATAGRAM [FIRST_NUMBER]]
//     COUNT is reports; RATE is datagrams per second. With a rate the sender wakes once a
//     millisecond, sends the datagrams due by then and sleeps again (it never spins, so an
//     idle-waiting receiver is not at a disadvantage); 0 sends flat out. Several senders side
//     by side each take their own range of numbers.
// Prints "datagrams=<n> reports=<n> seconds=<sending time>" on standard output.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "network/system/net_dgram_io.h"
#include "network/system/net_message.h"
#include "network/system/net_udp_socket.h"

namespace {

constexpr int text_length = 100;
constexpr long tick_nanoseconds = 1000000;  // one burst a millisecond

double seconds_of(const struct timespec &t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return seconds_of(ts);
}

// "seq=<n> " and filler up to text_length characters.
void report_text(long seq, char *text)
{
    int n = snprintf(text, text_length + 1, "seq=%ld ", seq);
    for (int i = n; i < text_length; ++i) text[i] = static_cast<char>('a' + i % 26);
    text[text_length] = '\0';
}

struct options {
    bool frames;
    int port;
    long count;
    double rate;
    int per_datagram;
    long first;
};

bool parse(int argc, char **argv, options *o)
{
    if (argc < 5) return false;
    o->frames = strcmp(argv[1], "frames") == 0;
    if (!o->frames && strcmp(argv[1], "syslog") != 0) return false;
    o->port = atoi(argv[2]);
    o->count = atol(argv[3]);
    o->rate = atof(argv[4]);
    o->per_datagram = argc > 5 ? atoi(argv[5]) : 1;
    o->first = argc > 6 ? atol(argv[6]) : 0;
    if (!o->frames && o->per_datagram != 1) return false;  // one syslog message per datagram
    return o->port > 0 && o->count > 0 && o->rate >= 0 && o->per_datagram >= 1 &&
           o->per_datagram <= 5 && o->first >= 0;
}

// Sends one datagram of up to `per_datagram` reports starting at `seq`; returns how many.
class frame_sender {
public:
    frame_sender(int fd, const sockaddr_in *to, int per_datagram) : per_datagram(per_datagram)
    {
        writer.open(fd, 0, to);
        writer.reset();
        writer.step();  // idle -> active; the next step sends
    }

    long send(long seq, long left)
    {
        long n = left < per_datagram ? left : per_datagram;
        for (long i = 0; i < n; ++i) {
            uint8_t message[300];
            char text[text_length + 1];
            report_text(seq + i, text);
            pack_header(message, 0, 0);
            int length = pack_message(message, net_report_format, 5, text);
            writer.write_frame(message, static_cast<uint32_t>(length));
        }
        // All queued frames fit one datagram, so one step that sends anything sends them all;
        // a refused send (a full loopback queue) is tried again.
        for (int tries = 0; tries < 1000000; ++tries) {
            if (writer.step() > 0) return n;
            if (writer.get_status() == DGRAM_ERROR) break;
        }
        fprintf(stderr, "report_flood: the writer could not send\n");
        exit(2);
    }

private:
    net_dgram_frame_writer writer;
    int per_datagram;
};

long send_syslog(int fd, const sockaddr_in *to, long seq)
{
    char text[text_length + 1];
    report_text(seq, text);
    char line[200];
    int length = snprintf(line, sizeof line, "<13>Dec 16 22:00:00 bench load: %s", text);
    while (sendto(fd, line, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr *>(to), sizeof *to) < 0)
        if (errno != EAGAIN && errno != EINTR && errno != ENOBUFS) exit(2);
    return 1;
}

void add_nanoseconds(struct timespec *t, long nanoseconds)
{
    t->tv_nsec += nanoseconds;
    while (t->tv_nsec >= 1000000000) {
        t->tv_nsec -= 1000000000;
        ++t->tv_sec;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: %s frames|syslog PORT COUNT RATE [REPORTS_PER_DATAGRAM [FIRST_NUMBER]]\n",
                argv[0]);
        return 1;
    }
    int fd = net_udp_open(nullptr, false, nullptr);
    if (fd < 0) {
        perror("socket");
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(o.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    frame_sender *frames = o.frames ? new frame_sender(fd, &to, o.per_datagram) : nullptr;
    auto send_one = [&](long sent) {
        return frames ? frames->send(o.first + sent, o.count - sent) : send_syslog(fd, &to, o.first + sent);
    };

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long sent = 0, datagrams = 0;
    if (o.rate == 0) {
        for (; sent < o.count; ++datagrams) sent += send_one(sent);
    } else {
        struct timespec tick = start;
        while (sent < o.count) {
            // The datagrams due by the end of this tick go out as one burst, then a sleep.
            add_nanoseconds(&tick, tick_nanoseconds);
            const long due = static_cast<long>((seconds_of(tick) - seconds_of(start)) * o.rate);
            for (; datagrams < due && sent < o.count; ++datagrams) sent += send_one(sent);
            if (sent >= o.count) break;  // the sending time ends with the last send
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr) == EINTR) {
            }
        }
    }
    const double seconds = now_seconds() - seconds_of(start);
    printf("datagrams=%ld reports=%ld seconds=%.3f\n", datagrams, sent, seconds);
    delete frames;
    close(fd);
    return 0;
}
