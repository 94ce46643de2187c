// The real daylogd started by a test: its starting command run to its end, then the daemon
// followed by its pid. The test process must be a child subreaper (prctl
// PR_SET_CHILD_SUBREAPER), so that the daemon, orphaned by its double fork, comes to it and its
// exit status can be read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class daylogd_daemon {
public:
    ~daylogd_daemon() { end(); }
    // Ends a daemon still running (SIGKILL), so that a failed test leaves nothing behind.
    void end();

    // Runs `program` with `args` (its starting command returns once the daemon is ready) and
    // reads the daemon's pid from `pid_path`. "" when it runs; else what went wrong. With
    // `errors`, that gets what the starting command wrote to its standard error.
    std::string start(const std::string &program, const std::vector<std::string> &args, const std::string &pid_path,
                      std::string *errors = nullptr);

    // The daemon's exit status (1000 + signal); -1 when it has not ended within `timeout`.
    // Session leaders of the double fork that come this way are reaped on the side.
    int exit_status(std::chrono::milliseconds timeout);
    bool running();
    // SIGTERM, then the exit status (-1 when it did not end within 20 s).
    int terminate();
    pid_t pid() const { return daemon_pid; }

private:
    pid_t daemon_pid = 0;
    bool ended = false;
};
