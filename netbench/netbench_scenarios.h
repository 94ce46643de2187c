// The scenario routines of the test program: each a small, self-contained exercise of one part
// of the library against a real peer. Called without arguments they run with their fixed test
// values and wait as long as their peer makes them; the command line (netbench_commands) runs
// the same routines with an operator's values and a scenario_run that bounds every wait.
#pragma once

#include <stdio.h>

#include "network/client/net_transd_client.h"
#include "network/system/net_dgram_io.h"
#include "network/system/net_logging.h"
#include "network/system/net_time.h"

// One run of a scenario: bounds its waits in time, shows them on a terminal while they last,
// and keeps what the run came to: lines for the operator, and the reason when the peer did not
// answer as expected. Belongs to the thread that runs the scenario.
class scenario_run {
public:
    static constexpr int text_size = 2048;

    // timeout_seconds 0: the waits have no bound of their own. `progress`: where waits are
    // shown (a terminal), or null.
    explicit scenario_run(int timeout_seconds = 0, FILE *progress = nullptr);
    ~scenario_run() { end_wait(); }
    scenario_run(const scenario_run &) = delete;
    scenario_run &operator=(const scenario_run &) = delete;

    // What the coming wait is for, shown with the seconds it has taken.
    void waiting_for(const char *format, ...) NET_PRINTF_LIKE(2, 3);
    // true while the time-out has not passed; false from then on. Redraws the progress line
    // once a second.
    bool keep_waiting();
    // true when keep_waiting will redraw at its next call: the moment to refresh a figure in
    // the waiting text.
    bool progress_due() const;
    // Removes the progress line, so that log lines and results start on a clean line.
    void end_wait();
    // Sleeps `ms` milliseconds, or only until the time-out when that comes first, so that a
    // long interval cannot carry a run past it. Look at keep_waiting after it.
    void pause(int ms);

    // Adds one line to what the run got.
    void report(const char *format, ...) NET_PRINTF_LIKE(2, 3);
    // The peer did not answer as expected; the first reason given is kept.
    void fail(const char *format, ...) NET_PRINTF_LIKE(2, 3);
    // fail with "<what> within <timeout> s".
    void fail_timeout(const char *what);

    bool ok() const { return reason_text[0] == '\0'; }
    bool timed_out() const { return expired; }
    const char *result() const { return result_text; }
    const char *reason() const { return reason_text; }

private:
    long elapsed() const { return net_seconds_since(start); }

    int timeout_seconds;
    FILE *progress;
    net_time start;
    bool expired = false;
    bool shown = false;      // a progress line stands on the terminal
    long shown_second = -1;  // the elapsed second it shows
    char waiting_text[128] = {};
    char result_text[text_size] = {};
    char reason_text[256] = {};
};

// The datagram flood: passes of checked test frames sent to a UDP port.
struct flood_options {
    const char *host = "127.0.0.1";  // dotted IPv4
    int port = 32740;
    int frames = 100;  // queued per pass
    int passes = 0;    // 0: on and on (until the run's time-out, if it has one)
    int interval_ms = 1000;  // between the sender's steps, ten steps per pass
};

// The file transfer: a download (RECV) from, or an upload (SEND) to, a file server.
struct transfer_options {
    int mode = net_transd_client::RECV;        // or SEND
    const char *host = "localhost";            // the file server
    const char *path = "/netbench/test.bin";   // RECV: the remote file; SEND: the local file
    const char *directory = "/home/disk9";     // RECV: the local directory; SEND: the remote one
    int block_size = 16384;  // 0: 65536
    int delay_ns = 10000000;
    const char *interface = "eth0";  // whose hardware address names this machine; "": the client's own
};
// The upload's test values: the downloaded test file goes back where it came from.
transfer_options transfer_upload_options();

// The enumeration query.
struct enum_options {
    const char *server = "127.0.0.1";  // dotted IPv4
    const char *text = "ATESTTEST";
    int interval_ms = 1000;  // between steps
};

// A web document, over HTTP/1.0 or HTTPS.
struct http_get_options {
    const char *host = "localhost";
    int port = 80;
    const char *path = "/";
    bool tls = false;          // HTTPS, the server checked against its certificate
    const char *ca_file = "";  // with tls: the CA certificates to trust; empty: the system's
    // Not empty: the body is stored in this file exactly as sent, of any size, through
    // "<output>.tmp", renamed over it only after a whole 2xx answer.
    const char *output = "";
    bool follow = false;  // follow redirects (at most 5, never from HTTPS to HTTP)
    const char *interface = "eth0";  // whose hardware address names this machine; "": the client's own
};

// The byte-command service.
struct vendle_options {
    const char *host = "127.0.0.1";
    int port = 40001;
    int command = 1;
    const char *interface = "eth0";  // whose hardware address names this machine; "": the client's own
};

// Each routine returns 1 when its peer answered as expected, else 0, with the reason in `run`
// (when one is given). Without a run the waits have no bound.

// Sends passes of `frames` test frames to host:port, stepping the sender ten times per pass;
// a pass that does not fit the sender's buffer is queued in parts, a step making room for
// each. After the last pass it steps on until every queued frame has gone. On and on by
// default.
int test_dgram_flood(const flood_options &options = flood_options(), scenario_run *run = nullptr);
// Logs "OUT0=(...)" and "OUT1=(...)": the Base64 text of 16 and of 32 zero bytes.
int test_base64(scenario_run *run = nullptr);
// Logs the packed sizes of the master-server message layouts.
int test_message_sizes(scenario_run *run = nullptr);
// Downloads the test file from the test file server into /home/disk9 (or runs the transfer
// given); logs "START!", then "END!" or "ERROR END!" (or that no client was free).
int test_transfer(const transfer_options &options = transfer_options(),
                  scenario_run *run = nullptr);
// Asks the test server for the number of "ATESTTEST", stepping once a second; logs
// "ENUM = %d" (-1 when no number came).
int test_enum_string(const enum_options &options = enum_options(), scenario_run *run = nullptr);
// Searches the local network for a server, stepping once a second (or every `interval_ms`);
// logs "NAME = %s, PORT = %d" with the answer ("127.0.0.1" when none came) and the fixed port
// 30013.
int test_ip_search(int interval_ms = 1000, scenario_run *run = nullptr);
// Fetches `path` from host:port over HTTP/1.0; logs "CODE = %d" (0 without a response) and
// "(%s)" with the body (or, with an output file, the bytes stored). Only a whole 2xx answer
// counts as expected; a redirect that is not followed is reported with its Location.
int test_http_get(const char *host, int port, const char *path, scenario_run *run = nullptr);
// The same, over HTTPS when the options say so: a server that fails the checks gives no
// response, with the cause as the reason.
int test_http_get(const http_get_options &options, scenario_run *run = nullptr);
// Sends command 1 to the vendle service at 127.0.0.1:40001; logs "BEFIRE RECV" and the first
// reply value as "RESP (%d)" when connected, then "DISCON!!".
int test_vendle(const vendle_options &options = vendle_options(), scenario_run *run = nullptr);

// Whole seconds that the flood's passes take by their pauses alone (ten steps each, rounded
// up); 0 for a flood without a number of passes.
long dgram_flood_seconds(const flood_options &options);
// The flood's queueing: test frames numbered `first` to `frames` - 1, until one does not fit
// the writer's buffer; returns how many were queued.
int dgram_flood_queue(net_dgram_frame_writer &writer, int frames = 100, int first = 0);
// test_transfer on a given pool, from "START!" on; the pool stays as it is.
int transfer_with_pool(net_transd_pool &pool, const transfer_options &options = transfer_options(),
                       scenario_run *run = nullptr);
