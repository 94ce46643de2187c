/*
 * File helpers for tests, and planted_file, which puts a symlink with its victim, or a user's own
 * file, at a given path before the code under test runs. Afterwards, expect_untouched checks with
 * lstat that the name was not replaced, relinked or written through. names gives the planted base
 * names sorted, in the same order directory_entries returns, so the two can be compared.
 */
#include "support/test_files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

bool file_exists(const std::string &path)
{
    struct stat st;
    // stat follows links, so a link whose target is gone counts as absent.
    return stat(path.c_str(), &st) == 0;
}

std::string file_contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string byte_pattern(size_t n)
{
    std::string s(n, '\0');
    // The i / 251 term breaks the 256-byte period: byte 0 is 0, but byte 256 is (33536 + 1) & 0xFF
    // = 1.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

std::vector<std::string> directory_entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const struct dirent *entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    // readdir gives no set order; sorting makes the result comparable with names().
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

const char victim_bytes[] = "the victim's own bytes\n";
const char own_bytes[] = "a file of the user's that happens to have this name\n";

// With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is returned; the victim
// then lands in the working directory.
std::string base_of(const std::string &path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

planted_file::planted_file(const std::string &path, planted_kind what)
    : name(path), victim(path.substr(0, path.rfind('/') + 1) + "victim"), kind(what)
{
    if (kind == planted_kind::link) {
        std::ofstream(victim, std::ios::binary) << victim_bytes;
        EXPECT_EQ(symlink(victim.c_str(), name.c_str()), 0) << name;
    } else {
        std::ofstream(name, std::ios::binary) << own_bytes;
    }
}

void planted_file::expect_untouched() const
{
    struct stat seen;
    ASSERT_EQ(lstat(name.c_str(), &seen), 0) << name << " is gone";
    if (kind == planted_kind::link) {
        ASSERT_TRUE(S_ISLNK(seen.st_mode)) << name << " is no longer a link";
        char target[PATH_MAX] = {};
        // readlink does not end its result with a NUL; the zeroed buffer and the size less one
        // keep one in place.
        ASSERT_GT(readlink(name.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), victim) << "the link was changed";
        EXPECT_EQ(file_contents(victim), victim_bytes) << "written through the link";
    } else {
        EXPECT_TRUE(S_ISREG(seen.st_mode)) << name << " was replaced";
        EXPECT_EQ(file_contents(name), own_bytes) << "the user's file was changed";
    }
}

std::vector<std::string> planted_file::names() const
{
    if (kind == planted_kind::own_file) return {base_of(name)};
    std::vector<std::string> both = {base_of(name), base_of(victim)};
    std::sort(both.begin(), both.end());
    return both;
}
