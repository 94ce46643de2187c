// The stream frame readers (64 KiB and 128 KiB) over a byte stream that arrives in pieces the
// input chooses, with interruptions, and ends open, closed or broken. Every frame is taken
// into a destination of exactly the size the input chooses: frames that fit must come out
// exactly as a frame parser written from the wire format says, longer ones are skipped, and
// nothing is ever written past the destination.
#include <errno.h>
#include <string.h>

#include "fuzz_support.h"
#include "network/system/net_crc.h"
#include "network/system/net_stream_io.h"

namespace {

// What the reader must deliver from the whole stream: frames in order, up to the first one
// that is incomplete or could never fit the reader's buffer. An empty frame counts as ready
// only once a byte follows it.
std::vector<fuzz_bytes> model_frames(const fuzz_bytes &stream, uint32_t capacity,
                                     uint32_t destination_size, bool scramble)
{
    std::vector<fuzz_bytes> frames;
    size_t at = 0;
    while (stream.size() - at > 2) {
        uint32_t length = uint32_t(stream[at]) << 8 | stream[at + 1];
        if (length + 2 > capacity || stream.size() - at < length + 2) break;
        if (length <= destination_size) {
            fuzz_bytes payload(stream.begin() + long(at + 2), stream.begin() + long(at + 2 + length));
            if (scramble && length) unscramble_payload(payload.data(), payload.data(), length);
            frames.push_back(payload);
        }
        at += length + 2;
    }
    return frames;
}

fuzz_bytes stream_from(FuzzedDataProvider &input)
{
    fuzz_bytes stream;
    int frames = input.ConsumeIntegralInRange<int>(0, 16);
    for (int i = 0; i < frames && input.remaining_bytes() > 0; ++i) {
        if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {  // stray bytes
            fuzz_bytes junk = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 8));
            stream.insert(stream.end(), junk.begin(), junk.end());
            continue;
        }
        uint32_t length = input.ConsumeIntegralInRange<uint32_t>(0, 2000);
        if (input.ConsumeIntegralInRange<int>(0, 31) == 0) length = 65535 - input.ConsumeIntegralInRange<uint32_t>(0, 3);
        fuzz_bytes payload = input.ConsumeBytes<uint8_t>(length);
        payload.resize(length, 0x5A);
        stream.push_back(static_cast<uint8_t>(length >> 8));
        stream.push_back(static_cast<uint8_t>(length));
        stream.insert(stream.end(), payload.begin(), payload.end());
    }
    return stream;
}

template <typename Reader>
void run(FuzzedDataProvider &input, uint32_t capacity)
{
    bool scramble = input.ConsumeBool();
    uint32_t destination_size;
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: destination_size = input.ConsumeIntegralInRange<uint32_t>(0, 64); break;
    case 1: destination_size = 1408; break;
    case 2: destination_size = net_stream_max_payload; break;
    default: destination_size = input.ConsumeIntegralInRange<uint32_t>(0, 70000); break;
    }
    int ending = input.ConsumeIntegralInRange<int>(0, 2);  // open, closed, broken
    fuzz_bytes stream = input.ConsumeBool() ? stream_from(input)
                                            : input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 4096));

    scripted_socket socket;
    size_t at = 0;
    while (at < stream.size()) {
        size_t piece = input.ConsumeIntegralInRange<size_t>(1, 2048);
        if (input.remaining_bytes() == 0 || piece > stream.size() - at) piece = stream.size() - at;
        socket.push_bytes(fuzz_bytes(stream.begin() + long(at), stream.begin() + long(at + piece)));
        at += piece;
        if (input.ConsumeIntegralInRange<int>(0, 7) == 0) socket.push_failure(input.ConsumeBool() ? EINTR : EAGAIN);
    }
    if (ending == 1) socket.push_close();
    if (ending == 2) socket.push_failure(ECONNRESET);

    // One reader per size for the whole run (a fresh one costs a large allocation per input);
    // open and reset make it as good as new.
    static Reader *reader = new Reader;
    FUZZ_CHECK(reader->open(scripted_socket::fd, scramble ? 1 : 0) == 1);
    reader->reset();
    uint8_t *destination = guarded_destination(destination_size);
    std::vector<fuzz_bytes> delivered;
    // A step for every scripted answer, and two more: the step into STREAM_ACTIVE, and the
    // one at which a close or failure seen by the last receive becomes the status.
    int after = 2;
    for (size_t steps = 0; steps < 4 + 2 * stream.size() + 64 && (socket.pending() || after-- > 0); ++steps) {
        reader->step();
        int length = -1;
        while (reader->read_frame(destination, &length, destination_size)) {
            FUZZ_CHECK(length >= 0 && static_cast<uint32_t>(length) <= destination_size);
            delivered.emplace_back(destination, destination + length);
        }
    }
    std::vector<fuzz_bytes> expected = model_frames(stream, capacity, destination_size, scramble);
    FUZZ_CHECK(delivered == expected);
    int status = reader->get_status();
    if (ending == 1) FUZZ_CHECK(status == STREAM_CLOSE || status == STREAM_ERROR);
    if (ending == 2) FUZZ_CHECK(status == STREAM_ERROR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quiet_log();  // error reports of a broken stream are expected here
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool())
        run<net_stream_frame_reader>(input, 65536);
    else
        run<net_stream_frame_reader_big>(input, 131072);
    return 0;
}
