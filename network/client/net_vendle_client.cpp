#include "network/client/net_vendle_client.h"

#include <errno.h>
#include <stdio.h>

#include "network/system/net_logging.h"

static const char source_path[] = "network/client/net_vendle_client";

namespace {

constexpr int reader_limit = 256;
constexpr int writer_limit = 256;

}  // namespace

reply_array::~reply_array() { delete[] values; }

void reply_array::allocate()
{
    if (values != nullptr) return;
    values = new int32_t[default_capacity];
    capacity = default_capacity;
    count = 0;
}

bool reply_array::push(int32_t value)
{
    if (values == nullptr || count >= capacity) return false;
    values[count++] = value;
    return true;
}

bool reply_array::pop(int32_t *value)
{
    if (values == nullptr || count == 0) return false;
    if (value == nullptr) return true;
    *value = values[0];
    for (int32_t i = 1; i < count; ++i) values[i - 1] = values[i];
    --count;
    return true;
}

net_vendle_client::net_vendle_client() : take_buffer(), answer_held(0), answer_lost(0)
{
    if (reader_lock.init() != 0 || writer_lock.init() != 0) {
        NET_ERROR_REPORT();
        return;  // without the reply array no answer can be queued
    }
    replies.allocate();
}

net_vendle_client::~net_vendle_client()
{
    if (reader_lock.destroy() != 0) log_printf("pthread_mutex_destroy: failed");
    if (writer_lock.destroy() != 0) log_printf("pthread_mutex_destroy: failed");
}

bool net_vendle_client::send_command(int value)
{
    uint8_t byte = static_cast<uint8_t>(value & 0xFF);
    bool queued;
    {
        NET_EXCLUSIVE(writer_lock);
        queued = writer.write(&byte, 1) == 1;
        if (queued) answer_timer.expect();
    }
    if (queued) wake_thread();
    return queued;
}

bool net_vendle_client::get_reply(int *value)
{
    NET_EXCLUSIVE(reader_lock);
    int32_t oldest;
    if (!replies.pop(value != nullptr ? &oldest : nullptr)) return false;
    if (value != nullptr) *value = oldest;
    return true;
}

void net_vendle_client::set_answer_timeout(int seconds)
{
    answer_timer.set_timeout(seconds);
    wake_thread();  // a shorter limit may have run out already
}

int net_vendle_client::on_connect(int read_fd, int write_fd)
{
    {
        NET_EXCLUSIVE(reader_lock);
        reader.open(read_fd, reader_limit);
        reader.reset();
        forget_answer();
    }
    answer_closed = false;
    NET_EXCLUSIVE(writer_lock);
    writer.open(write_fd, writer_limit);
    writer.reset();
    answer_timer.reset();  // under writer_lock: a command queued before now was discarded
    return 1;
}

int net_vendle_client::on_disconnect()
{
    {
        NET_EXCLUSIVE(reader_lock);
        reader.reset();
        forget_answer();
    }
    NET_EXCLUSIVE(writer_lock);
    writer.reset();
    return 1;
}

// Moves whatever the reader holds into the take buffer every pass, so that the reader's
// 256-byte limit never stops it short of the server's close, however long the answer.
void net_vendle_client::collect_answer()
{
    answer_held += reader.read(take_buffer + answer_held, sizeof take_buffer - answer_held);
    // Bytes past the take buffer could never be queued: count them and let them go.
    uint8_t spill[256];
    while (uint32_t n = reader.read(spill, sizeof spill)) answer_lost += n;
}

void net_vendle_client::queue_answer()
{
    uint32_t dropped = answer_lost;
    for (uint32_t i = 0; i < answer_held; ++i) {
        if (!replies.push(take_buffer[i])) ++dropped;
    }
    if (dropped) log_printf("vendle reply queue full: %u values dropped", dropped);
    forget_answer();
}

void net_vendle_client::forget_answer()
{
    answer_held = 0;
    answer_lost = 0;
}

// The server's close completes the answer: from then on only a command queued later is timed.
// Silence before the close, with a command outstanding, ends the connection.
bool net_vendle_client::answer_overdue(bool bytes_arrived)
{
    long silent = 0;
    if (!answer_timer.overdue(bytes_arrived, pass_waiter(), &silent)) return false;
    char peer[160];
    describe_peer(peer, sizeof peer);
    log_printf("vendle answer from %s: nothing came for %ld s", peer, silent);
    errno = ETIMEDOUT;
    NET_ERROR_REPORT();
    return true;
}

int net_vendle_client::on_online()
{
    bool arrived;
    bool closed_now = false;
    // A command queued from here on may miss the close's answer: it stays timed.
    const uint32_t commands_made = answer_timer.requests_made();
    {
        NET_EXCLUSIVE(reader_lock);
        arrived = reader.step() > 0;
        collect_answer();
        int status = reader.get_status();
        if (status == STREAM_CLOSE) {
            queue_answer();
            closed_now = !answer_closed;
            answer_closed = true;
        }
        if (status == STREAM_ERROR) return 0;
    }
    if (closed_now) {
        after_answer_closed();
        NET_EXCLUSIVE(writer_lock);  // as send_command's expect
        answer_timer.answered(commands_made);
    }
    if (answer_overdue(arrived)) return 0;
    return finish_stream_pass(reader, reader_lock, writer, writer_lock);
}
