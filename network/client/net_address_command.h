// The address command: a shell command of the owner's that says where a connection goes, by
// printing a host word, a port number and a time-out in seconds, separated by white space
// (for example "10.0.0.5 32400 20"). It is run at the start of each connect attempt.
#pragma once

struct net_address_command_output {
    char host[128];  // at most 127 characters
    int port;
    int timeout_seconds;
};

// Runs `command` through /bin/sh, reads the three fields from the start of its output into
// `out` and waits for the command. Returns how many fields were read, in order (0 to 3: the
// fields after a missing one are not read, and stay as they were in `out`), or -1 with errno
// set when the command could not be started or waited for.
int net_run_address_command(const char *command, net_address_command_output *out);
