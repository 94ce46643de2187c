// Fetches one document over HTTP/1.0 per connection. The caller queues a GET request once the
// connection is online; the server ends its response by closing the connection, and the whole
// response (at most 65535 bytes) is then kept for get_response, which hands out the body with
// every line end as CR LF.
//
// Who calls what: send_request and get_response on any caller thread; the hooks on the
// connection thread. reader_lock guards the reader and the held response, writer_lock the
// writer; no operation holds both.
#pragma once

#include <stdint.h>

#include "network/client/net_connect_thread.h"
#include "network/system/net_lock.h"
#include "network/system/net_stream_io.h"

class net_http_client : public net_connect_thread {
public:
    static constexpr uint32_t response_capacity = 65536;
    static constexpr int request_capacity = 512;  // 511 characters and a NUL

    net_http_client();
    ~net_http_client() override;

    // true when the request was queued; false when its text would exceed 511 characters or
    // the room left under the writer's 1024-byte limit (nothing queued either way). Without a
    // user agent (null or empty) no User-Agent line is sent.
    bool send_request(const char *path, const char *user_agent);
    // The held response's status code (0 when there is none). `*size` bytes of body at most
    // are copied to `out` (no NUL added); `*size` is set to the count written.
    int get_response(char *out, int *size);

    // The decimal number after the first space of the status line (the bytes before the first
    // CR or LF), however much blank space stands before it; 0 without such a space or number.
    static int parse_status_code(const uint8_t *bytes, uint32_t length);
    // Copies the body (everything after the first empty line) to `out`, dropping every CR and
    // writing each LF as CR LF, never more than `size` bytes and never half a line end;
    // returns the count written (0 when there is no empty line).
    static uint32_t extract_body(const uint8_t *response, uint32_t length, char *out,
                                 uint32_t size);
    // The request text into `buffer` (request_capacity bytes): its length, or -1 when it does
    // not fit.
    static int format_request(char *buffer, const char *path, const char *user_agent);

protected:
    int on_connect(int read_fd, int write_fd) override;
    int on_disconnect() override;
    int on_online() override;

private:
    // Moves what the reader holds behind what this connection received so far; false when the
    // response has reached the buffer's size and so cannot be held whole.
    bool collect_received();

    net_rwlock reader_lock;
    net_rwlock writer_lock;
    net_stream_reader reader;
    net_stream_writer writer;
    uint8_t response[response_capacity];
    int32_t response_length;
    int32_t status_code;
    uint32_t received;  // bytes of the current connection moved into `response` so far
};
