// HTTP responses: the status code and the body extraction over arbitrary bytes, and the whole
// client path: the response arrives through the socket-call seam in pieces and the server
// closes (or the connection breaks); get_response then hands out exactly what the extraction
// described below gives, into a destination of exactly the size asked for, or nothing when the
// body is short of its Content-Length.
#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "network/client/net_http_client.h"

namespace {

class driven_http_client : public net_http_client {
public:
    using net_http_client::on_connect;
    using net_http_client::on_disconnect;
    using net_http_client::on_online;
};

// The body: everything after the first empty line, every CR dropped, every LF as CR LF, at
// most `size` bytes and never half a line end.
fuzz_bytes model_body(const fuzz_bytes &response, size_t size)
{
    fuzz_bytes body;
    int line_feeds = 0;
    for (uint8_t byte : response) {
        if (byte == '\r') continue;
        if (line_feeds < 2) {
            line_feeds = byte == '\n' ? line_feeds + 1 : 0;
            continue;
        }
        size_t need = byte == '\n' ? 2 : 1;
        if (body.size() + need > size) break;
        if (byte == '\n') body.push_back('\r');
        body.push_back(byte);
    }
    return body;
}

// The status code when the status line (up to its CR or LF) has the plain shape
// "<word> <spaces><1-9 digits>": the number wherever it stands in that line; 0 when the line
// has no space. -1 for other shapes, where the result is not checked.
long model_status(const fuzz_bytes &response)
{
    size_t line_end = 0;
    while (line_end < response.size() && response[line_end] != '\n' && response[line_end] != '\r') ++line_end;
    size_t at = 0;
    while (at < line_end && response[at] != ' ') ++at;
    if (at == line_end) return 0;
    while (at < line_end && response[at] == ' ') ++at;
    long value = 0;
    int digits = 0;
    while (at < line_end && response[at] >= '0' && response[at] <= '9' && digits < 10) {
        value = value * 10 + (response[at] - '0');
        ++digits;
        ++at;
    }
    if (digits == 0 || digits > 9) return -1;
    return value;
}

// True when a Content-Length header line (any case, blanks before the digits) stands before
// the first empty line and announces more bytes than follow that line.
bool model_cut(const fuzz_bytes &response)
{
    size_t start = response.size();
    int line_feeds = 0;
    for (size_t i = 0; i < response.size(); ++i) {
        if (response[i] == '\r') continue;
        line_feeds = response[i] == '\n' ? line_feeds + 1 : 0;
        if (line_feeds == 2) {
            start = i + 1;
            break;
        }
    }
    const std::string header(response.begin(), response.begin() + static_cast<long>(start));
    size_t line = 0;
    while (line < header.size()) {
        size_t end = header.find('\n', line);
        if (end == std::string::npos) end = header.size();
        std::string text = header.substr(line, end - line);
        for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (text.compare(0, 15, "content-length:") == 0) {
            size_t at = 15;
            while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
            if (at == text.size() || !isdigit(static_cast<unsigned char>(text[at]))) return false;
            unsigned long long announced = 0;
            for (; at < text.size() && isdigit(static_cast<unsigned char>(text[at])) && announced < (1ULL << 40); ++at)
                announced = announced * 10 + static_cast<unsigned>(text[at] - '0');
            return announced > response.size() - start;
        }
        line = end + 1;
    }
    return false;
}

void check_pure(const fuzz_bytes &response, size_t size)
{
    // The response in a block of its own size, so that a read past its end is reported.
    std::unique_ptr<uint8_t[]> bytes = exact_block(response.size());
    if (!response.empty()) memcpy(bytes.get(), response.data(), response.size());
    long status = model_status(response);
    int parsed = net_http_client::parse_status_code(bytes.get(), static_cast<uint32_t>(response.size()));
    if (status >= 0) FUZZ_CHECK(parsed == status);
    uint8_t *out = guarded_destination(size);
    uint32_t written = net_http_client::extract_body(bytes.get(), static_cast<uint32_t>(response.size()),
                                                     reinterpret_cast<char *>(out), static_cast<uint32_t>(size));
    fuzz_bytes expected = model_body(response, size);
    FUZZ_CHECK(written == expected.size());
    FUZZ_CHECK(written == 0 || memcmp(out, expected.data(), written) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quiet_log();
    static driven_http_client *client = new driven_http_client;
    FuzzedDataProvider input(data, size);
    size_t out_size = input.ConsumeIntegralInRange<size_t>(0, 70000);
    if (input.ConsumeIntegralInRange<int>(0, 3) == 0) out_size = 65535;
    int ending = input.ConsumeIntegralInRange<int>(0, 3);  // 0, 1: closed; 2: broken; 3: open
    bool pure = input.ConsumeBool();
    fuzz_bytes response = input.ConsumeRemainingBytes<uint8_t>();
    if (pure) {
        check_pure(response, out_size);
        return 0;
    }

    scripted_socket socket;
    FuzzedDataProvider pieces(response.data(), response.size());  // the bytes choose their pieces
    push_in_pieces(socket, pieces, response);
    if (ending < 2) socket.push_close();
    if (ending == 2) socket.push_failure(ECONNRESET);

    client->on_connect(scripted_socket::fd, scripted_socket::fd);
    FUZZ_CHECK(client->send_request("/index.html", "fuzz"));
    bool ended = false;
    for (size_t pass = 0; pass < response.size() + 8 && !ended; ++pass) ended = client->on_online() == 0;
    client->on_disconnect();

    FUZZ_CHECK(ended == (ending != 3));
    uint8_t *out = guarded_destination(out_size);
    int got = static_cast<int>(out_size);
    int status = client->get_response(reinterpret_cast<char *>(out), &got);
    if (ending < 2 && response.size() < net_http_client::response_capacity && model_cut(response)) {
        // A body short of its Content-Length is not handed out.
        FUZZ_CHECK(status == 0 && got == 0);
        FUZZ_CHECK(client->get_outcome() == net_http_client::RESPONSE_CUT);
    } else if (ending < 2 && response.size() < net_http_client::response_capacity) {
        long expected_status = model_status(response);
        if (expected_status >= 0) FUZZ_CHECK(status == expected_status);
        fuzz_bytes body = model_body(response, out_size);
        FUZZ_CHECK(got >= 0 && static_cast<size_t>(got) == body.size());
        FUZZ_CHECK(got == 0 || memcmp(out, body.data(), body.size()) == 0);
    } else {
        // No response is taken from a broken or unfinished connection, nor one too long to hold.
        FUZZ_CHECK(status == 0 && got == 0);
    }
    fuzz_bytes request(socket.sent());
    const char expected_request[] = "GET /index.html HTTP/1.0\nUser-Agent: fuzz\n\n";
    if (ending != 2) FUZZ_CHECK(request == fuzz_bytes(expected_request, expected_request + sizeof expected_request - 1));
    return 0;
}
