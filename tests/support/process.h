// Running the real programs from tests.
#pragma once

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
