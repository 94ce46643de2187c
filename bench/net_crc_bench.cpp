// crc16 over one report frame's payload (266 bytes), against the plain one-byte-per-step table
// loop as the baseline, side by side in the same run. Both must give the same value.
#include <benchmark/benchmark.h>

#include <array>
#include <stdio.h>
#include <stdlib.h>

#include "network/system/net_crc.h"

namespace {

constexpr size_t report_payload = 266;

// Builds the MSB-first table: each entry is the byte shifted to the register's top and run through
// eight shift-and-xor steps with 0x1021; for n = 1 the bit reaches 0x8000 after seven shifts, so
// the eighth gives 0x1021.
std::array<uint16_t, 256> byte_table()
{
    std::array<uint16_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t reg = n << 8;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x8000) ? ((reg << 1) ^ 0x1021) : (reg << 1);
        table[n] = static_cast<uint16_t>(reg);
    }
    return table;
}

// Starts at 0xFFFF and inverts at the end; each step indexes the table with the register's high
// byte xored with the next data byte.
uint16_t crc16_byte_at_a_time(const std::array<uint16_t, 256> &table, const uint8_t *data, size_t length)
{
    uint16_t reg = 0xFFFF;
    for (size_t i = 0; i < length; ++i)
        reg = static_cast<uint16_t>((reg << 8) ^ table[((reg >> 8) ^ data[i]) & 0xFF]);
    return static_cast<uint16_t>(reg ^ 0xFFFF);
}

std::array<uint8_t, report_payload> payload()
{
    std::array<uint8_t, report_payload> bytes{};
    // Gives varied, repeatable bytes; the value wraps at 256, so i = 9 gives 286 - 256 = 30.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    return bytes;
}

void crc16_payload(benchmark::State &state)
{
    auto bytes = payload();
    for (auto _ : state) {
        // Marks the buffer as escaping on each pass so the CRC cannot be hoisted out of the loop
        // as a constant.
        benchmark::DoNotOptimize(bytes.data());
        benchmark::DoNotOptimize(crc16(bytes.data(), report_payload));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * report_payload));
}

void byte_at_a_time_baseline(benchmark::State &state)
{
    auto bytes = payload();
    auto table = byte_table();
    // Checked once before timing; on a mismatch the run reports an error instead of a rate.
    if (crc16_byte_at_a_time(table, bytes.data(), report_payload) != crc16(bytes.data(), report_payload)) {
        state.SkipWithError("the two CRCs differ");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        benchmark::DoNotOptimize(crc16_byte_at_a_time(table, bytes.data(), report_payload));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * report_payload));
}

BENCHMARK(byte_at_a_time_baseline);
BENCHMARK(crc16_payload);

}  // namespace

BENCHMARK_MAIN();
