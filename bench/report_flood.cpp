// Load generator for report receivers: sends numbered reports over UDP to 127.0.0.1, either as
// daylogd checked frames (1..5 report frames per datagram) or as one plain syslog message per
// datagram, flat out or at a fixed rate, so that a counter can tell lost and duplicated
// reports exactly. Every report's text is "seq=<n>".
//
//   report_flood frames|syslog PORT COUNT RATE [FRAMES_PER_DATAGRAM [FIRST_NUMBER]]
//     RATE is reports per second; 0 sends flat out. Several senders side by side each take
//     their own range of numbers.
// Prints "sent=<reports> seconds=<sending time>" on standard output.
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

namespace {

double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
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
            char text[32];
            snprintf(text, sizeof text, "seq=%ld", seq + i);
            memset(message, 0, net_header::size);
            pack_message(message, net_header::byte_c, net_header::byte_c_value);
            int length = pack_message(message, net_report_format, 5, text);
            writer.write_frame(message, static_cast<uint32_t>(length));
        }
        // All queued frames fit one datagram, so one step that sends anything sends them all;
        // loopback rarely refuses a send, and then the step is tried again.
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
    long first;
};

long send_syslog(int fd, const sockaddr_in *to, long seq)
{
    char line[96];
    int length = snprintf(line, sizeof line, "<13>Dec 16 22:00:00 bench load: seq=%ld", seq);
    while (sendto(fd, line, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr *>(to), sizeof *to) < 0)
        if (errno != EAGAIN && errno != EINTR && errno != ENOBUFS) exit(2);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: %s frames|syslog PORT COUNT RATE [FRAMES_PER_DATAGRAM [FIRST_NUMBER]]\n",
                argv[0]);
        return 1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        perror("socket");
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(o.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    frame_sender *frames = o.frames ? new frame_sender(fd, &to, o.per_datagram) : nullptr;
    const double start = now_seconds();
    long sent = 0;
    while (sent < o.count) {
        if (o.rate > 0) {
            // Keep to the rate: never ahead of where the clock says we should be.
            long due = static_cast<long>((now_seconds() - start) * o.rate) + 1;
            if (sent >= due) continue;
        }
        sent += frames ? frames->send(o.first + sent, o.count - sent) : send_syslog(fd, &to, o.first + sent);
    }
    const double seconds = now_seconds() - start;
    printf("sent=%ld seconds=%.3f\n", sent, seconds);
    delete frames;
    close(fd);
    return 0;
}
