// Taking frames out of a full stream frame reader one by one must cost the same per frame
// however many are held. Heartbeat-sized frames (9 bytes on the wire) are drained from a
// reader holding 1000 and one holding 7000; a bare memcpy of the same payloads out of a flat
// buffer is the baseline. The reader is filled through a real socket pair; only the draining
// is timed.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "network/system/net_stream_io.h"

namespace {

constexpr uint32_t payload_size = 7;
constexpr uint32_t frame_size = payload_size + net_stream_frame_header;

// Per-frame cost of the last run of each benchmark, for the summary.
std::map<std::string, double> ns_per_frame;

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start)
{
    return std::chrono::duration<double>(steady::now() - start).count();
}

// A frame writer and a frame reader joined by a socket pair.
struct connected_pair {
    int fds[2] = {-1, -1};
    std::unique_ptr<net_stream_frame_writer> writer = std::make_unique<net_stream_frame_writer>();
    std::unique_ptr<net_stream_frame_reader> reader = std::make_unique<net_stream_frame_reader>();

    bool open()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
        writer->open(fds[0], 0);
        reader->open(fds[1], 0);
        writer->step();  // IDLE: the next step transfers
        reader->step();
        return true;
    }
    ~connected_pair()
    {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }

    // Queues `count` frames, sends them, and steps the reader until it holds them all.
    bool fill(uint32_t count)
    {
        uint8_t payload[payload_size] = {'h', 'e', 'a', 'r', 't', 0, 0};
        for (uint32_t i = 0; i < count; ++i) {
            payload[5] = static_cast<uint8_t>(i >> 8);
            payload[6] = static_cast<uint8_t>(i);
            if (!writer->write_frame(payload, payload_size)) return false;
        }
        uint64_t wanted = uint64_t{count} * frame_size, sent = 0, received = 0;
        for (int pass = 0; pass < 100000 && received < wanted; ++pass) {
            if (sent < wanted) sent += static_cast<uint32_t>(writer->step());
            received += static_cast<uint32_t>(reader->step());
        }
        return received == wanted;
    }
};

void record(benchmark::State &state, const std::string &name, double total_seconds, uint64_t frames)
{
    double per_frame = frames ? total_seconds * 1e9 / static_cast<double>(frames) : 0;
    state.counters["ns_per_frame"] = per_frame;
    ns_per_frame[name + "/" + std::to_string(state.range(0))] = per_frame;
}

void drain_reader(benchmark::State &state)
{
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    connected_pair pair;
    if (!pair.open()) {
        state.SkipWithError("socketpair failed");
        return;
    }
    uint8_t out[net_stream_max_payload];
    int length = 0;
    double total = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        if (!pair.fill(count)) {
            state.SkipWithError("the reader was not filled");
            return;
        }
        uint32_t taken = 0;
        steady::time_point start = steady::now();
        while (pair.reader->read_frame(out, &length)) {
            benchmark::DoNotOptimize(out);
            ++taken;
        }
        double elapsed = seconds_since(start);
        state.SetIterationTime(elapsed);
        total += elapsed;
        frames += taken;
        if (taken != count) {
            state.SkipWithError("frames lost");
            return;
        }
    }
    record(state, "drain", total, frames);
}

// The same frames in a flat buffer; each payload copied out with a bare memcpy.
void memcpy_baseline(benchmark::State &state)
{
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> wire(size_t{count} * frame_size);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t *frame = &wire[size_t{i} * frame_size];
        frame[0] = 0;
        frame[1] = payload_size;
        memcpy(frame + 2, "heart", 5);
        frame[7] = static_cast<uint8_t>(i >> 8);
        frame[8] = static_cast<uint8_t>(i);
    }
    uint8_t out[net_stream_max_payload];
    double total = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        benchmark::ClobberMemory();
        steady::time_point start = steady::now();
        for (size_t at = 0; at < wire.size();) {
            uint32_t length = static_cast<uint32_t>(wire[at]) << 8 | wire[at + 1];
            memcpy(out, &wire[at + 2], length);
            benchmark::DoNotOptimize(out);
            at += length + 2;
        }
        double elapsed = seconds_since(start);
        state.SetIterationTime(elapsed);
        total += elapsed;
        frames += count;
    }
    record(state, "memcpy", total, frames);
}

BENCHMARK(drain_reader)->Arg(1000)->Arg(7000)->UseManualTime();
BENCHMARK(memcpy_baseline)->Arg(1000)->Arg(7000)->UseManualTime();

void print_summary()
{
    double d1 = ns_per_frame["drain/1000"], d7 = ns_per_frame["drain/7000"];
    double m1 = ns_per_frame["memcpy/1000"], m7 = ns_per_frame["memcpy/7000"];
    if (!d1 || !d7 || !m1 || !m7) return;  // a filter left some out
    printf("\nper frame (ns)      1000 held   7000 held   7000/1000\n");
    printf("read_frame drain   %9.2f   %9.2f   %9.2f\n", d1, d7, d7 / d1);
    printf("memcpy baseline    %9.2f   %9.2f   %9.2f\n", m1, m7, m7 / m1);
    printf("drain / baseline   %9.2f   %9.2f\n", d1 / m1, d7 / m7);
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
