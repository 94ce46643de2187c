// Running the real programs from tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct process_result {
    int exit_status;  // -1 when it did not end normally
    std::string out;
    std::string err;
};

// Everything in the file behind `fd`, from its start (the descriptor's offset is not used).
std::string read_whole_file(int fd);

// Runs `argv` to its end with no standard input; collects both output streams.
process_result run_program(const std::vector<std::string> &argv);

// Starts `argv` with standard input, output and error on /dev/null; the process id, or -1.
pid_t start_program(const std::vector<std::string> &argv);

// Sends `signal_number` to a process from start_program and waits for its end: the signal that
// ended it, or -1 when it exited by itself.
int end_by_signal(pid_t pid, int signal_number);
