/*
 * Builds test datagrams byte by byte: report_payload lays out a fixed 266-byte report,
 * checked_frame puts a six-byte big-endian header of CRC, length and serial in front of it, and
 * datagram_of joins frames. The two senders deliver the result to a loopback UDP port, the second
 * through a raw socket with a forged source address.
 */
#include "support/report_frames.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/system/net_crc.h"

bytes report_payload(int level, const std::string &text, int type)
{
    // Bytes 0 to 7 stay zero, the type goes at 8, the level at 9 and the text from 10, so 256 text
    // bytes end exactly at 266; longer text is cut and shorter text stays NUL-padded.
    bytes payload(266, 0);
    payload[8] = static_cast<uint8_t>(type);
    payload[9] = static_cast<uint8_t>(level);
    memcpy(payload.data() + 10, text.data(), text.size() < 256 ? text.size() : 256);
    return payload;
}

bytes from_hex(const std::string &hex)
{
    bytes out;
    // Reads two digits at a time; an odd final digit is ignored, so "c00" gives just C0.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

bytes checked_frame(const bytes &payload, uint16_t serial, bool damage_crc)
{
    uint16_t crc = crc16(payload.data(), static_cast<uint32_t>(payload.size()));
    // Flipping one bit in each CRC byte guarantees the stored value differs from the computed one.
    if (damage_crc) crc ^= 0x0101;
    size_t length = payload.size();
    // The header is the CRC, then the payload length cut to 16 bits, then the serial, each high
    // byte first; a 266-byte payload gives length bytes 01 0A.
    bytes frame = {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc),
                   static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                   static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

bytes datagram_of(const std::vector<bytes> &frames)
{
    bytes datagram;
    for (const bytes &frame : frames) datagram.insert(datagram.end(), frame.begin(), frame.end());
    return datagram;
}

bool send_datagram(int port, const bytes &datagram)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd == -1) return false;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t sent = sendto(fd, datagram.data(), datagram.size(), 0,
                          reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    close(fd);
    return sent == static_cast<ssize_t>(datagram.size());
}

bool send_datagram_from(const char *source, int port, const bytes &datagram)
{
    constexpr uint16_t source_port = 40000;
    struct iphdr ip;
    memset(&ip, 0, sizeof ip);
    ip.version = 4;
    ip.ihl = sizeof ip / 4;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.daddr = htonl(INADDR_LOOPBACK);
    if (inet_pton(AF_INET, source, &ip.saddr) != 1) return false;
    // The kernel fills in the IP header's length, identification and checksum; a UDP checksum
    // of 0 means none.
    struct udphdr udp;
    memset(&udp, 0, sizeof udp);
    udp.source = htons(source_port);
    udp.dest = htons(static_cast<uint16_t>(port));
    // The UDP length covers its 8-byte header plus the payload, so an empty datagram gives 8.
    udp.len = htons(static_cast<uint16_t>(sizeof udp + datagram.size()));
    bytes packet(sizeof ip + sizeof udp + datagram.size());
    memcpy(packet.data(), &ip, sizeof ip);
    memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
    if (!datagram.empty()) memcpy(packet.data() + sizeof ip + sizeof udp, datagram.data(), datagram.size());

    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);  // IPPROTO_RAW: header included
    if (fd == -1) return false;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t sent = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    close(fd);
    return sent == static_cast<ssize_t>(packet.size());
}
