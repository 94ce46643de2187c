// A log file's identity from its content: stable while the file grows, kept by rename and by
// compression (the same bytes), new for a log that daylogd truncated and began again.
#include "daylog_ship/ship_file_id.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ship_file_identity identify(const std::string &bytes, bool final = false)
{
    return ship_identify(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), final);
}

const std::string first = "<2026/12/17 09:00:00.001> Server Name = site-1\n";

TEST(ShipFileId, NamedByTheBytesUpToTheFirstStampedLine)
{
    ship_file_identity a = identify(first);
    ASSERT_TRUE(a.known);
    EXPECT_STREQ(a.first_stamp, "2026-12-17 09:00:00.001+09");
    // Growing does not change it.
    ship_file_identity grown = identify(first + "<2026/12/17 09:00:00.002> 0.0.0.0\n<2026/12/17 09:00:01");
    ASSERT_TRUE(grown.known);
    EXPECT_EQ(grown.id, a.id);
    // The same bytes, a final (compressed) copy: the same identity.
    EXPECT_EQ(identify(first + "tail without line end", true).id, a.id);
}

TEST(ShipFileId, ANewLogIsANewFile)
{
    // daylogd truncated the log and began again a millisecond later: same inode, new file.
    ship_file_identity old_log = identify(first);
    ship_file_identity new_log = identify("<2026/12/17 09:00:00.002> Server Name = site-1\n");
    ASSERT_TRUE(new_log.known);
    EXPECT_NE(old_log.id, new_log.id);
    // An unstamped line in front (the daily script's output) is part of the name.
    EXPECT_NE(identify("done\n" + first).id, old_log.id);
    EXPECT_STREQ(identify("done\n" + first).first_stamp, "2026-12-17 09:00:00.001+09");
}

TEST(ShipFileId, NotNamedBeforeItsFirstStampedLineIsWhole)
{
    const std::string rows[] = {"", "<2026/12/17 09:00:00.001> Server Na", "script output\n",
                                "script output\nmore\n<2026/12/17 09:00"};
    for (const std::string &bytes : rows) {
        SCOPED_TRACE(bytes);
        EXPECT_FALSE(identify(bytes).known);
    }
    // A final piece without a stamped line is named by all it holds; an empty one by nothing.
    EXPECT_TRUE(identify("script output\n", true).known);
    EXPECT_FALSE(identify("", true).known);
    EXPECT_NE(identify("script output\n", true).id, identify("script output 2\n", true).id);
}

TEST(ShipFileId, PrefixBoundary)
{
    // No stamped line in the first ship_id_prefix_max bytes: named by exactly those, before
    // and after the file grows past them.
    std::string unstamped(ship_id_prefix_max - 1, 'x');
    EXPECT_FALSE(identify(unstamped).known);
    unstamped += 'x';
    ship_file_identity at_limit = identify(unstamped);
    ASSERT_TRUE(at_limit.known);
    EXPECT_EQ(identify(unstamped + "\n" + first).id, at_limit.id);
    EXPECT_EQ(at_limit.first_stamp[0], '\0');
}

TEST(ShipFileId, KnownAnswer)
{
    // FNV-1a 64 of "a" (the published test vector).
    EXPECT_EQ(ship_fnv1a64(reinterpret_cast<const unsigned char *>("a"), 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(ship_fnv1a64(nullptr, 0), 0xcbf29ce484222325ull);
}

}  // namespace
