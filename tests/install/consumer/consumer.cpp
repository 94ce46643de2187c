// Built outside the source tree against the installed library: packs a report message with the
// codec, checks its bytes, and unpacks it again. Exit status 0 only when every byte is right.
#include <network/system/net_message.h>

#include <stdio.h>
#include <string.h>

int main()
{
    uint8_t message[300];
    memset(message, 0xA5, sizeof message);  // so that bytes the codec leaves alone show
    int length = pack_message(message, net_report_format, 5, "disk full");

    uint8_t expected[266];
    memset(expected, 0, sizeof expected);
    memset(expected, 0xA5, 8);  // the header is skipped, not written
    const uint8_t front[] = {0xC0, 0x05, 'd', 'i', 's', 'k', ' ', 'f', 'u', 'l', 'l'};
    memcpy(expected + 8, front, sizeof front);
    if (length != 266 || packed_size(net_report_format) != 266 ||
        memcmp(message, expected, sizeof expected) != 0 || message[266] != 0xA5) {
        fprintf(stderr, "consumer: the packed report differs (length %d)\n", length);
        return 1;
    }

    int level = -1;
    char text[257];
    memset(text, 'x', sizeof text);
    unpack_message(message, net_report_format, &level, text);
    if (level != 5 || strcmp(text, "disk full") != 0) {
        fprintf(stderr, "consumer: unpacked level %d, text \"%.256s\"\n", level, text);
        return 1;
    }
    puts("consumer: report packed and unpacked");
    return 0;
}
