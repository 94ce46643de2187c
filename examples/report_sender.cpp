// A report sender: one level-tagged report, packed behind the common header, sent in a checked
// frame to a report collector such as daylogd (UDP port 32730), as the game machines send
// them.
//
//   report_sender HOST PORT LEVEL TEXT...     (HOST: dotted IPv4; LEVEL: 0..255)
#include <arpa/inet.h>
#include <network/system/net_dgram_io.h>
#include <network/system/net_message.h>
#include <network/system/net_udp_socket.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s HOST PORT LEVEL TEXT...\n", argv[0]);
        return 2;
    }
    struct sockaddr_in collector;
    memset(&collector, 0, sizeof collector);
    collector.sin_family = AF_INET;
    collector.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &collector.sin_addr) != 1) {
        fprintf(stderr, "%s: not a dotted IPv4 address: %s\n", argv[0], argv[1]);
        return 2;
    }
    char text[257] = "";
    for (int i = 4; i < argc; ++i) {
        if (i > 4) strncat(text, " ", sizeof text - strlen(text) - 1);
        strncat(text, argv[i], sizeof text - strlen(text) - 1);
    }

    // The message: the common header (send_id 0, satellite 0 here, the fixed fields), then
    // type 192, the level byte and a 256-byte text field.
    uint8_t message[266];
    memset(message, 0, sizeof message);
    pack_header(message, 0, 0);
    const int length = pack_message(message, net_report_format, atoi(argv[3]), text);

    // The socket is the owner's: the writer only uses it. Scramble 0: the payload goes as is.
    const int fd = net_udp_open(nullptr, false, nullptr);
    if (fd == -1) {
        perror("socket");
        return 1;
    }
    net_dgram_frame_writer writer;
    writer.open(fd, 0, &collector);
    writer.write_frame(message, static_cast<uint32_t>(length));
    // The first step makes the writer active, the next sends the datagram.
    int32_t sent = 0;
    for (int steps = 0; steps < 10 && sent == 0 && writer.get_status() != DGRAM_ERROR; ++steps)
        sent = writer.step();
    close(fd);
    if (sent == 0) {
        fprintf(stderr, "%s: the report was not sent\n", argv[0]);
        return 1;
    }
    printf("sent %d bytes (one frame) to %s:%s\n", static_cast<int>(sent), argv[1], argv[2]);
    return 0;
}
