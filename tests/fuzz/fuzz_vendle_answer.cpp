// The byte-command client's answer handling, driven through the socket-call seam: commands
// go out, the answer arrives in pieces and the server closes (or the connection breaks, or
// the answer outgrows the 256-byte reader and the close is never seen). The reply queue must
// give exactly the answer's first bytes, in order, never more than it holds, whatever the
// answer's length (an answer as long as the reader's limit must not hide the close).
#include <errno.h>

#include "fuzz_support.h"
#include "network/client/net_vendle_client.h"

namespace {

class driven_vendle_client : public net_vendle_client {
public:
    using net_vendle_client::on_connect;
    using net_vendle_client::on_disconnect;
    using net_vendle_client::on_online;
};

constexpr size_t queue_capacity = reply_array::default_capacity;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quiet_log();
    static driven_vendle_client *client = new driven_vendle_client;
    int value;
    while (client->get_reply(&value)) {
    }  // replies survive connections: start each input with an empty queue

    FuzzedDataProvider input(data, size);
    int ending = input.ConsumeIntegralInRange<int>(0, 2);  // closed, broken, open
    fuzz_bytes commands = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 300));
    size_t send_limit = input.ConsumeIntegralInRange<size_t>(0, 8);
    fuzz_bytes answer = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 400));

    scripted_socket socket;
    socket.set_send_limit(send_limit);
    push_in_pieces(socket, input, answer);
    if (ending == 0) socket.push_close();
    if (ending == 1) socket.push_failure(ECONNRESET);

    client->on_connect(scripted_socket::fd, scripted_socket::fd);
    fuzz_bytes queued;
    for (uint8_t command : commands) {
        // Values beyond a byte are cut to their low 8 bits.
        if (client->send_command(command | 0x300)) queued.push_back(command);
    }
    FUZZ_CHECK(queued.size() == (commands.size() < 256 ? commands.size() : 256));
    bool ended = false;
    for (size_t pass = 0; pass < answer.size() + 320 && !ended; ++pass) ended = client->on_online() == 0;
    client->on_disconnect();

    std::vector<int> replies;
    while (client->get_reply(&value)) replies.push_back(value);
    std::vector<int> expected;
    if (ending == 0) {
        for (size_t i = 0; i < answer.size() && i < queue_capacity; ++i) expected.push_back(answer[i]);
    }
    FUZZ_CHECK(replies == expected);
    FUZZ_CHECK(ended == (ending == 1));
    if (ending != 1) FUZZ_CHECK(socket.sent() == queued);
    return 0;
}
