/*
 * Gives fuzz targets shared helpers: a failing check that prints and aborts, buffers whose end
 * lies exactly at a sanitizer boundary, a scripted socket, a memory log and datagrams of checked
 * frames. While a scripted_socket lives, it takes over the recv, send and sendto entries of
 * net_socket_calls, and recvmmsg where the table has one. Its static call functions reach the live
 * instance through the single file-scope pointer `current`, so only one may exist at a time. It
 * must be constructed before the code under test makes socket calls. Its destructor resets the
 * whole table.
 */
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "network/system/net_crc.h"
#include "network/system/net_socket_calls.h"
#include "support/report_frames.h"

void fuzz_fail(const char *file, int line, const char *what)
{
    // Straight to the descriptor: standard error's stream may be a log sink just now.
    dprintf(2, "%s(%d): property does not hold: %s\n", file, line, what);
    abort();
}

std::unique_ptr<uint8_t[]> exact_block(size_t size, uint8_t fill)
{
    std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
    // For size 0 the zero-length allocation is still a valid pointer, and the memset is skipped.
    if (size) memset(block.get(), fill, size);
    return block;
}

uint8_t *guarded_destination(size_t size, uint8_t fill)
{
    static uint8_t area[131072];
    if (size > sizeof area) fuzz_fail(__FILE__, __LINE__, "guarded destination too large");
    // Places the block so that its last byte is the array's last byte. For example, size 100
    // starts at area + 130972, so the first byte past it lies outside the global, where
    // AddressSanitizer reports it. Each call reuses the same area.
    uint8_t *start = area + sizeof area - size;
    if (size) memset(start, fill, size);
    return start;
}

// ---- the socket-call seam ----------------------------------------------------------------

namespace {
// The socket the static call functions answer from. It is dereferenced without a check, so those
// functions must only run between construction and destruction.
scripted_socket *current = nullptr;
}

// Builds whose table has a batch receive (recvmmsg) get it answered from the same script,
// one datagram per message; other builds have nothing to install.
template <typename Table>
auto install_batch_receive(Table &table, int) -> decltype(table.recvmmsg = nullptr, void())
{
    // The lambda captures nothing, so it converts to the plain function pointer the table holds.
    table.recvmmsg = [](int fd, struct mmsghdr *messages, unsigned int count, int flags,
                        struct timespec *) -> int {
        unsigned int taken = 0;
        for (; taken < count; ++taken) {
            struct msghdr &header = messages[taken].msg_hdr;
            // Only the first iovec is filled. A message with none gets a null buffer and zero
            // room.
            size_t room = header.msg_iovlen ? header.msg_iov[0].iov_len : 0;
            ssize_t n = scripted_socket::recv_call(fd, header.msg_iovlen ? header.msg_iov[0].iov_base : nullptr,
                                                   room, flags);
            // The first failure ends the batch, typically EAGAIN once the script is used up.
            // Messages already filled are still reported.
            if (n < 0) break;
            // As the kernel does without MSG_TRUNC: the bytes copied, and the flag when cut.
            messages[taken].msg_len = static_cast<unsigned int>(static_cast<size_t>(n) < room ? n : room);
            header.msg_flags = static_cast<size_t>(n) > room ? MSG_TRUNC : 0;
            header.msg_controllen = 0;  // no control data came
        }
        return taken > 0 ? static_cast<int>(taken) : -1;  // errno is the first recv's
    };
}
// The long overload needs a conversion from the argument 0, so it is chosen only when the int
// overload drops out because the table has no recvmmsg.
template <typename Table>
void install_batch_receive(Table &, long)
{
}

scripted_socket::scripted_socket(int descriptor) : descriptor(descriptor)
{
    // Set before the table points at the static functions, which read it.
    current = this;
    install_batch_receive(net_socket_calls, 0);
    net_socket_calls.recv = recv_call;
    net_socket_calls.send = send_call;
    net_socket_calls.sendto = sendto_call;
}

scripted_socket::~scripted_socket()
{
    net_socket_calls_reset();
    current = nullptr;
}

// Example for stream mode: a 10-byte step read with length 4 returns 4, then 4, then the last 2,
// and only then moves to the next step. In datagram mode the first call copies 4 bytes, returns 10
// and moves on.
ssize_t scripted_socket::recv_call(int fd, void *buffer, size_t length, int)
{
    scripted_socket &s = *current;
    if (fd != s.descriptor) {
        if (s.next_other >= s.others.size()) {
            errno = EAGAIN;
            return -1;
        }
        const fuzz_bytes &answer = s.others[s.next_other++];
        size_t n = answer.size() < length ? answer.size() : length;
        if (n) memcpy(buffer, answer.data(), n);
        // Like a truncated datagram, this returns the answer's full size even when fewer bytes
        // were copied. Each answer is used once.
        return static_cast<ssize_t>(answer.size());
    }
    if (s.next >= s.script.size()) {
        errno = EAGAIN;
        return -1;
    }
    scripted_recv &step = s.script[s.next];
    if (step.what == scripted_recv::CLOSE) {
        ++s.next;
        return 0;
    }
    if (step.what == scripted_recv::FAIL) {
        ++s.next;
        errno = step.error;
        return -1;
    }
    size_t left = step.bytes.size() - s.offset;
    size_t n = left < length ? left : length;
    if (n) memcpy(buffer, step.bytes.data() + s.offset, n);
    if (s.datagram || n == left) {
        ++s.next;
        s.offset = 0;
        // A datagram socket answers the whole length (MSG_TRUNC), however much was copied.
        return static_cast<ssize_t>(s.datagram ? step.bytes.size() : n);
    }
    s.offset += n;
    return static_cast<ssize_t>(n);
}

ssize_t scripted_socket::send_call(int fd, const void *buffer, size_t length, int)
{
    scripted_socket &s = *current;
    // Sends on other descriptors claim complete success and record nothing.
    if (fd != s.descriptor) return static_cast<ssize_t>(length);
    // A limit of 0 means no limit. With a limit of 3 and a length of 8, only 3 bytes are recorded
    // and returned, so the caller must send the rest itself.
    size_t n = s.send_limit && s.send_limit < length ? s.send_limit : length;
    const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
    s.sent_bytes.insert(s.sent_bytes.end(), bytes, bytes + n);
    return static_cast<ssize_t>(n);
}

ssize_t scripted_socket::sendto_call(int fd, const void *buffer, size_t length, int flags,
                                     const struct sockaddr *, socklen_t)
{
    // The destination address is ignored, so a sendto on `fd` lands in the same sent() record.
    return send_call(fd, buffer, length, flags);
}

int loopback_connection()
{
    // The initializer runs once per process. Binding with port 0 lets the system choose a port,
    // which getsockname then reads back for connect. The accepted descriptor is never stored, and
    // it stays open.
    static int ours = [] {
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        int client = socket(AF_INET, SOCK_STREAM, 0);
        if (listener < 0 || client < 0 ||
            bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<struct sockaddr *>(&address), &length) != 0 ||
            connect(client, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
            accept(listener, nullptr, nullptr) < 0)
            fuzz_fail(__FILE__, __LINE__, "no loopback connection");
        return client;
    }();
    return ours;
}

void push_in_pieces(scripted_socket &socket, FuzzedDataProvider &input, const fuzz_bytes &bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        // Mostly small pieces, sometimes everything that is left.
        size_t piece = input.ConsumeIntegralInRange<size_t>(1, 64);
        if (piece == 64 || input.remaining_bytes() == 0) piece = bytes.size() - at;
        if (piece > bytes.size() - at) piece = bytes.size() - at;
        socket.push_bytes(fuzz_bytes(bytes.begin() + static_cast<long>(at),
                                     bytes.begin() + static_cast<long>(at + piece)));
        at += piece;
    }
}

// ---- the log -----------------------------------------------------------------------------

log_sink::log_sink()
{
    // The memstream updates buffer and size on fflush and fclose.
    memory = open_memstream(&buffer, &size);
    saved = stderr;
    // Only the stdio variable is replaced, and only when the stream opened. Descriptor 2 still
    // reaches the terminal, which is why fuzz_fail writes there.
    if (memory) stderr = memory;
}

log_sink::~log_sink()
{
    // Restored before fclose, so nothing writes to a closed stream.
    stderr = saved;
    if (memory) fclose(memory);
    // The buffer outlives fclose and belongs to the caller.
    free(buffer);
}

std::string log_sink::text()
{
    if (!memory) return std::string();
    fflush(memory);
    return std::string(buffer, size);
}

std::vector<std::string> log_sink::lines_with(const std::string &needle)
{
    std::vector<std::string> found;
    std::string all = text();
    size_t start = 0;
    // A final line without a newline still counts. For example, "a\nb" gives "a" and "b", and a
    // trailing newline adds no empty line.
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(start, end - start);
        if (line.find(needle) != std::string::npos) found.push_back(line);
        start = end + 1;
    }
    return found;
}

void quiet_log()
{
    // Opened once and kept open for the process. If the open fails, stderr is left unchanged.
    static FILE *null_stream = fopen("/dev/null", "w");
    if (null_stream) stderr = null_stream;
}

// ---- checked frames ------------------------------------------------------------------------

fuzz_bytes on_the_wire(const fuzz_bytes &payload, bool scramble)
{
    fuzz_bytes wire(payload);
    if (scramble && !wire.empty())
        scramble_payload(wire.data(), wire.data(), static_cast<uint32_t>(wire.size()));
    return wire;
}

fuzz_bytes datagram_from(FuzzedDataProvider &input, bool scramble, size_t max_size)
{
    // One draw in four gives raw bytes.
    if (input.ConsumeIntegralInRange<int>(0, 3) == 0) {  // raw bytes, anything at all
        size_t n = input.ConsumeIntegralInRange<size_t>(0, max_size);
        return input.ConsumeBytes<uint8_t>(n);
    }
    fuzz_bytes datagram;
    int frames = input.ConsumeIntegralInRange<int>(1, 8);
    // Stops early when the input runs dry, so a datagram may hold fewer frames than drawn.
    for (int i = 0; i < frames && input.remaining_bytes() > 0; ++i) {
        uint16_t serial = input.ConsumeIntegral<uint16_t>();
        // Values 2 to 7 leave the frame intact, so six draws in eight give a sound frame.
        int damage = input.ConsumeIntegralInRange<int>(0, 7);  // 0: wrong CRC, 1: wrong length
        size_t n = input.ConsumeIntegralInRange<size_t>(0, 300);
        fuzz_bytes payload = input.ConsumeBytes<uint8_t>(n);
        fuzz_bytes frame = checked_frame(on_the_wire(payload, scramble), serial, damage == 0);
        if (damage == 1) frame[3] = static_cast<uint8_t>(frame[3] + 1);  // claims one byte more
        datagram.insert(datagram.end(), frame.begin(), frame.end());
    }
    // The cut can split the last frame, which leaves a partial frame at the end.
    if (datagram.size() > max_size) datagram.resize(max_size);
    return datagram;
}
