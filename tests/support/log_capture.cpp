/*
 * Redirects standard error into an unlinked temporary file while a log_capture lives, reads the
 * whole capture back on demand, and offers text filters that strip line stamps and rewrite known
 * connection reports into a fixed form that tests can compare.
 */
#include "support/log_capture.h"

#include "support/process.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>

log_capture::log_capture()
{
    fflush(stderr);
    char path[] = "/tmp/net_log_capture_XXXXXX";
    file_fd = mkstemp(path);
    // The file is unlinked at once: the open descriptor keeps it alive, and nothing is left in
    // /tmp once it is closed.
    unlink(path);
    saved_fd = dup(2);
    dup2(file_fd, 2);
}

log_capture::~log_capture()
{
    fflush(stderr);
    dup2(saved_fd, 2);
    close(saved_fd);
    close(file_fd);
}

std::string log_capture::text()
{
    fflush(stderr);
    // The capture is read by offset from its start, so the write position that fd 2 shares with
    // file_fd is not disturbed.
    return read_whole_file(file_fd);
}

std::string log_capture::messages() { return strip_stamps(text()); }

std::string strip_stamps(const std::string &log)
{
    std::string out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(pos, end - pos);
        // A line starting with '<' loses everything up to and including the first "> ", so "<s>
        // Error: x" becomes "Error: x"; a line with no "> " is kept whole.
        if (!line.empty() && line[0] == '<') {
            size_t close = line.find("> ");
            if (close != std::string::npos) line = line.substr(close + 2);
        }
        out += line;
        // A newline is only put back where the input had one, so a last line without '\n' stays
        // without it.
        if (end < log.size()) out += '\n';
        pos = end + 1;
    }
    return out;
}

std::string mark_refused_connect(const std::string &messages)
{
    static const std::regex refused(
        R"(Error: network/client/net_connect_thread\(\d+\): Connection refused\n)");
    return std::regex_replace(messages, refused, "<refused>\n");
}

std::string drop_reset_report(const std::string &messages)
{
    static const std::regex reset(
        R"(Error: network/system/net_stream_io\(\d+\): Connection reset by peer\n)");
    return std::regex_replace(messages, reset, "");
}
