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

void net_http_file_sink::discard()
{
    if (fd == -1) return;
    (void)close(fd);  // the file is dropped either way
    fd = -1;
    (void)unlink(temporary);  // gone or not, the target keeps its contents
}

bool net_http_file_sink::open(const char *file)
{
    discard();
    status = 0;
    write_failed = false;
    bytes_written = 0;
    failure_text[0] = '\0';
    const size_t length = strlen(file);
    // A cut name would be another file.
    if (length == 0 || length >= sizeof target) {
        snprintf(failure_text, sizeof failure_text, "file name of %zu characters refused", length);
        return false;
    }
    memcpy(target, file, length + 1);
    snprintf(temporary, sizeof temporary, "%s.tmp", target);
    fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) {
        fail("create", temporary, errno);
        return false;
    }
    return true;
}

bool net_http_file_sink::begin_body(int code)
{
    status = code;
    return code / 100 == 2 && fd != -1;
}

bool net_http_file_sink::take_body(const uint8_t *bytes, uint32_t n)
{
    while (n > 0) {
        const ssize_t done = write(fd, bytes, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            fail("write", temporary, done < 0 ? errno : ENOSPC);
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
    if (fd == -1) return false;
    if (!whole || status / 100 != 2 || write_failed) {
        discard();
        return false;
    }
    const int closed = close(fd);
    fd = -1;
    if (closed != 0) {
        fail("write", temporary, errno);
    } else if (rename(temporary, target) != 0) {
        fail("rename", temporary, errno);
    } else {
        return true;
    }
    (void)unlink(temporary);
    return false;
}
