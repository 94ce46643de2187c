// Which machines daylogd takes reports from: a fixed list of IPv4 networks given on the command
// line, and the table that keeps the log's notes of refused senders to one per address and
// hour, so that a flood from outside cannot fill the log.
//
// Who uses what: the daemon's main thread fills the list before the server starts; from then
// on the list is only read, and the notes table is used by the receiver thread alone.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One network, both fields in host byte order; the address has no bits outside the mask.
struct net_ipv4_network {
    uint32_t address;
    uint32_t mask;
};

// Reads "a.b.c.d" (a /32) or "a.b.c.d/n" with n from 0 to 32, in decimal without leading zeros
// or blanks. Bits of the address outside the mask are cleared (10.1.2.3/8 is 10.0.0.0/8).
// True when `text` is such a network; `out` is then set, else left as it was.
bool net_parse_ipv4_network(const char *text, net_ipv4_network *out);

// "a.b.c.d/n" into `out` (at least 19 bytes).
void net_format_ipv4_network(const net_ipv4_network &network, char *out, size_t size);

constexpr int net_max_allowed_networks = 64;
// Longest text a list element may have and still be quoted whole when it is refused.
constexpr size_t net_network_text_size = 64;

class net_allowed_senders {
public:
    // Adds each network of `list`: networks separated by commas or blanks. False when an
    // element is not a network, when the list names none, or when the table would hold more
    // than net_max_allowed_networks; `refused` (net_network_text_size bytes) then holds the
    // element at fault (cut to fit), or the whole list when it names none, and the networks
    // before it stay added.
    bool add_list(const char *list, char *refused);

    // False while every sender is taken: no network given, or one of 0 bits (0.0.0.0/0).
    bool restricts() const { return count > 0 && !takes_all; }
    // True when `address` (host byte order) lies in one of the networks, or nothing restricts.
    bool allows(uint32_t address) const;

    int size() const { return count; }
    const net_ipv4_network &network(int i) const { return networks[i]; }

private:
    net_ipv4_network networks[net_max_allowed_networks] = {};
    int count = 0;
    bool takes_all = false;
};

// Decides which refused datagrams are noted in the log: the first from each address, and
// again once an hour has passed since its last note. The table holds net_refusal_note_slots
// addresses; when all were noted within the hour, one more note says so (once an hour), and
// the other new senders of that hour are only counted. A clock that went back counts as an
// hour passed, so that a step of the clock can bring a note early but never silence one.
constexpr int net_refusal_note_slots = 64;
constexpr int64_t net_refusal_note_seconds = 3600;

class net_refusal_notes {
public:
    enum verdict {
        QUIET = 0,   // noted within the hour: counted only
        NOTE = 1,    // log a note for this address
        FULL = 2,    // log that the table is full of this hour's senders
    };
    // `address` in host byte order, `now` in seconds on the daemon's clock.
    verdict decide(uint32_t address, int64_t now);

private:
    struct slot {
        uint32_t address = 0;
        int64_t noted_at = 0;
        bool used = false;
    };
    static bool within_the_hour(int64_t noted_at, int64_t now)
    {
        return now >= noted_at && now - noted_at < net_refusal_note_seconds;
    }

    slot slots[net_refusal_note_slots];
    int64_t full_noted_at = 0;
    bool full_noted = false;
};
