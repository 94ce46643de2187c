// The identity of a log file, taken from its content.
//
// Why content and not the inode: rotation renames the log (same inode, kept), but logrotate's
// compression makes a new file (.gz, a new inode) of the same lines, and daylogd's start
// truncates the log in place (same inode, new lines); a deleted piece's inode may also be
// reused by a new file. The name is no identity either (32730.log.1 is a new file each day).
// What stays with the lines and only with them is their beginning: every log daylogd opens
// starts with a line stamped to the millisecond, so the bytes up to and including the first
// stamped line name the file, whatever its name, inode or compression. A 64-bit FNV-1a hash of
// them is the identity: positions are kept per identity, so a collision would need two logs
// of one site whose first stamped lines agree to the millisecond and in every byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The most bytes looked at for the first stamped line; a file with none in them is named by
// exactly these bytes.
constexpr size_t ship_id_prefix_max = 65536;

struct ship_file_identity {
    bool known = false;   // false: not enough of the file yet to name it
    int64_t id = 0;       // the hash, as PostgreSQL's bigint holds it
    char first_stamp[32] = "";  // the first stamped line's time, "" when none
};

// The identity of a file that begins with `prefix` (`length` bytes, the whole file when it is
// shorter than ship_id_prefix_max). `final`: the file gets no more bytes (a compressed piece),
// so a file without a stamped line is named by all it holds.
ship_file_identity ship_identify(const unsigned char *prefix, size_t length, bool final);

// 64-bit FNV-1a.
uint64_t ship_fnv1a64(const unsigned char *bytes, size_t length);
