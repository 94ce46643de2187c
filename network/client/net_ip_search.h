// LAN services: small objects without a thread of their own, driven by their owner's calls to
// `step`. Each belongs to the thread that created it and takes no lock.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "network/system/net_status.h"
#include "network/system/net_time.h"

class net_waiter;

// ---------------------------------------------------------------------------------------------
// IP search: finds a server on the local network by broadcasting an empty UDP datagram to
// port 30500 and taking the first word of the first answer as the server's address.
// ---------------------------------------------------------------------------------------------

class net_ip_search {
public:
    enum status_value { WAIT = 0, POLL = 1, DONE = 2 };
    static constexpr uint16_t port = 30500;
    static constexpr long answer_timeout = 20;  // whole seconds in POLL without an answer

    // Opens the broadcast socket; a failed set-up is reported and leaves the search in DONE
    // with the result "127.0.0.1".
    net_ip_search();
    ~net_ip_search();
    net_ip_search(const net_ip_search &) = delete;
    net_ip_search &operator=(const net_ip_search &) = delete;

    // 1 when the search was in WAIT (it broadcasts at the next step); 0, nothing changed,
    // otherwise.
    int start();
    // One pass: broadcast, poll for the answer, or give up after 20 s without one.
    void step();
    // Declares what the owner may sleep on before the next step (as for the query).
    void declare_wait(net_waiter &waiter) const;
    int get_status() const { return machine.status; }
    // 0 (destination untouched) unless DONE. In DONE: 1 with the result cut to size - 1
    // characters and NUL-terminated, and the next step starts the next search.
    int get_result(char *destination, int size);

private:
    void fail_setup();
    void step_wait(bool entered);
    void step_poll(bool entered);
    void finish_poll();

    uint8_t requested;
    int socket;
    net_status_machine machine;
    net_time poll_start;
    struct sockaddr_in broadcast_address;
    char result[17];
};

