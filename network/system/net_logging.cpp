#include "network/system/net_logging.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The log is opened for reading too, so that its last byte can be read back.
constexpr int log_open_flags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
// As a file opened by stdio is made: what the umask lets through.
constexpr mode_t log_file_mode = 0666;

// The last byte of the file behind `fd`, which may be open for writing only (an inherited
// standard error); false when it cannot be read.
bool read_last_byte(int fd, off_t size, char *byte)
{
    if (pread(fd, byte, 1, size - 1) == 1) return true;
    if (errno != EBADF) return false;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int reader = open(link, O_RDONLY | O_CLOEXEC);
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
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return false;
    char last = '\n';
    return read_last_byte(fd, info.st_size, &last) && last != '\n';
}

// After a failed write of standard error: what stdio still holds is dropped and the stream is
// made usable again. The file is never cut back (others append to it, and a rotation may have
// emptied it meanwhile): a front of a line that the write left there is ended by the first
// line that reaches the file again (see put_failure_note).
void recover_from_write_failure(int line)
{
    int saved = errno;
    __fpurge(stderr);
    clearerr(stderr);
    if (!write_failing) {
        write_failing = true;
        write_failure_errno = saved;
        write_failure_line = line;
    }
}

void restart_flush_period()
{
    net_time now;
    now.set_now();
    last_flush_us.store(to_microseconds(now));
}

// The error report of the failure, stamped now; it leaves with the line that follows it, in
// one write. In front of it a line end when the file ends in the middle of a line. (While
// writing fails, each line is written out at once or dropped: the stream holds nothing else.)
void put_failure_note(net_time &now)
{
    if (file_ends_mid_line(fileno(stderr))) fputc_unlocked('\n', stderr);
    char text[256];
    const char *message = strerror_r(write_failure_errno, text, sizeof text);
    char stamp[net_stamp_size];
    fwrite_unlocked(stamp, 1, static_cast<size_t>(put_stamp(now, stamp)), stderr);
    fprintf(stderr, "Error: %s(%d): %s\n", source_path, write_failure_line.load(), message);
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
    write_out_before_a_line_would_be_cut();
    // While the log cannot be written, every line tries at once whether it can be again.
    if (failing && fflush_unlocked(stderr) == 0) write_failing = false;
    if (ferror_unlocked(stderr)) recover_from_write_failure(__LINE__);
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
    if (ferror(stderr)) recover_from_write_failure(__LINE__);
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
    int moved = dup2(fd, fileno(stderr));  // the copy on 2 stays open across exec, on purpose
    if (moved != -1 && fflush_unlocked(stderr) != 0 && ferror_unlocked(stderr)) recover_from_write_failure(__LINE__);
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
    int fd = open(path, log_open_flags | O_TRUNC, log_file_mode);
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
    int fd = open(path, log_open_flags, log_file_mode);
    if (fd != -1) return take_standard_error(fd);
    NET_ERROR_REPORT();
    return false;
}

void log_end_others_line()
{
    flockfile(stderr);
    // Written past the stream, in front of any line it holds: those come after the others'.
    if (file_ends_mid_line(fileno(stderr)) && write(fileno(stderr), "\n", 1) != 1)
        recover_from_write_failure(__LINE__);
    funlockfile(stderr);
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
    since.set_now();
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
