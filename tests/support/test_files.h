// Files for tests: whether one is there, its whole contents, and recognisable content to write.
#pragma once

#include <stddef.h>

#include <string>

bool file_exists(const std::string &path);
// Empty when the file cannot be read.
std::string file_contents(const std::string &path);
// `n` bytes whose values run through every byte value and do not repeat every 256 bytes, so a
// moved, lost or doubled block shows.
std::string byte_pattern(size_t n);
