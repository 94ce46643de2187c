// daylogd's counters file, each test in its own network and mount namespaces: the counters
// agree with what was sent (a known mix of datagrams, a flood the kernel drops part of), the
// file is replaced whole every 10 s and on SIGUSR1, and the real node exporter reads it, from
// the hardened service too. The counters' text and the file's replacement alone:
// tests/unit/network/server/net_report_counters_test.cpp.
#include <arpa/inet.h>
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
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daylogd_daemon.h"
#include "support/exposition.h"
#include "support/log_capture.h"
#include "support/node_exporter.h"
#include "support/process.h"
#include "support/report_frames.h"
#include "support/systemd_unit.h"
#include "support/udp_table.h"
#include "support/wait.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int port = 32730;
const char pid_path[] = "/var/run/daylogd//32730.pid";
const char run_counters[] = "/var/run/daylogd//32730.prom";
const std::string logdir = "/home/disk9/log";
const std::string log_path = logdir + "/32730.log";
const std::string textfile_dir = "/home/disk9/textfile";
const std::string textfile_counters = textfile_dir + "/32730.prom";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

using samples = exposition_samples;

samples parse_samples(const std::string &text) { return parse_exposition(text); }

std::string dropped(const std::string &reason) { return "daylogd_frames_dropped_total{reason=\"" + reason + "\"}"; }

long long value_of(const samples &values, const std::string &series) { return sample_value(values, series); }

class DaylogdCounters : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The daemon's double fork leaves it to this process, so its end can be waited for.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        mkdir(textfile_dir.c_str(), 0755);
    }

    // Starts daylogd with its log in `logdir` and the counters also in `textfile_dir`.
    void start()
    {
        ASSERT_EQ(daemon.start(DAYLOGD_PATH, {"-l", logdir, "-m", textfile_dir}, pid_path), "");
        daemon_pid = daemon.pid();
    }

    int terminate() { return daemon.terminate(); }

    // Asks for the file at once and waits until `ready` holds for what it shows (bounded);
    // returns the last samples read.
    template <typename Ready>
    samples refreshed_until(Ready ready, const std::string &path = run_counters)
    {
        samples values;
        wait_until([&] {
            kill(daemon_pid, SIGUSR1);
            std::this_thread::sleep_for(milliseconds(20));
            values = parse_samples(read_file(path));
            return ready(values);
        }, seconds(10));
        return values;
    }

    daylogd_daemon daemon;
    pid_t daemon_pid = 0;
};

// One datagram of the mix and what it must add to the counters.
struct mixed_datagram {
    const char *name;
    bytes datagram;
    int logged, crc, length, short_payload, type, too_long;
};

bytes damaged_frame()
{
    bytes frame = checked_frame(report_payload(1, "damaged"));
    frame[0] ^= 0x40;
    return frame;
}

// Cut to `size` bytes, or filled up to it with bytes that cannot start a frame that fits.
bytes sized(bytes datagram, size_t size)
{
    datagram.resize(size, 0xFF);
    return datagram;
}

TEST_F(DaylogdCounters, KnownMixGivesExactlyTheMatchingCounters)
{
    const bytes report = checked_frame(report_payload(5, "valid"));
    const mixed_datagram mix[] = {
        {"one report", report, 1, 0, 0, 0, 0, 0},
        {"three reports", datagram_of({report, report, report}), 3, 0, 0, 0, 0, 0},
        {"bad CRC", damaged_frame(), 0, 1, 0, 0, 0, 0},
        {"bad CRC between reports", datagram_of({report, damaged_frame(), report}), 2, 1, 0, 0, 0, 0},
        {"stray bytes behind a report", sized(report, report.size() + 3), 1, 0, 1, 0, 0, 0},
        {"frame claiming more than the datagram", sized(report, 100), 0, 0, 1, 0, 0, 0},
        {"empty datagram", {}, 0, 0, 1, 0, 0, 0},
        {"no message type", checked_frame(bytes(8, 0)), 0, 0, 0, 1, 0, 0},
        {"empty frame", checked_frame({}), 0, 0, 0, 1, 0, 0},
        {"type 191", checked_frame(report_payload(1, "not a report", 191)), 0, 0, 0, 0, 1, 0},
        {"type 0 beside a report", datagram_of({checked_frame(report_payload(1, "x", 0)), report}), 1, 0, 0, 0, 1, 0},
        {"1406 bytes", sized(report, 1406), 1, 0, 1, 0, 0, 0},
        {"1407 bytes", sized(report, 1407), 0, 0, 0, 0, 0, 1},
        {"60000 bytes", sized(report, 60000), 0, 0, 0, 0, 0, 1},
    };
    start();
    const long taken_before = udp_counter("InDatagrams");
    const int rounds = 20;  // each datagram of the mix, this many times
    mixed_datagram total = {"total", {}, 0, 0, 0, 0, 0, 0};
    long sent = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const mixed_datagram &d : mix) {
            ASSERT_TRUE(send_datagram(port, d.datagram)) << d.name;
            ++sent;
            total.logged += d.logged;
            total.crc += d.crc;
            total.length += d.length;
            total.short_payload += d.short_payload;
            total.type += d.type;
            total.too_long += d.too_long;
        }
        ASSERT_TRUE(wait_until([&] { return udp_counter("InDatagrams") - taken_before >= sent; }, seconds(10)));
    }
    // While it runs, the file shows the mix as soon as it is asked for.
    samples running = refreshed_until(
        [&](const samples &v) { return value_of(v, "daylogd_reports_logged_total") == total.logged; });
    EXPECT_EQ(value_of(running, "daylogd_datagrams_received_total"), sent);
    EXPECT_EQ(terminate(), 0);

    // The last file, written at shutdown, holds the exact figures.
    const samples values = parse_samples(read_file(run_counters));
    const samples expected_drops = {
        {"daylogd_datagrams_received_total", sent},
        {"daylogd_reports_logged_total", total.logged},
        {"daylogd_kernel_dropped_datagrams_total", 0},
        {dropped("crc"), total.crc},
        {dropped("length"), total.length},
        {dropped("short"), total.short_payload},
        {dropped("type"), total.type},
        {dropped("too_long"), total.too_long},
        {dropped("serial"), 0},
        {"daylogd_log_lines_not_written_total", 0},
        {"daylogd_daily_script_runs_total", 0},
        {"daylogd_daily_script_last_exit_status", -1},
    };
    for (const auto &e : expected_drops) EXPECT_EQ(value_of(values, e.first), e.second) << e.first;

    // The log has its usual lines and no other: the counters live only in the file.
    const std::string log = read_file(log_path);
    const std::string messages = strip_stamps(log);
    EXPECT_EQ(count_of(messages, "LEVEL 5: (valid)\n"), static_cast<size_t>(total.logged));
    EXPECT_EQ(count_of(messages, "\n"), static_cast<size_t>(total.logged) + 3) << "Server Name, address, break";
    EXPECT_EQ(value_of(values, "daylogd_log_lines_written_total"), static_cast<long long>(count_of(log, "\n")));
    EXPECT_EQ(value_of(values, "daylogd_log_written_bytes_total"), static_cast<long long>(log.size()));
    EXPECT_EQ(read_file(textfile_counters), read_file(run_counters)) << "both places show the same";
}

// Frozen while a flood comes, the daemon leaves the kernel to drop what its queue cannot hold:
// its count of the kernel's drops is the kernel's own, and every datagram sent is either
// logged or counted as dropped.
TEST_F(DaylogdCounters, KernelDropsAreTheKernelsOwnCountAndNothingIsUnaccounted)
{
    start();
    const long kernel_drops_before = udp_counter("RcvbufErrors");
    ASSERT_EQ(kill(daemon_pid, SIGSTOP), 0);
    const samples granted = parse_samples(read_file(run_counters));
    const long long queue = value_of(granted, "daylogd_receive_queue_bytes");
    ASSERT_GT(queue, 0);
    // Far more than the queue holds: each datagram takes well over 300 bytes of it.
    const long flood = queue / 300 * 2;
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long sent = 0;
    for (long n = 0; n < flood; ++n) {
        const bytes datagram = checked_frame(report_payload(1, "flood " + std::to_string(n)));
        if (sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
            static_cast<ssize_t>(datagram.size()))
            ++sent;
    }
    close(sender);
    ASSERT_EQ(kill(daemon_pid, SIGCONT), 0);
    ASSERT_TRUE(wait_until([] { return udp_port_drained(port); }, seconds(30)));
    // The kernel's count comes with the next datagram queued after the drops.
    ASSERT_TRUE(send_datagram(port, checked_frame(report_payload(1, "after the flood"))));
    ++sent;
    ASSERT_TRUE(wait_until([] { return udp_port_drained(port); }, seconds(10)));
    const long kernel_drops = udp_port_drops(port);
    ASSERT_GT(kernel_drops, 0) << "the flood of " << flood << " datagrams fitted the queue";
    EXPECT_EQ(udp_counter("RcvbufErrors") - kernel_drops_before, kernel_drops);

    samples values = refreshed_until([&](const samples &v) {
        return value_of(v, "daylogd_kernel_dropped_datagrams_total") == kernel_drops &&
               value_of(v, "daylogd_reports_logged_total") + kernel_drops == sent;
    });
    EXPECT_EQ(value_of(values, "daylogd_kernel_dropped_datagrams_total"), kernel_drops);
    EXPECT_EQ(value_of(values, "daylogd_reports_logged_total") + kernel_drops, sent);
    EXPECT_EQ(value_of(values, "daylogd_datagrams_received_total") + kernel_drops, sent);
    RecordProperty("sent", std::to_string(sent));
    RecordProperty("kernel_drops", std::to_string(kernel_drops));
    EXPECT_EQ(terminate(), 0);
    const std::string log = read_file(log_path);
    EXPECT_EQ(static_cast<long long>(count_of(log, ": (flood ") + count_of(log, ": (after the flood)")),
              sent - kernel_drops);
}

TEST_F(DaylogdCounters, FileIsReplacedOnSigusr1AndEveryTenSeconds)
{
    start();
    struct stat first;
    ASSERT_EQ(stat(run_counters, &first), 0) << "written once the daemon is ready";
    EXPECT_EQ(first.st_mode & 07777, 0644u);
    struct stat published;
    ASSERT_EQ(stat(textfile_counters.c_str(), &published), 0);
    EXPECT_EQ(published.st_mode & 07777, 0644u) << "readable by a collector running as another user";
    EXPECT_EQ(value_of(parse_samples(read_file(run_counters)), "daylogd_reports_logged_total"), 0);

    ASSERT_TRUE(send_datagram(port, checked_frame(report_payload(1, "one"))));
    ASSERT_TRUE(wait_until([] { return udp_port_drained(port); }, seconds(10)));
    // The socket is empty a moment before the receiver has counted the report: a SIGUSR1 in
    // that moment writes the count before it, so the signal is sent again every 100 ms.
    const auto asked = std::chrono::steady_clock::now();
    int polls = 0;
    EXPECT_TRUE(wait_until([&polls, this] {
        if (polls++ % 500 == 0 && kill(daemon_pid, SIGUSR1) != 0) return false;
        return value_of(parse_samples(read_file(run_counters)), "daylogd_reports_logged_total") == 1;
    }, seconds(2))) << "SIGUSR1 writes the file at once";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(2));
    struct stat second;
    ASSERT_EQ(stat(run_counters, &second), 0);
    EXPECT_NE(second.st_ino, first.st_ino) << "replaced by a new file, not rewritten in place";

    // Unasked, within a period (and a second of the main thread's wait); a rewrite that comes
    // just before the receiver counted the report leaves it to the next period.
    ASSERT_TRUE(send_datagram(port, checked_frame(report_payload(1, "two"))));
    EXPECT_TRUE(wait_until([] {
        return value_of(parse_samples(read_file(textfile_counters)), "daylogd_reports_logged_total") == 2;
    }, seconds(23))) << "no rewrite within two periods of 10 s";
    EXPECT_EQ(terminate(), 0);
    EXPECT_EQ(value_of(parse_samples(read_file(run_counters)), "daylogd_reports_logged_total"), 2);
    EXPECT_EQ(read_file(pid_path), "") << "the pid file goes; the counters file stays";
}

// A collector reads the file at any moment, while it is being replaced: it finds the whole
// text every time. Each round adds a report and asks for the file, and both copies are read
// over and over while the daemon replaces them, until both show the new count: a fixed number
// of replacements, each one seen, however many reads the machine manages meanwhile.
TEST_F(DaylogdCounters, FileIsNeverSeenHalfWritten)
{
    start();
    const size_t series = parse_samples(read_file(textfile_counters)).size();
    ASSERT_EQ(series, 17u);
    const int rounds = 200;
    long reads = 0;
    std::vector<std::string> broken;
    for (int round = 1; round <= rounds && broken.size() <= 3; ++round) {
        ASSERT_TRUE(send_datagram(port, checked_frame(report_payload(1, "r"))));
        bool replaced = false;
        const auto until = std::chrono::steady_clock::now() + seconds(10);  // a safety net only
        for (int look = 0; look < 1000000 && !replaced && broken.size() <= 3 && std::chrono::steady_clock::now() < until;
             ++look) {
            // Asked again every few looks: a signal taken before the receiver has counted the
            // report writes the count before it.
            if (look % 4 == 0) kill(daemon_pid, SIGUSR1);
            replaced = true;
            for (const std::string &path : {std::string(run_counters), textfile_counters}) {
                const std::string text = read_file(path);
                ++reads;
                const samples values = parse_samples(text);
                if (values.size() != series || text.back() != '\n') {
                    broken.push_back(text.substr(0, 200));
                    replaced = false;
                } else if (value_of(values, "daylogd_reports_logged_total") != round) {
                    replaced = false;
                }
            }
        }
        ASSERT_TRUE(replaced || !broken.empty()) << "round " << round << ": the file never showed the new count";
    }
    RecordProperty("reads", std::to_string(reads));
    EXPECT_EQ(broken, std::vector<std::string>{});
    EXPECT_EQ(terminate(), 0);
}

// ---- the node exporter ----------------------------------------------------------------------

const std::string exporter_output = "/home/disk9/node-exporter.out";

TEST_F(DaylogdCounters, NodeExporterReadsTheCountersFromItsTextfileDirectory)
{
    if (access(node_exporter_path, X_OK) != 0)
        GTEST_SKIP() << node_exporter_path << " is not installed (Debian package prometheus-node-exporter)";
    start();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_datagram(port, checked_frame(report_payload(2, "seen"))));
    ASSERT_TRUE(send_datagram(port, damaged_frame()));
    samples values = refreshed_until(
        [](const samples &v) { return value_of(v, dropped("crc")) == 1 && value_of(v, "daylogd_reports_logged_total") == 3; },
        textfile_counters);
    ASSERT_EQ(value_of(values, "daylogd_reports_logged_total"), 3);

    node_exporter_process exporter(textfile_dir, exporter_output);
    ASSERT_GT(exporter.pid, 0);
    std::string answer;
    const samples scraped = exporter.scrape(&answer);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(value_of(scraped, "daylogd_reports_logged_total"), 3) << answer;
    EXPECT_EQ(value_of(scraped, dropped("crc")), 1);
    EXPECT_EQ(value_of(scraped, "daylogd_datagrams_received_total"), 4);
    EXPECT_EQ(value_of(scraped, "node_textfile_scrape_error"), 0) << "the collector read every file";
    EXPECT_NE(answer.find("# TYPE daylogd_frames_dropped_total counter"), std::string::npos);
    EXPECT_EQ(terminate(), 0);
}

// ---- a counters directory that cannot be written --------------------------------------------

bool contains(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// The daemon still starts (reports come first), and the starting command names the directory
// on its standard error, whether the log is a file or that same stream; the log says so too.
TEST_F(DaylogdCounters, UnwritableCountersDirectoryIsNamedByTheStartingCommand)
{
    const std::string missing = "/home/disk9/missing", read_only = "/home/disk9/read-only";
    ASSERT_EQ(mkdir(read_only.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", read_only.c_str(), "tmpfs", MS_RDONLY, "mode=0755"), 0) << strerror(errno);
    struct unwritable_case {
        std::string directory;
        const char *reason;
        bool log_file;
    };
    const unwritable_case cases[] = {
        {missing, "No such file or directory", true},
        {missing, "No such file or directory", false},
        {read_only, "Read-only file system", true},
        {read_only, "Read-only file system", false},
    };
    for (const unwritable_case &c : cases) {
        SCOPED_TRACE(c.directory + (c.log_file ? ", log file" : ", log on standard error"));
        std::vector<std::string> args = {"-m", c.directory};
        if (c.log_file) args.insert(args.begin(), {"-l", logdir});
        std::string errors;
        ASSERT_EQ(daemon.start(DAYLOGD_PATH, args, pid_path, &errors), "");
        daemon_pid = daemon.pid();
        EXPECT_TRUE(contains(errors, "daylogd: cannot write its counters file in the directory " + c.directory + " (" +
                                         c.reason + "); running without it\n"))
            << errors;
        ASSERT_TRUE(send_datagram(port, checked_frame(report_payload(1, "taken all the same"))));
        samples values = refreshed_until([](const samples &v) { return value_of(v, "daylogd_reports_logged_total") == 1; });
        EXPECT_EQ(value_of(values, "daylogd_reports_logged_total"), 1);
        EXPECT_EQ(terminate(), 0);
        const std::string log = c.log_file ? read_file(log_path) : errors;
        EXPECT_TRUE(contains(log, "cannot write the counters file " + c.directory + "/32730.prom\n")) << log;
    }
}

// ---- the hardened service -------------------------------------------------------------------

// The service as the package installs it, with the hardened drop-in where the operator copies
// it, started as systemd would without systemd: the package's configure has found the node
// exporter (its textfile directory root's, 0755, as that package makes it), the directories of
// the unit made and handed to the user, the commands run with the unit's environment, daylogd
// as the user. The real node exporter then serves daylogd's counters, and nothing of the
// exporter's was given to the user.
TEST_F(DaylogdCounters, HardenedServicePublishesItsCountersToTheNodeExporter)
{
    if (access(node_exporter_path, X_OK) != 0)
        GTEST_SKIP() << node_exporter_path << " is not installed (Debian package prometheus-node-exporter)";
    std::string why;
    const std::string exporter_dir = make_exporter_machine(&why);
    ASSERT_FALSE(exporter_dir.empty()) << why;

    // The package's configure, with the tools it calls on the system stubbed.
    const std::string stubs = "/home/disk9/stubs";
    ASSERT_EQ(mkdir(stubs.c_str(), 0755), 0);
    for (const char *tool : {"adduser", "deb-systemd-helper", "deb-systemd-invoke", "systemctl", "systemd-tmpfiles"}) {
        std::ofstream(stubs + "/" + tool) << "#!/bin/sh\nexit 0\n";
        ASSERT_EQ(chmod((stubs + "/" + tool).c_str(), 0755), 0);
    }
    const char *path = getenv("PATH");
    process_result configured = run_program({"/usr/bin/env", "PATH=" + stubs + ":" + (path ? path : "/usr/bin:/bin"),
                                             "/bin/sh", "-e", NET_PACKAGING_DIR "/deb/postinst", "configure"});
    ASSERT_EQ(configured.exit_status, 0) << configured.err;

    unit_settings unit;
    ASSERT_TRUE(read_unit_file(NET_PACKAGING_DIR "/daylogd.service", &unit));
    ASSERT_TRUE(read_unit_file(NET_PACKAGING_DIR "/daylogd-hardened.conf", &unit));
    ASSERT_EQ(unit.last["User"], "daylogd");
    constexpr uid_t daylogd_user = 64123;  // the system user the package makes
    ASSERT_EQ(make_unit_directories(unit, daylogd_user), "");
    const std::pair<std::string, std::string> built = {"/usr/sbin/daylogd", DAYLOGD_PATH};
    ASSERT_EQ(unit.exec_start.size(), 1u);
    const std::vector<std::string> starting = unit_command(unit.exec_start[0], unit, daylogd_user, built);
    std::string errors;
    ASSERT_EQ(daemon.start(starting[0], std::vector<std::string>(starting.begin() + 1, starting.end()), pid_path, &errors),
              "");
    daemon_pid = daemon.pid();
    EXPECT_EQ(errors, "") << "the start went without a word";
    for (const std::string &line : unit.exec_start_post) {
        process_result post = run_program(unit_command(line, unit, daylogd_user, built));
        EXPECT_EQ(post.exit_status, 0) << line << ": " << post.err;
    }
    EXPECT_TRUE(contains(read_file("/proc/" + std::to_string(daemon_pid) + "/status"), "Uid:\t64123\t64123\t64123\t64123\n"))
        << "daylogd runs as the user";

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_datagram(port, checked_frame(report_payload(2, "hardened"))));
    const std::string exported = exporter_dir + "/32730.prom";
    samples values = refreshed_until([](const samples &v) { return value_of(v, "daylogd_reports_logged_total") == 3; }, exported);
    ASSERT_EQ(value_of(values, "daylogd_reports_logged_total"), 3) << "not through " << exported;

    node_exporter_process exporter(exporter_dir, exporter_output);
    ASSERT_GT(exporter.pid, 0);
    std::string answer;
    const samples scraped = exporter.scrape(&answer);
    EXPECT_EQ(value_of(scraped, "daylogd_reports_logged_total"), 3) << answer;
    EXPECT_EQ(value_of(scraped, "node_textfile_scrape_error"), 0) << answer;

    struct stat exporters;
    ASSERT_EQ(stat(exporter_dir.c_str(), &exporters), 0);
    EXPECT_EQ(exporters.st_uid, 0u);
    EXPECT_EQ(exporters.st_mode & 07777, 0755u) << "the exporter's directory as its package made it";
    struct stat counters;
    ASSERT_EQ(stat(exported.c_str(), &counters), 0);
    EXPECT_EQ(counters.st_uid, daylogd_user) << "written by daylogd";
    EXPECT_EQ(terminate(), 0);
    const std::string log = read_file("/var/log/daylogd/32730.log");
    EXPECT_FALSE(contains(log, "cannot write")) << log;
}

}  // namespace
