#include "network/system/net_logging.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <regex>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

TEST(Logging, MillisecondsOfEachLineWithinOneSecond)
{
    // Lines of one second share the stamp's text: only the milliseconds differ, each right.
    struct {
        long microseconds;
        const char *stamp;
    } cases[] = {
        {999999, "<2026/1/1 00:00:00.999> "}, {0, "<2026/1/1 00:00:00.000> "},
        {999, "<2026/1/1 00:00:00.000> "},    {1000, "<2026/1/1 00:00:00.001> "},
        {99999, "<2026/1/1 00:00:00.099> "},  {100000, "<2026/1/1 00:00:00.100> "},
        {540321, "<2026/1/1 00:00:00.540> "},
    };
    fake_clock clock(1767193200);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.microseconds);
        clock.set(1767193200, c.microseconds);
        log_capture log;
        log_printf("x");
        EXPECT_EQ(log.text(), std::string(c.stamp) + "x\n");
    }
    // A clock set back by a day is followed too.
    clock.set(1767193200 - 86400, 7000);
    log_capture log;
    log_printf("back");
    EXPECT_EQ(log.text(), "<2025/12/31 00:00:00.007> back\n");
}

TEST(Logging, LongLinesAreWrittenWholeAndUnchanged)
{
    // Texts around and far beyond what one line buffer holds: the same bytes either way, and
    // the character count of the text part, newline included.
    fake_clock clock(1767193200, 42999);
    const std::string stamp = "<2026/1/1 00:00:00.042> ";
    for (size_t text_length : {1u, 1000u, 2000u, 2022u, 2023u, 2024u, 2025u, 2047u, 2048u, 5000u, 70000u}) {
        SCOPED_TRACE(text_length);
        const std::string text(text_length, 'q');
        log_capture log;
        EXPECT_EQ(log_printf("%s", text.c_str()), static_cast<int>(text_length + 1));
        EXPECT_EQ(log.text(), stamp + text + "\n");
    }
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

// The failure is told on the stream that was there before, and later lines still reach it.
TEST(Logging, OpenOnAMissingDirectoryGivesNullAndKeepsStandardError)
{
    int code = in_child([] {
        log_capture log;
        if (log_open("/nonexistent-dir-for-net-tests/x.log") != nullptr) return 1;
        log_printf("still logged");
        std::regex expected("Error: network/system/net_logging\\(\\d+\\): No such file or directory\n"
                            "still logged\n");
        return std::regex_match(log.messages(), expected) ? 0 : 2;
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

TEST(Logging, OpenedLogIsWrittenOutInLargePieces)
{
    // Lines of well over the usual 4 KiB stream buffer stay in the stream until a flush.
    char dir[] = "/tmp/net_log_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/run.log";
    int code = in_child([&] {
        fake_clock clock(1767193200);  // stamps of 24 characters
        {
            // Lines on the earlier standard error leave the stream in its writing state: the
            // log's buffer must be used all the same.
            log_capture earlier;
            log_printf("before the log");
        }
        FILE *log = log_open(path.c_str());
        if (log == nullptr) return 1;
        const std::string text(100, 't');
        for (int i = 0; i < 1000; ++i) log_printf("%s", text.c_str());  // about 125 KiB
        if (read_file(path) != "") return 2;
        log_flush();
        if (read_file(path).size() != 1000 * (24 + 100 + 1)) return 3;
        log_close(log);
        return 0;
    });
    EXPECT_EQ(code, 0);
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

// A log rotated by copy and truncate, or followed by another program, must never end in half a
// line: the file grows by whole lines only, however long the lines and however full the buffer.
TEST(Logging, OpenedLogGrowsByWholeLinesOnly)
{
    char dir[] = "/tmp/net_log_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/run.log";
    const int lines = 3000;
    int code = in_child([&] {
        FILE *log = log_open(path.c_str());
        if (log == nullptr) return 1;
        int fd = open(path.c_str(), O_RDONLY);
        if (fd == -1) return 2;
        std::string text;
        off_t last_size = 0;
        int growths = 0;
        for (int i = 0; i < lines; ++i) {
            text.assign(static_cast<size_t>(i * 37 % 1100), 'a' + i % 26);  // up to an escaped report
            log_printf("%d (%s)", i, text.c_str());
            struct stat info;
            if (fstat(fd, &info) != 0) return 3;
            if (info.st_size == last_size) continue;
            char end = 0;
            if (pread(fd, &end, 1, info.st_size - 1) != 1 || end != '\n') return 4;
            last_size = info.st_size;
            ++growths;
        }
        close(fd);
        log_close(log);
        return growths >= 2 ? 0 : 5;  // the buffer was written out along the way, not only at the end
    });
    EXPECT_EQ(code, 0);
    std::string content = strip_stamps(read_file(path));
    std::string expected;
    for (int i = 0; i < lines; ++i)
        expected += std::to_string(i) + " (" + std::string(static_cast<size_t>(i * 37 % 1100), 'a' + i % 26) + ")\n";
    EXPECT_EQ(content, expected);
    unlink(path.c_str());
    rmdir(dir);
}

// A log that cannot grow (here a file size limit, as a full disk would): threads that log at
// once meanwhile go on, the failure is noted once when writing works again, and the file
// holds whole lines only. What the log counts as written is what the file holds, to the byte,
// though a write ran out of room in the middle of a line; every other line counts as not
// written.
TEST(Logging, WriteFailureInSeveralThreadsIsNotedOnceAndLeavesWholeLines)
{
    char dir[] = "/tmp/net_log_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/run.log";
    const std::string counts_path = std::string(dir) + "/counts";
    int code = in_child([&] {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        const log_write_totals earlier = log_write_counts();  // of the tests before this one
        FILE *log = log_open(path.c_str());
        if (log == nullptr) return 1;
        log_printf("before");
        log_flush();
        struct rlimit limit;
        if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        const rlimit full = {static_cast<rlim_t>(read_file(path).size() + 1000), limit.rlim_max};
        if (setrlimit(RLIMIT_FSIZE, &full) != 0) return 3;
        auto writer = [](char name) {
            for (int i = 0; i < 3000; ++i) {
                log_printf("%c %d %s", name, i, std::string(200, name).c_str());
                if (i % 500 == 0) log_flush();
            }
        };
        std::thread a(writer, 'a');
        std::thread b(writer, 'b');
        a.join();
        b.join();
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
        log_printf("after");
        log_close(log);
        const log_write_totals totals = log_write_counts();
        std::ofstream(counts_path) << totals.lines_written - earlier.lines_written << " "
                                   << totals.bytes_written - earlier.bytes_written << " "
                                   << totals.lines_not_written - earlier.lines_not_written;
        return 0;
    });
    EXPECT_EQ(code, 0);
    uint64_t written = 0, bytes = 0, not_written = 0;
    std::istringstream(read_file(counts_path)) >> written >> bytes >> not_written;
    EXPECT_EQ(bytes, read_file(path).size());
    const std::string content = strip_stamps(read_file(path));
    EXPECT_EQ(content.substr(0, 7), "before\n");
    ASSERT_GE(content.size(), 6u);
    EXPECT_EQ(content.substr(content.size() - 6), "after\n");
    std::regex note("Error: network/system/net_logging\\([0-9]+\\): File too large\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(content.begin(), content.end(), note), std::sregex_iterator()), 1);
    // The write that ran out of room may have left the front of a line there (the file is
    // never cut back): the note ends it and starts a line of its own.
    std::regex whole("(before|after|[ab] [0-9]+ a{200}|[ab] [0-9]+ b{200}|Error: .*)");
    std::vector<std::string> lines;
    std::istringstream stream(content);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    uint64_t notes = 0;
    int fronts = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        notes += lines[i].rfind("Error: ", 0) == 0;
        if (std::regex_match(lines[i], whole)) continue;
        ++fronts;
        EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1].rfind("Error: ", 0) == 0) << lines[i];
    }
    EXPECT_LE(fronts, 1);
    // Failure notes and the front of a line are no lines written. A write that stopped just
    // before a line's end leaves a front that looks whole once the note's line end follows it.
    const uint64_t whole_lines = lines.size() - notes - static_cast<uint64_t>(fronts);
    EXPECT_TRUE(written == whole_lines || (fronts == 0 && written + 1 == whole_lines)) << written << " of " << whole_lines;
    EXPECT_GT(written, 3u) << "whole lines that made it before the room ran out count";
    EXPECT_EQ(written + not_written, 2u * 3000 + 2);
    unlink(counts_path.c_str());
    unlink(path.c_str());
    rmdir(dir);
}

bool append_to(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

// After a write that failed (here a file size limit, as a full disk would): nothing that
// others wrote is removed, the file never grows by bytes nobody wrote, and the first line
// that reaches the file again starts a line of its own.
TEST(Logging, WriteFailureNeverCutsTheFileAndTheNextLineStartsALine)
{
    const std::string s = "<2026/1/1 00:00:00.042> ";
    const std::string note = s + "Error: network/system/net_logging(N): File too large\n";
    struct failure_case {
        const char *name;
        std::string others_before;  // appended by another writer before the failure
        size_t room;                // bytes of the failing line that still fit
        std::function<bool(const std::string &path)> meanwhile;  // while the log fails; false: failed
        std::string expected;
    };
    auto nothing = [](const std::string &) { return true; };
    const failure_case cases[] = {
        {"own line cut by the full file", "", 10, nothing,
         s + "before\n" + s.substr(0, 10) + "\n" + note + s + "after\n"},
        {"another writer's text without its line end", "script says", 0, nothing,
         s + "before\nscript says\n" + note + s + "after\n"},
        {"another writer's whole line meanwhile", "", 0,
         [](const std::string &path) { return append_to(path, "operator's line\n"); },
         s + "before\noperator's line\n" + note + s + "after\n"},
        {"emptied by a rotation meanwhile", "", 10,
         [](const std::string &path) { return truncate(path.c_str(), 0) == 0; }, note + s + "after\n"},
    };
    char dir[] = "/tmp/net_log_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/run.log";
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        int code = in_child([&] {
            signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
            fake_clock clock(1767193200, 42999);
            FILE *log = log_open(path.c_str());
            if (log == nullptr) return 1;
            log_printf("before");
            log_flush();
            if (!append_to(path, c.others_before)) return 7;
            struct rlimit limit;
            if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
            const rlimit full = {static_cast<rlim_t>(read_file(path).size() + c.room), limit.rlim_max};
            if (setrlimit(RLIMIT_FSIZE, &full) != 0) return 3;
            log_printf("while full");
            if (log_flush() == 0) return 4;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
            if (!c.meanwhile(path)) return 6;
            log_printf("after");
            log_close(log);
            return 0;
        });
        EXPECT_EQ(code, 0);
        const std::string content = std::regex_replace(read_file(path), std::regex("net_logging\\([0-9]+\\)"), "net_logging(N)");
        EXPECT_EQ(content, c.expected);
    }
    unlink(path.c_str());
    rmdir(dir);
}

// The log's name may be a link, the operator's own. One made by another user who can write in
// the log's directory could point the log at any file, which this process (root, often) would
// then write into: such a link is not followed, neither at the start nor at a reopen.
TEST(Logging, OpenFollowsALinkOnlyOfRootOrTheProcessUser)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the links to other users";
    constexpr uid_t nobody = 65534, other_user = 1;
    struct link_case {
        const char *name;
        uid_t process;
        uid_t link_owner;
        bool followed;
    };
    const link_case cases[] = {
        {"root's link, root process", 0, 0, true},
        {"another user's link, root process", 0, nobody, false},
        {"its own link, unprivileged process", nobody, nobody, true},
        {"root's link, unprivileged process", nobody, 0, true},
        {"another user's link, unprivileged process", nobody, other_user, false},
    };
    char dir[] = "/tmp/net_log_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chmod(dir, 0777), 0);
    const std::string path = std::string(dir) + "/run.log", target = std::string(dir) + "/target";
    const std::string first = std::string(dir) + "/first.log", errors = std::string(dir) + "/errors";
    for (const link_case &c : cases) {
        for (bool reopen : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (reopen ? ", reopen" : ", open"));
            for (const std::string &file : {path, target, first, errors}) unlink(file.c_str());
            {
                std::ofstream kept(target);
                kept << "kept\n";
            }
            ASSERT_EQ(chmod(target.c_str(), 0666), 0);  // writable by all: only the refusal guards it
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            ASSERT_EQ(lchown(path.c_str(), c.link_owner, c.link_owner), 0);
            int code = in_child([&] {
                int stream = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
                if (stream == -1 || dup2(stream, STDERR_FILENO) == -1) return 10;
                if (c.process != 0 && seteuid(c.process) != 0) return 11;
                bool opened;
                if (reopen) {
                    if (log_open(first.c_str()) == nullptr) return 12;
                    opened = log_reopen(path.c_str());
                } else {
                    opened = log_open(path.c_str()) != nullptr;
                }
                if (opened != c.followed) return 13;
                log_printf("after the open");
                log_flush();
                return 0;
            });
            EXPECT_EQ(code, 0);
            if (c.followed) {
                EXPECT_EQ(strip_stamps(read_file(target)), reopen ? "kept\nafter the open\n" : "after the open\n");
                continue;
            }
            EXPECT_EQ(read_file(target), "kept\n");
            const std::string told = std::regex_replace(strip_stamps(read_file(reopen ? first : errors)),
                                                        std::regex("net_logging\\([0-9]+\\)"), "net_logging(N)");
            EXPECT_EQ(told, "not following the link " + path + " to open the log: its owner (uid " +
                                std::to_string(c.link_owner) + ") is neither root nor this program's user\n"
                                "Error: network/system/net_logging(N): Operation not permitted\nafter the open\n");
        }
    }
    for (const std::string &file : {path, target, first, errors}) unlink(file.c_str());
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
