/*
 * Names a log file by a hash of its opening bytes. ship_identify looks for the first whole line
 * that ship_parse_line finds stamped. It hashes every byte up to and including that line's newline
 * with ship_fnv1a64 and keeps the stamp. A prefix with no stamped line is named only once it is
 * final or fills ship_id_prefix_max.
 */
#include "daylog_ship/ship_file_id.h"

#include <string.h>

#include "daylog_ship/ship_line.h"

// Standard 64-bit FNV-1a: start from the offset basis, then for each byte XOR it in and multiply
// by the prime; an empty input returns the basis.
uint64_t ship_fnv1a64(const unsigned char *bytes, size_t length)
{
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

namespace {

ship_file_identity named_by(const unsigned char *bytes, size_t length)
{
    ship_file_identity identity;
    identity.known = true;
    // Two's complement reinterpretation: bigint has no unsigned form.
    uint64_t hash = ship_fnv1a64(bytes, length);
    memcpy(&identity.id, &hash, sizeof hash);
    return identity;
}

}  // namespace

ship_file_identity ship_identify(const unsigned char *prefix, size_t length, bool final)
{
    // A longer buffer is cut to the prefix limit, so the same file always hashes the same bytes.
    if (length > ship_id_prefix_max) length = ship_id_prefix_max;
    size_t start = 0;
    while (start < length) {
        const void *end = memchr(prefix + start, '\n', length - start);
        if (!end) break;  // a line still being written is not looked at
        size_t line_end = static_cast<size_t>(static_cast<const unsigned char *>(end) - prefix);
        ship_line_fields fields =
            ship_parse_line(reinterpret_cast<const char *>(prefix + start), line_end - start);
        if (fields.has_stamp) {
            ship_file_identity identity = named_by(prefix, line_end + 1);
            memcpy(identity.first_stamp, fields.stamp, sizeof identity.first_stamp);
            return identity;
        }
        start = line_end + 1;
    }
    // A 100-byte compressed piece with no stamped line is named by all 100 bytes; a 100-byte live
    // file returns unknown and is looked at again on a later pass.
    if ((final && length > 0) || length == ship_id_prefix_max) return named_by(prefix, length);
    return ship_file_identity();
}
