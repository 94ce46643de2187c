#include "network/server/net_report_counters.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "network/system/net_logging.h"

static const char source_path[] = "network/server/net_report_counters";

net_exposition_text::net_exposition_text(char *out, size_t size) : out(out), size(size)
{
    out[0] = '\0';
}

void net_exposition_text::add(const char *format, ...)
{
    if (length + 1 >= size) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out + length, size - length, format, args);
    va_end(args);
    if (n > 0) length = length + static_cast<size_t>(n) < size ? length + static_cast<size_t>(n) : size - 1;
}

void net_exposition_text::heading(const char *name, const char *type, const char *help)
{
    add("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void net_exposition_text::counter(const char *name, const char *help, uint64_t value)
{
    heading(name, "counter", help);
    add("%s %" PRIu64 "\n", name, value);
}

void net_exposition_text::gauge(const char *name, const char *help, int64_t value)
{
    heading(name, "gauge", help);
    add("%s %" PRId64 "\n", name, value);
}

size_t net_format_counters(const net_counters_snapshot &v, char *out)
{
    net_exposition_text text(out, net_counters_text_size);
    text.gauge("daylogd_start_time_seconds", "Start time of daylogd in seconds since the epoch.", v.start_time);
    text.gauge("daylogd_receive_queue_bytes",
              "Receive queue of the report socket as the kernel granted it (SO_RCVBUF, overhead included).",
              v.receive_queue_bytes);
    text.counter("daylogd_datagrams_received_total",
                "Datagrams taken from the report socket, dropped ones included.", v.datagrams_received);
    text.counter("daylogd_reports_logged_total", "Reports handed to the log as lines.", v.reports_logged);
    if (v.kernel_drops_known)
        text.counter("daylogd_kernel_dropped_datagrams_total",
                    "Datagrams the kernel dropped for the report socket because its queue was full "
                    "(known when the next datagram is received).",
                    v.kernel_drops);

    const struct {
        const char *reason;
        uint64_t value;
    } drops[] = {
        {"crc", v.dropped_bad_crc},         {"length", v.dropped_bad_length},
        {"short", v.dropped_short},         {"type", v.dropped_other_type},
        {"too_long", v.dropped_too_long},   {"serial", v.dropped_old_serial},
        {"sender", v.dropped_sender},
    };
    const char *dropped = "daylogd_frames_dropped_total";
    text.heading(dropped, "counter",
                "Frames dropped by daylogd, by reason: crc (bad CRC), length (bytes that are not a whole frame), "
                "short (no message type), type (not a report), too_long (datagram over 1406 bytes, counted once), "
                "serial (serial check), sender (datagram from a sender outside the allowed networks, counted once).");
    for (const auto &d : drops) text.add("%s{reason=\"%s\"} %" PRIu64 "\n", dropped, d.reason, d.value);

    text.counter("daylogd_log_lines_written_total", "Log lines written out to the log.", v.log_lines_written);
    text.counter("daylogd_log_written_bytes_total", "Bytes written out to the log.", v.log_bytes_written);
    text.counter("daylogd_log_lines_not_written_total",
                "Log lines lost because the log could not be written (a full disk, for example).",
                v.log_lines_not_written);
    text.counter("daylogd_daily_script_runs_total", "Runs of the daily script.", v.script_runs);
    text.gauge("daylogd_daily_script_last_exit_status",
              "Exit status of the last daily script run (128 + signal when killed; -1 before the first run).",
              v.last_script_status);
    return text.used();
}

void net_counters_path(const char *dir, int port, char *out, size_t size)
{
    snprintf(out, size, "%s/%d.prom", dir, port);
}

net_counters_publisher::net_counters_publisher(const char *run_dir, const char *extra_dir, int port)
{
    const char *directories[max_targets] = {run_dir, extra_dir};
    for (int i = 0; i < max_targets; ++i) {
        if (directories[i] == nullptr || directories[i][0] == '\0') continue;
        snprintf(targets[i].directory, sizeof targets[i].directory, "%s", directories[i]);
        net_counters_path(directories[i], port, targets[i].path, sizeof targets[i].path);
    }
}

bool net_counters_publisher::publish(const net_counters_snapshot &values)
{
    char text[net_counters_text_size];
    const size_t length = net_format_counters(values, text);
    bool all = true;
    for (target &t : targets)
        if (t.path[0] != '\0') all = publish_to(t, text, length) && all;
    return all;
}

bool net_counters_publisher::publish_to(target &t, const char *text, size_t length)
{
    // Readable by all: a collector runs as a user of its own.
    constexpr mode_t readable = 0644;
    if (net_replace_file(t.path, text, length, readable)) {
        t.failing = false;
        return true;
    }
    t.error = errno;
    if (!t.failing) {
        NET_ERROR_REPORT();
        log_printf("cannot write the counters file %s", t.path);
        t.failing = true;
    }
    return false;
}

const char *net_counters_publisher::failing_directory(int i, int *error) const
{
    if (i < 0 || i >= max_targets || !targets[i].failing) return nullptr;
    *error = targets[i].error;
    return targets[i].directory;
}

namespace {

// Splits `path` into its directory (opened, for the calls relative to it) and its last name.
// The directory descriptor, or -1 (errno set).
int open_parent_directory(const char *path, const char **name)
{
    const char *slash = strrchr(path, '/');
    char directory[PATH_MAX];
    if (slash == nullptr) {
        snprintf(directory, sizeof directory, ".");
        *name = path;
    } else {
        const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (length >= sizeof directory) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(directory, path, length);
        directory[length] = '\0';
        *name = slash + 1;
    }
    return open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Removes whatever has `name` in the directory (a link is removed, never followed). Something
// that is not a file this process made there (a link, or a file of another user) is logged,
// so that the operator learns that someone tried to have the counters written through it.
// True when the name is free now; false (errno set) when it could not be freed.
bool remove_stale(int dir_fd, const char *path, const char *name)
{
    struct stat found;
    if (fstatat(dir_fd, name, &found, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISLNK(found.st_mode) || found.st_uid != geteuid())
        log_printf("removed %s.new, a %s of uid %u that daylogd did not make there: the counters are "
                   "never written through it",
                   path, S_ISLNK(found.st_mode) ? "link" : "file", static_cast<unsigned>(found.st_uid));
    return unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT;
}

bool write_all(int fd, const char *text, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, text + done, length - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == -1 && errno == EINTR)
            continue;
        else {
            if (n == 0) errno = EIO;
            return false;
        }
    }
    return true;
}

}  // namespace

bool net_replace_file(const char *path, const char *text, size_t length, mode_t mode)
{
    const char *name = nullptr;
    const int dir_fd = open_parent_directory(path, &name);
    if (dir_fd == -1) return false;
    // Beside it under a name that does not end in .prom: a textfile collector reads only those.
    char beside[NAME_MAX + 16];
    if (snprintf(beside, sizeof beside, "%s.new", name) >= static_cast<int>(sizeof beside)) {
        close(dir_fd);
        errno = ENAMETOOLONG;
        return false;
    }
    // Others may write in the directory (a collector's own). The file beside is made new here,
    // by this process, never opened through a link or reused: whatever had its name is removed
    // first, and the create fails rather than open something put there meanwhile. Only this new
    // file gets the mode; the rename then replaces whatever has the name, a link included,
    // without following it.
    int fd = -1;
    if (remove_stale(dir_fd, path, beside))
        fd = openat(dir_fd, beside, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd == -1) {
        const int saved = errno;
        close(dir_fd);
        errno = saved;
        return false;
    }
    bool written = fchmod(fd, mode) == 0 && write_all(fd, text, length);
    int saved = errno;
    if (close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (written && renameat(dir_fd, beside, dir_fd, name) == 0) {
        close(dir_fd);
        return true;
    }
    if (written) saved = errno;
    unlinkat(dir_fd, beside, 0);
    close(dir_fd);
    errno = saved;
    return false;
}
