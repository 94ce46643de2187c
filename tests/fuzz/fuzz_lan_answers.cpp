// The answers of the LAN services, through the socket-call seam: the enumeration service's
// answer must give the number at its front (white space and a sign allowed), -1 for no number
// or one outside 32 bits; the IP search's answer must give its first word of at most 16
// characters ("127.0.0.1" kept for a blank answer), cut to the caller's destination, which
// nothing is written past.
#include <ctype.h>
#include <string.h>

#include "fuzz_support.h"
#include "network/client/net_enum_string.h"
#include "network/client/net_ip_search.h"

namespace {

// The answer as the services look at it: 256 bytes, the last one forced to NUL.
std::string answer_text(const fuzz_bytes &answer)
{
    char buffer[256] = {};
    if (!answer.empty()) memcpy(buffer, answer.data(), answer.size() < sizeof buffer ? answer.size() : sizeof buffer);
    buffer[255] = '\0';
    return std::string(buffer);
}

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int32_t model_enum_result(const std::string &text)
{
    size_t at = 0;
    while (at < text.size() && is_c_space(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    int64_t value = 0;
    bool digits = false, too_big = false;
    while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) {
        digits = true;
        if (value <= INT64_C(1) << 40) value = value * 10 + (text[at] - '0');
        if (value > INT64_C(1) << 40) too_big = true;
        ++at;
    }
    if (!digits) return -1;
    if (negative) value = -value;
    if (too_big || value < INT32_MIN || value > INT32_MAX) return -1;
    return static_cast<int32_t>(value);
}

std::string model_ip_result(const std::string &text)
{
    size_t at = 0;
    while (at < text.size() && is_c_space(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && end - at < 16 && !is_c_space(text[end])) ++end;
    return end > at ? text.substr(at, end - at) : std::string("127.0.0.1");
}

void enum_query(const fuzz_bytes &answer)
{
    scripted_socket socket;
    socket.push_other(answer);
    net_enum_string query("127.0.0.1");
    FUZZ_CHECK(query.start("ATESTTEST") == 1);
    for (int i = 0; i < 4 && query.get_status() != net_enum_string::DONE; ++i) query.step();
    FUZZ_CHECK(query.get_status() == net_enum_string::DONE);
    int32_t result = 12345;
    FUZZ_CHECK(query.get_result(&result) == 1);
    FUZZ_CHECK(result == model_enum_result(answer_text(answer)));
}

void ip_search(const fuzz_bytes &answer, int size)
{
    scripted_socket socket;
    socket.push_other(answer);
    net_ip_search search;
    FUZZ_CHECK(search.start() == 1);
    for (int i = 0; i < 4 && search.get_status() != net_ip_search::DONE; ++i) search.step();
    FUZZ_CHECK(search.get_status() == net_ip_search::DONE);
    uint8_t *out = guarded_destination(static_cast<size_t>(size));
    FUZZ_CHECK(search.get_result(reinterpret_cast<char *>(out), size) == 1);
    std::string expected = model_ip_result(answer_text(answer));
    expected.resize(static_cast<size_t>(size - 1), '\0');  // as strncpy leaves it
    FUZZ_CHECK(memcmp(out, expected.data(), expected.size()) == 0);
    FUZZ_CHECK(out[size - 1] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quiet_log();
    FuzzedDataProvider input(data, size);
    bool enumeration = input.ConsumeBool();
    int destination_size = input.ConsumeIntegralInRange<int>(1, 40);
    fuzz_bytes answer = input.ConsumeRemainingBytes<uint8_t>();
    if (enumeration)
        enum_query(answer);
    else
        ip_search(answer, destination_size);
    return 0;
}
