// daylogd: receives report datagrams on UDP port 32730, writes each report as one line of its
// log, and runs the daily script at 02:00 UTC+9. Start-up reads top to bottom in the order it
// happens; shutdown undoes it in reverse.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "network/server/net_report_server.h"
#include "network/system/net_logging.h"

static const char source_path[] = "network/server/daylogd_main";

namespace {

const char run_directory[] = "/var/run/daylogd/";
const char default_logdir[] = "";
constexpr mode_t private_directory_mode = 0700;
constexpr int no_pid_file = -1;
constexpr int other_instance = -2;

void print_usage(const char *program)
{
    log_printf("Usage: %s [options]", program);
    log_printf("%s", "");
    log_printf("\t-l NAME, --logdir=NAME");
    log_printf("\t\tspecify logdir (default is %s)", default_logdir);
    log_printf("\t-v, --verbose");
    log_printf("\t\tstart with verbose mode");
    log_printf("\t-h, --help");
    log_printf("\t\tshow this message");
    log_printf("%s", "");
}

// Fills `logdir` (256 bytes) from -l; prints the usage and ends the process on -h or a bad
// option.
void read_options(int argc, char **argv, char *logdir)
{
    static const struct option long_options[] = {
        {"logdir", required_argument, nullptr, 'l'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int option;
    while ((option = getopt_long(argc, argv, "vl:h", long_options, nullptr)) != -1) {
        switch (option) {
        case 'v':
            log_trace("verbose");
            break;
        case 'l':
            snprintf(logdir, 256, "%s", optarg);
            log_trace("logdir = %s", logdir);
            break;
        default:
            print_usage(argv[0]);
            log_flush();
            _exit(0);
        }
    }
}

void fail_start(int line)
{
    log_error_report(source_path, line);
    _exit(1);
}

// Leaves the terminal: fork, new session, fork again. Returns in the daemon only; the
// starting process ends with status 0 here.
void detach()
{
    pid_t pid = fork();
    if (pid == -1) fail_start(__LINE__);
    if (pid != 0) _exit(0);
    if (chdir("/") != 0) fail_start(__LINE__);
    if (setsid() == -1) fail_start(__LINE__);
    pid = fork();
    if (pid == -1) fail_start(__LINE__);
    if (pid != 0) _exit(0);
}

void make_directory(const char *path)
{
    if (mkdir(path, private_directory_mode) != 0 && errno != EEXIST) NET_ERROR_REPORT();
}

// Opens the pid file, locks it and writes this process's id into it. The lock lives as long
// as the returned descriptor, so a second daemon learns here, before it truncates any file,
// that one is running. Returns the descriptor, no_pid_file (reported; start-up goes on), or
// other_instance (reported; the caller must end without touching the running one's files).
int claim_pid_file(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1) {
        NET_ERROR_REPORT();
        return no_pid_file;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            log_printf("%s is locked: another daylogd is running", path);
        else
            NET_ERROR_REPORT();
        close(fd);
        return other_instance;
    }
    char text[16];
    int length = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) != 0 || write(fd, text, static_cast<size_t>(length)) != length)
        NET_ERROR_REPORT();
    return fd;
}

// Removes the pid file this start wrote, then lets its lock go.
void release_pid_file(int fd, const char *path)
{
    if (fd < 0) return;
    if (unlink(path) != 0) NET_ERROR_REPORT();
    close(fd);
}

void on_sigterm(int) { log_trace("caught sigterm"); }

void sigterm_set(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
}

// Blocked from before the pid file names this process: every SIGTERM then waits for
// sigtimedwait, so each one leads to the full shutdown, however early it comes. The threads
// inherit the mask.
void block_sigterm()
{
    sigset_t term;
    sigterm_set(&term);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
}

// The handler only traces; with SIGTERM blocked it runs only if the mask is ever lifted.
void install_sigterm_handler()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_sigterm;
    sigterm_set(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    if (sigaction(SIGTERM, &action, nullptr) != 0) NET_ERROR_REPORT();
}

// Waits in one-second slices until SIGTERM arrives or the receiver has failed.
void wait_for_end(net_report_server *server)
{
    sigset_t term;
    sigterm_set(&term);
    const struct timespec slice = {1, 0};
    for (;;) {
        if (sigtimedwait(&term, nullptr, &slice) == SIGTERM) {
            log_printf("break by signal");
            return;
        }
        if (server->get_status() == net_report_server::ERROR) {
            log_printf("break by error");
            return;
        }
        sched_yield();
    }
}

}  // namespace

int main(int argc, char **argv)
{
    char logdir[256] = "";
    read_options(argc, argv, logdir);
    detach();
    block_sigterm();

    make_directory(run_directory);
    char pid_path[sizeof run_directory + 16];
    snprintf(pid_path, sizeof pid_path, "%s/%d.pid", run_directory, report_port);
    int pid_fd = claim_pid_file(pid_path);
    if (pid_fd == other_instance) return 1;

    log_timed_flush_on();
    FILE *log = nullptr;
    if (logdir[0] != '\0') {
        make_directory(logdir);
        char log_path[sizeof logdir + 16];
        snprintf(log_path, sizeof log_path, "%s/%d.log", logdir, report_port);
        log_timed_flush_on();
        log = log_open(log_path);
    }
    install_sigterm_handler();

    net_report_server *server = new net_report_server(report_port);
    int exit_status = 0;
    if (server->is_ready() && server->start()) {
        wait_for_end(server);
        server->stop();
    } else {
        exit_status = 1;  // the reason is in the log already
    }
    delete server;

    release_pid_file(pid_fd, pid_path);
    if (log != nullptr) log_close(log);
    log_timed_flush_off();
    return exit_status;
}
