// Shared pieces of the fuzz targets: a property check that aborts, a scripted socket behind
// the socket-call seam, a log sink in memory, and checked frames built from fuzz input.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

using fuzz_bytes = std::vector<uint8_t>;

// A property that does not hold is a finding: say which, and abort so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                    \
    do {                                                                         \
        if (!(condition)) fuzz_fail(__FILE__, __LINE__, #condition);             \
    } while (0)
[[noreturn]] void fuzz_fail(const char *file, int line, const char *what);

// A heap block of exactly `size` bytes, so that AddressSanitizer reports the first byte
// written or read past it. Filled with `fill`.
std::unique_ptr<uint8_t[]> exact_block(size_t size, uint8_t fill = 0xA5);

// `size` bytes (at most 131072) that end exactly where a static array ends, filled with `fill`:
// the same overflow detection without a large allocation per input. One at a time.
uint8_t *guarded_destination(size_t size, uint8_t fill = 0xA5);

// ---- the socket-call seam ----------------------------------------------------------------

// What one recv of the scripted socket gives: bytes (at most what the caller asked for; the
// rest waits for the next call, as a stream does), an end (0: the peer closed), or a failure.
struct scripted_recv {
    enum kind { BYTES, CLOSE, FAIL } what;
    fuzz_bytes bytes;
    int error = 0;
};

// Replaces recv, send and sendto while it lives. Calls on its descriptor are answered from the
// script; recv on any other descriptor gives the next `push_other` datagram or EAGAIN, send and
// sendto on one take everything. Once the script is used up, recv answers EAGAIN (nothing more
// has arrived).
class scripted_socket {
public:
    static constexpr int fd = 1 << 20;  // never a real descriptor of this process

    // `descriptor`: the one the script answers for; a real socket when the code under test
    // also asks the system about it (its peer, say), which never reaches its data.
    explicit scripted_socket(int descriptor = fd);
    ~scripted_socket();
    scripted_socket(const scripted_socket &) = delete;
    scripted_socket &operator=(const scripted_socket &) = delete;

    void push(scripted_recv step) { script.push_back(std::move(step)); }
    void push_bytes(fuzz_bytes bytes) { push({scripted_recv::BYTES, std::move(bytes)}); }
    void push_close() { push({scripted_recv::CLOSE, {}}); }
    void push_failure(int error) { push({scripted_recv::FAIL, {}, error}); }
    // true while scripted steps are left.
    bool pending() const { return next < script.size(); }
    // Datagram mode: each recv takes one whole step (the rest of a longer one is lost, and
    // recv answers its true length, as with MSG_TRUNC); stream mode keeps the rest.
    void set_datagram(bool on) { datagram = on; }
    // Answers for recv on descriptors other than `fd` (one datagram each), e.g. for a LAN
    // service's own socket.
    void push_other(fuzz_bytes bytes) { others.push_back(std::move(bytes)); }
    // At most this many bytes per send on `fd` (0: all).
    void set_send_limit(size_t n) { send_limit = n; }
    // Everything sent on `fd`.
    const fuzz_bytes &sent() const { return sent_bytes; }

    // The seam's recv: one answer of the script (or of push_other) for `fd`.
    static ssize_t recv_call(int fd, void *buffer, size_t length, int flags);

private:
    static ssize_t send_call(int fd, const void *buffer, size_t length, int flags);
    static ssize_t sendto_call(int fd, const void *buffer, size_t length, int flags,
                               const struct sockaddr *, socklen_t);

    int descriptor;
    std::vector<scripted_recv> script;
    size_t next = 0;
    size_t offset = 0;  // bytes of script[next] already handed out
    bool datagram = false;
    std::vector<fuzz_bytes> others;
    size_t next_other = 0;
    size_t send_limit = 0;
    fuzz_bytes sent_bytes;
};

// Both ends of a TCP connection over 127.0.0.1, made once and kept for the run: a descriptor
// whose peer the system can tell, for a scripted socket. The other end is never read.
int loopback_connection();

// Splits `bytes` into pieces whose sizes the input chooses, pushed as separate recv results.
void push_in_pieces(scripted_socket &socket, FuzzedDataProvider &input, const fuzz_bytes &bytes);

// ---- the log -----------------------------------------------------------------------------

// Sends the process's log (standard error as stdio sees it) into memory while it lives;
// libFuzzer's and the sanitizers' own output still reaches the terminal.
class log_sink {
public:
    log_sink();
    ~log_sink();
    log_sink(const log_sink &) = delete;
    log_sink &operator=(const log_sink &) = delete;

    // What was logged so far.
    std::string text();
    // The lines that contain `needle`.
    std::vector<std::string> lines_with(const std::string &needle);

private:
    char *buffer = nullptr;
    size_t size = 0;
    FILE *memory = nullptr;
    FILE *saved = nullptr;
};

// Sends the log to /dev/null for the rest of the run, for targets whose log lines are expected
// and not looked at.
void quiet_log();

// ---- checked frames (one frame: checked_frame of support/report_frames.h) -----------------

// The payload as it travels (scrambled with its own length when `scramble`).
fuzz_bytes on_the_wire(const fuzz_bytes &payload, bool scramble);

// One datagram from the input: either raw bytes, or frames whose CRC is made right (so that the
// fuzzer gets past the check) unless the input asks for a wrong one. Payloads are the
// plaintext; they are scrambled on the wire when `scramble`.
fuzz_bytes datagram_from(FuzzedDataProvider &input, bool scramble, size_t max_size);
