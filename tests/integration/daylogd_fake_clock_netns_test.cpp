// The real daylogd on a fake clock: the daily script at 02:00 UTC+9 and what goes on while
// it runs. libfaketime is preloaded into the daemon, so these tests carry the label
// fake_clock (a lane whose programs no installed libfaketime can move leaves them out). The
// rest of the daemon as a user runs it: daylogd_netns_test.cpp. The daily job on an injected
// clock: tests/unit/network/server/net_report_server_test.cpp (when it is due) and
// net_report_server_netns_test.cpp (its pause).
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

// ---- the daily script at 02:00 UTC+9 --------------------------------------------------------

TEST_F(Daylogd, DailyScriptRunsOnceAt0200Utc9AndHoldsReportLinesBack)
{
    const std::string ran = "/home/disk9/daily.out";
    const std::string go = "/home/disk9/go";
    // The script notes its run, then holds on until the test lets it end.
    write_file(daily_script,
               "#!/bin/sh\necho ran >> " + ran + "\nwhile [ ! -e " + go + " ]; do sleep 1; done\necho script done >&2\n",
               0755);
    // From 16:59:55 UTC on the fast fake clock, 02:01 UTC+9 comes about seven seconds later.
    // The sender runs on the real clock.
    environment env = fake_clock_env("2026-12-16 16:59:55");
    ASSERT_FALSE(env.empty()) << no_fake_clock;
    start({}, env);
    ASSERT_EQ(wait_for_text(ran, "ran\n", 20), "ran\n");

    // Reports that arrive while the script runs wait for it, and then come in order.
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(send_reports({"-p", std::to_string(i), "during the script"}).exit_status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(contains(read_file(err_path), "LEVEL")) << "a report line was written while the script ran";
    write_file(go, "");
    std::string messages = strip_stamps(wait_for_text(err_path, "LEVEL 3: (during the script)\n", 10));
    EXPECT_TRUE(contains(messages, "script done\nLEVEL 1: (during the script)\nLEVEL 2: (during the script)\n"
                                   "LEVEL 3: (during the script)\n"))
        << messages;

    std::this_thread::sleep_for(std::chrono::seconds(9));  // past 02:01 on the daemon's clock
    EXPECT_EQ(read_file(ran), "ran\n") << "the script runs once per day";
    EXPECT_EQ(kill(daemon_pid, 0), 0);
    EXPECT_EQ(terminate(), 0) << read_file(err_path);
    EXPECT_TRUE(contains(read_file(err_path), "<2026/12/17 02:0")) << "stamped with the daemon's UTC+9 clock";
}

// A daily script may leave a process running. It must hold nothing of the daemon's: with the
// report socket or the pid file's lock, it would keep the daemon's next start from running.
TEST_F(Daylogd, DailyScriptInheritsNoDescriptorOfTheDaemon)
{
    const std::string descriptors = "/home/disk9/script.fds";
    const std::string left_behind = "/home/disk9/script.child";
    write_file(daily_script,
               "#!/bin/sh\nfor fd in /proc/$$/fd/*; do readlink $fd; done > " + descriptors + ".part\n" +
                   "mv " + descriptors + ".part " + descriptors + "\nsleep 1000 &\necho $! > " + left_behind + "\n",
               0755);
    environment env = fake_clock_env("2026-12-16 16:59:58");
    ASSERT_FALSE(env.empty()) << no_fake_clock;
    start({"-l", logdir}, env);
    std::string child = wait_for_text(left_behind, "\n", 20);
    struct ender {
        pid_t pid;
        ~ender()
        {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            wait_for_exit(pid, 10);
        }
    } sleeper{atoi(child.c_str())};
    ASSERT_GT(sleeper.pid, 0) << "the script did not run";

    std::string listed = read_file(descriptors);
    EXPECT_TRUE(contains(listed, log_path)) << "the script writes to the log: " << listed;
    EXPECT_FALSE(contains(listed, "socket:")) << listed;
    EXPECT_FALSE(contains(listed, "32730.pid")) << listed;
    EXPECT_EQ(terminate(), 0);

    // The script's child runs on; a new daemon still gets the port and the pid file.
    EXPECT_EQ(kill(sleeper.pid, 0), 0);
    start({"-l", logdir});
    EXPECT_EQ(terminate(), 0);
}

// Lets a daily script that waits on the fifo `go` (`read line < go`) end: opens the fifo once
// the script has it open for reading. False when the script did not open it within 20 s.
bool release_script(const std::string &go)
{
    int fd = -1;
    wait_until([&] { return (fd = open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) != -1; }, std::chrono::seconds(20));
    if (fd == -1) return false;
    bool written = write(fd, "go\n", 3) == 3;
    close(fd);
    return written;
}

// A rotation while the daily script runs: the SIGHUP is handed on, and the main thread stays
// free for SIGUSR1 and SIGTERM. The reopen takes place once the script has ended; a SIGTERM
// is taken at once, and the daemon ends as soon as the script has.
TEST_F(Daylogd, SighupDuringTheDailyScriptKeepsTheSignalsAndCountersGoing)
{
    const std::string started = "/home/disk9/script.started", go = "/home/disk9/script.go";
    const std::string rotated = std::string(log_path) + ".1", counters = "/var/run/daylogd//32730.prom";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    write_file(daily_script, "#!/bin/sh\necho started > " + started + "\nread line < " + go + "\necho script done >&2\n",
               0755);
    environment env = fake_clock_env("2026-12-16 16:59:55");
    ASSERT_FALSE(env.empty()) << no_fake_clock;
    const std::string begun = "Server Name = " + host_name() + "\n0.0.0.0\n";
    for (bool stop_while_it_runs : {false, true}) {
        SCOPED_TRACE(stop_while_it_runs ? "SIGTERM while the script runs" : "the script ends first");
        for (const std::string &file : {started, rotated}) unlink(file.c_str());
        start({"-l", logdir}, env);
        struct script_release {
            std::string go;
            bool done = false;
            ~script_release()
            {
                if (!done) release_script(go);  // a failed test leaves no script waiting
            }
        } release_at_end{go};
        ASSERT_EQ(wait_for_text(started, "started\n", 30), "started\n") << "the script did not start";

        ASSERT_EQ(rename(log_path, rotated.c_str()), 0);
        ASSERT_EQ(kill(daemon_pid, SIGHUP), 0);
        struct stat before;
        ASSERT_EQ(stat(counters.c_str(), &before), 0);
        ASSERT_EQ(kill(daemon_pid, SIGUSR1), 0);
        EXPECT_TRUE(wait_until([&] {
            struct stat now;
            return stat(counters.c_str(), &now) == 0 && now.st_ino != before.st_ino;
        }, std::chrono::seconds(10))) << "the counters file was not replaced while the script ran";

        if (stop_while_it_runs) {
            ASSERT_EQ(kill(daemon_pid, SIGTERM), 0);
            EXPECT_TRUE(contains(wait_for_text(rotated, "break by signal\n", 10), "break by signal\n"))
                << "SIGTERM was not taken while the script ran";
            EXPECT_FALSE(contains(read_file(rotated), "script done")) << "the script still runs";
            EXPECT_EQ(wait_for_exit(daemon_pid, 0), -1) << "the daemon waits for the script";
            release_at_end.done = true;
            ASSERT_TRUE(release_script(go));
            EXPECT_EQ(wait_for_daemon_exit(10), 0) << "not ended once the script had";
            EXPECT_EQ(strip_stamps(read_file(rotated)), begun + "break by signal\nscript done\n");
            continue;
        }
        ASSERT_EQ(send_reports({"-p", "1", "during the script"}).exit_status, 0);
        release_at_end.done = true;
        ASSERT_TRUE(release_script(go));
        EXPECT_TRUE(contains(wait_for_text(log_path, "LEVEL 1: (during the script)\n", 10), "LEVEL 1:"))
            << "the report held back by the script did not reach the reopened log";
        EXPECT_EQ(terminate(), 0);
        EXPECT_EQ(strip_stamps(read_file(rotated)), begun + "script done\n");
        EXPECT_EQ(strip_stamps(read_file(log_path)), "LEVEL 1: (during the script)\nbreak by signal\n");
    }
}

// The daily script writes to the log's descriptor: after a rotation (rename, SIGHUP) that is
// the new file.
TEST_F(Daylogd, DailyScriptAfterAReopenWritesToTheNewLog)
{
    write_file(daily_script, "#!/bin/sh\necho script after the reopen >&2\n", 0755);
    // From 16:59:00 UTC on the fast fake clock, 02:00 UTC+9 comes about six seconds later.
    environment env = fake_clock_env("2026-12-16 16:59:00");
    ASSERT_FALSE(env.empty()) << "faketime is not installed";
    start({"-l", logdir}, env);
    const std::string rotated = std::string(log_path) + ".1";
    ASSERT_EQ(rename(log_path, rotated.c_str()), 0);
    ASSERT_EQ(kill(daemon_pid, SIGHUP), 0);
    ASSERT_EQ(send_reports({"-p", "1", "after the reopen"}).exit_status, 0);
    std::string log = wait_for_text(log_path, "LEVEL 1: (after the reopen)\n", 5);
    ASSERT_TRUE(contains(log, "LEVEL 1: (after the reopen)\n")) << "the report went to the new log in time";
    ASSERT_FALSE(contains(log, "script after the reopen")) << "the script ran before the report: start later";

    log = wait_for_text(log_path, "script after the reopen\n", 20);
    EXPECT_TRUE(contains(strip_stamps(log), "LEVEL 1: (after the reopen)\nscript after the reopen\n")) << log;
    EXPECT_EQ(terminate(), 0);
    // The lines the daemon held at the reopen went to the new file, after those written out
    // before the rename: the two files hold every line once, in order.
    EXPECT_EQ(strip_stamps(read_file(rotated) + read_file(log_path)),
              "Server Name = " + host_name() + "\n0.0.0.0\nLEVEL 1: (after the reopen)\nscript after the reopen\n"
              "break by signal\n");
}

// ---- as an unprivileged user, as the hardened service runs it -------------------------------

// An unprivileged user of no name, as the service's own system user would be.
constexpr uid_t unprivileged = 64123;

std::string status_field(pid_t pid, const std::string &field)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    return "";
}

uid_t owner_of(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// Started as an unprivileged user (as the hardened unit starts it, with the run and log
// directories the user's), daylogd does all it does as root: it binds the port, writes its pid
// file, takes reports, moves to a new log on SIGHUP, writes the counters, runs the daily
// script with the user's rights, and removes its pid file at the end.
TEST_F(Daylogd, RunsAsAnUnprivilegedUser)
{
    const std::string outdir = "/home/disk9/out";
    const std::string script_ids = outdir + "/script.ids";
    for (const std::string &directory : {std::string("/run/daylogd"), std::string(logdir), outdir}) {
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0) << directory;
        ASSERT_EQ(chown(directory.c_str(), unprivileged, unprivileged), 0) << directory;
    }
    write_file(daily_script, "#!/bin/sh\necho \"$(id -u) $(id -g) $(id -G)\" > " + script_ids + "\n", 0755);
    // From 16:59:55 UTC on the fast fake clock, 02:00 UTC+9 comes about half a second later.
    environment env = fake_clock_env("2026-12-16 16:59:55");
    ASSERT_FALSE(env.empty()) << no_fake_clock;
    const std::string id = std::to_string(unprivileged);
    // The fake clock is given to daylogd alone: preloaded into the root program that drops the
    // ids, it would make its shared state root's, which the daemon then cannot open.
    std::vector<std::string> args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/env"};
    for (const auto &variable : env) args.push_back(variable.first + "=" + variable.second);
    for (const std::string &arg : {std::string(DAYLOGD_PATH), std::string("-l"), std::string(logdir)}) args.push_back(arg);
    start(args, {}, "/usr/bin/setpriv");
    EXPECT_EQ(status_field(daemon_pid, "Uid"), "\t" + id + "\t" + id + "\t" + id + "\t" + id);
    EXPECT_EQ(status_field(daemon_pid, "CapEff"), "\t0000000000000000");
    EXPECT_EQ(owner_of(pid_path), unprivileged);
    EXPECT_EQ(owner_of(log_path), unprivileged);

    EXPECT_EQ(wait_for_text(script_ids, "\n", 20), id + " " + id + " " + id + "\n")
        << "the daily script runs with the user's ids and no other group";

    ASSERT_EQ(send_reports({"-p", "1", "before the rotation"}).exit_status, 0);
    EXPECT_TRUE(wait_until([] { return udp_port_drained(port); }, std::chrono::seconds(10)));
    const std::string rotated = std::string(log_path) + ".1";
    ASSERT_EQ(rename(log_path, rotated.c_str()), 0);
    ASSERT_EQ(kill(daemon_pid, SIGHUP), 0);
    ASSERT_TRUE(wait_until([] { return exists(log_path); }, std::chrono::seconds(10))) << "no new log after SIGHUP";
    EXPECT_EQ(owner_of(log_path), unprivileged);
    ASSERT_EQ(send_reports({"-p", "2", "after the rotation"}).exit_status, 0);
    EXPECT_TRUE(wait_until([] { return udp_port_drained(port); }, std::chrono::seconds(10)));
    exposition_samples counters;
    EXPECT_TRUE(wait_until([&] {
        kill(daemon_pid, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        counters = parse_exposition(read_file(run_counters));
        return sample_value(counters, "daylogd_reports_logged_total") == 2;
    }, std::chrono::seconds(10))) << read_file(run_counters);
    EXPECT_EQ(owner_of(run_counters), unprivileged);
    EXPECT_EQ(sample_value(counters, "daylogd_daily_script_runs_total"), 1);
    EXPECT_EQ(sample_value(counters, "daylogd_daily_script_last_exit_status"), 0);

    EXPECT_EQ(terminate(), 0);
    EXPECT_FALSE(exists(pid_path));
    // Lines held in the stream at the reopen go to the new file: together the two hold every
    // line once, in order, and the new one only lines from after the rename.
    const std::string before = strip_stamps(read_file(rotated));
    const std::string after = strip_stamps(read_file(log_path));
    EXPECT_TRUE(contains(before + after, "\nLEVEL 1: (before the rotation)\nLEVEL 2: (after the rotation)\nbreak by signal\n"))
        << before << after;
    EXPECT_EQ(before.rfind("Server Name = ", 0), 0u) << before;
    EXPECT_FALSE(contains(after, "Server Name")) << after;
}

}  // namespace
