// The real daylogd and daylog-send, each test in its own network and mount namespaces (fixed
// port 32730, fixed run directory, fixed daily script path). Beside it: the daily script and
// the unprivileged user on a fake clock, daylogd_fake_clock_netns_test.cpp; the counters file,
// daylogd_counters_netns_test.cpp; faults, daylogd_faults_netns_test.cpp; the report server
// alone, tests/unit/network/server/net_report_server_test.cpp.
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/exposition.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/report_frames.h"
#include "support/udp_table.h"
#include "support/wait.h"

#include "support/daylogd_netns.h"

namespace {

using namespace daylogd_netns;

// Reaps the orphans that come to this test (it is their subreaper) until `enough` says so, no
// child is left, or `seconds` have passed; returns their exit statuses in order.
template <typename Enough>
std::vector<int> collect_exits(int seconds, Enough enough)
{
    std::vector<int> statuses;
    auto deadline = steady_clock::now() + std::chrono::seconds(seconds);
    while (!enough(statuses) && steady_clock::now() < deadline) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0)
            statuses.push_back(decode(status));
        else if (pid == -1 && errno == ECHILD)
            break;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return statuses;
}

std::vector<int> collect_all_exits(int seconds)
{
    return collect_exits(seconds, [](const std::vector<int> &) { return false; });
}

std::string usage(const std::string &program)
{
    return "Usage: " + program +
           " [options]\n"
           "\n"
           "\t-a NET, --allow=NET\n"
           "\t\ttake reports only from NET: an IPv4 address or a.b.c.d/n (several\n"
           "\t\tseparated by commas, or the option repeated); without it, from all\n"
           "\t-l NAME, --logdir=NAME\n"
           "\t\twrite the log to NAME/32730.log (a relative NAME is taken from the\n"
           "\t\tcurrent directory); without it, log lines go to standard error\n"
           "\t-m NAME, --metricsdir=NAME\n"
           "\t\talso write the counters file NAME/32730.prom, readable by all\n"
           "\t-v, --verbose\n"
           "\t\taccepted for compatibility; changes nothing\n"
           "\t-h, --help\n"
           "\t\tshow this message\n"
           "\t--version\n"
           "\t\tshow the version\n"
           "\n";
}

// ---- the command line -----------------------------------------------------------------------

// Asked for, the usage (or the version) is the answer: plain text on standard output. After a
// bad command line the usage follows the complaint on standard error.
TEST_F(Daylogd, UsageEndsAtOnceWithoutForking)
{
    const std::string text = usage(DAYLOGD_PATH);
    struct usage_case {
        std::vector<std::string> args;
        int status;  // 0 when asked for, 2 for a bad command line
        std::string out;  // what a status of 0 shows
    };
    const std::vector<usage_case> cases = {
        {{"-h"}, 0, text},  {{"--help"}, 0, text},  {{"--version"}, 0, "daylogd " NET_PROJECT_VERSION "\n"},
        {{"-x"}, 2, ""},    {{"-v", "-l"}, 2, ""},  {{"--logdir"}, 2, ""},
        {{"--bogus"}, 2, ""},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> argv = {DAYLOGD_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        process_result run = run_program(argv);
        EXPECT_EQ(run.exit_status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.out, "");
            const std::string complaint = std::string(DAYLOGD_PATH) + ": ";
            EXPECT_EQ(run.err.rfind(complaint, 0), 0u) << run.err;
            ASSERT_GE(run.err.size(), complaint.size() + text.size()) << run.err;
            EXPECT_EQ(run.err.substr(run.err.size() - text.size()), text);
        }
        EXPECT_FALSE(exists("/var/run/daylogd")) << "a usage run must not start a daemon";
        EXPECT_EQ(collect_all_exits(1), std::vector<int>{}) << "no process was left behind";
    }
}

// A network of -a that is none is a bad command line: status 2, the complaint naming it, then
// the usage; nothing is started.
TEST_F(Daylogd, BadAllowedNetworkIsRefusedWithItsName)
{
    struct network_case {
        std::vector<std::string> args;
        std::string complaint;
    };
    const std::string none = "' is not an IPv4 address or network a.b.c.d/n (n from 0 to 32)\n";
    std::string too_many;
    for (int i = 0; i <= 64; ++i) too_many += "10.0." + std::to_string(i) + ".0/24 ";
    const network_case cases[] = {
        {{"-a", "300.1.1.1"}, "'300.1.1.1" + none},
        {{"-a", "1.2.3.4/33"}, "'1.2.3.4/33" + none},
        {{"-a", "text"}, "'text" + none},
        {{"-a", ""}, "'" + none},
        {{"--allow="}, "'" + none},
        {{"-a", "10.0.0.0/8", "--allow=10.1.0.0/16,192.0.2.300"}, "'192.0.2.300" + none},
        {{"-a", too_many}, "10.0.64.0/24 is one network too many (at most 64)\n"},
    };
    const std::string text = usage(DAYLOGD_PATH);
    for (const network_case &c : cases) {
        SCOPED_TRACE(c.complaint);
        std::vector<std::string> argv = {DAYLOGD_PATH, "-l", logdir};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        process_result run = run_program(argv);
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, std::string(DAYLOGD_PATH) + ": -a/--allow: " + c.complaint + text);
        EXPECT_FALSE(exists("/var/run/daylogd")) << "a bad command line must not start a daemon";
        EXPECT_FALSE(exists(logdir));
        EXPECT_EQ(collect_all_exits(1), std::vector<int>{}) << "no process was left behind";
    }
}

// ---- start-up: detaching, the pid file, the log and counters directories --------------------

TEST_F(Daylogd, DetachesWritesItsFilesAndShutsDownOnSigterm)
{
    mkdir(logdir, 0755);
    write_file(log_path, "a line of the previous run\n");
    start({"-v", "-l", logdir, "ignored-argument"});

    EXPECT_EQ(read_file(pid_path), std::to_string(daemon_pid) + "\n");
    EXPECT_EQ(kill(daemon_pid, 0), 0);
    EXPECT_NE(getsid(daemon_pid), getsid(0)) << "the daemon left the test's session";
    EXPECT_NE(getsid(daemon_pid), daemon_pid) << "and cannot take a terminal again";
    struct stat info;
    ASSERT_EQ(stat("/var/run/daylogd", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(logdir, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "an existing log directory is left as it is";

    EXPECT_EQ(terminate(), 0);
    EXPECT_FALSE(exists(pid_path));
    EXPECT_EQ(kill(daemon_pid, 0), -1);
    std::string messages = strip_stamps(read_file(log_path));
    EXPECT_EQ(messages, "Server Name = " + host_name() + "\n0.0.0.0\nbreak by signal\n");
    EXPECT_EQ(read_file(err_path), "") << "with a log directory nothing goes to the inherited stream";
}

// A new log directory is private, and so is each missing directory above it.
TEST_F(Daylogd, MakesANewLogDirectoryPrivate)
{
    struct made_case {
        std::string logdir;
        std::vector<std::string> made;
    };
    const made_case cases[] = {
        {logdir, {logdir}},
        {"/home/disk9/new/parents/log", {"/home/disk9/new", "/home/disk9/new/parents", "/home/disk9/new/parents/log"}},
    };
    for (const made_case &c : cases) {
        SCOPED_TRACE(c.logdir);
        start({"-l", c.logdir});
        for (const std::string &directory : c.made) {
            struct stat info;
            ASSERT_EQ(stat(directory.c_str(), &info), 0) << directory;
            EXPECT_EQ(info.st_mode & 07777, 0700u) << directory;
        }
        EXPECT_EQ(terminate(), 0);
        EXPECT_TRUE(contains(read_file(c.logdir + "/32730.log"), "break by signal"));
    }
}

// The daemon runs from "/"; a relative -l names a directory below the one it was started from.
TEST_F(Daylogd, RelativeLogAndCountersDirectoriesAreTakenFromTheStartingDirectory)
{
    // Each name, if taken from "/", would name /home/disk9/logs (on the test's own tmpfs). The
    // counters go to the same directory, which the log's start has made.
    const std::string started_in = "/home/disk9/start";
    const std::string expected = started_in + "/home/disk9/logs";
    for (const std::string &directory : {started_in, started_in + "/home", started_in + "/home/disk9"})
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0) << directory;
    for (const char *given : {"home/disk9/logs", "./home/disk9/logs", "home/disk9/../disk9/logs"}) {
        SCOPED_TRACE(given);
        start({"-c", "cd " + started_in + " && exec " + DAYLOGD_PATH + " -l " + given + " -m " + given}, {},
              "/bin/sh");
        EXPECT_EQ(terminate(), 0);
        EXPECT_TRUE(contains(read_file(expected + "/32730.log"), "break by signal"));
        EXPECT_TRUE(contains(read_file(expected + "/32730.prom"), "daylogd_reports_logged_total"));
        EXPECT_FALSE(exists("/home/disk9/logs"));
        unlink((expected + "/32730.log").c_str());
        unlink((expected + "/32730.prom").c_str());
    }
}

// Started from a directory that has been removed, a relative -l names nothing: refused
// before the daemon detaches, with the reason.
TEST_F(Daylogd, RelativeLogDirectoryWithoutACurrentDirectoryIsRefused)
{
    const std::string gone = "/home/disk9/gone";
    const std::string command =
        "mkdir " + gone + " && cd " + gone + " && rmdir " + gone + " && exec " + DAYLOGD_PATH + " -l logs";
    EXPECT_EQ(start_daylogd({"-c", command}, {}, err_path, "/bin/sh"), 1);
    const std::string reason = strip_stamps(read_file(err_path));
    EXPECT_TRUE(contains(reason, "): No such file or directory\n"
                                 "cannot read the current directory, which the log directory logs is relative to\n"))
        << reason;
    EXPECT_EQ(collect_all_exits(1), std::vector<int>{}) << "nothing was started";
    EXPECT_FALSE(exists("/run/daylogd")) << "refused before the daemon's first step";
}

// A start that comes while a daemon stops may open the pid file just before the stopping one
// removes it: its lock is then on a removed file. It must claim the file at the path, or find
// the daemon whose file is there now.
TEST_F(Daylogd, StartThatRacesAStoppingDaemonClaimsTheFileAtThePath)
{
    const std::string other_file = "/run/daylogd/third.pid";  // renamed within /run
    struct race_case {
        const char *name;
        bool third_start;  // one came in between: its locked file is at the path now
        int status;
        std::string reason;
    };
    const race_case cases[] = {
        {"the stopping daemon removed the file", false, 0, ""},
        {"a third start put its own locked file there", true, 1,
         "/var/run/daylogd//32730.pid is locked: another daylogd is running\n"},
    };
    for (const race_case &c : cases) {
        SCOPED_TRACE(c.name);
        mkdir("/run/daylogd", 0700);
        write_file(pid_path, "4000\n");  // the stopping daemon's
        int third = -1;
        if (c.third_start) {
            write_file(other_file, "4242\n");
            third = open(other_file.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(flock(third, LOCK_EX | LOCK_NB), 0);
        }
        environment env = preload_env(NET_FAIL_CALLS_PATH);
        env.push_back({"NET_FLOCK_REMOVES", pid_path});
        if (c.third_start) env.push_back({"NET_FLOCK_MOVES_IN", other_file});
        const std::string start_err = "/home/disk9/race.err";
        unlink(start_err.c_str());
        EXPECT_EQ(start_daylogd({}, env, start_err), c.status) << read_file(start_err);
        if (c.status == 0) {
            daemon_pid = read_pid_file();
            daemon_ended = false;
            ASSERT_GT(daemon_pid, 0) << "no pid file at the path: " << read_file(start_err);
            EXPECT_EQ(terminate(), 0);
            EXPECT_FALSE(exists(pid_path));
        } else {
            EXPECT_EQ(strip_stamps(read_file(start_err)), c.reason);
            EXPECT_EQ(collect_all_exits(20), std::vector<int>{1}) << "the racing daemon has ended";
            EXPECT_EQ(read_file(pid_path), "4242\n") << "the third start's file is left as it is";
            close(third);
            unlink(pid_path);
        }
    }
}

// ---- where the log lines go -----------------------------------------------------------------

TEST_F(Daylogd, WithoutLogDirectoryLinesGoToTheInheritedStream)
{
    start({});
    EXPECT_EQ(strip_stamps(read_file(err_path)), "Server Name = " + host_name() + "\n0.0.0.0\n");
    EXPECT_EQ(terminate(), 0);
    EXPECT_TRUE(contains(read_file(err_path), "break by signal\n"));
}

TEST_F(Daylogd, LogDirectoryNameIsCutTo255Characters)
{
    // Directories nested so that the first 255 characters name a directory that can be made.
    std::string base = "/home/disk9/";
    for (int i = 0; i < 4; ++i) {
        base += std::string(50, static_cast<char>('a' + i)) + "/";
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    }
    std::string cut = base + std::string(255 - base.size(), 'z');
    std::string given = cut + std::string(300 - cut.size(), 'y');
    ASSERT_EQ(cut.size(), 255u);
    ASSERT_EQ(given.size(), 300u);

    start({"-l", given});
    EXPECT_EQ(terminate(), 0);
    EXPECT_TRUE(contains(read_file(cut + "/32730.log"), "break by signal"));
    EXPECT_FALSE(exists(given));
}

// ---- reports into the log -------------------------------------------------------------------

TEST_F(Daylogd, ReportsArriveFromTheSenderAndFromHandBuiltDatagrams)
{
    start({});

    process_result sent = send_reports({"-p", "5", "disk", "full"});
    EXPECT_EQ(sent.exit_status, 0) << sent.err;
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += "line " + std::to_string(i) + "\n";
    sent = send_reports({"-p", "7", "-s", "12"}, lines);
    EXPECT_EQ(sent.exit_status, 0) << sent.err;

    // A report in a datagram of exactly 1406 bytes is taken; one byte more and it is dropped.
    bytes fits = checked_frame(report_payload(2, "in 1406 bytes"));
    fits.resize(1406, 0);
    bytes too_long = checked_frame(report_payload(2, "in 1407 bytes"));
    too_long.resize(1407, 0);
    ASSERT_TRUE(send_datagram(port, too_long));
    ASSERT_TRUE(send_datagram(port, fits));

    std::mt19937 random(20261216);
    for (int i = 0; i < 300; ++i) {
        bytes garbage(random() % 1500);
        for (auto &b : garbage) b = static_cast<uint8_t>(random());
        if (i % 3 == 0 && garbage.size() >= 4) {  // plausible lengths make the reader work harder
            garbage[2] = static_cast<uint8_t>((garbage.size() - 6) >> 8);
            garbage[3] = static_cast<uint8_t>(garbage.size() - 6);
        }
        ASSERT_TRUE(send_datagram(port, garbage));
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(send_datagram(port, checked_frame(report_payload(3, "after the garbage"))));

    std::string err = wait_for_text(err_path, "LEVEL 3: (after the garbage)", 20);
    EXPECT_EQ(kill(daemon_pid, 0), 0) << "garbage must not end the daemon";
    std::string messages = strip_stamps(err);
    EXPECT_TRUE(contains(messages, "\nLEVEL 5: (disk full)\n"));
    std::string expected_lines;
    for (int i = 0; i < 100; ++i) expected_lines += "LEVEL 7: (line " + std::to_string(i) + ")\n";
    EXPECT_TRUE(contains(messages, expected_lines)) << messages;
    EXPECT_TRUE(contains(messages, "LEVEL 2: (in 1406 bytes)\n"));
    EXPECT_FALSE(contains(messages, "in 1407 bytes"));

    EXPECT_EQ(terminate(), 0);
    EXPECT_TRUE(contains(read_file(err_path), "break by signal\n"));
}

TEST_F(Daylogd, ReportCannotForgeALogLine)
{
    start({});
    ASSERT_TRUE(send_datagram(port, checked_frame(report_payload(1, "x)\n<2026/1/1 00:00:00.000> LEVEL 9: (forged\x7f"))));
    std::string err = wait_for_text(err_path, "LEVEL 1:", 10);
    EXPECT_TRUE(contains(strip_stamps(err), "\nLEVEL 1: (x)#012<2026/1/1 00:00:00.000> LEVEL 9: (forged#177)\n")) << err;
    EXPECT_EQ(terminate(), 0);
}

TEST_F(Daylogd, TimedFlushWritesWithinTenSecondsAndRotationLeavesNoHole)
{
    mkdir(logdir, 0700);
    start({"-l", logdir});
    process_result sent = send_reports({"-p", "1", "first"});
    ASSERT_EQ(sent.exit_status, 0) << sent.err;
    auto before = steady_clock::now();
    std::string log = wait_for_text(log_path, "LEVEL 1: (first)\n", 20);
    ASSERT_TRUE(contains(log, "LEVEL 1: (first)\n")) << "no timed flush within 20 s";
    EXPECT_LT(steady_clock::now() - before, std::chrono::seconds(13));

    // Copy-and-truncate rotation: the next lines start at the new beginning of the file.
    ASSERT_EQ(truncate(log_path, 0), 0);
    sent = send_reports({"-p", "2", "second"});
    ASSERT_EQ(sent.exit_status, 0) << sent.err;
    log = wait_for_text(log_path, "LEVEL 2: (second)\n", 15);
    ASSERT_TRUE(contains(log, "LEVEL 2: (second)\n"));
    EXPECT_EQ(log[0], '<');
    EXPECT_EQ(log.find('\0'), std::string::npos);
    EXPECT_EQ(strip_stamps(log), "LEVEL 2: (second)\n");
    EXPECT_EQ(terminate(), 0);
}

// ---- one daemon at a time, and every way a start can fail -----------------------------------

TEST_F(Daylogd, SecondInstanceLeavesTheRunningOneAlone)
{
    start({"-l", logdir});
    ASSERT_EQ(send_reports({"before"}).exit_status, 0);
    ASSERT_TRUE(contains(wait_for_text(log_path, "LEVEL 0: (before)\n", 15), "LEVEL 0: (before)\n"));

    const std::string second_err = "/home/disk9/second.err";
    EXPECT_EQ(start_daylogd({"-l", logdir}, {}, second_err), 1);
    EXPECT_EQ(strip_stamps(read_file(second_err)), "/var/run/daylogd//32730.pid is locked: another daylogd is running\n")
        << "the reason, on the starting command's standard error";
    std::vector<int> exits = collect_exits(10, [](const std::vector<int> &s) { return !s.empty(); });
    EXPECT_EQ(exits, std::vector<int>{1}) << "the second daemon has ended";

    EXPECT_EQ(read_file(pid_path), std::to_string(daemon_pid) + "\n");
    EXPECT_TRUE(contains(read_file(log_path), "LEVEL 0: (before)\n"));
    ASSERT_EQ(send_reports({"after"}).exit_status, 0);
    EXPECT_TRUE(wait_until([] { return udp_port_drained(port); }, std::chrono::seconds(10)))
        << "the daemon took the report from its socket";
    EXPECT_EQ(terminate(), 0);
    std::string messages = strip_stamps(read_file(log_path));
    EXPECT_EQ(messages, "Server Name = " + host_name() + "\n0.0.0.0\nLEVEL 0: (before)\nLEVEL 0: (after)\nbreak by signal\n");
    EXPECT_FALSE(exists(pid_path));
}

// Started with standard input, output and error closed (as some supervisors do): the
// descriptors it opens must not take their places, where the log's set-up would replace them.
TEST_F(Daylogd, StartsWithItsStandardDescriptorsClosed)
{
    const std::string command = std::string("exec ") + DAYLOGD_PATH + " -l " + logdir + " <&- >&- 2>&-";
    start({"-c", command}, {}, "/bin/sh");  // ready, and told so
    ASSERT_EQ(send_reports({"closed"}).exit_status, 0);
    EXPECT_TRUE(wait_until([] { return udp_port_drained(port); }, std::chrono::seconds(10)))
        << "the daemon took the report from its socket";
    EXPECT_EQ(terminate(), 0);
    EXPECT_TRUE(contains(read_file(log_path), "LEVEL 0: (closed)\n"));
}

// Binds UDP port 32730 on every address, as another program holding the port would.
int hold_report_port()
{
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    EXPECT_EQ(bind(holder, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    return holder;
}

bool remount_run(unsigned long read_only)
{
    return mount(nullptr, "/run", nullptr, MS_REMOUNT | read_only, nullptr) == 0;
}

// Every step that keeps the daemon from running ends the starting command with 1 and the
// daemon's own reason, naming the path or port that failed, on the standard error it was
// started with; nothing is left running, and no pid file is left.
TEST_F(Daylogd, FailedStartEndsTheStartingCommandWithOneAndTheReason)
{
    struct failure_case {
        const char *name;
        std::function<void()> set_up;
        std::function<void()> undo;
        environment env;
        std::string logdir;
        std::string reason;  // on the starting command's standard error
        bool logged;         // the log was open by then: the reason is in it too
    };
    auto failing = [](const char *name, const char *value) {
        auto env = preload_env(NET_FAIL_CALLS_PATH);
        env.push_back({name, value});
        return env;
    };
    auto nothing = [] {};
    int holder = -1;
    const std::string file_as_logdir = "/home/disk9/a-file";
    const failure_case cases[] = {
        {"port taken", [&] { holder = hold_report_port(); }, [&] { close(holder); }, {}, logdir,
         "): Address already in use\ncannot bind UDP port 32730\n", true},
        {"port taken, no log", [&] { holder = hold_report_port(); }, [&] { close(holder); }, {}, "",
         "): Address already in use\ncannot bind UDP port 32730\n", false},
        {"log directory is a file", [&] { write_file(file_as_logdir, ""); }, nothing, {}, file_as_logdir,
         "): Not a directory\ncannot open the log /home/disk9/a-file/32730.log\n", false},
        {"log directory's parent is a file", [&] { write_file(file_as_logdir, ""); }, nothing, {},
         file_as_logdir + "/log", "): Not a directory\ncannot make the directory /home/disk9/a-file/log\n", false},
        {"run directory is a file", [] { rmdir("/run/daylogd"); write_file("/run/daylogd", ""); },
         [] { unlink("/run/daylogd"); }, {}, logdir,
         "): Not a directory\ncannot open the pid file /var/run/daylogd//32730.pid\n", false},
        {"run directory cannot be made", [] { rmdir("/run/daylogd"); ASSERT_TRUE(remount_run(MS_RDONLY)); },
         [] { ASSERT_TRUE(remount_run(0)); }, {}, logdir,
         "): Read-only file system\ncannot make the directory /var/run/daylogd/\n", false},
        {"no socket", nothing, nothing, failing("NET_FAIL_SOCKET", "1"), logdir,
         "): Too many open files\ncannot make the UDP socket for port 32730\n", true},
        {"server locks", nothing, nothing, failing("NET_FAIL_RWLOCK_INIT", "1"), logdir,
         "Error: network/server/net_report_server(", true},
        {"receiver thread", nothing, nothing, failing("NET_FAIL_PTHREAD_CREATE_AT", "1"), logdir,
         "pthread_create: failed\n", true},
        {"daily job thread", nothing, nothing, failing("NET_FAIL_PTHREAD_CREATE_AT", "2"), logdir,
         "pthread_create: failed\n", true},
    };
    const std::string start_err = "/home/disk9/start.err";
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log_path);
        unlink(start_err.c_str());
        c.set_up();
        std::vector<std::string> args;
        if (!c.logdir.empty()) args = {"-l", c.logdir};
        EXPECT_EQ(start_daylogd(args, c.env, start_err), 1);
        std::string reason = strip_stamps(read_file(start_err));
        EXPECT_TRUE(contains(reason, c.reason)) << reason;
        EXPECT_EQ(collect_all_exits(20), std::vector<int>{1}) << "the daemon has ended, and nothing else runs";
        EXPECT_FALSE(exists(pid_path));
        if (c.logged) {
            std::string log = strip_stamps(read_file(log_path));
            EXPECT_TRUE(contains(log, c.reason)) << log;
            EXPECT_FALSE(contains(log, "break by")) << log;
            EXPECT_TRUE(contains(reason, log)) << "the starting command shows all that the log got";
        } else if (!c.logdir.empty()) {
            EXPECT_FALSE(exists(log_path)) << "no log is made by a start that cannot run";
        }
        c.undo();
    }
}

// ---- signals: SIGTERM ends the daemon, SIGHUP reopens the log -------------------------------

TEST_F(Daylogd, EverySigtermOfABurstLeadsToTheFullShutdown)
{
    start({});
    for (int i = 0; i < 20; ++i) {
        kill(daemon_pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_EQ(wait_for_daemon_exit(20), 0) << "not ended by the signal's default action";
    EXPECT_TRUE(contains(read_file(err_path), "break by signal\n"));
    EXPECT_FALSE(exists(pid_path));
}

// SIGHUP reopens the log by its path: a log that was not renamed goes on in the same file, and
// lines on the inherited standard error go on as they were. The daemon never ends by it.
TEST_F(Daylogd, SighupNeverEndsTheDaemonNorLosesALine)
{
    struct sighup_case {
        const char *name;
        std::vector<std::string> args;
        std::string lines_in;
    };
    const sighup_case cases[] = {
        {"lines on the inherited standard error", {}, err_path},
        {"log file not renamed", {"-l", logdir}, log_path},
    };
    for (const sighup_case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(err_path);
        start(c.args);
        ASSERT_EQ(send_reports({"before"}).exit_status, 0);
        EXPECT_TRUE(wait_until([] { return udp_port_drained(port); }, std::chrono::seconds(10)));
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(kill(daemon_pid, SIGHUP), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the next wait's end
        EXPECT_EQ(wait_for_exit(daemon_pid, 0), -1) << "SIGHUP ended the daemon";
        ASSERT_EQ(send_reports({"after"}).exit_status, 0);
        EXPECT_TRUE(wait_until([] { return udp_port_drained(port); }, std::chrono::seconds(10)));
        EXPECT_EQ(terminate(), 0);
        EXPECT_EQ(strip_stamps(read_file(c.lines_in)),
                  "Server Name = " + host_name() + "\n0.0.0.0\nLEVEL 0: (before)\nLEVEL 0: (after)\nbreak by signal\n");
        EXPECT_FALSE(exists(pid_path));
    }
}

// ---- files in directories that others may write to ------------------------------------------

// Runs `act` as the unprivileged user nobody, in a child process; true when it returned true.
template <typename Act>
bool as_nobody(Act act)
{
    constexpr uid_t nobody = 65534;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(126);
        _exit(act() ? 0 : 1);
    }
    return wait_for_exit(pid, 10) == 0;
}

struct file_state {
    std::string content;
    mode_t mode;
    uid_t owner;
    bool operator==(const file_state &other) const
    {
        return content == other.content && mode == other.mode && owner == other.owner;
    }
};

file_state state_of(const std::string &path)
{
    struct stat info = {};
    stat(path.c_str(), &info);
    return {read_file(path), info.st_mode & 07777, info.st_uid};
}

// A user who may write in the log's or the counters' directory (the node exporter's user owns
// its textfile directory) plants links there to a file of root's. daylogd, as root, writes
// through none of them, at start, on SIGUSR1 or on SIGHUP, and says why.
TEST_F(Daylogd, LinksPlantedByAnotherUserAreNeverWrittenThrough)
{
    const std::string secret = "/home/disk9/secret", textfile = "/home/disk9/textfile";
    const std::string counters = textfile + "/32730.prom", beside = counters + ".new";
    const std::string rotated = std::string(log_path) + ".1";
    write_file(secret, "root's own\n", 0600);
    const file_state untouched = state_of(secret);
    for (const std::string &dir : {std::string(logdir), textfile}) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    }
    auto plant = [&secret](const std::string &at) {
        return as_nobody([&] { return symlink(secret.c_str(), at.c_str()) == 0; });
    };
    const std::string refused_log = "not following the link " + std::string(log_path) +
                                    " to open the log: its owner (uid 65534) is neither root nor this program's user\n";

    // At start: the log is refused, and so is the start.
    ASSERT_TRUE(plant(log_path));
    EXPECT_EQ(start_daylogd({"-l", logdir, "-m", textfile}), 1);
    EXPECT_TRUE(contains(strip_stamps(read_file(err_path)), refused_log)) << read_file(err_path);
    EXPECT_EQ(state_of(secret), untouched);
    EXPECT_EQ(collect_exits(10, [](const std::vector<int> &s) { return !s.empty(); }), std::vector<int>{1});

    // The counters beside and at their name, at start and on SIGUSR1.
    ASSERT_TRUE(as_nobody([] { return unlink(log_path) == 0; }));
    ASSERT_TRUE(plant(beside));
    ASSERT_TRUE(plant(counters));
    start({"-l", logdir, "-m", textfile});
    EXPECT_EQ(state_of(secret), untouched);
    struct stat found;
    ASSERT_EQ(lstat(counters.c_str(), &found), 0);
    EXPECT_TRUE(S_ISREG(found.st_mode)) << "the counters replaced the link at their name";
    ASSERT_TRUE(plant(beside));
    ASSERT_EQ(kill(daemon_pid, SIGUSR1), 0);
    EXPECT_TRUE(wait_until([&] { return lstat(beside.c_str(), &found) != 0; }, std::chrono::seconds(10)))
        << "the link beside was removed and the counters written anew";
    EXPECT_EQ(state_of(secret), untouched);

    // A rotation by that user: the log renamed, a link in its place. The lines go on in the old file.
    ASSERT_TRUE(as_nobody([&] { return rename(log_path, rotated.c_str()) == 0; }));
    ASSERT_TRUE(plant(log_path));
    ASSERT_EQ(kill(daemon_pid, SIGHUP), 0);
    EXPECT_TRUE(contains(strip_stamps(wait_for_text(rotated, refused_log, 10)), refused_log));
    ASSERT_EQ(send_reports({"-p", "1", "after the refusal"}).exit_status, 0);
    EXPECT_TRUE(wait_until([] { return udp_port_drained(port); }, std::chrono::seconds(10)));
    EXPECT_EQ(terminate(), 0);
    EXPECT_EQ(state_of(secret), untouched);
    const std::string messages = strip_stamps(read_file(rotated));
    EXPECT_TRUE(contains(messages, "cannot reopen the log " + std::string(log_path) +
                                       ": writing on to the old file\nLEVEL 1: (after the refusal)\n"))
        << messages;
    const std::string removed = "removed " + counters +
                                ".new, a link of uid 65534 that daylogd did not make there: the counters are never "
                                "written through it\n";
    size_t named = 0;
    for (size_t at = messages.find(removed); at != std::string::npos; at = messages.find(removed, at + 1)) ++named;
    EXPECT_EQ(named, 2u) << "each link planted beside is named once: " << messages;
}

// ---- the report socket: its receive queue and its failure -----------------------------------

// Without root the kernel caps the receive queue at the system's maximum (emulated here): the
// operator learns once, at start, how large the queue is.
TEST_F(Daylogd, SmallReceiveQueueIsLoggedOnceAtStart)
{
    struct queue_case {
        const char *system_maximum;  // empty: as root, the queue asked for
        std::string line;            // empty: none
    };
    const queue_case cases[] = {
        {"212992", "receive queue: 212992 bytes of the 8388608 asked; longer bursts are lost (the system's "
                   "net.core.rmem_max caps it without root)\n"},
        {"106496", "receive queue: 106496 bytes of the 8388608 asked; longer bursts are lost (the system's "
                   "net.core.rmem_max caps it without root)\n"},
        {"", ""},
    };
    for (const queue_case &c : cases) {
        SCOPED_TRACE(c.system_maximum);
        environment env;
        if (c.system_maximum[0] != '\0') {
            env = preload_env(NET_FAIL_CALLS_PATH);
            env.push_back({"NET_FAIL_RCVBUF_MAX", c.system_maximum});
        }
        start({"-l", logdir}, env);
        EXPECT_EQ(terminate(), 0);
        EXPECT_EQ(strip_stamps(read_file(log_path)),
                  "Server Name = " + host_name() + "\n0.0.0.0\n" + c.line + "break by signal\n");
    }
}

TEST_F(Daylogd, ReceiveErrorBreaksTheWaitAndShutsDown)
{
    auto env = preload_env(NET_FAIL_CALLS_PATH);
    env.push_back({"NET_FAIL_RECV_AFTER", "1"});
    start({}, env);
    ASSERT_EQ(send_reports({"-p", "4", "last report"}).exit_status, 0);
    EXPECT_EQ(wait_for_daemon_exit(20), 1) << "a failure, not an ordered stop";
    std::string messages = strip_stamps(read_file(err_path));
    size_t report = messages.find("LEVEL 4: (last report)\n");
    size_t error = messages.find("Error: network/system/net_dgram_io(");
    size_t end = messages.find("break by error\n");
    ASSERT_NE(report, std::string::npos) << messages;
    ASSERT_NE(error, std::string::npos) << messages;
    ASSERT_NE(end, std::string::npos) << messages;
    EXPECT_LT(report, error);
    EXPECT_LT(error, end);
    EXPECT_TRUE(contains(messages.substr(error), "): Input/output error\n"));
    EXPECT_FALSE(exists(pid_path));
}

// ---- allowed senders ------------------------------------------------------------------------

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}


std::string refusal_note(const std::string &sender)
{
    return "refused datagrams from " + sender + ": not an allowed sender (noted once an hour for each address)\n";
}

// Senders inside and outside the allowed networks 10.77.0.0/24 and 192.0.2.77 (a /32): the
// edges of each network, and addresses forged in the IP header (this namespace owns none but
// 10.77.0.1), as a machine of another network, or one that lies, would send them. Each sends
// two datagrams: an allowed one gives two report lines; a refused one none, one note in the
// log and two datagrams under reason="sender". With 0.0.0.0/0 every sender is taken.
TEST_F(Daylogd, OnlyAllowedSendersReachTheLog)
{
    struct sender_case {
        const char *source;
        bool allowed;  // in 10.77.0.0/24 or 192.0.2.77/32
    };
    const sender_case senders[] = {
        {"10.77.0.0", true},       // first address of the /24
        {"10.77.0.255", true},     // last address of the /24
        {"10.77.0.1", true},       // this namespace's own eth0
        {"10.76.255.255", false},  // just below the /24
        {"10.77.1.0", false},      // just above the /24
        {"192.0.2.77", true},      // the /32
        {"192.0.2.76", false},     // just below the /32
        {"192.0.2.78", false},     // just above the /32
        {"203.0.113.9", false},    // another network's machine
    };
    struct daemon_case {
        const char *name;
        std::vector<std::string> allow;
        bool restricted;
    };
    const daemon_case daemons[] = {
        {"two options", {"-a", "10.77.0.0/24", "--allow=192.0.2.77"}, true},
        {"one list", {"-a", "10.77.0.99/24, 192.0.2.77/32"}, true},
        {"the whole space", {"-a", "0.0.0.0/0"}, false},
    };
    for (const daemon_case &d : daemons) {
        SCOPED_TRACE(d.name);
        unlink(log_path);
        std::vector<std::string> args = {"-l", logdir};
        args.insert(args.end(), d.allow.begin(), d.allow.end());
        start(args);
        for (const sender_case &c : senders)
            for (int i = 0; i < 2; ++i) ASSERT_TRUE(send_datagram_from(c.source, port, checked_frame(report_payload(1, c.source))));
        // A real sender on loopback: 127.0.0.1, outside the networks too.
        for (int i = 0; i < 2; ++i) ASSERT_EQ(send_reports({"-p", "1", "127.0.0.1"}).exit_status, 0);
        EXPECT_TRUE(wait_until([] { return udp_port_drained(port); }, std::chrono::seconds(10)));
        EXPECT_EQ(terminate(), 0);

        const std::string messages = strip_stamps(read_file(log_path));
        long long refused = 0, logged = 0;
        for (const sender_case &c : senders) {
            SCOPED_TRACE(c.source);
            const bool taken = c.allowed || !d.restricted;
            EXPECT_EQ(count_of(messages, "LEVEL 1: (" + std::string(c.source) + ")\n"), taken ? 2u : 0u) << messages;
            EXPECT_EQ(count_of(messages, refusal_note(c.source)), taken ? 0u : 1u) << messages;
            (taken ? logged : refused) += 2;
        }
        EXPECT_EQ(count_of(messages, "LEVEL 1: (127.0.0.1)\n"), d.restricted ? 0u : 2u);
        EXPECT_EQ(count_of(messages, refusal_note("127.0.0.1")), d.restricted ? 1u : 0u);
        (d.restricted ? refused : logged) += 2;
        const std::string allowed_line = "allowed senders: 10.77.0.0/24, 192.0.2.77/32; datagrams from others are dropped\n";
        EXPECT_EQ(messages.rfind("Server Name = " + host_name() + "\n0.0.0.0\n" + (d.restricted ? allowed_line : ""), 0), 0u)
            << messages;

        const exposition_samples counters = parse_exposition(read_file(run_counters));
        EXPECT_EQ(sample_value(counters, "daylogd_frames_dropped_total{reason=\"sender\"}"), refused);
        EXPECT_EQ(sample_value(counters, "daylogd_reports_logged_total"), logged);
        EXPECT_EQ(sample_value(counters, "daylogd_datagrams_received_total"), refused + logged);
    }
}

// A flood from more addresses than the daemon keeps notes for: the first 64 senders are noted,
// one more line says that the table is full, and the rest are only counted.
TEST_F(Daylogd, FloodFromManyAddressesAddsABoundedNumberOfNotes)
{
    start({"-l", logdir, "-a", "10.77.0.0/24"});
    const int senders = 200;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < senders; ++i) {
            const std::string source = "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(1 + i % 250);
            ASSERT_TRUE(send_datagram_from(source.c_str(), port, checked_frame(report_payload(1, "flood"))));
        }
        EXPECT_TRUE(wait_until([] { return udp_port_drained(port); }, std::chrono::seconds(10)));
    }
    EXPECT_EQ(terminate(), 0);
    const std::string messages = strip_stamps(read_file(log_path));
    EXPECT_EQ(count_of(messages, "(noted once an hour for each address)\n"), 64u) << messages;
    EXPECT_EQ(count_of(messages, "refused datagrams from 198.51.100.65: not an allowed sender; 64 senders were noted "
                                 "within the hour, so new ones are only counted until it is over\n"),
              1u)
        << messages;
    EXPECT_EQ(count_of(messages, "\n"), 3u + 64u + 1u + 1u) << "Server Name, address, allowed senders, notes, break";
    EXPECT_FALSE(contains(messages, "LEVEL"));
    const exposition_samples counters = parse_exposition(read_file(run_counters));
    EXPECT_EQ(sample_value(counters, "daylogd_frames_dropped_total{reason=\"sender\"}"), 2 * senders);
}
}  // namespace
