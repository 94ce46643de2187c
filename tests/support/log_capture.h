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
