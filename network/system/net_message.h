// The message format codec. A format string lists fields as items "<count><letter>":
//   C H L   N values of 1, 2, 4 bytes (ints; big-endian; unpacked zero-extended into ints)
//   F       N IEEE single-precision floats (pack takes doubles, unpack stores floats)
//   P       N bytes skipped (packing leaves them as they were)
//   E       one byte whose value is the count (no argument; skipped on unpacking)
//   S       text field of N bytes, NUL-padded (unpack buffer: N + 1 bytes)
//   M       N raw bytes
//   B       2-byte length + data; packing caps the length at 1312
// Letters may be lower case; any other character ends the format like its NUL.
// Unpacking with a null pointer skips that item's bytes. Buffers are not bounded here: the
// caller provides packed_size(format) bytes, and neither packing nor unpacking goes beyond them.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// The most data bytes a B item carries; unpacking never stores more than this through the
// data pointer, so the caller's B buffer needs net_message_block_max bytes.
constexpr int net_message_block_max = 1312;
// packed_size() of any format holding a B item.
constexpr int net_message_block_format_size = 1406;

// Returns the message length: bytes from the start of the buffer to the last position written.
int pack_message(uint8_t *buffer, const char *format, ...);
int vpack_message(uint8_t *buffer, const char *format, va_list args);

// 1 when every item was read from the message. 0 when a B field's length (stored as received)
// exceeds 1312: its first 1312 bytes are copied, and every later item reads as zero (numbers
// 0, texts empty, M bytes zero) because the message no longer says where they lie.
int unpack_message(const uint8_t *buffer, const char *format, ...);
int vunpack_message(const uint8_t *buffer, const char *format, va_list args);

// The bytes the format describes, each B counted with 2 + 1312 bytes; a format with a B gives
// at least 1406. A size beyond INT_MAX gives INT_MAX, more than any buffer, so that a caller's
// size check refuses the format.
int packed_size(const char *format);

// The common 8-byte header in front of every message, and the type byte behind it. Each string
// touches exactly one field, so they can be packed in any order.
namespace net_header {
constexpr const char *send_id = "H2P1P2P1P";
constexpr const char *word_a = "2PH1P2P1P";
constexpr const char *satellite_id = "2P2PC2P1P";
constexpr const char *word_b = "2P2P1PH1P";
constexpr const char *byte_c = "2P2P1P2PC";
constexpr const char *type = "2P2P1P2P1PC";

constexpr int size = 8;
constexpr int word_a_value = 0xFFFF;
constexpr int word_b_value = 0xFFFF;
constexpr int byte_c_value = 0xFF;
}  // namespace net_header

// Writes the whole 8-byte header at the start of `message`: `send_id` (its low 16 bits), the
// fixed words and byte, and the low 8 bits of `satellite_id`; the bytes behind it stay as they
// were. Returns net_header::size.
int pack_header(uint8_t *message, int send_id, int satellite_id);

// Message types the library itself relies on.
enum net_message_type {
    NET_MESSAGE_HEARTBEAT = 0,
    NET_MESSAGE_HELLO = 1,
    NET_MESSAGE_REPORT = 192,
};
constexpr const char *net_heartbeat_format = "2P2P1P2P1P0E";
constexpr const char *net_hello_format = "2P2P1P2P1P1EL";
constexpr const char *net_report_format = "2P2P1P2P1P192EC256S";
