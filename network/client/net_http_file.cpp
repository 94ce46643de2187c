/*
 * Stores a response body through a temporary file: open clears the state of the last fetch and
 * creates the file, begin_body records the status, take_body writes and counts each piece, and
 * finish either commits the file or discards it.
 */
#include "network/client/net_http_file.h"

#include <stdio.h>

net_http_file_sink::~net_http_file_sink() { discard(); }

void net_http_file_sink::discard() { file.discard(); }

bool net_http_file_sink::open(const char *target)
{
    // Removes any temporary file left by an earlier open before creating a new one.
    discard();
    status = 0;
    write_failed = false;
    bytes_written = 0;
    failure_text[0] = '\0';
    if (file.create_beside(target, 0644)) return true;
    snprintf(failure_text, sizeof failure_text, "%s", file.failure());
    return false;
}

bool net_http_file_sink::begin_body(int code)
{
    status = code;
    // On false the response still reads the body to its end but never calls take_body; for
    // example, 404 / 100 gives 4, not 2.
    return code / 100 == 2 && file.is_open();
}

bool net_http_file_sink::take_body(const uint8_t *bytes, uint32_t n)
{
    if (!file.write(bytes, n)) {
        snprintf(failure_text, sizeof failure_text, "%s", file.failure());
        write_failed = true;
        return false;
    }
    bytes_written += n;
    return true;
}

bool net_http_file_sink::finish(bool whole)
{
    if (!file.is_open()) return false;
    if (!whole || status / 100 != 2 || write_failed) {
        discard();
        return false;
    }
    if (file.commit()) return true;
    snprintf(failure_text, sizeof failure_text, "%s", file.failure());
    return false;
}
