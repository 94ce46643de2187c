#include "network/client/net_master_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "network/client/net_enum_string.h"
#include "network/system/net_logging.h"
#include "network/system/net_message.h"

static const char source_path[] = "network/client/net_master_client";

namespace {

constexpr int host_text_size = 64;

struct header_fields {
    int send_id;
    int type;
};

// The send_id and type of a message; bytes a short message lacks count as 0, so nothing is
// read past its end.
header_fields read_header_fields(const uint8_t *message, int length)
{
    uint8_t head[net_header::size + 1] = {};
    memcpy(head, message, static_cast<size_t>(length < static_cast<int>(sizeof head) ? length : sizeof head));
    header_fields fields = {0, 0};
    unpack_message(head, net_header::send_id, &fields.send_id);
    unpack_message(head, net_header::type, &fields.type);
    return fields;
}

// Index of the oldest held message with this send_id, or -1.
int find_message(net_data_holder &holder, int send_id)
{
    for (int i = 0; i < holder.get_count(); ++i)
        if (read_header_fields(holder.get_address(i), holder.get_size(i)).send_id == send_id) return i;
    return -1;
}

// The connected peer's IPv4 address as dotted text: the master's host, however it was named.
// False (reported) when the socket has no peer.
bool peer_address_text(int socket, char *text, socklen_t size)
{
    struct sockaddr_in peer {};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<struct sockaddr *>(&peer), &length) != 0 ||
        inet_ntop(AF_INET, &peer.sin_addr, text, size) == nullptr) {
        NET_ERROR_REPORT();
        return false;
    }
    return true;
}

// Messages are built and taken in 1408-byte buffers: a format describing more cannot be used.
bool fits_message_buffer(const char *format)
{
    int size = packed_size(format);
    if (size <= net_master_client::message_size) return true;
    log_printf("COMMDATA FORMAT OVER (%d)", size);
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

net_master_client::net_master_client()
    : kick_list{}, kick_count(0), send_id_counter(1), satellite_id(-1)
{
    net_rwlock *locks[] = {&reader_lock, &writer_lock, &reply_lock,
                           &server_lock, &send_id_lock, &kick_lock};
    for (net_rwlock *lock : locks) {
        if (lock->init() != 0) {
            NET_ERROR_REPORT();
            return;
        }
    }
}

net_master_client::~net_master_client()
{
    net_rwlock *locks[] = {&reader_lock, &writer_lock, &reply_lock,
                           &server_lock, &send_id_lock, &kick_lock};
    for (net_rwlock *lock : locks)
        if (lock->destroy() != 0) log_printf("pthread_mutex_destroy: failed");
}

// ---------------------------------------------------------------------------------------------
// Operations for application threads

int net_master_client::send(int *send_id_out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = vsend(send_id_out, format, args);
    va_end(args);
    return result;
}

int net_master_client::vsend(int *send_id_out, const char *format, va_list args)
{
    if (!fits_message_buffer(format)) return 0;
    uint8_t message[message_size];
    memset(message, 0, sizeof message);
    int send_id = send_id_out ? next_send_id() : 0;
    build_header(message, send_id);
    int length = vpack_message(message, format, args);
    if (!queue_frame(message, length)) return 0;
    if (send_id_out) *send_id_out = send_id;
    return 1;
}

int net_master_client::receive(int send_id, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = vreceive(send_id, format, args);
    va_end(args);
    return result;
}

int net_master_client::vreceive(int send_id, const char *format, va_list args)
{
    if (!fits_message_buffer(format)) return 0;
    // Unpacked from a copy, so a message shorter than its format reads zeros, not whatever
    // follows it in the holder.
    uint8_t message[message_size];
    memset(message, 0, sizeof message);
    {
        NET_EXCLUSIVE(holder_lock_for(send_id));
        net_data_holder &holder = holder_for(send_id);
        int index = find_message(holder, send_id);
        if (index < 0) return 0;
        int size = holder.get_size(index);
        memcpy(message, holder.get_address(index), static_cast<size_t>(size < message_size ? size : message_size));
        holder.remove(index);
    }
    vunpack_message(message, format, args);
    return 1;
}

int net_master_client::has_message(int send_id)
{
    NET_EXCLUSIVE(holder_lock_for(send_id));
    return find_message(holder_for(send_id), send_id) >= 0 ? 1 : 0;
}

int net_master_client::peek_type(int send_id)
{
    NET_SHARED(holder_lock_for(send_id));
    net_data_holder &holder = holder_for(send_id);
    int index = find_message(holder, send_id);
    if (index < 0) return -1;
    return read_header_fields(holder.get_address(index), holder.get_size(index)).type;
}

int net_master_client::kick(int send_id)
{
    if (remove_held_answer(send_id)) {
        log_trace("SENDID %d KICKED (1)", send_id);
        return 1;
    }
    if (send_id == 0) return 1;

    net_time given_up;
    given_up.set_monotonic_now();
    {
        NET_EXCLUSIVE(kick_lock);
        // A full list gives up its oldest entry: that answer is the least likely still to come.
        if (kick_count == kick_capacity) remove_kick_entry(0);
        kick_list[kick_count].send_id = send_id;
        kick_list[kick_count].given_up = given_up;
        ++kick_count;
        log_trace("KICK NUM TO %d", kick_count);
    }
    wake_thread();  // the thread's wait now has this kick's expiry
    // An answer filed after the first look and before the listing would stay held for good:
    // look again, and when it is there, the listing is not needed either.
    if (remove_held_answer(send_id)) {
        log_trace("SENDID %d KICKED (1)", send_id);
        take_kick_entry(send_id);
    }
    return 1;
}

// True when a message with this send_id was held (it is removed).
bool net_master_client::remove_held_answer(int send_id)
{
    NET_EXCLUSIVE(holder_lock_for(send_id));
    net_data_holder &holder = holder_for(send_id);
    int index = find_message(holder, send_id);
    if (index < 0) return false;
    holder.remove(index);
    return true;
}

int net_master_client::next_send_id()
{
    int send_id;
    {
        NET_EXCLUSIVE(send_id_lock);
        send_id = send_id_counter;
        send_id_counter = send_id == 65535 ? 1 : static_cast<uint16_t>(send_id + 1);
    }
    NET_EXCLUSIVE(kick_lock);
    for (int i = 0; i < kick_count; ++i) {
        if (kick_list[i].send_id == send_id) {
            // An old request with this number was given up; its answer would now be this one's.
            log_printf("SENDID %d OVERWRAP", send_id);
            remove_kick_entry(i);
            break;
        }
    }
    return send_id;
}

int net_master_client::get_send_id()
{
    NET_SHARED(send_id_lock);
    return send_id_counter;
}

void net_master_client::set_send_id(int n)
{
    NET_EXCLUSIVE(send_id_lock);
    uint16_t low = static_cast<uint16_t>(n & 0xFFFF);
    send_id_counter = low ? low : 1;
}

// ---------------------------------------------------------------------------------------------
// Building and queueing messages

// Every message leaves with the same header fields: only send_id differs. Returns the header
// size.
int net_master_client::build_header(uint8_t *message, int send_id)
{
    return pack_header(message, send_id, satellite_id.load());
}

int net_master_client::queue_frame(const uint8_t *message, int length)
{
    int queued;
    {
        NET_EXCLUSIVE(writer_lock);
        queued = writer.write_frame(message, static_cast<uint32_t>(length));
    }
    if (queued) wake_thread();
    return queued;
}

void net_master_client::remove_kick_entry(int index)
{
    for (int i = index; i + 1 < kick_count; ++i) kick_list[i] = kick_list[i + 1];
    --kick_count;
}

// ---------------------------------------------------------------------------------------------
// Hooks (connection thread)

int net_master_client::on_connect(int read_fd, int write_fd)
{
    {
        NET_EXCLUSIVE(reader_lock);
        reader.open(read_fd, 0);
    }
    {
        NET_EXCLUSIVE(writer_lock);
        writer.open(write_fd, 0);
    }
    empty_buffers("the connect");
    last_receive.set_monotonic_now();
    last_send.set_monotonic_now();
    satellite_id = query_satellite_id(read_fd);
    queue_hello();
    return 1;
}

// Asks the enumeration service on the master's host (the peer of `socket`), by this machine's
// hardware address text. Blocks the connection thread until the query ends (at most about
// 20 s, sleeping on the query's socket) or a stop comes; -1 without answer.
int net_master_client::query_satellite_id(int socket)
{
    char host[INET_ADDRSTRLEN];
    char mac_text[host_text_size];
    if (!peer_address_text(socket, host, sizeof host)) return -1;
    get_mac_text(mac_text, sizeof mac_text);

    net_enum_string query(host);
    query.start(mac_text);
    net_waiter &waiter = pass_waiter();
    for (query.step(); query.get_status() != net_enum_string::DONE && !is_stopping();
         query.step()) {
        query.declare_wait(waiter);
        waiter.wait();
    }
    int32_t id = -1;
    query.get_result(&id);
    return id;
}

void net_master_client::queue_hello()
{
    uint8_t message[message_size];
    memset(message, 0, sizeof message);
    build_header(message, 0);
    int length = pack_message(message, net_hello_format, satellite_id.load());
    queue_frame(message, length);
}

int net_master_client::on_online()
{
    if (satellite_id == 255) {
        log_trace("SATELLITE ID UNKNOWN, SHUTDOWN");
        return 0;
    }
    expire_kicks();

    int32_t reader_did_io = 0;
    int32_t received;
    int reader_status;
    {
        NET_EXCLUSIVE(reader_lock);
        received = reader.step(&reader_did_io);
        reader_status = reader.get_status();
    }
    if (received > 0) {
        last_receive.set_monotonic_now();
    } else {
        long idle = net_seconds_since(last_receive);
        if (idle > idle_seconds) {
            log_trace("-----IDLE SEC %d, SHUTDOWN", static_cast<int>(idle));
            return 0;
        }
    }
    if (reader_status == STREAM_CLOSE || reader_status == STREAM_ERROR) return 0;

    uint8_t message[message_size];
    int length;
    while (take_frame(message, &length)) file_message(message, length);

    int writer_status = step_writer_or_heartbeat(reader_did_io != 0);
    if (writer_status == STREAM_CLOSE || writer_status == STREAM_ERROR) return 0;
    declare_wait();
    return 1;
}

// Until the next pass: input, room for queued bytes, the heartbeat, the silence limit and the
// oldest kick's expiry. Senders and kicks wake the thread.
void net_master_client::declare_wait()
{
    net_waiter &waiter = pass_waiter();
    {
        NET_SHARED(reader_lock);
        reader.declare_wait(waiter);
    }
    {
        NET_SHARED(writer_lock);
        writer.declare_wait(waiter);
    }
    waiter.wake_after(last_send, heartbeat_seconds);
    waiter.wake_after(last_receive, idle_seconds + 1);
    NET_SHARED(kick_lock);
    if (kick_count > 0) waiter.wake_after(kick_list[0].given_up, kick_expiry_seconds);
}

void net_master_client::expire_kicks()
{
    NET_EXCLUSIVE(kick_lock);
    int kept = 0;
    for (int i = 0; i < kick_count; ++i)
        if (net_seconds_since(kick_list[i].given_up) < kick_expiry_seconds) kick_list[kept++] = kick_list[i];
    kick_count = kept;
}

int net_master_client::take_frame(uint8_t *message, int *length)
{
    NET_EXCLUSIVE(reader_lock);
    for (;;) {
        int ready = reader.ready_length();
        if (ready < 0) return 0;
        if (ready <= message_size) return reader.read_frame(message, length, message_size);
        // No message of the protocol is that long; the frames after it are still good.
        log_printf("COMMDATA READ FRAME OVER (%d), DROPPED", ready);
        reader.skip_frame();
    }
}

void net_master_client::file_message(const uint8_t *message, int length)
{
    header_fields fields = read_header_fields(message, length);
    if (fields.type == NET_MESSAGE_HEARTBEAT) return;

    if (fields.send_id == 0) {
        NET_EXCLUSIVE(server_lock);
        if (!server_holder.add(message, static_cast<unsigned>(length)))
            log_trace("COMMDATA READ BUFFER OVER (S)");
        return;
    }
    if (take_kick_entry(fields.send_id)) {
        log_trace("SENDID %d KICKED (2)", fields.send_id);
        return;
    }
    {
        NET_EXCLUSIVE(reply_lock);
        if (!reply_holder.add(message, static_cast<unsigned>(length))) {
            log_trace("COMMDATA READ BUFFER OVER (C)");
            return;
        }
    }
    // A kick that listed the number after the look above has already looked in the holder
    // and found nothing: the answer is dropped here instead.
    if (take_kick_entry(fields.send_id)) {
        log_trace("SENDID %d KICKED (2)", fields.send_id);
        remove_held_answer(fields.send_id);
    }
}

// True when this send_id was given up (its entry is then removed).
bool net_master_client::take_kick_entry(int send_id)
{
    NET_EXCLUSIVE(kick_lock);
    for (int i = 0; i < kick_count; ++i) {
        if (kick_list[i].send_id == send_id) {
            remove_kick_entry(i);
            return true;
        }
    }
    return false;
}

// The writer sends only in a pass whose reader step made a receive call; when nothing has
// left for 10 s, a heartbeat is queued for a later step. Returns the writer's status.
int net_master_client::step_writer_or_heartbeat(bool reader_did_io)
{
    NET_EXCLUSIVE(writer_lock);
    if (reader_did_io && writer.step() > 0) {
        last_send.set_monotonic_now();
    } else if (net_seconds_since(last_send) >= heartbeat_seconds) {
        last_send.set_monotonic_now();
        uint8_t message[message_size];
        memset(message, 0, sizeof message);
        build_header(message, 0);
        int length = pack_message(message, net_heartbeat_format);
        writer.write_frame(message, static_cast<uint32_t>(length));
    }
    return writer.get_status();
}

int net_master_client::on_disconnect()
{
    empty_buffers("the disconnect");
    return 1;
}

// A new or ended connection starts from nothing: whatever was received and not collected, and
// whatever was queued and not sent, is lost. How much is logged, so that an operator sees it.
void net_master_client::empty_buffers(const char *moment)
{
    int unsent;
    int uncollected;
    {
        NET_EXCLUSIVE(reader_lock);
        reader.reset();
    }
    {
        NET_EXCLUSIVE(writer_lock);
        unsent = static_cast<int>(writer.pending_frames());
        writer.reset();
    }
    {
        NET_EXCLUSIVE(reply_lock);
        uncollected = reply_holder.get_count();
        reply_holder.clear();
    }
    {
        NET_EXCLUSIVE(server_lock);
        uncollected += server_holder.get_count();
        server_holder.clear();
    }
    if (unsent > 0 || uncollected > 0)
        log_printf("master client: %d queued messages not sent and %d received messages not "
                   "collected, dropped at %s",
                   unsent, uncollected, moment);
    NET_EXCLUSIVE(kick_lock);
    kick_count = 0;
}
