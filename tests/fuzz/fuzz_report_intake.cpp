// Report intake of daylogd: datagrams of report frames (right and wrong CRCs, short, long and
// odd payloads, any text bytes) and arbitrary datagrams reach the report server's receive pass
// through the socket-call seam. Exactly one log line must be written per valid report, each
// exactly "LEVEL <level>: (<text>)" with every control byte escaped, and nothing else. The
// escaping of report texts is also checked on its own against its description.
#include <string.h>

#include <new>

#include "fuzz_support.h"
#include "network/server/net_report_server.h"
#include "network/system/net_crc.h"
#include "support/report_frames.h"

namespace {

std::string model_escape(const std::string &text)
{
    static const char digits[] = "01234567";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += '#';
            out += digits[c >> 6];
            out += digits[(c >> 3) & 7];
            out += digits[c & 7];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void check_escape(const std::string &text)
{
    uint8_t *out = guarded_destination(net_report_escaped_size);
    const char *line = net_escape_report_text(text.c_str(), reinterpret_cast<char *>(out));
    std::string expected = model_escape(text);
    FUZZ_CHECK(expected == line);
    // The text itself is handed back only when nothing needed escaping.
    FUZZ_CHECK((line == text.c_str()) == (expected == text));
}

// The log line one checked frame yields, if any. The payload is what the frame carries;
// bytes a short report lacks read as zero.
bool model_line(const fuzz_bytes &payload, std::string &line)
{
    if (payload.size() < 9 || payload[8] != 192) return false;
    fuzz_bytes report(payload);
    if (report.size() < net_report_size) report.resize(net_report_size, 0);
    size_t n = strnlen(reinterpret_cast<const char *>(report.data() + 10), 256);
    std::string text(reinterpret_cast<const char *>(report.data() + 10), n);
    line = "LEVEL " + std::to_string(report[9]) + ": (" + model_escape(text) + ")";
    return true;
}

// The frames of one datagram as the report reader takes them (scrambling and the serial rule
// off; at most 1400 payload bytes; only the run of whole frames counts).
void model_datagram(const fuzz_bytes &d, std::vector<std::string> &lines)
{
    if (d.empty() || d.size() > 1406) return;
    size_t at = 0;
    while (d.size() - at >= 6) {
        uint16_t crc = uint16_t(d[at] << 8 | d[at + 1]);
        size_t n = size_t(d[at + 2] << 8 | d[at + 3]);
        if (d.size() - at - 6 < n) return;
        fuzz_bytes payload(d.begin() + long(at + 6), d.begin() + long(at + 6 + n));
        at += 6 + n;
        if (n > 1400 || crc16(payload.data(), static_cast<uint32_t>(n)) != crc) continue;
        std::string line;
        if (model_line(payload, line)) lines.push_back(line);
    }
}

fuzz_bytes report_datagram(FuzzedDataProvider &input)
{
    fuzz_bytes datagram;
    int frames = input.ConsumeIntegralInRange<int>(1, 6);
    for (int i = 0; i < frames && input.remaining_bytes() > 0; ++i) {
        fuzz_bytes payload(8, 0);
        payload.push_back(input.ConsumeIntegralInRange<int>(0, 7) ? 192 : input.ConsumeIntegral<uint8_t>());
        payload.push_back(input.ConsumeIntegral<uint8_t>());
        fuzz_bytes text = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 300));
        payload.insert(payload.end(), text.begin(), text.end());
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: payload.resize(input.ConsumeIntegralInRange<size_t>(0, payload.size())); break;
        case 1: payload.resize(net_report_size, 0); break;
        default: break;
        }
        bool wrong_crc = input.ConsumeIntegralInRange<int>(0, 15) == 0;
        fuzz_bytes frame = checked_frame(payload, input.ConsumeIntegral<uint16_t>(), wrong_crc);
        datagram.insert(datagram.end(), frame.begin(), frame.end());
    }
    return datagram;
}

// A fresh server for every input, so that each input is replayed alike; built in place in
// one static area (a new large allocation per input would cost more than the pass itself).
net_report_server *make_server()
{
    alignas(net_report_server) static unsigned char area[sizeof(net_report_server)];
    log_sink quiet;  // its start-up lines
    net_report_server *server = new (area) net_report_server(0);
    if (!server->is_ready()) fuzz_fail(__FILE__, __LINE__, "report server not ready");
    server->receive_step();  // the reader's step into DGRAM_ACTIVE
    return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    if (input.ConsumeIntegralInRange<int>(0, 3) == 0) {
        std::string text = input.ConsumeRandomLengthString(256);
        text.resize(strnlen(text.c_str(), text.size()));
        check_escape(text);
    }

    scripted_socket socket;
    std::vector<std::string> expected;
    int datagrams = input.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < datagrams; ++i) {
        fuzz_bytes datagram = input.ConsumeIntegralInRange<int>(0, 3) == 0 ? datagram_from(input, false, 1500)
                                                                            : report_datagram(input);
        model_datagram(datagram, expected);
        socket.push_other(datagram);
    }

    net_report_server *server = make_server();
    log_sink log;
    for (int i = 0; i < datagrams; ++i) FUZZ_CHECK(server->receive_step() == 1);
    std::string text = log.text();
    server->~net_report_server();

    // One line per report, in order: "<stamp> " and the message, nothing else.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        FUZZ_CHECK(end != std::string::npos);  // never a partial line
        std::string line = text.substr(start, end - start);
        size_t stamp_end = line.find("> ");
        FUZZ_CHECK(line[0] == '<' && stamp_end != std::string::npos);
        lines.push_back(line.substr(stamp_end + 2));
        start = end + 1;
    }
    FUZZ_CHECK(lines == expected);
    for (const std::string &line : lines)
        for (unsigned char c : line) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    return 0;
}
