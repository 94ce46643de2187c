// The real daylogd under faults, each test in its own network and mount namespaces: stopped
// under load, its disk full, its log removed or rotated under it, a flood of garbage.
// Reports are counted against the kernel's own UDP statistics of the namespace, so that the
// only losses allowed are the ones the kernel made before the daemon saw a datagram.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daylogd_daemon.h"
#include "support/exposition.h"
#include "support/process.h"
#include "support/report_frames.h"
#include "support/udp_table.h"
#include "support/wait.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr int port = 32730;
const char pid_path[] = "/var/run/daylogd//32730.pid";
const std::string logdir = "/home/disk9/log";
const std::string log_path = logdir + "/32730.log";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Log lines are "<Y/M/D hh:mm:ss.mmm> text" with no byte below 0x20 and no 0x7F in them; a
// report line ends with its closing parenthesis. No text these tests send holds a '<', so a
// second stamp inside a line shows two lines run together.
const std::regex whole_line(R"(<\d{4}/\d{1,2}/\d{1,2} \d\d:\d\d:\d\d\.\d{3}> )"
                            R"((LEVEL \d{1,3}: \([^<\x00-\x1f\x7f]*\)|[^L<\x00-\x1f\x7f][^<\x00-\x1f\x7f]*))");

// The lines of `log` that are not whole log lines (the last one too when it has no newline);
// `skip_first` lets the first line start anywhere (the cut of a copy-and-truncate rotation).
std::vector<std::string> broken_lines(const std::string &log, bool skip_first = false)
{
    std::vector<std::string> broken;
    size_t start = 0;
    bool first = true;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        std::string line = log.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos || (!(first && skip_first) && !std::regex_match(line, whole_line)))
            broken.push_back(line.substr(0, 80));
        first = false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return broken;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Sequence numbers of the "LEVEL <level>: (<tag> <n>)" lines, in log order.
std::vector<long> numbers_logged(const std::string &log, const std::string &tag)
{
    std::vector<long> numbers;
    const std::string marker = ": (" + tag + " ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
        numbers.push_back(atol(log.c_str() + at + marker.size()));
    return numbers;
}

bytes numbered_report(const std::string &tag, long n) { return checked_frame(report_payload(1, tag + " " + std::to_string(n))); }

// One UDP socket that sends to the report port on loopback.
class report_sender {
public:
    report_sender() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~report_sender() { close(fd); }
    report_sender(const report_sender &) = delete;
    report_sender &operator=(const report_sender &) = delete;

    bool send(const bytes &datagram)
    {
        return sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
               static_cast<ssize_t>(datagram.size());
    }

private:
    int fd;
    struct sockaddr_in to;
};

class DaylogdFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The daemon's double fork leaves it to this process, so its exit status can be read.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        mkdir(logdir.c_str(), 0700);
    }

    void TearDown() override
    {
        daemon.end();
        umount(logdir.c_str());
    }

    // Starts daylogd with its log in `logdir` and waits until it has bound the report port.
    void start()
    {
        ASSERT_EQ(daemon.start(DAYLOGD_PATH, {"-l", logdir}, pid_path), "");
        ASSERT_TRUE(wait_until([] { return udp_port_bound(port); }, seconds(10))) << "daylogd did not come up";
    }

    bool running() { return daemon.running(); }
    int terminate() { return daemon.terminate(); }

    daylogd_daemon daemon;
};

TEST_F(DaylogdFaults, SigtermUnderLoadLogsEveryReportTheDaemonTook)
{
    start();
    const long taken_before = udp_counter("InDatagrams");
    const long dropped_before = udp_counter("RcvbufErrors");
    ASSERT_GE(taken_before, 0);

    // Bursts of 20 reports a millisecond apart, until the daemon has ended (60 s at most).
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread sender([&] {
        report_sender out;
        auto deadline = steady_clock::now() + seconds(60);
        for (long n = 0; !stop.load() && steady_clock::now() < deadline;) {
            for (int burst = 0; burst < 20; ++burst, ++n)
                if (out.send(numbered_report("load", n))) sent.fetch_add(1);
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    // The signal comes once the daemon has taken a sustained load, however long that takes
    // here, and while the reports keep coming.
    const long sustained = 2000;
    const bool loaded = wait_until([&] { return udp_counter("InDatagrams") - taken_before >= sustained; }, seconds(30));
    EXPECT_TRUE(loaded) << "the daemon took fewer than " << sustained << " reports in 30 s";
    EXPECT_EQ(terminate(), 0);
    stop.store(true);
    sender.join();

    const long taken = udp_counter("InDatagrams") - taken_before;
    const long dropped = udp_counter("RcvbufErrors") - dropped_before;
    const std::string log = read_file(log_path);
    const std::vector<long> logged = numbers_logged(log, "load");
    RecordProperty("sent", std::to_string(sent.load()));
    RecordProperty("kernel_drops", std::to_string(dropped));
    EXPECT_GE(static_cast<long>(logged.size()), sustained) << "what the daemon took before the signal is logged";
    EXPECT_EQ(static_cast<long>(logged.size()), taken) << "taken from the socket but not logged (or the reverse)";
    EXPECT_LE(taken + dropped, sent.load());
    for (size_t i = 1; i < logged.size(); ++i) ASSERT_LT(logged[i - 1], logged[i]) << "out of order or twice";
    EXPECT_EQ(count_of(log, "break by signal\n"), 1u);
    EXPECT_EQ(broken_lines(log), std::vector<std::string>{});
}

// Fills the file system of `directory` to the last byte with a file of its own; returns it.
std::string fill_up(const std::string &directory)
{
    const std::string filler = directory + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
    return filler;
}

TEST_F(DaylogdFaults, DiskFullIsReportedOnceAndWritingGoesOnWhenSpaceReturns)
{
    ASSERT_EQ(mount("tmpfs", logdir.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
    start();
    report_sender out;
    // Some lines in the file first, so that its last page is partly used: the next write
    // can then put part of what it holds there before the room runs out.
    for (long n = 0; n < 10; ++n) ASSERT_TRUE(out.send(numbered_report("before", n)));
    ASSERT_TRUE(wait_until([&] { return read_file(log_path).find("(before 9)") != std::string::npos; }, seconds(15)));
    const std::string filler = fill_up(logdir);

    // More reports than the room left in the log file's last page: a write runs out of room
    // in the middle of a line (at the latest at the 10 s timed flush).
    for (long n = 0; n < 3000; ++n) {
        ASSERT_TRUE(out.send(numbered_report("while full", n)));
        if (n % 100 == 99) std::this_thread::sleep_for(milliseconds(20));
    }
    std::this_thread::sleep_for(seconds(11));
    for (long n = 0; n < 20; ++n) ASSERT_TRUE(out.send(numbered_report("still full", n)));
    std::this_thread::sleep_for(seconds(11));
    EXPECT_TRUE(running()) << "a full disk must not end the daemon";

    ASSERT_EQ(unlink(filler.c_str()), 0);
    for (long n = 0; n < 20; ++n) {
        ASSERT_TRUE(out.send(numbered_report("space again", n)));
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(wait_until([&] { return read_file(log_path).find("(space again 19)") != std::string::npos; },
                           seconds(15)));
    EXPECT_EQ(terminate(), 0);

    const std::string log = read_file(log_path);
    EXPECT_EQ(count_of(log, "Error: network/system/net_logging("), 1u) << "one note, not one per report";
    EXPECT_EQ(count_of(log, "): No space left on device\n"), 1u);
    std::vector<long> expected(20);
    for (long n = 0; n < 20; ++n) expected[static_cast<size_t>(n)] = n;
    EXPECT_EQ(numbers_logged(log, "space again"), expected);
    EXPECT_EQ(log.find('\0'), std::string::npos);
    // The write that ran out of room may have left the front of a line (the log is never cut
    // back, others may write to it): the note of the failure ends it.
    std::string without_front = log;
    const size_t note = log.find("Error: network/system/net_logging(");
    const size_t note_line = note == std::string::npos ? 0 : log.rfind('\n', note) + 1;
    if (note_line > 0) {
        const size_t front = log.rfind('\n', note_line - 2) + 1;
        if (!std::regex_match(log.substr(front, note_line - 1 - front), whole_line))
            without_front.erase(front, note_line - front);
    }
    EXPECT_EQ(broken_lines(without_front), std::vector<std::string>{});
    EXPECT_EQ(count_of(log, "break by signal\n"), 1u);

    // The counters account for every line: written as the file holds them whole (the note about
    // the failure is no line of its own, the front of a line left by the failed write no line
    // written), and the report lines that are missing, that front's among them, as not written.
    // A write that stopped just before a line's end leaves a front that looks whole once the
    // note's line end follows it: at most that one line is in the file but counted as not written.
    const exposition_samples counters = parse_exposition(read_file("/var/run/daylogd//32730.prom"));
    const long long not_written = sample_value(counters, "daylogd_log_lines_not_written_total");
    EXPECT_GT(not_written, 0);
    EXPECT_EQ(sample_value(counters, "daylogd_reports_logged_total"), 3050) << "every report was taken";
    const long long cut_at_its_end = static_cast<long long>(count_of(without_front, " LEVEL 1: (")) + not_written - 3050;
    EXPECT_TRUE(cut_at_its_end == 0 || (cut_at_its_end == 1 && without_front == log)) << cut_at_its_end;
    EXPECT_EQ(sample_value(counters, "daylogd_log_lines_written_total"),
              static_cast<long long>(count_of(without_front, "\n") - count_of(log, "Error: network/system/net_logging(")) -
                  cut_at_its_end);
    EXPECT_EQ(sample_value(counters, "daylogd_log_written_bytes_total"), static_cast<long long>(log.size()));
}

// Sends numbered reports at about 2000 a second from its own thread while it lives.
class steady_reports {
public:
    explicit steady_reports(const std::string &tag)
        : worker([this, tag] {
              report_sender out;
              for (long n = 0; !stop.load(); ++n) {
                  out.send(numbered_report(tag, n));
                  sent.store(n + 1);
                  if (n % 20 == 19) std::this_thread::sleep_for(milliseconds(10));
              }
          })
    {
    }
    ~steady_reports() { finish(); }
    steady_reports(const steady_reports &) = delete;
    steady_reports &operator=(const steady_reports &) = delete;

    long sent_so_far() const { return sent.load(); }

    long finish()
    {
        stop.store(true);
        if (worker.joinable()) worker.join();
        return sent.load();
    }

private:
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread worker;
};

TEST_F(DaylogdFaults, RemovedLogIsWrittenOnWithoutCrashOrHole)
{
    start();
    steady_reports reports("removed");
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_EQ(unlink(log_path.c_str()), 0);
    std::this_thread::sleep_for(milliseconds(500));
    long sent = reports.finish();

    // The daemon goes on in the file it holds open, which has no name any more.
    const std::string held = "/proc/" + std::to_string(daemon.pid()) + "/fd/2";
    const std::string last = "(removed " + std::to_string(sent - 1) + ")";
    EXPECT_TRUE(wait_until([&] { return read_file(held).find(last) != std::string::npos; }, seconds(15)));
    EXPECT_TRUE(running());
    const std::string log = read_file(held);
    EXPECT_EQ(log.find('\0'), std::string::npos);
    EXPECT_EQ(broken_lines(log), std::vector<std::string>{});
    EXPECT_EQ(terminate(), 0);
}

TEST_F(DaylogdFaults, CopyAndTruncateWhileWritingLeavesNoHole)
{
    start();
    steady_reports reports("rotated");
    std::string copies;
    for (int rotation = 0; rotation < 3; ++rotation) {
        // The log leaves its large buffer when it is nearly full or at the timed flush: rotate
        // once lines have reached the file.
        ASSERT_TRUE(wait_until([&] { return !read_file(log_path).empty(); }, seconds(15)));
        std::this_thread::sleep_for(milliseconds(100));
        copies += read_file(log_path);
        ASSERT_EQ(truncate(log_path.c_str(), 0), 0);
    }
    // Lines must go on after the last rotation: some reports are sent after it.
    const long at_last_rotation = reports.sent_so_far();
    ASSERT_TRUE(wait_until([&] { return reports.sent_so_far() >= at_last_rotation + 20; }, seconds(10)));
    long sent = reports.finish();
    EXPECT_TRUE(wait_until([] { return udp_port_drained(port); }, seconds(10)))
        << "the daemon took every report from its socket";
    EXPECT_TRUE(running());
    EXPECT_EQ(terminate(), 0);

    const std::string log = read_file(log_path);
    EXPECT_EQ(log.find('\0'), std::string::npos) << "a hole in front of the lines after a truncate";
    EXPECT_LT(log.size(), copies.size() + log.size() / 2 + 4096) << "the file kept its old length";
    // The first line may be the back of one cut by the rotation; all others are whole.
    EXPECT_EQ(broken_lines(log, true), std::vector<std::string>{});
    EXPECT_NE(log.find("(rotated " + std::to_string(sent - 1) + ")"), std::string::npos) << "lines did not go on";
    EXPECT_NE(log.find("break by signal\n"), std::string::npos);
}

// What a compressed rotated log holds.
std::string read_gzip(const std::string &path)
{
    process_result unpacked = run_program({"/bin/zcat", path});
    EXPECT_EQ(unpacked.exit_status, 0) << path << ": " << unpacked.err;
    return unpacked.out;
}

bool exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The log rotated five times while reports arrive at a steady pace: by the shipped logrotate
// file (rename, a new file, SIGHUP through the pid file) and by hand (rename, SIGHUP). Every
// report sent is in exactly one of the files, in order, and every line is whole: nothing is
// lost, split between two files or written twice.
TEST_F(DaylogdFaults, RotationByRenameAndSighupLosesNothing)
{
    if (!exists("/usr/sbin/logrotate")) GTEST_SKIP() << "logrotate is not installed";
    const std::string conf = "/home/disk9/logrotate.conf";
    {
        std::string shipped = read_file(NET_PACKAGING_DIR "/daylogd.logrotate");
        const std::string target = "\n/var/log/daylogd/32730.log {";
        size_t at = shipped.find(target);
        ASSERT_NE(at, std::string::npos) << "the shipped file rotates no /var/log/daylogd/32730.log";
        shipped.replace(at, target.size(), "\n" + log_path + " {");
        std::ofstream(conf) << shipped;
    }
    constexpr int rotations = 5;
    struct rotation_case {
        const char *name;
        std::function<void(int rotation)> rotate;
        std::vector<std::string> files;  // oldest first; ".gz" ones are compressed
    };
    const rotation_case cases[] = {
        {"logrotate with the shipped file",
         [&](int) {
             process_result run = run_program({"/usr/sbin/logrotate", "-f", "-s", "/home/disk9/logrotate.state", conf});
             EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
         },
         {log_path + ".5.gz", log_path + ".4.gz", log_path + ".3.gz", log_path + ".2.gz", log_path + ".1", log_path}},
        {"rename by hand and SIGHUP",
         [&](int rotation) {
             ASSERT_EQ(rename(log_path.c_str(), (log_path + ".r" + std::to_string(rotation)).c_str()), 0);
             ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
         },
         {log_path + ".r1", log_path + ".r2", log_path + ".r3", log_path + ".r4", log_path + ".r5", log_path}},
    };
    for (const rotation_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run_program({"/bin/sh", "-c", "rm -f " + logdir + "/* /home/disk9/logrotate.state"}).exit_status, 0);
        start();
        const long dropped_before = udp_counter("RcvbufErrors");
        steady_reports reports("rotated");
        for (int rotation = 1; rotation <= rotations; ++rotation) {
            // Rotated once lines have reached the new file (an empty log is not rotated).
            ASSERT_TRUE(wait_until([&] { return !read_file(log_path).empty(); }, seconds(15)));
            c.rotate(rotation);
        }
        const long at_last_rotation = reports.sent_so_far();
        ASSERT_TRUE(wait_until([&] { return reports.sent_so_far() >= at_last_rotation + 20; }, seconds(10)));
        const long sent = reports.finish();
        EXPECT_TRUE(wait_until([] { return udp_port_drained(port); }, seconds(10)));
        EXPECT_TRUE(running()) << "SIGHUP must not end the daemon";
        EXPECT_EQ(terminate(), 0);
        ASSERT_EQ(udp_counter("RcvbufErrors") - dropped_before, 0) << "the kernel dropped reports: no steady pace";

        std::string chain;
        for (const std::string &file : c.files) {
            SCOPED_TRACE(file);
            const bool compressed = file.size() > 3 && file.compare(file.size() - 3, 3, ".gz") == 0;
            const std::string content = compressed ? read_gzip(file) : read_file(file);
            EXPECT_FALSE(content.empty());
            EXPECT_EQ(broken_lines(content), std::vector<std::string>{});
            chain += content;
        }
        EXPECT_FALSE(exists(log_path + ".6.gz")) << "more rotations than were asked for";
        std::vector<long> expected(static_cast<size_t>(sent));
        for (long n = 0; n < sent; ++n) expected[static_cast<size_t>(n)] = n;
        EXPECT_EQ(numbers_logged(chain, "rotated"), expected) << "each report once, in order, in one of the files";
        EXPECT_EQ(count_of(read_file(log_path), "break by signal\n"), 1u);
        // Each reopened file is counted from its end on: the counters hold what all files hold.
        const exposition_samples counters = parse_exposition(read_file("/var/run/daylogd//32730.prom"));
        EXPECT_EQ(sample_value(counters, "daylogd_log_lines_written_total"), static_cast<long long>(count_of(chain, "\n")));
        EXPECT_EQ(sample_value(counters, "daylogd_log_written_bytes_total"), static_cast<long long>(chain.size()));
        EXPECT_EQ(sample_value(counters, "daylogd_log_lines_not_written_total"), 0);
    }
}

// A reopen that fails leaves the daemon writing to the file it has, with the reason there.
TEST_F(DaylogdFaults, FailedReopenKeepsWritingToTheOldFile)
{
    const std::string moved = logdir + ".moved";
    struct reopen_case {
        const char *name;
        std::function<void()> break_path;  // after the log's directory was moved away
        const char *reason;
    };
    const reopen_case cases[] = {
        {"directory gone", [] {}, "No such file or directory"},
        {"directory replaced by a file", [&] { std::ofstream(logdir) << "not a directory\n"; }, "Not a directory"},
    };
    for (const reopen_case &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        steady_reports reports("kept");
        std::this_thread::sleep_for(milliseconds(300));
        ASSERT_EQ(rename(logdir.c_str(), moved.c_str()), 0);
        c.break_path();
        ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
        std::this_thread::sleep_for(milliseconds(500));
        const long sent = reports.finish();
        EXPECT_TRUE(wait_until([] { return udp_port_drained(port); }, seconds(10)));
        EXPECT_TRUE(running());
        EXPECT_EQ(terminate(), 0);

        const std::string log = read_file(moved + "/32730.log");
        EXPECT_NE(log.find("): " + std::string(c.reason) + "\n"), std::string::npos) << log.substr(0, 2000);
        EXPECT_EQ(count_of(log, "cannot reopen the log " + log_path + ": writing on to the old file\n"), 1u);
        std::vector<long> expected(static_cast<size_t>(sent));
        for (long n = 0; n < sent; ++n) expected[static_cast<size_t>(n)] = n;
        EXPECT_EQ(numbers_logged(log, "kept"), expected);
        EXPECT_EQ(broken_lines(log), std::vector<std::string>{});
        EXPECT_EQ(count_of(log, "break by signal\n"), 1u);
        EXPECT_EQ(run_program({"/bin/rm", "-rf", moved, logdir}).exit_status, 0);
        ASSERT_EQ(mkdir(logdir.c_str(), 0700), 0);
    }
}

// Random datagrams of random sizes up to the largest UDP payload, mixed with valid reports,
// paced so that the kernel drops none: the daemon survives, with no sanitizer report, and
// logs every valid report exactly once, as one whole line with no raw control byte.
TEST_F(DaylogdFaults, GarbageFloodLosesNoValidReport)
{
#ifdef __SANITIZE_ADDRESS__
    const long datagrams = 300000;  // the memory checks see every path the garbage takes
#else
    const long datagrams = 30000;
#endif
    start();
    std::mt19937 random(20261217);
    report_sender out;
    const long taken_before = udp_counter("InDatagrams");
    const long dropped_before = udp_counter("RcvbufErrors");
    long sent = 0;
    long valid = 0;
    long with_controls = 0;
    size_t burst_bytes = 0;
    auto deadline = steady_clock::now() + seconds(45);
    for (long i = 0; i < datagrams && steady_clock::now() < deadline; ++i) {
        bytes datagram;
        if (i % 10 == 0) {
            // A valid report, with control bytes that must come out escaped; now and then
            // two reports in one datagram.
            std::string text = "valid " + std::to_string(valid) + " \t\x01\x7f";
            datagram = checked_frame(report_payload(static_cast<int>(valid % 256), text));
            ++valid;
            ++with_controls;
            if (i % 30 == 0) {
                bytes second = checked_frame(report_payload(1, "valid " + std::to_string(valid) + " pair"));
                datagram.insert(datagram.end(), second.begin(), second.end());
                ++valid;
            }
        } else {
            size_t size = random() % 8 == 0 ? random() % 65508 : random() % 1500;
            datagram.resize(size);
            for (auto &b : datagram) b = static_cast<uint8_t>(random());
            if (i % 3 == 0 && size >= 6) {  // plausible frame lengths make the reader work harder
                datagram[2] = static_cast<uint8_t>((size - 6) >> 8);
                datagram[3] = static_cast<uint8_t>(size - 6);
            }
        }
        ASSERT_TRUE(out.send(datagram)) << strerror(errno);
        ++sent;
        burst_bytes += datagram.size() + 1024;
        // Pace: let the daemon take all that was sent before the socket buffer could fill.
        if (burst_bytes > 100000) {
            ASSERT_TRUE(wait_until([&] { return udp_counter("InDatagrams") - taken_before >= sent; }, seconds(10)))
                << "the daemon stopped taking datagrams";
            burst_bytes = 0;
        }
    }
    ASSERT_TRUE(wait_until([&] { return udp_counter("InDatagrams") - taken_before >= sent; }, seconds(10)));
    RecordProperty("datagrams", std::to_string(sent));
    ASSERT_EQ(udp_counter("RcvbufErrors") - dropped_before, 0) << "the kernel dropped datagrams: pacing failed";
    EXPECT_TRUE(running());
    EXPECT_EQ(terminate(), 0);

    const std::string log = read_file(log_path);
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log.substr(log.find("Sanitizer"), 2000);
    EXPECT_EQ(log.find("runtime error"), std::string::npos);
    const std::vector<long> logged = numbers_logged(log, "valid");
    std::vector<long> missing, repeated_or_out_of_order;
    std::set<long> seen(logged.begin(), logged.end());
    for (long n = 0; n < valid; ++n)
        if (seen.count(n) == 0) missing.push_back(n);
    for (size_t i = 1; i < logged.size(); ++i)
        if (logged[i] <= logged[i - 1]) repeated_or_out_of_order.push_back(logged[i]);
    EXPECT_EQ(missing, std::vector<long>{}) << "of " << valid << " valid reports in " << sent << " datagrams";
    EXPECT_EQ(repeated_or_out_of_order, std::vector<long>{});
    EXPECT_EQ(count_of(log, " #011#001#177)\n"), static_cast<size_t>(with_controls))
        << "control bytes written escaped";
    EXPECT_EQ(broken_lines(log), std::vector<std::string>{});
}

}  // namespace
