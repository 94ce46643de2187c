#include "network/system/net_file_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "network/system/net_logging.h"

namespace {

// The objects that hold an unfinished temporary file, for remove_unfinished. A program has a
// few at the most (netbench one, a transfer pool two); a file beyond these is still removed
// by its object, only not by a signal handler.
constexpr int tracked_capacity = 16;
std::atomic<net_file_replace *> tracked[tracked_capacity];

// Tries for a name of its own before giving up: each try that finds its name taken means
// another file of that random name exists, which is all but impossible more than a few times.
constexpr int name_tries = 100;
constexpr int random_letters = 6;

// `random_letters` letters and digits, from the kernel's random source, else from the clock.
void pick_letters(char *out)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<uint32_t> calls{0};
    uint8_t raw[random_letters];
    if (getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t mixed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                         (static_cast<uint64_t>(getpid()) << 44) ^
                         (static_cast<uint64_t>(calls++) * UINT64_C(0x9E3779B97F4A7C15));
        for (uint8_t &byte : raw) {
            byte = static_cast<uint8_t>(mixed);
            mixed >>= 8;
        }
    }
    for (int i = 0; i < random_letters; ++i) out[i] = letters[raw[i] % (sizeof letters - 1)];
    out[random_letters] = '\0';
}

// fsync of the directory that holds `path` ("." for a bare name); 0, or an errno. A file
// system that cannot sync a directory (EINVAL) has nothing to sync.
int sync_directory_of(const char *path)
{
    char directory[net_file_replace::name_capacity];
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        strcpy(directory, ".");
    } else if (slash == path) {
        strcpy(directory, "/");
    } else {
        const size_t length = static_cast<size_t>(slash - path);
        memcpy(directory, path, length);
        directory[length] = '\0';
    }
    const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return errno;
    int error = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    (void)close(fd);  // read only: nothing to lose
    return error;
}

}  // namespace

net_file_replace::~net_file_replace() { discard(); }

void net_file_replace::fail(const char *what, const char *name, int error)
{
    failure_errno = error;
    char error_text[128];
    snprintf(failure_text, sizeof failure_text, "cannot %s %s: %s", what, name,
             strerror_r(error, error_text, sizeof error_text));
}

void net_file_replace::track(bool unfinished)
{
    for (std::atomic<net_file_replace *> &slot : tracked) {
        net_file_replace *expected = unfinished ? nullptr : this;
        if (slot.compare_exchange_strong(expected, unfinished ? this : nullptr)) return;
    }
}

bool net_file_replace::is_still_ours() const
{
    struct stat seen;
    return created && lstat(temporary, &seen) == 0 && S_ISREG(seen.st_mode) &&
           seen.st_dev == device && seen.st_ino == inode;
}

void net_file_replace::remove_ours()
{
    if (fd != -1) (void)close(fd);  // the file is dropped either way
    fd = -1;
    // Only the file this object made: a name someone else has taken since stays as it is.
    if (is_still_ours()) (void)unlink(temporary);
    created = false;
    track(false);
}

void net_file_replace::discard() { remove_ours(); }

bool net_file_replace::open_new(mode_t mode)
{
    fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd == -1) return false;
    struct stat made;
    if (fstat(fd, &made) != 0) {
        const int error = errno;
        (void)close(fd);
        fd = -1;
        (void)unlink(temporary);  // made by this call an instant ago
        errno = error;
        return false;
    }
    device = made.st_dev;
    inode = made.st_ino;
    created = true;
    track(true);
    return true;
}

bool net_file_replace::create(const char *target_name, const char *name, mode_t mode)
{
    discard();
    failure_text[0] = '\0';
    failure_errno = 0;
    temporary[0] = '\0';
    // A cut name would be another file.
    const size_t length = strlen(target_name);
    const size_t name_length = name != nullptr ? strlen(name) : 0;
    if (length == 0 || length >= sizeof target || name_length >= sizeof temporary) {
        snprintf(failure_text, sizeof failure_text, "file name of %zu characters refused",
                 name_length >= sizeof temporary ? name_length : length);
        return false;
    }
    memcpy(target, target_name, length + 1);
    if (name != nullptr) {
        memcpy(temporary, name, strlen(name) + 1);
        if (open_new(mode)) return true;
        if (errno == EEXIST) {
            failure_errno = EEXIST;
            snprintf(failure_text, sizeof failure_text,
                     "cannot create %s: something of that name is in the way (left as it is)",
                     temporary);
        } else {
            fail("create", temporary, errno);
        }
        return false;
    }
    for (int tries = 0; tries < name_tries; ++tries) {
        char letters[random_letters + 1];
        pick_letters(letters);
        snprintf(temporary, sizeof temporary, "%s.%s.tmp", target, letters);
        if (open_new(mode)) return true;
        if (errno != EEXIST) break;
    }
    fail("create", temporary, errno);
    return false;
}

bool net_file_replace::create_beside(const char *target_name, mode_t mode)
{
    return create(target_name, nullptr, mode);
}

bool net_file_replace::create_named(const char *target_name, const char *name, mode_t mode)
{
    return create(target_name, name, mode);
}

bool net_file_replace::write(const void *bytes, size_t n)
{
    const uint8_t *at = static_cast<const uint8_t *>(bytes);
    while (n > 0) {
        const ssize_t done = ::write(fd, at, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            fail("write", temporary, done < 0 ? errno : ENOSPC);
            return false;
        }
        at += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

bool net_file_replace::finish_writing()
{
    if (fd == -1) return created;
    const bool synced = fsync(fd) == 0;
    const int error = errno;
    const int closed = close(fd);
    fd = -1;
    if (synced && closed == 0) return true;
    fail("write", temporary, synced ? errno : error);
    remove_ours();
    return false;
}

bool net_file_replace::commit()
{
    if (!created) {
        failure_errno = 0;
        snprintf(failure_text, sizeof failure_text, "nothing to store in %s", target);
        return false;
    }
    if (!finish_writing()) return false;
    // Renamed by name: only while the name still is the file written here.
    if (!is_still_ours()) {
        failure_errno = 0;
        snprintf(failure_text, sizeof failure_text, "%s was moved or replaced while being written",
                 temporary);
        remove_ours();
        return false;
    }
    if (rename(temporary, target) != 0) {
        fail("rename", temporary, errno);
        remove_ours();
        return false;
    }
    created = false;
    track(false);
    const int error = sync_directory_of(target);
    if (error != 0) {
        fail("sync the directory of", target, error);
        return false;
    }
    return true;
}

void net_file_replace::report_failure(const char *source, int line) const
{
    if (failure_errno == 0) {
        log_error_text(source, line, failure_text);
        return;
    }
    const int kept = errno;
    errno = failure_errno;
    log_error_report(source, line);
    errno = kept;
}

void net_file_replace::remove_unfinished()
{
    for (std::atomic<net_file_replace *> &slot : tracked) {
        const net_file_replace *file = slot.load();
        if (file != nullptr && file->is_still_ours()) (void)unlink(file->temporary);
    }
}
