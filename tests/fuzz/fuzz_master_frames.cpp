// The master client's received frames, driven through the socket-call seam: any stream of
// frames (answers, server messages, heartbeats, short, over-long and damaged ones) in pieces,
// with requests given up before their answers come, and any enumeration answer for the
// satellite ID. Every message must be filed (or dropped) as the protocol says, and taken back
// out with exactly its bytes; a B field in a received message never reads past the message.
#include <errno.h>
#include <string.h>

#include <deque>

#include "fuzz_support.h"
#include "network/client/net_master_client.h"
#include "network/system/net_data_holder.h"
#include "network/system/net_message.h"

namespace {

class driven_master_client : public net_master_client {
public:
    using net_master_client::on_connect;
    using net_master_client::on_disconnect;
    using net_master_client::on_online;
};

// A client whose hooks this target runs itself; its thread is never started. The enumeration
// query asks the connection's peer (127.0.0.1); its datagrams go through the seam, never out.
driven_master_client *make_client() { return new driven_master_client; }

struct message {
    fuzz_bytes bytes;
    int send_id;
    int type;
};

message parse(const fuzz_bytes &bytes)
{
    uint8_t head[9] = {};
    if (!bytes.empty()) memcpy(head, bytes.data(), bytes.size() < 9 ? bytes.size() : 9);
    return {bytes, head[0] << 8 | head[1], head[8]};
}

// What the client must hold: its two holders and its list of given-up requests.
struct model_client {
    std::deque<message> replies, server;
    std::deque<int> kicked;
    size_t reply_bytes = 0, server_bytes = 0;

    static bool fits(std::deque<message> &holder, size_t &used, const message &m)
    {
        if (m.bytes.size() > net_data_holder::data_size - used) return false;
        if (holder.size() >= net_data_holder::max_entries) return false;
        holder.push_back(m);
        used += m.bytes.size();
        return true;
    }

    void receive(const message &m)
    {
        if (m.bytes.size() > net_master_client::message_size) return;  // no message is that long
        if (m.type == NET_MESSAGE_HEARTBEAT) return;
        if (m.send_id == 0) {
            fits(server, server_bytes, m);
            return;
        }
        for (auto k = kicked.begin(); k != kicked.end(); ++k) {
            if (*k == m.send_id) {
                kicked.erase(k);
                return;
            }
        }
        fits(replies, reply_bytes, m);
    }

    void kick(int send_id)
    {
        if (send_id == 0) return;
        if (kicked.size() == net_master_client::kick_capacity) kicked.pop_front();
        kicked.push_back(send_id);
    }
};

fuzz_bytes frame_stream(FuzzedDataProvider &input, std::vector<message> &messages)
{
    fuzz_bytes stream;
    int count = input.ConsumeIntegralInRange<int>(0, 24);
    for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        size_t length;
        switch (input.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: length = input.ConsumeIntegralInRange<size_t>(0, 9); break;
        case 1: length = input.ConsumeIntegralInRange<size_t>(1400, 1500); break;
        default: length = input.ConsumeIntegralInRange<size_t>(9, 300); break;
        }
        fuzz_bytes bytes = input.ConsumeBytes<uint8_t>(length);
        bytes.resize(length, 0);
        if (length >= 9 && input.ConsumeBool()) {  // a header of the protocol's usual shape
            int send_id = input.ConsumeIntegralInRange<int>(0, 4);
            bytes[0] = static_cast<uint8_t>(send_id >> 8);
            bytes[1] = static_cast<uint8_t>(send_id);
            bytes[8] = static_cast<uint8_t>(input.ConsumeIntegralInRange<int>(0, 5));
        }
        stream.push_back(static_cast<uint8_t>(length >> 8));
        stream.push_back(static_cast<uint8_t>(length));
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        messages.push_back(parse(bytes));
    }
    return stream;
}

// Takes one message back out and compares it with the model's.
void take_back(driven_master_client &client, const message &m)
{
    FUZZ_CHECK(client.has_message(m.send_id) == 1);
    FUZZ_CHECK(client.peek_type(m.send_id) == m.type);
    if (m.type == 5) {
        // "2P2P1P2P1P5EBL": the peer chooses the B length; nothing may be read past the message.
        uint8_t *block = guarded_destination(net_message_block_max);
        int length = -1, after = -1;
        FUZZ_CHECK(client.receive(m.send_id, "2P2P1P2P1P5EBL", &length, block, &after) == 1);
        // Bytes a short message lacks read as zero.
        fuzz_bytes padded(m.bytes);
        padded.resize(padded.size() < 11 ? 11 : padded.size(), 0);
        uint32_t stated = uint32_t(padded[9] << 8 | padded[10]);
        FUZZ_CHECK(length == static_cast<int>(stated));
        return;
    }
    uint8_t copy[net_master_client::message_size];
    FUZZ_CHECK(client.receive(m.send_id, "1408M", copy) == 1);
    FUZZ_CHECK(m.bytes.empty() || memcmp(copy, m.bytes.data(), m.bytes.size()) == 0);
    for (size_t i = m.bytes.size(); i < sizeof copy; ++i) FUZZ_CHECK(copy[i] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quiet_log();
    static driven_master_client *client = make_client();
    FuzzedDataProvider input(data, size);

    // A real connection, so that the client can tell its peer (the enumeration service's host);
    // its data goes through the script only.
    const int fd = loopback_connection();
    scripted_socket socket(fd);
    fuzz_bytes answer;  // the enumeration service's answer: the satellite ID
    switch (input.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: answer = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 16)); break;
    case 1: answer = {'2', '5', '5'}; break;
    default: answer = {'7', '\n'}; break;
    }
    socket.push_other(answer);
    client->on_connect(fd, fd);

    model_client model;
    int kicks = input.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < kicks; ++i) {
        int send_id = input.ConsumeIntegralInRange<int>(0, 4);
        FUZZ_CHECK(client->kick(send_id) == 1);
        model.kick(send_id);
    }
    std::vector<message> messages;
    fuzz_bytes stream = frame_stream(input, messages);
    push_in_pieces(socket, input, stream);
    bool close = input.ConsumeBool();
    if (close) socket.push_close();

    bool ended = false;
    for (size_t pass = 0; pass < stream.size() + 8 && !ended; ++pass) ended = client->on_online() == 0;

    // A satellite ID of 255 ends the connection before anything is read.
    char *end = nullptr;
    std::string text(answer.begin(), answer.end());
    long id = strtol(text.c_str(), &end, 10);
    bool unknown = end != text.c_str() && id == 255;
    if (!unknown) {
        for (const message &m : messages) model.receive(m);
    }
    FUZZ_CHECK(ended == (unknown || close));

    for (const message &m : model.server) take_back(*client, m);
    for (const message &m : model.replies) take_back(*client, m);
    // Nothing else was filed.
    std::vector<int> send_ids = {0, 1, 2, 3, 4};
    for (const message &m : messages) send_ids.push_back(m.send_id);
    for (int send_id : send_ids) {
        FUZZ_CHECK(client->has_message(send_id) == 0);
        FUZZ_CHECK(client->peek_type(send_id) == -1);
    }
    client->on_disconnect();
    return 0;
}
