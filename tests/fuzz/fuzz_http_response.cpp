// HTTP responses: the parser over arbitrary bytes, and the whole client path.
//
// Parser: the same bytes fed whole and in pieces the input chooses give the same verdict,
// status, body and reason; feed never takes bytes past a decided response; a body framed by
// Content-Length never exceeds it; a WHOLE verdict comes only with an ended header and a
// three-digit status; the end of
// the stream decides every pending response (clean or without close_notify as the input says).
//
// Client: the response arrives through the socket-call seam in pieces and the server closes
// (or the connection breaks, or stays open); get_response then hands out exactly what the
// parser decided (the body with CR LF line ends, into a destination of exactly the size asked
// for, or nothing with the size it needs), and what is sent is the request text.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "network/client/net_http_client.h"
#include "network/client/net_http_response.h"

namespace {

class driven_http_client : public net_http_client {
public:
    using net_http_client::on_connect;
    using net_http_client::on_disconnect;
    using net_http_client::on_online;
};

class collecting_sink : public net_http_body_sink {
public:
    bool begin_body(int) override { return true; }
    bool take_body(const uint8_t *bytes, uint32_t n) override
    {
        body.insert(body.end(), bytes, bytes + n);
        return true;
    }
    fuzz_bytes body;
};

struct parsed {
    int verdict;
    int status;
    fuzz_bytes body;
    std::string reason;
    uint64_t taken;
};

// Feeds `response` in pieces whose sizes come from `sizes` (all of it at once when null).
parsed parse(const fuzz_bytes &response, FuzzedDataProvider *sizes, int end)
{
    net_http_response parser;
    collecting_sink sink;
    std::unique_ptr<uint8_t[]> bytes = exact_block(response.size());
    if (!response.empty()) memcpy(bytes.get(), response.data(), response.size());
    size_t at = 0;
    while (at < response.size()) {
        size_t piece = response.size() - at;
        if (sizes != nullptr) piece = sizes->ConsumeIntegralInRange<size_t>(1, piece);
        const uint32_t taken = parser.feed(bytes.get() + at, static_cast<uint32_t>(piece), &sink);
        FUZZ_CHECK(taken <= piece);
        if (taken < piece) FUZZ_CHECK(parser.verdict() != net_http_response::PENDING);
        at += taken;
        if (parser.verdict() != net_http_response::PENDING) break;
    }
    FUZZ_CHECK(parser.body_bytes() == sink.body.size());
    if (parser.body_framing() == net_http_response::FRAMING_LENGTH)
        FUZZ_CHECK(parser.body_bytes() <= parser.announced_length());
    if (parser.verdict() == net_http_response::WHOLE) {
        FUZZ_CHECK(parser.header_done());
        // Only a status line with a code of three digits makes a response.
        FUZZ_CHECK(parser.status() >= 100 && parser.status() <= 999);
    }
    if (end != 0) {
        parser.end_of_stream(end == 1);
        FUZZ_CHECK(parser.verdict() != net_http_response::PENDING);
    }
    if (parser.verdict() == net_http_response::PENDING || parser.verdict() == net_http_response::WHOLE)
        FUZZ_CHECK(parser.reason()[0] == '\0');
    else
        FUZZ_CHECK(parser.reason()[0] != '\0');
    return {parser.verdict(), parser.status(), sink.body, parser.reason(), parser.bytes_taken()};
}

void check_parser(const fuzz_bytes &response, FuzzedDataProvider &sizes, int end)
{
    const parsed whole = parse(response, nullptr, end);
    const parsed pieces = parse(response, &sizes, end);
    FUZZ_CHECK(whole.verdict == pieces.verdict);
    FUZZ_CHECK(whole.status == pieces.status);
    FUZZ_CHECK(whole.body == pieces.body);
    FUZZ_CHECK(whole.reason == pieces.reason);
    FUZZ_CHECK(whole.taken == pieces.taken);
}

fuzz_bytes with_crlf(const fuzz_bytes &body)
{
    fuzz_bytes out;
    for (uint8_t byte : body) {
        if (byte == '\r') continue;
        if (byte == '\n') out.push_back('\r');
        out.push_back(byte);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quiet_log();
    static driven_http_client *client = new driven_http_client;
    FuzzedDataProvider input(data, size);
    size_t out_size = input.ConsumeIntegralInRange<size_t>(0, 131072);
    if (input.ConsumeIntegralInRange<int>(0, 3) == 0) out_size = 65535;
    int ending = input.ConsumeIntegralInRange<int>(0, 3);  // 0, 1: closed; 2: broken; 3: open
    bool pure = input.ConsumeBool();
    fuzz_bytes response = input.ConsumeRemainingBytes<uint8_t>();
    FuzzedDataProvider pieces(response.data(), response.size());  // the bytes choose their pieces
    if (pure) {
        check_parser(response, pieces, ending % 3);  // 0: open, 1: clean end, 2: no close_notify
        return 0;
    }

    scripted_socket socket;
    push_in_pieces(socket, pieces, response);
    if (ending < 2) socket.push_close();
    if (ending == 2) socket.push_failure(ECONNRESET);

    client->on_connect(scripted_socket::fd, scripted_socket::fd);
    FUZZ_CHECK(client->send_request("/index.html", "fuzz"));
    bool ended = false;
    for (size_t pass = 0; pass < response.size() + 8 && !ended; ++pass) ended = client->on_online() == 0;
    client->on_disconnect();

    // What the parser makes of the same bytes, ended as the connection ended.
    net_http_response parser;
    collecting_sink body;
    parser.feed(response.data(), static_cast<uint32_t>(response.size()), &body);
    const bool decided_early = parser.verdict() != net_http_response::PENDING;
    if (ending < 2) parser.end_of_stream(true);
    const bool whole = parser.verdict() == net_http_response::WHOLE &&
                       body.body.size() <= net_http_client::response_capacity &&
                       (ending < 2 || decided_early);
    FUZZ_CHECK(ended == (ending != 3 || decided_early));

    uint8_t *out = guarded_destination(out_size);
    int got = static_cast<int>(out_size);
    int status = client->get_response(reinterpret_cast<char *>(out), &got);
    if (whole) {
        FUZZ_CHECK(client->get_outcome() == net_http_client::RESPONSE_WHOLE);
        const fuzz_bytes expected = with_crlf(body.body);
        if (expected.size() <= out_size) {
            FUZZ_CHECK(status == parser.status());
            FUZZ_CHECK(static_cast<size_t>(got) == expected.size());
            FUZZ_CHECK(got == 0 || memcmp(out, expected.data(), expected.size()) == 0);
        } else {
            // Never a cut body: nothing copied, the size it needs.
            FUZZ_CHECK(status == -1 && static_cast<size_t>(got) == expected.size());
        }
    } else {
        // No response from a broken, unfinished, cut or refused one.
        FUZZ_CHECK(status == 0 && got == 0);
        FUZZ_CHECK(client->get_outcome() != net_http_client::RESPONSE_WHOLE);
    }
    char request[net_http_client::request_capacity];
    const int length = net_http_client::format_request(request, "/index.html", ":0", "fuzz");
    const fuzz_bytes expected_request(request, request + length);
    // Only the request leaves; all of it while the connection stays open (a response that
    // ended the connection first may leave it unsent).
    const fuzz_bytes sent(socket.sent());
    FUZZ_CHECK(sent.size() <= expected_request.size() &&
               std::equal(sent.begin(), sent.end(), expected_request.begin()));
    if (ending == 3 && !decided_early) FUZZ_CHECK(sent == expected_request);
    return 0;
}
