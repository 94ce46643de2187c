// daylogd: receives report datagrams on UDP port 32730, writes each report as one line of its
// log, and runs the daily script at 02:00 UTC+9. Start-up reads top to bottom in the order it
// happens; shutdown undoes it in reverse. The starting command stays until the daemon is ready
// or has failed to start, and ends with 0 or 1 accordingly, so that a service manager (or a
// shell) learns the truth from its exit status.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "network/server/net_allowed_senders.h"
#include "network/server/net_report_counters.h"
#include "network/server/net_report_server.h"
#include "network/system/net_logging.h"

// The path its error reports have always named, which log readers match; it stays as the
// file moves.
static const char source_path[] = "network/server/daylogd_main";

namespace {

const char run_directory[] = "/var/run/daylogd/";
// How often the counters file is replaced while the daemon runs.
constexpr time_t counters_period_seconds = 10;
constexpr mode_t private_directory_mode = 0700;
constexpr int usage_error = 2;  // as getopt programs report a bad command line
constexpr int version_option = 256;  // --version has no short form

// The usage, as plain text: on standard output when asked for, on standard error after a bad
// command line.
void print_usage(FILE *out, const char *program)
{
    fprintf(out,
            "Usage: %s [options]\n"
            "\n"
            "\t-a NET, --allow=NET\n"
            "\t\ttake reports only from NET: an IPv4 address or a.b.c.d/n (several\n"
            "\t\tseparated by commas, or the option repeated); without it, from all\n"
            "\t-l NAME, --logdir=NAME\n"
            "\t\twrite the log to NAME/%d.log (a relative NAME is taken from the\n"
            "\t\tcurrent directory); without it, log lines go to standard error\n"
            "\t-m NAME, --metricsdir=NAME\n"
            "\t\talso write the counters file NAME/%d.prom, readable by all\n"
            "\t-v, --verbose\n"
            "\t\taccepted for compatibility; changes nothing\n"
            "\t-h, --help\n"
            "\t\tshow this message\n"
            "\t--version\n"
            "\t\tshow the version\n"
            "\n",
            program, report_port, report_port);
}

// A network of -a that is none: the complaint names it, then the usage follows, as after any
// bad command line.
void refuse_network(const char *program, const char *refused)
{
    net_ipv4_network network;
    if (net_parse_ipv4_network(refused, &network))
        fprintf(stderr, "%s: -a/--allow: %s is one network too many (at most %d)\n", program, refused,
                net_max_allowed_networks);
    else
        fprintf(stderr, "%s: -a/--allow: '%s' is not an IPv4 address or network a.b.c.d/n (n from 0 to 32)\n",
                program, refused);
    print_usage(stderr, program);
    _exit(usage_error);
}

// Fills `logdir` from -l and `metricsdir` from -m (256 bytes each) and `allowed` from each -a.
// Prints the usage and ends the process: on standard output with 0 on -h, on standard error
// with usage_error on an unknown option, a missing argument or a bad network. --version prints
// "daylogd <version>" and ends with 0.
void read_options(int argc, char **argv, char *logdir, char *metricsdir, net_allowed_senders *allowed)
{
    static const struct option long_options[] = {
        {"allow", required_argument, nullptr, 'a'},
        {"logdir", required_argument, nullptr, 'l'},
        {"metricsdir", required_argument, nullptr, 'm'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, version_option},
        {nullptr, 0, nullptr, 0},
    };
    int option;
    while ((option = getopt_long(argc, argv, "a:vl:m:h", long_options, nullptr)) != -1) {
        switch (option) {
        case 'a': {
            char refused[net_network_text_size];
            if (!allowed->add_list(optarg, refused)) refuse_network(argv[0], refused);
            break;
        }
        case 'v':
            log_trace("verbose");
            break;
        case 'l':
            snprintf(logdir, 256, "%s", optarg);
            log_trace("logdir = %s", logdir);
            break;
        case 'm':
            snprintf(metricsdir, 256, "%s", optarg);
            break;
        case 'h':
            print_usage(stdout, argv[0]);
            _exit(fflush(stdout) == 0 ? 0 : 1);
        case version_option:
            printf("daylogd %s\n", NET_VERSION);
            _exit(fflush(stdout) == 0 ? 0 : 1);
        default:
            print_usage(stderr, argv[0]);
            _exit(usage_error);
        }
    }
}

// Reports the failed call at `line` and what it was for, then ends the process.
void fail_start(int line, const char *what)
{
    log_error_report(source_path, line);
    log_printf("%s", what);
    _exit(1);
}

// In the starting process: waits for the daemon's word on the readiness pipe. 0 when it came;
// 1 when the pipe closed without it, that is when the session leader or the daemon ended
// during start-up (each has written its reason to this same standard error).
int wait_for_daemon(int ready_fd, pid_t session_leader)
{
    char word;
    ssize_t n;
    while ((n = read(ready_fd, &word, 1)) == -1 && errno == EINTR) {
    }
    while (waitpid(session_leader, nullptr, 0) == -1 && errno == EINTR) {
    }
    return n == 1 ? 0 : 1;
}

// Leaves the terminal: fork, new session, fork again. The starting process does not return:
// it ends once the daemon is ready or gone. Returns, in the daemon only, the write end of the
// readiness pipe.
int detach()
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) fail_start(__LINE__, "cannot make the readiness pipe");
    pid_t pid = fork();
    if (pid == -1) fail_start(__LINE__, "cannot fork");
    if (pid != 0) {
        close(ready[1]);
        _exit(wait_for_daemon(ready[0], pid));
    }
    close(ready[0]);
    if (chdir("/") != 0) fail_start(__LINE__, "cannot change to the directory /");
    if (setsid() == -1) fail_start(__LINE__, "cannot start a new session");
    pid = fork();
    if (pid == -1) fail_start(__LINE__, "cannot fork");
    if (pid != 0) _exit(0);
    return ready[1];
}

// Makes a directory unless it exists; false (reported, with its name) when it cannot be made.
bool make_directory(const char *path)
{
    if (mkdir(path, private_directory_mode) == 0 || errno == EEXIST) return true;
    NET_ERROR_REPORT();
    log_printf("cannot make the directory %s", path);
    return false;
}

// make_directory for `path` and for each missing directory above it, top down.
bool make_directory_with_parents(const char *path)
{
    char partial[PATH_MAX];
    snprintf(partial, sizeof partial, "%s", path);
    for (char *slash = strchr(partial + 1, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        const bool made = make_directory(partial);
        *slash = '/';
        if (!made) return false;
    }
    return make_directory(path);
}

// The daemon runs from "/": a relative directory (`what`: the log's or the counters') is taken
// from the directory daylogd was started from, before it detaches. Fills `resolved` (`size`
// bytes); false (reported) when the current directory cannot be read or the whole name does
// not fit.
bool resolve_directory(const char *what, const char *given, char *resolved, size_t size)
{
    if (given[0] == '/' || given[0] == '\0') {
        snprintf(resolved, size, "%s", given);
        return true;
    }
    char current[PATH_MAX];
    if (getcwd(current, sizeof current) == nullptr) {
        NET_ERROR_REPORT();
        log_printf("cannot read the current directory, which the %s %s is relative to", what, given);
        return false;
    }
    const char *separator = strcmp(current, "/") == 0 ? "" : "/";
    if (static_cast<size_t>(snprintf(resolved, size, "%s%s%s", current, separator, given)) >= size) {
        log_printf("the %s %s%s%s is too long", what, current, separator, given);
        return false;
    }
    return true;
}

// Opens and locks the pid file at `path`; the descriptor, or -1 (reported) when it cannot be
// opened or another daemon holds its lock.
int open_and_lock(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1) {
        NET_ERROR_REPORT();
        log_printf("cannot open the pid file %s", path);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            log_printf("%s is locked: another daylogd is running", path);
        } else {
            NET_ERROR_REPORT();
            log_printf("cannot lock the pid file %s", path);
        }
        close(fd);
        return -1;
    }
    return fd;
}

// True when the file open at `fd` is still the one at `path`.
bool still_at_path(int fd, const char *path)
{
    struct stat opened, named;
    if (fstat(fd, &opened) != 0 || stat(path, &named) != 0) return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Makes the run directory, then opens and locks the pid file in it. The lock lives as long as
// the returned descriptor, so a second daemon learns here, before it truncates any file, that
// one is running. A stopping daemon removes its file while it holds the lock: a lock that
// comes just after that is on a removed file and holds nothing, so the path is opened again.
// Returns the descriptor, or -1 (reported) when this daemon cannot run; the file of a running
// daemon is left as it is.
int claim_pid_file(const char *path)
{
    if (!make_directory(run_directory)) return -1;
    constexpr int attempts = 10;  // each retry needs a daemon that stopped just then
    for (int attempt = 0; attempt < attempts; ++attempt) {
        int fd = open_and_lock(path);
        if (fd == -1) return -1;
        if (still_at_path(fd, path)) return fd;
        close(fd);
    }
    log_printf("cannot claim the pid file %s: it was replaced %d times", path, attempts);
    return -1;
}

// Writes this process's id into the claimed pid file (decimal, one line); done last, so that
// only a daemon that runs names itself there. False (reported) when it could not.
bool write_pid(int fd, const char *path)
{
    char text[16];
    int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(length), 0) == length) return true;
    NET_ERROR_REPORT();
    log_printf("cannot write the pid file %s", path);
    return false;
}

// Removes the pid file this start claimed, then lets its lock go.
void release_pid_file(int fd, const char *path)
{
    if (unlink(path) != 0) {
        NET_ERROR_REPORT();
        log_printf("cannot remove the pid file %s", path);
    }
    close(fd);
}

// Opens the log in `logdir` (made, with any missing parent, when missing); null (reported)
// when it cannot be opened.
FILE *open_log(const char *logdir, const char *path)
{
    if (!make_directory_with_parents(logdir)) return nullptr;
    FILE *log = log_open(path);
    if (log == nullptr) log_printf("cannot open the log %s", path);
    return log;
}

// Shows the starting command, on the standard error it started the daemon with, what a
// failed start-up wrote to the log after the log took standard error over: the reason. Read
// from the file the log holds open, not by its name, which another may have taken meanwhile.
void show_log(int starter_errors)
{
    log_flush();
    char open_log[64];
    snprintf(open_log, sizeof open_log, "/proc/self/fd/%d", STDERR_FILENO);
    int log = open(open_log, O_RDONLY | O_CLOEXEC);
    if (log == -1) return;
    char chunk[4096];
    ssize_t n;
    while ((n = read(log, chunk, sizeof chunk)) > 0 && write(starter_errors, chunk, static_cast<size_t>(n)) == n) {
    }
    close(log);
}

// Tells the starting command that the daemon runs; a starting command that is gone already
// changes nothing (SIGPIPE is blocked).
void report_ready(int ready_fd)
{
    const char ready = 0;
    ssize_t ignored = write(ready_fd, &ready, 1);
    (void)ignored;
    close(ready_fd);
}

// The signals the main thread waits for: SIGTERM ends the daemon, SIGHUP reopens the log,
// SIGUSR1 writes the counters file now.
void waited_signals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGUSR1);
}

// The waited signals are blocked from before the pid file names this process, and stay
// blocked: every SIGTERM waits for sigtimedwait, so each one leads to the full shutdown,
// however early it comes (no handler is needed, none could run), and a SIGHUP or SIGUSR1 never
// ends the daemon by its default action. SIGPIPE is blocked so that writing to a starting
// command that has gone away cannot end the daemon. The threads inherit the mask.
void block_signals()
{
    sigset_t blocked;
    waited_signals(&blocked);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

// Tells the operator, when only some senders are taken, which ones.
void log_allowed_senders(const net_allowed_senders &allowed)
{
    if (!allowed.restricts()) return;
    char list[net_max_allowed_networks * sizeof "255.255.255.255/32, "] = "";
    size_t used = 0;
    for (int i = 0; i < allowed.size(); ++i) {
        char network[sizeof "255.255.255.255/32"];
        net_format_ipv4_network(allowed.network(i), network, sizeof network);
        used += static_cast<size_t>(snprintf(list + used, sizeof list - used, "%s%s", i == 0 ? "" : ", ", network));
    }
    log_printf("allowed senders: %s; datagrams from others are dropped", list);
}

void publish_counters(const net_report_server *server, net_counters_publisher *counters)
{
    net_counters_snapshot values;
    server->collect_counters(&values);
    counters->publish(values);
}

// A counters directory that cannot be written does not stop the daemon (reports come first),
// but the operator hears of it from the starting command at once, not only in the log:
// one line on `starter_errors` for each such directory.
void tell_unwritable_counters(int starter_errors, const net_counters_publisher &counters)
{
    for (int i = 0; i < net_counters_publisher::max_targets; ++i) {
        int error = 0;
        const char *directory = counters.failing_directory(i, &error);
        if (directory == nullptr) continue;
        char reason[256];
        dprintf(starter_errors, "daylogd: cannot write its counters file in the directory %s (%s); running without it\n",
                directory, strerror_r(error, reason, sizeof reason));
    }
}

time_t monotonic_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// SIGHUP: the log goes on in a new file of its name, so that rotation can rename the old one
// without losing a line. Without a log file (lines on the inherited standard error) there is
// nothing to reopen. Handed to the server without waiting: a running daily script holds the
// log, and this thread must stay free for the signals and the counters meanwhile.
void reopen_log(net_report_server *server, const char *log_path)
{
    if (log_path[0] != '\0') server->request_log_reopen(log_path);
}

// Waits in one-second slices until SIGTERM arrives or the receiver has failed, reopening the
// log (`log_path`, empty for none) on each SIGHUP, and replacing the counters file every 10
// seconds and on SIGUSR1. False when the receiver failed: the daemon then ends with status 1,
// so that a service manager sees a failure (and may restart it) rather than an ordered stop.
bool wait_for_end(net_report_server *server, const char *log_path, net_counters_publisher *counters)
{
    sigset_t signals;
    waited_signals(&signals);
    const struct timespec slice = {1, 0};
    time_t next_publish = monotonic_seconds() + counters_period_seconds;
    for (;;) {
        switch (sigtimedwait(&signals, nullptr, &slice)) {
        case SIGTERM:
            // Out at once: the stop may wait for a running daily script, and the log then
            // shows that it is under way.
            log_printf("break by signal");
            log_flush();
            return true;
        case SIGHUP:
            reopen_log(server, log_path);
            break;
        case SIGUSR1:
            publish_counters(server, counters);
            break;
        default:  // the slice has passed
            break;
        }
        if (monotonic_seconds() >= next_publish) {
            publish_counters(server, counters);
            next_publish = monotonic_seconds() + counters_period_seconds;
        }
        if (server->get_status() == net_report_server::ERROR) {
            log_printf("break by error");
            return false;
        }
    }
}

// A program started with some of descriptors 0-2 closed would get them back for the first
// things it opens (the readiness pipe, the pid file, the socket), and the log's set-up, which
// points 0-2 elsewhere, would then close those. Each closed one is taken by /dev/null first.
void fill_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) _exit(1);  // nowhere to report to; only fd itself could be free
    }
}

// What start-up has set up so far, in the order it did; tear_down undoes it in reverse.
struct daemon_run {
    int ready_fd = -1;  // the readiness pipe to the starting command
    char pid_path[sizeof run_directory + 16] = "";
    int pid_fd = -1;  // the claimed pid file, locked
    bool timed_flush = false;
    char log_path[PATH_MAX + 16] = "";  // empty: log lines on the inherited standard error
    // Once the log has standard error, the reason of a failed start must still reach the
    // starting command: a copy of the stream it started the daemon with, kept until ready.
    int starter_errors = -1;
    FILE *log = nullptr;
    net_report_server *server = nullptr;
    bool started = false;  // the server's threads run
    bool ready = false;    // the starting command has been told so
};

// Start-up after the detach, top to bottom in the order it happens. False (each failure
// reported) when the daemon cannot run; `run` then holds what is to be undone.
bool start_up(daemon_run *run, const char *logdir, const net_allowed_senders &allowed,
              net_counters_publisher *counters)
{
    snprintf(run->pid_path, sizeof run->pid_path, "%s/%d.pid", run_directory, report_port);
    run->pid_fd = claim_pid_file(run->pid_path);
    if (run->pid_fd == -1) return false;

    log_timed_flush_on();
    run->timed_flush = true;
    if (logdir[0] != '\0') {
        snprintf(run->log_path, sizeof run->log_path, "%s/%d.log", logdir, report_port);
        run->starter_errors = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        run->log = open_log(logdir, run->log_path);
        if (run->log == nullptr) return false;
    }

    run->server = new net_report_server(report_port);
    run->server->allow_senders(allowed);
    log_allowed_senders(allowed);
    run->started = run->server->is_ready() && run->server->start();
    if (!run->started || !write_pid(run->pid_fd, run->pid_path)) return false;

    publish_counters(run->server, counters);
    tell_unwritable_counters(run->starter_errors != -1 ? run->starter_errors : STDERR_FILENO, *counters);
    report_ready(run->ready_fd);
    run->ready_fd = -1;
    run->ready = true;
    if (run->starter_errors != -1) close(run->starter_errors);
    run->starter_errors = -1;
    return true;
}

// Undoes start-up in reverse, as far as it got, and gives `status` back: the threads stop (a
// running daily script is waited for), the last counters go out with every line written, the
// server goes, then the log and the timed flush. The pid file, claimed first, goes before the
// log, not after it: a failure to remove it is logged. A failed start shows its reason to the
// starting command before the log closes.
int tear_down(daemon_run *run, net_counters_publisher *counters, int status)
{
    if (run->started) run->server->stop();
    if (run->ready) {
        log_flush();
        publish_counters(run->server, counters);
    }
    delete run->server;
    if (run->pid_fd != -1) release_pid_file(run->pid_fd, run->pid_path);
    if (!run->ready && run->log != nullptr && run->starter_errors != -1) show_log(run->starter_errors);
    if (run->log != nullptr) log_close(run->log);
    if (run->timed_flush) log_timed_flush_off();
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    fill_standard_descriptors();
    char given_logdir[256] = "";
    char given_metricsdir[256] = "";
    net_allowed_senders allowed;
    read_options(argc, argv, given_logdir, given_metricsdir, &allowed);
    char logdir[PATH_MAX];
    char metricsdir[PATH_MAX];
    if (!resolve_directory("log directory", given_logdir, logdir, sizeof logdir) ||
        !resolve_directory("counters directory", given_metricsdir, metricsdir, sizeof metricsdir))
        return 1;

    daemon_run run;
    run.ready_fd = detach();
    block_signals();
    net_counters_publisher counters(run_directory, metricsdir, report_port);
    if (!start_up(&run, logdir, allowed, &counters)) return tear_down(&run, &counters, 1);
    const bool stopped_by_signal = wait_for_end(run.server, run.log_path, &counters);
    return tear_down(&run, &counters, stopped_by_signal ? 0 : 1);
}
