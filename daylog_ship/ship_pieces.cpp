/*
 * Finds the pieces of a rotated log in a directory and reads any one of them by offset in its
 * uncompressed bytes. ship_list_pieces reads the directory through a duplicate of the caller's
 * descriptor, keeps the names ship_piece_name_of accepts and orders them oldest first with
 * ship_order_pieces. ship_piece_reader opens one piece at a time. A plain piece is read with pread
 * at any offset. A gzip piece goes through a zlib stream whose position gz_offset only moves
 * forward, so a lower offset reopens the stream from byte 0.
 */
#include "daylog_ship/ship_pieces.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

bool ship_piece_name_of(const char *base, const char *name, ship_piece_name &piece)
{
    size_t base_length = strlen(base);
    if (strncmp(name, base, base_length) != 0) return false;
    const char *rest = name + base_length;
    if (*rest == '\0') {
        piece = ship_piece_name{name, 0, false};
        return true;
    }
    // With base "32730.log", "32730.log.14.gz" gives 14, compressed; "32730.log.014" fails here. A
    // sixth digit fails in the loop, so number stays below 100000 and cannot overflow an int.
    if (*rest != '.' || rest[1] < '1' || rest[1] > '9') return false;
    ++rest;
    int number = 0;
    int digits = 0;
    while (*rest >= '0' && *rest <= '9') {
        if (++digits > 5) return false;
        number = number * 10 + (*rest - '0');
        ++rest;
    }
    bool compressed = false;
    if (strcmp(rest, ".gz") == 0)
        compressed = true;
    else if (*rest != '\0')
        return false;
    piece = ship_piece_name{name, number, compressed};
    return true;
}

void ship_order_pieces(std::vector<ship_piece_name> &pieces)
{
    // Numbers 2, 0 and 14 get keys 2, -1 and 14 and sort descending: 14, then 2, then the live
    // log.
    std::sort(pieces.begin(), pieces.end(), [](const ship_piece_name &a, const ship_piece_name &b) {
        // The live log (0) is the newest of all: it sorts below every number.
        int ka = a.number == 0 ? -1 : a.number;
        int kb = b.number == 0 ? -1 : b.number;
        if (ka != kb) return ka > kb;
        return !a.compressed && b.compressed;
    });
}

bool ship_list_pieces(int dir_fd, const char *base, std::vector<ship_piece_name> &pieces)
{
    pieces.clear();
    // fdopendir takes over the descriptor and closedir closes it, so a duplicate keeps the
    // caller's dir_fd open.
    int fd = dup(dir_fd);
    if (fd < 0) return false;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    // The duplicate shares dir_fd's position, which an earlier listing left at the end.
    rewinddir(dir);
    // readdir returns null both at the end and on failure; only a failure sets errno.
    errno = 0;
    while (struct dirent *entry = readdir(dir)) {
        ship_piece_name piece;
        if (ship_piece_name_of(base, entry->d_name, piece)) pieces.push_back(piece);
    }
    int saved = errno;
    closedir(dir);
    if (saved != 0) {
        errno = saved;
        return false;
    }
    ship_order_pieces(pieces);
    return true;
}

ship_piece_reader::~ship_piece_reader() { close(); }

void ship_piece_reader::close()
{
    if (gz) {
        gzclose_r(static_cast<gzFile>(gz));  // closes the descriptor it was given
        gz = nullptr;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    gz_offset = 0;
    gz_ended = false;
    error[0] = '\0';
}

bool ship_piece_reader::open(int dir_fd, const char *name)
{
    close();
    // O_NONBLOCK keeps the open of a FIFO under this name from waiting; the S_ISREG check then
    // refuses it.
    fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int saved = S_ISREG(st.st_mode) ? errno : EINVAL;
        close();
        errno = saved;
        return false;
    }
    unsigned char magic[2];
    if (pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b) return reopen_gz();
    return true;
}

bool ship_piece_reader::reopen_gz()
{
    if (gz) {
        gzclose_r(static_cast<gzFile>(gz));
        gz = nullptr;
    }
    // zlib closes the descriptor it is given: it gets a copy of ours, read from the start.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    if (lseek(copy, 0, SEEK_SET) != 0) {
        ::close(copy);
        return false;
    }
    gzFile file = gzdopen(copy, "rb");
    if (!file) {
        ::close(copy);
        errno = ENOMEM;
        return false;
    }
    // zlib takes gzbuffer only before the first read on the stream.
    gzbuffer(file, 256 * 1024);
    gz = file;
    gz_offset = 0;
    gz_ended = false;
    return true;
}

int64_t ship_piece_reader::disk_size() const
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return 0;
    return st.st_size;
}

ssize_t ship_piece_reader::read_at(int64_t offset, unsigned char *out, size_t capacity)
{
    if (fd < 0) {
        snprintf(error, sizeof error, "not open");
        return -1;
    }
    if (!gz) {
        for (;;) {
            ssize_t n = pread(fd, out, capacity, static_cast<off_t>(offset));
            if (n >= 0) return n;
            if (errno != EINTR) {
                snprintf(error, sizeof error, "%s", strerror(errno));
                return -1;
            }
        }
    }
    // Standing at 1000 and asked for 400: the stream is reopened, 400 bytes are skipped, then the
    // read starts.
    if (offset < gz_offset && !reopen_gz()) {
        snprintf(error, sizeof error, "cannot read it again from its start");
        return -1;
    }
    gzFile file = static_cast<gzFile>(gz);
    unsigned char skip[65536];
    while (gz_offset < offset) {
        int64_t want = std::min<int64_t>(offset - gz_offset, sizeof skip);
        int n = gzread(file, skip, static_cast<unsigned>(want));
        // A short skip leaves gz_offset below offset; the gzerror check and the check after it
        // tell a damaged stream from one that ended early.
        if (n <= 0) break;
        gz_offset += n;
    }
    // gzread takes an unsigned count and returns an int, so one read asks for at most 1 GiB.
    unsigned want = static_cast<unsigned>(std::min<size_t>(capacity, 1u << 30));
    int n = gz_offset == offset ? gzread(file, out, want) : 0;
    if (n > 0) {
        gz_offset += n;
        return n;
    }
    int code = Z_OK;
    const char *text = gzerror(file, &code);
    if (code != Z_OK) {
        // A stream cut short (logrotate still writing it) or damaged: nothing more for now; the
        // next read starts over from the start.
        snprintf(error, sizeof error, "compressed stream cut short or damaged: %s", text);
        reopen_gz();
        return -1;
    }
    if (gz_offset < offset) {
        snprintf(error, sizeof error, "compressed piece holds %lld bytes, fewer than the %lld carried",
                 static_cast<long long>(gz_offset), static_cast<long long>(offset));
        return -1;
    }
    // Set only after a clean 0, so at_end() means zlib reached the stream's end without an error.
    gz_ended = gzeof(file) != 0;
    return 0;
}
