/*
 * Runs programs as child processes for tests. spawn forks and execs with the standard streams
 * redirected. run_program waits for the child to end and reads both outputs back from unlinked
 * temporary files. end_by_signal signals a started child and reports the signal that ended it.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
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
    // Reading uses its own offset from 0 and stops at end of file (0) or at an error (-1), keeping
    // whatever was read before that.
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

// Starts `argv` with standard input on /dev/null and standard output and error on the given
// descriptors (-1: /dev/null too); the process id, or -1.
pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd)
{
    std::vector<char *> args;  // made before the fork: the child only calls what is safe there
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Flushing before the fork keeps the child from writing the parent's buffered output a second
    // time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(out_fd == -1 ? null_fd : out_fd, 1);
        dup2(err_fd == -1 ? null_fd : err_fd, 2);
        // execv does no PATH search, so argv[0] must be a path; a failed exec ends the child with
        // 127, which run_program reports as exit status 127.
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

process_result run_program(const std::vector<std::string> &argv)
{
    int out_fd = temp_file();
    int err_fd = temp_file();
    pid_t pid = spawn(argv, out_fd, err_fd);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    // A failed fork or a child ended by a signal gives -1; a child killed by SIGKILL gives -1, not
    // 137.
    process_result result{pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                          read_whole_file(out_fd), read_whole_file(err_fd)};
    close(out_fd);
    close(err_fd);
    return result;
}

pid_t start_program(const std::vector<std::string> &argv) { return spawn(argv, -1, -1); }

int end_by_signal(pid_t pid, int signal_number)
{
    if (pid <= 0 || kill(pid, signal_number) != 0) return -1;
    int status = 0;
    // A blocking wait reaps the child; if it exited by itself, the result is -1.
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}
