// Payload scrambler and CRC-16 for the frame layers.
//
// CRC-16/GENIBUS: width 16, poly 0x1021, init 0xFFFF, refin false, refout false,
// xorout 0xFFFF; check value ("123456789") 0xD64E. Table-driven, most significant bit first.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t net_scramble_table_size = 1024;

// out[i] = in[i] ^ table[(length + i) mod 1024]. `out` may be `in`. XOR undoes itself, so the
// two are the same operation; senders call the one, receivers the other.
void scramble_payload(uint8_t *out, const uint8_t *in, uint32_t length);
void unscramble_payload(uint8_t *out, const uint8_t *in, uint32_t length);

uint16_t crc16(const uint8_t *data, uint32_t length);

// The fixed scramble table (every peer that scrambles must hold the same one).
const uint8_t *net_scramble_table();
