// What the two LAN queries (enumeration string, IP search) share: one UDP socket, asked once
// and polled for the first answer, on a WAIT / POLL / DONE machine. The query owns the socket
// and closes it on destruction; it belongs to the thread that created it and takes no lock.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "network/system/net_status.h"
#include "network/system/net_time.h"

class net_waiter;

class net_lan_query {
public:
    enum status_value { WAIT = 0, POLL = 1, DONE = 2 };
    // What a pass leaves the owner to do.
    enum pass_result { PASS_NOTHING = 0, PASS_SEND = 1, PASS_ANSWER = 2 };
    static constexpr int answer_size = 256;  // bytes of an answer looked at

    // The trace lines of one query: entering each status and, where it writes them, leaving
    // WAIT and POLL (null: none).
    struct trace_lines {
        const char *into_wait;
        const char *into_poll;
        const char *into_done;
        const char *out_of_wait;
        const char *out_of_poll;
    };

    // `lines` must outlive the query.
    net_lan_query(const trace_lines &lines, long answer_timeout_seconds);
    ~net_lan_query();
    net_lan_query(const net_lan_query &) = delete;
    net_lan_query &operator=(const net_lan_query &) = delete;

    // Opens the socket on any local port, allowed to broadcast when asked, connected to `peer`
    // when it is given. false when a step failed: reported, and the query is in DONE.
    bool open(bool broadcast, const struct sockaddr_in *peer);
    // 1 when the query was in WAIT (the next pass asks for the send); 0 otherwise.
    int start();
    // One pass; never waits. PASS_SEND: the owner sends its request now and calls sent().
    // PASS_ANSWER: answer() holds the first answer, NUL-terminated; the query is going to DONE.
    pass_result step();
    // After PASS_SEND: true polls for the answer; false ends the query without one.
    void sent(bool poll);
    // Back to WAIT at the next pass (a request still standing is sent again).
    void restart() { machine.request(WAIT); }
    // Declares what the owner may sleep on before the next step: the answer or the time-out
    // while polling, nothing to wait for when the next step has work.
    void declare_wait(net_waiter &waiter) const;
    int get_status() const { return machine.status; }
    int get_socket() const { return socket; }
    const char *answer() const { return answer_text; }

private:
    void trace(const char *line) const;
    pass_result step_wait(bool entered);
    pass_result step_poll(bool entered);
    void finish_poll();

    const trace_lines &lines;
    const long answer_timeout;
    uint8_t requested;
    int socket;
    net_status_machine machine;
    net_time poll_start;
    char answer_text[answer_size];
};
