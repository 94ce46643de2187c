// Base64: decoding arbitrary text into a destination of exactly the size the decoder asks
// for, compared with the description; and encoding arbitrary bytes, then decoding the text,
// gives the bytes back.
#include <string.h>

#include "fuzz_support.h"
#include "network/system/net_base64.h"

namespace {

int alphabet_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The decoder's description: whole groups of four, then a tail of r characters giving r - 1
// bytes (nothing for a single one).
fuzz_bytes model_decode(const std::string &text)
{
    size_t n = 0;
    while (n < text.size() && alphabet_value(static_cast<unsigned char>(text[n])) >= 0) ++n;
    fuzz_bytes out;
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < n; ++i) {
        bits = bits << 6 | static_cast<uint32_t>(alphabet_value(static_cast<unsigned char>(text[i])));
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<uint8_t>(bits >> held));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Decoding: the text ends at its NUL, as a C string does.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(strnlen(text.c_str(), text.size()));
    fuzz_bytes expected = model_decode(text);
    size_t n = 0;
    while (n < text.size() && alphabet_value(static_cast<unsigned char>(text[n])) >= 0) ++n;
    size_t room = 3 * ((n + 3) / 4);
    std::unique_ptr<uint8_t[]> out = exact_block(room);
    int decoded = base64_decode(out.get(), text.c_str());
    FUZZ_CHECK(decoded >= 0 && static_cast<size_t>(decoded) == expected.size());
    FUZZ_CHECK(expected.empty() || memcmp(out.get(), expected.data(), expected.size()) == 0);

    // Round trip of the raw input bytes.
    size_t encoded_size = 4 * ((size + 2) / 3) + 1;
    std::unique_ptr<uint8_t[]> encoded = exact_block(encoded_size);
    char *encoded_text = reinterpret_cast<char *>(encoded.get());
    int written = base64_encode(encoded_text, data, static_cast<int>(size));
    FUZZ_CHECK(static_cast<size_t>(written) == encoded_size);
    FUZZ_CHECK(strlen(encoded_text) == encoded_size - 1);
    std::unique_ptr<uint8_t[]> back = exact_block(encoded_size);
    int back_size = base64_decode(back.get(), encoded_text);
    FUZZ_CHECK(static_cast<size_t>(back_size) == size);
    FUZZ_CHECK(size == 0 || memcmp(back.get(), data, size) == 0);
    return 0;
}
