#include "network/client/net_http_client.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "network/system/net_logging.h"

static const char source_path[] = "network/client/net_http_client";

namespace {

constexpr int reader_limit = 65536;
constexpr int writer_limit = 1024;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;

}  // namespace

net_http_client::net_http_client() : response(), response_length(0), status_code(0), received(0)
{
    if (reader_lock.init() != 0 || writer_lock.init() != 0) {
        NET_ERROR_REPORT();
        return;
    }
}

net_http_client::~net_http_client()
{
    if (reader_lock.destroy() != 0) log_printf("pthread_mutex_destroy: failed");
    if (writer_lock.destroy() != 0) log_printf("pthread_mutex_destroy: failed");
}

int net_http_client::format_request(char *buffer, const char *path, const char *user_agent)
{
    int length;
    if (user_agent != nullptr && user_agent[0] != '\0') {
        length = snprintf(buffer, request_capacity, "GET %s HTTP/1.0\nUser-Agent: %s\n\n", path,
                          user_agent);
    } else {
        length = snprintf(buffer, request_capacity, "GET %s HTTP/1.0\n\n", path);
    }
    // A cut request line would ask for another document: refuse it whole.
    if (length < 0 || length >= request_capacity) return -1;
    return length;
}

bool net_http_client::send_request(const char *path, const char *user_agent)
{
    char request[request_capacity];
    int length = format_request(request, path, user_agent);
    if (length < 0) return false;
    bool queued;
    {
        NET_EXCLUSIVE(writer_lock);
        queued = writer.write(request, static_cast<uint32_t>(length)) == 1;
    }
    if (queued) wake_thread();
    return queued;
}

int net_http_client::get_response(char *out, int *size)
{
    NET_SHARED(reader_lock);
    uint32_t room = *size > 0 ? static_cast<uint32_t>(*size) : 0;
    *size =
        static_cast<int>(extract_body(response, static_cast<uint32_t>(response_length), out, room));
    return status_code;
}

int net_http_client::parse_status_code(const uint8_t *bytes, uint32_t length)
{
    // Only the status line counts: a number on a later line is no status code.
    uint32_t line_end = 0;
    while (line_end < length && bytes[line_end] != CR && bytes[line_end] != LF) ++line_end;
    const uint8_t *space = static_cast<const uint8_t *>(memchr(bytes, ' ', line_end));
    if (space == nullptr) return 0;
    uint32_t at = static_cast<uint32_t>(space - bytes) + 1;
    // However much blank space stands before the number, the copy starts at the number.
    while (at < line_end && isspace(bytes[at])) ++at;
    // strtoul needs a terminated text; the response itself is not terminated.
    char number[64];
    uint32_t n = line_end - at < sizeof number - 1 ? line_end - at : sizeof number - 1;
    memcpy(number, bytes + at, n);
    number[n] = '\0';
    return static_cast<int>(strtoul(number, nullptr, 10));
}

uint32_t net_http_client::extract_body(const uint8_t *bytes, uint32_t length, char *out,
                                       uint32_t size)
{
    int line_feeds = 0;
    uint32_t written = 0;
    for (uint32_t i = 0; i < length && written < size; ++i) {
        uint8_t byte = bytes[i];
        if (byte == CR) continue;
        if (line_feeds < 2) {
            line_feeds = byte == LF ? line_feeds + 1 : 0;
            continue;
        }
        if (byte == LF) {
            if (size - written < 2) break;  // a line end is written whole or not at all
            out[written++] = static_cast<char>(CR);
        }
        out[written++] = static_cast<char>(byte);
    }
    return written;
}

int net_http_client::on_connect(int read_fd, int write_fd)
{
    {
        NET_EXCLUSIVE(reader_lock);
        reader.open(read_fd, reader_limit);
        reader.reset();
        response_length = 0;
        status_code = 0;
        received = 0;
    }
    NET_EXCLUSIVE(writer_lock);
    writer.open(write_fd, writer_limit);
    writer.reset();
    return 1;
}

int net_http_client::on_disconnect()
{
    {
        NET_EXCLUSIVE(reader_lock);
        reader.reset();
    }
    NET_EXCLUSIVE(writer_lock);
    writer.reset();
    return 1;
}

bool net_http_client::collect_received()
{
    received += reader.read(response + received, response_capacity - received);
    return received < response_capacity;
}

int net_http_client::on_online()
{
    {
        NET_EXCLUSIVE(reader_lock);
        reader.step();
        // The reader's buffer would fill up before the server's close could be seen: keep it
        // drained, and give up on a response that cannot be held whole.
        if (!collect_received()) {
            log_printf("http response of %u bytes or more dropped", response_capacity);
            received = 0;
            return 0;
        }
        int status = reader.get_status();
        if (status == STREAM_CLOSE) {
            response_length = static_cast<int32_t>(received);
            status_code = parse_status_code(response, received);
            return 0;
        }
        if (status == STREAM_ERROR) return 0;
    }
    return finish_stream_pass(reader, reader_lock, writer, writer_lock);
}
