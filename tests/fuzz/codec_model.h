// The message format codec as its description reads, written independently of the library,
// for the codec targets to compare against. Counts are kept in 64 bits so that no format
// overflows the model.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct model_item {
    uint64_t count;
    char letter;  // upper case
    size_t end;   // offset just past the item in the format text
};

// The items of `format` up to its end (NUL or any character that is not a letter of the codec).
std::vector<model_item> model_items(const std::string &format);

// The bytes the format describes: N for C P S M, 2N for H, 4N for L F, 1 for E, 2 + 1312 for B
// (whatever its count); a format with a B describes at least 1406 bytes.
uint64_t model_packed_size(const std::string &format);

// The formats the system itself uses.
extern const char *const system_formats[];
extern const int system_format_count;
