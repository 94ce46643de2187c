// Captures what the process writes to standard error (the log) while the object lives.
#pragma once

#include <string>

class log_capture {
public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    // Everything logged since construction (flushes standard error first).
    std::string text();
    // The log lines with their "<stamp> " prefix removed.
    std::string messages();

private:
    int saved_fd;
    int file_fd;
};

// Removes the "<...> " time stamp from the front of every line.
std::string strip_stamps(const std::string &log);

// The connection thread's report of a refused connect as "<refused>", its line number left out.
std::string mark_refused_connect(const std::string &messages);
// Without the stream's reports of a reset connection, which a server closing before it has
// read the request may or may not cause, depending on who is first.
std::string drop_reset_report(const std::string &messages);
