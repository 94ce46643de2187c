#include "network/client/net_http_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

net_http_file_sink::~net_http_file_sink() { discard(); }

void net_http_file_sink::fail(const char *what, const char *name, int error)
{
    char error_text[128];
    snprintf(failure_text, sizeof failure_text, "cannot %s %s: %s", what, name,
             strerror_r(error, error_text, sizeof error_text));
}

void net_http_file_sink::discard() { file.discard(); }

bool net_http_file_sink::open(const char *target)
{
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
    return code / 100 == 2 && file.is_open();
}

bool net_http_file_sink::take_body(const uint8_t *bytes, uint32_t n)
{
    while (n > 0) {
        const ssize_t done = write(file.descriptor(), bytes, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            fail("write", file.temporary_name(), done < 0 ? errno : ENOSPC);
            write_failed = true;
            return false;
        }
        bytes += done;
        n -= static_cast<uint32_t>(done);
        bytes_written += static_cast<uint64_t>(done);
    }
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
