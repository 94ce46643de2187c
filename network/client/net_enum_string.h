// LAN services: small objects without a thread of their own, driven by their owner's calls to
// `step`. Each belongs to the thread that created it and takes no lock.
#pragma once

#include <stdint.h>

#include "network/system/net_status.h"
#include "network/system/net_time.h"

class net_waiter;

// ---------------------------------------------------------------------------------------------
// Enumeration query: sends a short text in one UDP datagram to port 30600 of a server and
// reads the decimal number at the front of the first datagram that comes back. One object
// serves one query. The object owns its UDP socket and closes it on destruction.
// ---------------------------------------------------------------------------------------------

class net_enum_string {
public:
    enum status_value { WAIT = 0, POLL = 1, DONE = 2 };
    static constexpr uint16_t port = 30600;
    static constexpr int max_request = 23;      // characters of the request text sent
    static constexpr int answer_size = 256;     // bytes of the answer looked at
    static constexpr long answer_timeout = 20;  // whole seconds in POLL without an answer

    // `server_address` is dotted IPv4 text. A failed socket set-up is reported and leaves the
    // object in DONE with the result -1.
    explicit net_enum_string(const char *server_address);
    ~net_enum_string();
    net_enum_string(const net_enum_string &) = delete;
    net_enum_string &operator=(const net_enum_string &) = delete;

    // 1 when the text (its first 23 characters) is taken for sending; 0 outside WAIT.
    int start(const char *text);
    // One pass of the query's status machine; never waits.
    void step();
    // Declares what the owner may sleep on before the next step: the answer or the time-out
    // while polling, nothing to wait for when the next step has work.
    void declare_wait(net_waiter &waiter) const;
    int get_status() const { return machine.status; }
    // 1 with the number (-1 when none came) stored in `out`; 0 before DONE, `out` untouched.
    int get_result(int32_t *out) const;

private:
    void open_socket(const char *server_address);
    void step_wait(bool entered);
    void step_poll(bool entered);

    uint8_t requested;
    int32_t socket;
    net_status_machine machine;
    net_time poll_start;
    char request_text[max_request + 1];
    int32_t result;
};
