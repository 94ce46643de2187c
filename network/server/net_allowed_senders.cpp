/*
 * Parses IPv4 networks written as "a.b.c.d" or "a.b.c.d/n" and formats them back, and fills
 * net_allowed_senders from a list of such networks. Parsed networks are stored with their host
 * bits cleared, so allows needs only one mask and compare per entry. net_refusal_notes keeps a
 * fixed table of addresses with the time of their last note, which decide uses to rate-limit the
 * log.
 */
#include "network/server/net_allowed_senders.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr int address_bits = 32;

// A shift by the full 32 bits is undefined, so 0 bits is handled on its own; 24 bits gives
// 0xFFFFFF00.
uint32_t mask_of(int bits) { return bits == 0 ? 0 : ~uint32_t{0} << (address_bits - bits); }

// The prefix length of "/n": one or two decimal digits without a leading zero, at most 32;
// -1 for anything else.
int read_prefix(const char *digits)
{
    const size_t length = strlen(digits);
    // "0" is accepted but "08" is not; values 33 to 99 get past this check and are refused by the
    // range check at the end.
    if (length == 0 || length > 2 || (length == 2 && digits[0] == '0')) return -1;
    int bits = 0;
    for (size_t i = 0; i < length; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return -1;
        bits = bits * 10 + (digits[i] - '0');
    }
    return bits <= address_bits ? bits : -1;
}

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

void quote_element(const char *start, size_t length, char *out)
{
    // Cuts the copy so that the NUL always fits, whatever length the caller passes.
    if (length >= net_network_text_size) length = net_network_text_size - 1;
    memcpy(out, start, length);
    out[length] = '\0';
}

}  // namespace

bool net_parse_ipv4_network(const char *text, net_ipv4_network *out)
{
    // The longest address text, "255.255.255.255", and "/32".
    char address_text[sizeof "255.255.255.255"];
    const char *slash = strchr(text, '/');
    const size_t address_length = slash != nullptr ? static_cast<size_t>(slash - text) : strlen(text);
    // The buffer holds 15 characters and a NUL, so longer text before the slash is refused.
    if (address_length == 0 || address_length >= sizeof address_text) return false;
    memcpy(address_text, text, address_length);
    address_text[address_length] = '\0';
    // inet_pton takes only four decimal parts, each 0 to 255 without a leading zero, unlike
    // inet_aton, which would read 010 as octal and 10.1 as 10.0.0.1.
    struct in_addr address;
    if (inet_pton(AF_INET, address_text, &address) != 1) return false;
    int bits = address_bits;
    // With no slash, bits stays at 32; a bare trailing "/" leaves empty digits, which read_prefix
    // refuses.
    if (slash != nullptr && (bits = read_prefix(slash + 1)) < 0) return false;
    out->mask = mask_of(bits);
    out->address = ntohl(address.s_addr) & out->mask;
    return true;
}

void net_format_ipv4_network(const net_ipv4_network &network, char *out, size_t size)
{
    int bits = 0;
    while (bits < address_bits && (network.mask & (uint32_t{1} << (address_bits - 1 - bits))) != 0) ++bits;
    const uint32_t a = network.address;
    snprintf(out, size, "%u.%u.%u.%u/%d", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF, bits);
}

bool net_allowed_senders::add_list(const char *list, char *refused)
{
    bool named_any = false;
    const char *next = list;
    for (;;) {
        while (is_separator(*next)) ++next;
        if (*next == '\0') break;
        const char *start = next;
        while (*next != '\0' && !is_separator(*next)) ++next;
        const size_t length = static_cast<size_t>(next - start);
        char element[net_network_text_size];
        quote_element(start, length, element);
        net_ipv4_network network;
        // The length is checked before parsing, so a cut copy of an overlong element can never be
        // taken as some other network.
        if (length >= net_network_text_size || !net_parse_ipv4_network(element, &network) ||
            count == net_max_allowed_networks) {
            quote_element(start, length, refused);
            return false;
        }
        networks[count++] = network;
        // A /0 network matches every address, so restricts() turns false.
        if (network.mask == 0) takes_all = true;
        named_any = true;
    }
    // An empty list, or one with only separators, is quoted whole.
    if (!named_any) quote_element(list, strlen(list), refused);
    return named_any;
}

bool net_allowed_senders::allows(uint32_t address) const
{
    if (!restricts()) return true;
    for (int i = 0; i < count; ++i)
        if ((address & networks[i].mask) == networks[i].address) return true;
    return false;
}

net_refusal_notes::verdict net_refusal_notes::decide(uint32_t address, int64_t now)
{
    slot *reusable = nullptr;
    for (slot &s : slots) {
        if (s.used && s.address == address) {
            if (within_the_hour(s.noted_at, now)) return QUIET;
            s.noted_at = now;
            return NOTE;
        }
        // The first free or expired slot is kept, but the scan goes on so that an address already
        // in the table is never given a second slot.
        if (reusable == nullptr && (!s.used || !within_the_hour(s.noted_at, now))) reusable = &s;
    }
    if (reusable != nullptr) {
        reusable->address = address;
        reusable->noted_at = now;
        reusable->used = true;
        return NOTE;
    }
    // FULL is returned at most once per hour.
    if (full_noted && within_the_hour(full_noted_at, now)) return QUIET;
    full_noted = true;
    full_noted_at = now;
    return FULL;
}
