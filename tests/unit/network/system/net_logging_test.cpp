#include "network/system/net_logging.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <regex>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `body` in a child process (so that it may redirect the log) and returns its exit code.
template <typename Body>
int in_child(Body body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Logging, LineHasTheUtc9StampAndANewline)
{
    fake_clock clock(1767193200, 42999);  // 2026-01-01 00:00:00.042 at UTC+9
    log_capture log;
    EXPECT_EQ(log_printf("hello %d", 5), 8);
    EXPECT_EQ(log.text(), "<2026/1/1 00:00:00.042> hello 5\n");
}

TEST(Logging, StampFollowsTheClockAcrossSecondsAndDays)
{
    fake_clock clock(1767193200, 999999);
    log_capture log;
    log_printf("a");
    clock.advance_microseconds(1);
    log_printf("b");
    clock.advance_microseconds(int64_t{86400} * 1000000 + 1500);
    log_printf("c");
    EXPECT_EQ(log.text(),
              "<2026/1/1 00:00:00.999> a\n"
              "<2026/1/1 00:00:01.000> b\n"
              "<2026/1/2 00:00:01.001> c\n");
}

TEST(Logging, FormatIsCutAt254Characters)
{
    std::string format(300, 'x');
    log_capture log;
    EXPECT_EQ(log_printf("%s", format.c_str()), 301);  // only the format is cut, not the values
    log_capture second;
    log_printf(format.c_str(), 0);
    EXPECT_EQ(second.messages(), std::string(254, 'x') + "\n");
}

TEST(Logging, ErrorReportUsesErrnoTextAndKeepsErrno)
{
    log_capture log;
    errno = ENOENT;
    log_error_report("network/system/net_logging", 77);
    EXPECT_EQ(errno, ENOENT);
    log_lock_failure(true, "network/client/x", 3);
    log_lock_failure(false, "network/client/x", 4);
    EXPECT_EQ(log.messages(),
              "Error: network/system/net_logging(77): No such file or directory\n"
              "exclusive lock: failed at network/client/x(3)\n"
              "shared lock: failed at network/client/x(4)\n");
}

TEST(Logging, TraceNeverWrites)
{
    log_capture log;
    EXPECT_EQ(log_trace("--- status %s", "ONLINE"), 0);
    EXPECT_EQ(log.text(), "");
}

TEST(Logging, OpenOnAMissingDirectoryGivesNull)
{
    int code = in_child([] {
        log_capture log;  // keeps the report away from the test's own output
        return log_open("/nonexistent-dir-for-net-tests/x.log") == nullptr ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

TEST(Logging, TimedFlushBoundsHowLongALineWaitsInTheFile)
{
    char dir[] = "/tmp/net_log_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/run.log";
    {
        std::ofstream old(path);
        old << "stale content of an earlier run\n";
    }
    int code = in_child([&] {
        fake_clock clock(1767193200);
        FILE *log = log_open(path.c_str());
        if (log == nullptr) return 1;
        log_timed_flush_on();
        log_printf("first line");
        log_timed_flush();  // no time has passed
        if (read_file(path) != "") return 2;
        clock.advance_microseconds(9900000);
        log_timed_flush();
        if (read_file(path) != "") return 3;
        clock.advance_microseconds(100000);
        log_timed_flush();
        if (strip_stamps(read_file(path)) != "first line\n") return 4;
        // The flush restarted the period.
        log_printf("second line");
        clock.advance_microseconds(9999999);
        log_timed_flush();
        if (strip_stamps(read_file(path)) != "first line\n") return 5;
        if (log_timed_flush_off() != 1) return 6;
        if (log_timed_flush_off() != 0) return 7;
        clock.advance_microseconds(60000000);
        log_timed_flush();  // off: never flushes
        if (strip_stamps(read_file(path)) != "first line\n") return 8;
        log_close(log);
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(strip_stamps(read_file(path)), "first line\nsecond line\n");
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Logging, OpenTruncatesThenAppends)
{
    char dir[] = "/tmp/net_log_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/run.log";
    {
        std::ofstream old(path);
        old << "stale\n";
    }
    int code = in_child([&] {
        FILE *log = log_open(path.c_str());
        if (log == nullptr) return 1;
        log_printf("one");
        log_flush();
        if (truncate(path.c_str(), 0) != 0) return 2;  // as a rotation by copy-and-truncate does
        log_printf("two");
        log_flush();
        log_close(log);
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(strip_stamps(read_file(path)), "two\n");
    unlink(path.c_str());
    rmdir(dir);
}

// Last: logging stays off for the rest of the process.
TEST(Logging, DisabledLoggingWritesNothing)
{
    int code = in_child([] {
        log_capture log;
        log_disable();
        if (log_printf("gone %d", 1) != 0) return 1;
        return log.text().empty() ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
