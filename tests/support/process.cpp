#include "support/process.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

std::string read_whole_file(int fd)
{
    std::string all;
    char chunk[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = pread(fd, chunk, sizeof chunk, offset)) > 0) {
        all.append(chunk, static_cast<size_t>(n));
        offset += n;
    }
    return all;
}

namespace {

int temp_file()
{
    char path[] = "/tmp/net_process_XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    return fd;
}

}  // namespace

process_result run_program(const std::vector<std::string> &argv)
{
    int out_fd = temp_file();
    int err_fd = temp_file();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    process_result result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_whole_file(out_fd), read_whole_file(err_fd)};
    close(out_fd);
    close(err_fd);
    return result;
}
