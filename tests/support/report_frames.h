// Hand-built report datagrams for tests of the report server and of daylogd.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// A 266-byte report: zero header, the type byte, the level and `text` NUL-padded to 256 bytes
// (at most 256 bytes of it are used). `type` other than 192 makes a non-report.
bytes report_payload(int level, const std::string &text, int type = 192);
// One checked frame around `payload`; `damage_crc` stores a wrong CRC.
bytes checked_frame(const bytes &payload, uint16_t serial = 1, bool damage_crc = false);
// Bytes written as hexadecimal digits, for known-answer tables ("c005" is C0 05).
bytes from_hex(const std::string &hex);

// The frames back to back, as one datagram.
bytes datagram_of(const std::vector<bytes> &frames);

// Sends one datagram to 127.0.0.1:`port`; true when the whole datagram went out.
bool send_datagram(int port, const bytes &datagram);
// The same with any source address (dotted text), forged in the IP header through a raw
// socket: needs root (CAP_NET_RAW), so only namespace tests use it. The receiver sees the
// datagram as sent by `source`, port 40000.
bool send_datagram_from(const char *source, int port, const bytes &datagram);
