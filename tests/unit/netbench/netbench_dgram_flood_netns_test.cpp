/*
 * Checks one pass of the datagram flood over loopback: a frame reader bound to a fixed UDP port
 * receives what dgram_flood_queue put into a frame writer, while the test alternates the writer's
 * and the reader's step calls. The loop ends after 100 frames or ten seconds. Each frame must be
 * 101 bytes with type 129, a zero third field and a number counting up from zero, so a lost,
 * reordered or repeated frame shows as a wrong number.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "netbench/netbench_scenarios.h"
#include "network/system/net_message.h"

namespace {

TEST(DgramFlood, OnePassOfHundredFramesArrivesAsValidCheckedFrames)
{
    // The receiving end of the flood: 127.0.0.1:32740.
    int receiver_fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(receiver_fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(32740);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(bind(receiver_fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    auto reader = std::make_unique<net_dgram_frame_reader>();
    ASSERT_EQ(reader->open(receiver_fd, 0, 1), 1);

    int sender_fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    auto writer = std::make_unique<net_dgram_frame_writer>();
    writer->open(sender_fd, 0, &address);
    EXPECT_EQ(dgram_flood_queue(*writer), 100);

    int received = 0;
    int expected_number = 0;
    const time_t deadline = time(nullptr) + 10;
    while (received < 100 && time(nullptr) < deadline) {
        // The writer must step before the reader, or the reader finds nothing to read on that
        // turn.
        writer->step();
        reader->step();
        uint8_t payload[1400];
        int length = 0;
        while (reader->read_frame(payload, &length) == 1) {
            ASSERT_EQ(length, 101);
            int type = -1, number = -1, h = -1;
            unpack_message(payload, "2P2P1P2P1PCLH", &type, &number, &h);
            EXPECT_EQ(type, 129);
            EXPECT_EQ(number, expected_number++);
            EXPECT_EQ(h, 0);
            ++received;
        }
    }
    EXPECT_EQ(received, 100);
    close(sender_fd);
    close(receiver_fd);
}

}  // namespace
