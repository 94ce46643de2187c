/*
 * Runs netbench with no arguments and expects exit status 0, nothing on stdout, and exactly two
 * timestamped log lines on stderr.
 */
#include <gtest/gtest.h>

#include <regex>

#include "support/process.h"

namespace {

TEST(Netbench, SelfTestLogsTwoLinesAndExitsZero)
{
    process_result run = run_program({NETBENCH_PATH});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    // regex_match must cover all of stderr, so any third line or stray text fails the test.
    const std::regex two_lines(
        "<\\d{4}/\\d{1,2}/\\d{1,2} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}> AAAAA=STR2\n"
        "<\\d{4}/\\d{1,2}/\\d{1,2} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}> AAAAA=STR2\n");
    EXPECT_TRUE(std::regex_match(run.err, two_lines)) << run.err;
}

}  // namespace
