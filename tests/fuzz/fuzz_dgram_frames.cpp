// The checked-frame datagram readers (64 KiB and 128 KiB): arbitrary datagrams, and datagrams
// of frames whose CRC is right (so that the fuzzer gets past the check), scrambled or not,
// with the serial rule on or off. The reader is stepped once per datagram and drained, as the
// report server does; what it delivers must be what a parser written from the wire format
// delivers from each datagram on its own, into a destination of exactly the chosen size.
#include <errno.h>
#include <string.h>

#include "fuzz_support.h"
#include "network/system/net_crc.h"
#include "network/system/net_dgram_io.h"

namespace {

struct model_reader {
    bool scramble;
    bool check_serial;
    uint32_t limit;  // longest payload the caller takes
    uint16_t last_serial = 0;

    static bool serial_is_new(uint16_t s, uint16_t l)
    {
        if (s > l) return s - l < 16384;
        if (s < l) return l - s > 16384;
        return false;
    }

    // The payloads one datagram yields. Frames never span datagrams: whatever a datagram
    // leaves behind (a short tail or a frame claiming more than is there) is dropped with it,
    // and an empty frame (6 bytes) is a whole frame.
    void read(const fuzz_bytes &d, std::vector<fuzz_bytes> &out)
    {
        if (d.empty() || d.size() > net_dgram_max_datagram) return;
        size_t at = 0;
        while (d.size() - at >= net_dgram_frame_header) {
            uint16_t crc = uint16_t(d[at] << 8 | d[at + 1]);
            uint32_t n = uint32_t(d[at + 2] << 8 | d[at + 3]);
            uint16_t serial = uint16_t(d[at + 4] << 8 | d[at + 5]);
            if (d.size() - at < n + net_dgram_frame_header) return;
            const uint8_t *payload = d.data() + at + net_dgram_frame_header;
            at += n + net_dgram_frame_header;
            if (check_serial && !serial_is_new(serial, last_serial)) continue;
            if (n > limit || crc16(payload, n) != crc) continue;
            fuzz_bytes plain(payload, payload + n);
            if (scramble && n) unscramble_payload(plain.data(), plain.data(), n);
            out.push_back(plain);
            last_serial = serial;
        }
    }
};

template <typename Reader>
void run(FuzzedDataProvider &input)
{
    static Reader *reader = new Reader;  // one for the run; open and reset renew it
    bool scramble = input.ConsumeBool();
    bool check_serial = input.ConsumeBool();
    uint32_t destination_size = input.ConsumeBool() ? net_dgram_max_payload
                                                    : input.ConsumeIntegralInRange<uint32_t>(0, 1500);
    FUZZ_CHECK(reader->open(scripted_socket::fd, scramble, check_serial) == 1);
    reader->reset();
    uint8_t *destination = guarded_destination(destination_size);

    scripted_socket socket;
    socket.set_datagram(true);
    model_reader model{scramble, check_serial,
                       destination_size < net_dgram_max_payload ? destination_size : net_dgram_max_payload};
    std::vector<fuzz_bytes> expected, delivered;
    reader->step();  // into DGRAM_ACTIVE
    bool broken = false;
    for (int i = 0; i < 32 && input.remaining_bytes() > 0 && !broken; ++i) {
        int what = input.ConsumeIntegralInRange<int>(0, 15);
        if (what == 0) {
            socket.push_failure(EINTR);
        } else if (what == 1) {
            socket.push_failure(ECONNREFUSED);
            broken = true;
        } else {
            fuzz_bytes datagram = datagram_from(input, scramble, 1500);
            model.read(datagram, expected);
            socket.push_bytes(datagram);
        }
        reader->step();
        int length = -1;
        while (reader->read_frame(destination, &length, destination_size)) {
            FUZZ_CHECK(length >= 0 && static_cast<uint32_t>(length) <= destination_size);
            delivered.emplace_back(destination, destination + length);
        }
    }
    FUZZ_CHECK(delivered == expected);
    reader->step();
    FUZZ_CHECK((reader->get_status() == DGRAM_ERROR) == broken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quiet_log();  // error reports of a failing socket are expected
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool())
        run<net_dgram_frame_reader>(input);
    else
        run<net_dgram_frame_reader_big>(input);
    return 0;
}
