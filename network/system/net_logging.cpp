#include "network/system/net_logging.h"

#include <algorithm>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "network/system/net_counter.h"
#include "network/system/net_time.h"

static const char source_path[] = "network/system/net_logging";

namespace {

std::atomic<int> log_enabled{1};
std::atomic<int> timed_flush{0};
// Time of the last flush in microseconds since the epoch; several threads flush.
std::atomic<int64_t> last_flush_us{0};

int64_t to_microseconds(const net_time &t)
{
    const struct timeval *tv = t.get_timeval();
    return static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec;
}

// A stamp's text changes only in its milliseconds within one second: each thread makes the
// text once per second and then only puts the milliseconds in place. Being per thread, the
// cache needs no lock.
struct stamp_cache {
    time_t second = -1;
    int length = 0;
    char text[net_stamp_size];
};
thread_local stamp_cache last_stamp;

// Writes the UTC+9 stamp of `now` to `out` (net_stamp_size bytes); returns its length.
int put_stamp(net_time &now, char *out)
{
    const struct timeval *tv = now.get_timeval();
    if (tv->tv_usec < 0 || tv->tv_usec > 999999)  // not a clock reading: no shortcut
        return net_time::format_stamp(now.utc9_fields(), out, net_stamp_size);
    if (tv->tv_sec != last_stamp.second || last_stamp.length <= 0) {
        last_stamp.length = net_time::format_stamp(now.utc9_fields(), last_stamp.text, sizeof last_stamp.text);
        last_stamp.second = tv->tv_sec;
        if (last_stamp.length <= 0) return 0;
    }
    const int msec = static_cast<int>(tv->tv_usec / 1000);
    char *digits = last_stamp.text + last_stamp.length - 5;  // "mmm> "
    digits[0] = static_cast<char>('0' + msec / 100);
    digits[1] = static_cast<char>('0' + msec / 10 % 10);
    digits[2] = static_cast<char>('0' + msec % 10);
    memcpy(out, last_stamp.text, static_cast<size_t>(last_stamp.length));
    return last_stamp.length;
}

// stdio writes a full buffer out wherever it is full, which is mostly in the middle of a line;
// a log rotated by copy and truncate at that moment would keep half a line in each file, and a
// program following the log would read two broken lines. So a buffer that could not take
// another whole line is written out early, at the end of a line. The room kept is more than
// the longest line in practice (a time stamp and a report text of 256 bytes escaped to four
// bytes each, about 1100 bytes).
constexpr size_t line_room = 2048;

// Called with the stream locked, right after a line ended.
void write_out_before_a_line_would_be_cut()
{
    size_t capacity = __fbufsize(stderr);
    if (capacity > line_room && capacity - __fpending(stderr) < line_room) fflush_unlocked(stderr);
}

// One line as it is mostly written: the stamp and the text in one buffer, so that it leaves
// in one stdio call (whole, whatever other threads log). Longer lines take two calls.
constexpr size_t line_size = 2048;

// A log that cannot be written (a full disk): the first failure is noted, and the note goes
// out once, in front of the first line that reaches the file again. Guarded by the stream's
// lock; atomic all the same, since race detectors cannot see that lock (it lives inside the C
// library).
std::atomic<bool> write_failing{false};
std::atomic<int> write_failure_errno{0};
std::atomic<int> write_failure_line{0};

// What has become of the lines given to the stream. The stream's lock guards all of it; atomic
// all the same, for the same reason as above, and relaxed, since the lock orders it (a line's
// cost stays a few plain moves). Lines and bytes the stream holds that have not reached the
// target yet, and the line ends of a failure note at the front of them (its own, and one in
// front of it that ends a broken line in the file):
std::atomic<uint64_t> pending_lines{0};
std::atomic<uint64_t> pending_bytes{0};
std::atomic<uint64_t> pending_note_ends{0};
// In a log that is a regular file: where the last write-out ended (-1: not known).
std::atomic<bool> log_is_file{false};
std::atomic<int64_t> file_end{-1};
net_counter lines_written;
net_counter bytes_written;
net_counter lines_not_written;

// The log is open for writing only; the file it holds (even one removed meanwhile) is read
// through its /proc link. -1 when it cannot be.
int open_for_reading(int fd)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return open(link, O_RDONLY | O_CLOEXEC);
}

// The size of the regular file behind `fd`; -1 for anything else or when it cannot be told.
off_t regular_file_size(int fd)
{
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return info.st_size;
}

// Line ends in the file of `fd` from offset `from` up to `to`; -1 when it cannot be read.
int64_t line_ends_between(int fd, off_t from, off_t to)
{
    int reader = open_for_reading(fd);
    if (reader == -1) return -1;
    char chunk[4096];
    int64_t count = 0;
    while (from < to) {
        size_t wanted = to - from < static_cast<off_t>(sizeof chunk) ? static_cast<size_t>(to - from) : sizeof chunk;
        ssize_t got = pread(reader, chunk, wanted, from);
        if (got <= 0) {
            count = -1;
            break;
        }
        for (ssize_t i = 0; i < got; ++i) count += chunk[i] == '\n';
        from += got;
    }
    close(reader);
    return count;
}

// Called with the stream locked, after `bytes` of a line (or of a failure note with
// `note_ends` line ends) were given to it.
void count_given(size_t bytes, uint64_t note_ends)
{
    const uint64_t held = pending_bytes.load(std::memory_order_relaxed);
    if (note_ends != 0) {
        if (held == 0) pending_note_ends.store(note_ends, std::memory_order_relaxed);
    } else {
        pending_lines.store(pending_lines.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    pending_bytes.store(held + bytes, std::memory_order_relaxed);
}

// Called with the stream locked and no write error on it: whatever the stream no longer holds
// has been written.
void count_written_out()
{
    const uint64_t held = __fpending(stderr);
    const uint64_t pending = pending_bytes.load(std::memory_order_relaxed);
    if (held >= pending) return;
    bytes_written.add(pending - held);
    pending_bytes.store(held, std::memory_order_relaxed);
    if (log_is_file.load(std::memory_order_relaxed))
        file_end.store(lseek(fileno(stderr), 0, SEEK_CUR), std::memory_order_relaxed);
    if (held != 0) return;  // a line is written once all of it is
    lines_written.add(pending_lines.load(std::memory_order_relaxed));
    pending_lines.store(0, std::memory_order_relaxed);
    pending_note_ends.store(0, std::memory_order_relaxed);
}

// Called with the stream locked after a failed write-out, before the stream drops what it
// holds. The file is left as the write left it: the lines that reached it whole stay written,
// and so do all bytes that reached it (the front of a broken line among them); the rest of
// what the stream held, that broken line included, is lost.
void count_lost(int fd)
{
    const uint64_t lines = pending_lines.load();
    const uint64_t held = pending_bytes.load();
    uint64_t kept_lines = 0;
    uint64_t kept_bytes = 0;
    const int64_t from = file_end.load();
    const off_t size = log_is_file ? regular_file_size(fd) : -1;
    if (from >= 0 && size > from) {
        // What the write left is at the end; no more of it is the log's than the stream held.
        kept_bytes = std::min(static_cast<uint64_t>(size - from), held);
        int64_t ends = line_ends_between(fd, size - static_cast<off_t>(kept_bytes), size);
        const uint64_t note_ends = pending_note_ends.load();
        // A note came first and is no line.
        const uint64_t line_ends = ends > 0 && static_cast<uint64_t>(ends) > note_ends ? static_cast<uint64_t>(ends) - note_ends : 0;
        kept_lines = std::min(line_ends, lines);
    }
    lines_written.add(kept_lines);
    bytes_written.add(kept_bytes);
    lines_not_written.add(lines - kept_lines);
    pending_lines.store(0);
    pending_bytes.store(0);
    pending_note_ends.store(0);
    if (log_is_file) file_end.store(size);
}

// The log is opened for reading too, so that its last byte can be read back.
constexpr int log_open_flags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
// As a file opened by stdio is made: what the umask lets through.
constexpr mode_t log_file_mode = 0666;
// Links followed one after another at most, as the kernel's own limit for a path is small too.
constexpr int most_links_followed = 8;

// True for a link that the log may be opened through: made by root or by this process's own
// user. Anyone else who can write in the log's directory could otherwise point the log at any
// file, which this process (root, often) would then write into.
bool is_trusted_link(const struct stat &link)
{
    return link.st_uid == 0 || link.st_uid == geteuid();
}

// `target` of a link found at `at`, as a path: a relative one is taken from the link's
// directory. False (errno set) when it does not fit in `size` bytes.
bool link_target_path(const char *at, const char *target, char *out, size_t size)
{
    const char *slash = strrchr(at, '/');
    int length;
    if (target[0] == '/' || slash == nullptr)
        length = snprintf(out, size, "%s", target);
    else
        length = snprintf(out, size, "%.*s/%s", static_cast<int>(slash - at), at, target);
    if (length >= 0 && static_cast<size_t>(length) < size) return true;
    errno = ENAMETOOLONG;
    return false;
}

enum link_reading { LINK_READ, NO_LINK_NOW, LINK_REFUSED };

// Reads the target of the link at `at` into `target` (`size` bytes) when is_trusted_link holds
// for it. The owner is read from the link itself, held open, and the target from that same
// link, so that a link swapped in meanwhile is never followed unchecked. NO_LINK_NOW when
// something else has taken the name meanwhile; LINK_REFUSED (logged for a foreign link; errno
// set) when it must not or cannot be followed.
link_reading read_trusted_link(const char *at, char *target, size_t size)
{
    int link = open(at, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link == -1) return errno == ENOENT ? NO_LINK_NOW : LINK_REFUSED;
    struct stat held;
    link_reading result = LINK_REFUSED;
    ssize_t length = -1;
    const bool known = fstat(link, &held) == 0;  // errno tells why not
    if (known && !S_ISLNK(held.st_mode)) {
        result = NO_LINK_NOW;
    } else if (known && !is_trusted_link(held)) {
        log_printf("not following the link %s to open the log: its owner (uid %u) is neither root nor "
                   "this program's user",
                   at, static_cast<unsigned>(held.st_uid));
        errno = EPERM;
    } else if (known && (length = readlinkat(link, "", target, size)) >= 0) {
        if (static_cast<size_t>(length) < size) {
            target[length] = '\0';
            result = LINK_READ;
        } else {
            errno = ENAMETOOLONG;
        }
    }
    const int saved = errno;
    close(link);
    errno = saved;
    return result;
}

// Opens the log file at `path` with log_open_flags and `extra_flags`. A link at the end of the
// path is followed only when read_trusted_link allows it, and so is each link it leads to. The
// descriptor, or -1 (errno set; a refused link gives EPERM).
int open_log_file(const char *path, int extra_flags)
{
    char current[PATH_MAX];
    if (static_cast<size_t>(snprintf(current, sizeof current, "%s", path)) >= sizeof current) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A name taken by something else between the two looks counts as a step too: bounded.
    for (int step = 0; step <= most_links_followed; ++step) {
        int fd = open(current, log_open_flags | extra_flags | O_NOFOLLOW, log_file_mode);
        if (fd != -1 || errno != ELOOP) return fd;
        char target[PATH_MAX];
        const link_reading read = read_trusted_link(current, target, sizeof target);
        if (read == LINK_REFUSED) return -1;
        if (read == NO_LINK_NOW) continue;
        char next[PATH_MAX];
        if (!link_target_path(current, target, next, sizeof next)) return -1;
        memcpy(current, next, sizeof current);
    }
    errno = ELOOP;
    return -1;
}

// The last byte of the file behind `fd`, which may be open for writing only (an inherited
// standard error); false when it cannot be read.
bool read_last_byte(int fd, off_t size, char *byte)
{
    if (pread(fd, byte, 1, size - 1) == 1) return true;
    if (errno != EBADF) return false;
    int reader = open_for_reading(fd);
    if (reader == -1) return false;
    bool got = pread(reader, byte, 1, size - 1) == 1;
    close(reader);
    return got;
}

// True when the file behind `fd` ends in the middle of a line: a write of ours that ran out of
// room, or another writer's text without its line end. False for an empty file, and for
// what cannot be told (a pipe, a terminal, a file that cannot be read).
bool file_ends_mid_line(int fd)
{
    const off_t size = regular_file_size(fd);
    if (size <= 0) return false;
    char last = '\n';
    return read_last_byte(fd, size, &last) && last != '\n';
}

// After a failed write of standard error: what stdio still holds is dropped and the stream is
// made usable again. The file is never cut back (others append to it, and a rotation may have
// emptied it meanwhile): a front of a line that the write left there is ended by the first
// line that reaches the file again (see put_failure_note).
void recover_from_write_failure(int line)
{
    int saved = errno;
    count_lost(fileno(stderr));
    __fpurge(stderr);
    clearerr(stderr);
    if (!write_failing) {
        write_failing = true;
        write_failure_errno = saved;
        write_failure_line = line;
    }
}

// The flush period is an interval: on the monotonic clock, which a step of the time does not move.
void restart_flush_period()
{
    net_time now;
    now.set_monotonic_now();
    last_flush_us.store(to_microseconds(now));
}

// The error report of the failure, stamped now; it leaves with the line that follows it, in
// one write. In front of it a line end when the file ends in the middle of a line. (While
// writing fails, each line is written out at once or dropped: the stream holds nothing else.)
void put_failure_note(net_time &now)
{
    const bool end_broken_line = file_ends_mid_line(fileno(stderr));
    if (end_broken_line) fputc_unlocked('\n', stderr);
    char text[256];
    const char *message = strerror_r(write_failure_errno, text, sizeof text);
    char stamp[net_stamp_size];
    const size_t stamp_length = static_cast<size_t>(put_stamp(now, stamp));
    fwrite_unlocked(stamp, 1, stamp_length, stderr);
    int written = fprintf(stderr, "Error: %s(%d): %s\n", source_path, write_failure_line.load(), message);
    // The line end in front belongs to the note: the broken line it ends was counted lost.
    count_given((end_broken_line ? 1 : 0) + stamp_length + (written > 0 ? static_cast<size_t>(written) : 0),
                end_broken_line ? 2 : 1);
}

// Called with the stream locked: what the stream holds is written to the end of the file now
// behind standard error (when it is a regular file), after what is there already.
void start_counting_file()
{
    const off_t size = regular_file_size(fileno(stderr));
    log_is_file = size >= 0;
    file_end.store(size);
}

}  // namespace

int log_vprintf(const char *format, va_list args)
{
    if (!log_enabled.load()) return 0;
    net_time now;
    now.set_now();

    char line_format[256];
    size_t length = strnlen(format, 254);
    memcpy(line_format, format, length);
    line_format[length] = '\n';
    line_format[length + 1] = '\0';

    char line[line_size];
    const size_t stamp_length = static_cast<size_t>(put_stamp(now, line));
    va_list again;
    va_copy(again, args);
    int written = vsnprintf(line + stamp_length, sizeof line - stamp_length, line_format, args);
    // Keep a line whole when several threads log at once.
    flockfile(stderr);
    const bool failing = write_failing;
    if (failing) put_failure_note(now);
    if (written >= 0 && static_cast<size_t>(written) < sizeof line - stamp_length) {
        fwrite_unlocked(line, 1, stamp_length + static_cast<size_t>(written), stderr);
    } else {
        fwrite_unlocked(line, 1, stamp_length, stderr);
        written = vfprintf(stderr, line_format, again);
    }
    count_given(stamp_length + (written > 0 ? static_cast<size_t>(written) : 0), 0);
    write_out_before_a_line_would_be_cut();
    // While the log cannot be written, every line tries at once whether it can be again.
    if (failing && fflush_unlocked(stderr) == 0) write_failing = false;
    if (ferror_unlocked(stderr))
        recover_from_write_failure(__LINE__);
    else
        count_written_out();
    funlockfile(stderr);
    va_end(again);
    return written;
}

int log_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int written = log_vprintf(format, args);
    va_end(args);
    return written;
}

int log_trace(const char *, ...) { return 0; }

int log_flush()
{
    if (timed_flush.load()) restart_flush_period();
    flockfile(stderr);
    int result = fflush(stderr);
    if (ferror(stderr))
        recover_from_write_failure(__LINE__);
    else
        count_written_out();
    funlockfile(stderr);
    return result;
}

namespace {

// Makes `fd` the descriptor behind standard error and closes `fd`. What the stream holds (whole
// lines, not yet in any file) is written out to the new target: a program that follows the log
// by its name has left the old file once it was renamed. False (reported) when it could not
// be moved.
bool take_standard_error(int fd)
{
    flockfile(stderr);
    count_written_out();  // what reached the old target
    int moved = dup2(fd, fileno(stderr));  // the copy on 2 stays open across exec, on purpose
    if (moved != -1) {
        start_counting_file();
        if (fflush_unlocked(stderr) != 0 && ferror_unlocked(stderr))
            recover_from_write_failure(__LINE__);
        else
            count_written_out();
    }
    funlockfile(stderr);
    close(fd);
    if (moved != -1) return true;
    NET_ERROR_REPORT();
    return false;
}

}  // namespace

FILE *log_open(const char *path)
{
    if (freopen("/dev/null", "r", stdin) == nullptr) NET_ERROR_REPORT();
    if (freopen("/dev/null", "w", stdout) == nullptr) NET_ERROR_REPORT();
    // The file is opened before standard error lets go of its old target: a reopen that fails
    // would close the stream, and the report of that failure and every later line would be
    // lost. Truncated once at start; from then on every write goes to the end, so that a
    // rotation by copy-and-truncate does not leave a hole in front of the next line.
    int fd = open_log_file(path, O_TRUNC);
    if (fd == -1) {
        NET_ERROR_REPORT();
        return nullptr;
    }
    if (!take_standard_error(fd)) return nullptr;
    // Fully buffered, as a file opened by stdio would be: lines reach the file at a flush. A
    // large buffer: a busy daemon writes its log out in few large writes.
    static char buffer[256 * 1024];
    // A stream that has written before keeps writing lines out at once whatever buffer it is
    // given, until a seek ends its writing state (on a log that cannot seek the seek fails
    // harmlessly).
    (void)fseek(stderr, 0, SEEK_CUR);
    (void)setvbuf(stderr, buffer, _IOFBF, sizeof buffer);  // refused: stdio keeps its own buffer
    return stderr;
}

bool log_reopen(const char *path)
{
    int fd = open_log_file(path, 0);
    if (fd != -1) return take_standard_error(fd);
    NET_ERROR_REPORT();
    return false;
}

void log_end_others_line()
{
    flockfile(stderr);
    const int fd = fileno(stderr);
    // The others' text is not the log's: what the stream holds goes after it.
    if (log_is_file) file_end.store(regular_file_size(fd));
    // Written past the stream, in front of any line it holds: those come after the others'.
    if (file_ends_mid_line(fd)) {
        if (write(fd, "\n", 1) != 1) {
            recover_from_write_failure(__LINE__);
        } else {
            bytes_written.add(1);
            if (log_is_file) file_end.store(regular_file_size(fd));
        }
    }
    funlockfile(stderr);
}

log_write_totals log_write_counts()
{
    return {lines_written.get(), bytes_written.get(), lines_not_written.get()};
}

void log_close(FILE *stream)
{
    if (stream == nullptr) return;
    log_flush();
    fclose(stream);  // NOLINT(cert-err33-c): the log's own end has nowhere left to report to
}

void log_timed_flush()
{
    if (!timed_flush.load()) return;
    net_time since;
    since.set_monotonic_now();
    net_time last;
    int64_t last_us = last_flush_us.load();
    last.set(static_cast<time_t>(last_us / 1000000), static_cast<long>(last_us % 1000000));
    since.diff(last);
    if (since.get_timeval()->tv_sec >= 10) log_flush();
}

void log_timed_flush_on()
{
    restart_flush_period();
    timed_flush.store(1);
}

int log_timed_flush_off() { return timed_flush.exchange(0); }

void log_disable() { log_enabled.store(0); }

void log_error_report(const char *source, int line)
{
    int saved = errno;
    char text[256];
    log_error_text(source, line, strerror_r(saved, text, sizeof text));
    errno = saved;
}

void log_error_text(const char *source, int line, const char *text)
{
    log_printf("Error: %s(%d): %s", source, line, text);
    log_flush();
}

void log_lock_failure(bool exclusive, const char *source, int line)
{
    if (exclusive)
        log_printf("exclusive lock: failed at %s(%d)", source, line);
    else
        log_printf("shared lock: failed at %s(%d)", source, line);
}
