// The pieces of daylogd's log in its directory, in the order their lines were written: the
// pieces rotation renamed ("32730.log.14.gz" ... "32730.log.2.gz", "32730.log.1"; a higher
// number is older), then the live log "32730.log". Pieces are read by file descriptor only,
// opened without following links, so a name in the directory cannot make the carrier read
// anything but a regular file there.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct ship_piece_name {
    std::string name;
    int number = 0;         // 0 for the live log
    bool compressed = false;
};

// Whether `name` is a piece of the log `base` ("32730.log"): the base itself, "<base>.N" or
// "<base>.N.gz" with N a decimal number 1-99999 without leading zeros.
bool ship_piece_name_of(const char *base, const char *name, ship_piece_name &piece);

// Orders pieces oldest first: highest number first, the live log last; at the same number the
// plain file before the compressed one (the same lines while logrotate compresses it).
void ship_order_pieces(std::vector<ship_piece_name> &pieces);

// The pieces of `base` in the directory open as `dir_fd`, oldest first. False (errno set) when
// the directory cannot be read.
bool ship_list_pieces(int dir_fd, const char *base, std::vector<ship_piece_name> &pieces);

// Reads one piece by offset in its lines' bytes: a plain file directly, a compressed one
// (gzip) through zlib, going forward from its start (an offset behind the current one starts
// over). Not copyable; one thread.
class ship_piece_reader {
public:
    ship_piece_reader() = default;
    ~ship_piece_reader();
    ship_piece_reader(const ship_piece_reader &) = delete;
    ship_piece_reader &operator=(const ship_piece_reader &) = delete;

    // Opens `name` in `dir_fd` (no link followed; a regular file only). A compressed piece is
    // recognised by its gzip magic, not its name. False (errno set) when it cannot be opened.
    bool open(int dir_fd, const char *name);
    void close();
    bool compressed() const { return gz != nullptr; }
    // The file's size on disk now (for a compressed piece, its compressed size).
    int64_t disk_size() const;

    // Reads up to `capacity` bytes of the lines from `offset` into `out`. Returns the bytes
    // read, 0 at the end of what the piece holds now, -1 on a read error or a compressed stream
    // cut short or damaged (`error_text` then says why). For a compressed piece, `at_end()`
    // after a 0 says the stream ended whole (its check sum verified).
    ssize_t read_at(int64_t offset, unsigned char *out, size_t capacity);
    bool at_end() const { return gz_ended; }
    const char *error_text() const { return error; }

private:
    bool reopen_gz();

    int fd = -1;
    void *gz = nullptr;     // gzFile of zlib, kept out of this header
    int64_t gz_offset = 0;  // the uncompressed offset the stream stands at
    bool gz_ended = false;
    char error[160] = "";
};
