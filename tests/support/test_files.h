// Files for tests: whether one is there, its whole contents, and recognisable content to write.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

bool file_exists(const std::string &path);
// Empty when the file cannot be read.
std::string file_contents(const std::string &path);
// `n` bytes whose values run through every byte value and do not repeat every 256 bytes, so a
// moved, lost or doubled block shows.
std::string byte_pattern(size_t n);

// The names in `dir` (without "." and ".."), sorted; empty when it cannot be read.
std::vector<std::string> directory_entries(const std::string &dir);

// What a test plants at the name a writer may use for its temporary file, to check that the
// writer leaves it alone: a link to another file (its victim, beside it in the same directory,
// named "victim"), or a file of the user's own.
enum class planted_kind { link, own_file };

class planted_file {
public:
    planted_file(const std::string &name, planted_kind kind);
    // Non-fatal checks: the link still points at the victim and the victim holds what it held;
    // the user's file holds what it held and is still a file, not a link.
    void expect_untouched() const;
    // The names it planted in its directory ("victim" and the link, or the user's file).
    std::vector<std::string> names() const;

private:
    std::string name;
    std::string victim;
    planted_kind kind;
};
