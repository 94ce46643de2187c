// What the namespace tests of the real daylogd share (daylogd_netns_test.cpp and
// daylogd_fake_clock_netns_test.cpp): the fixed paths, file helpers, starting the daemon and
// following it by its pid, the fake clock preloaded into it, and the sender. Each test runs in
// its own network and mount namespaces. Included by test programs only: it uses the paths
// of the programs (DAYLOGD_PATH, DAYLOG_SEND_PATH) that CMake gives each test program.
#pragma once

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

namespace daylogd_netns {

using std::chrono::steady_clock;

const char pid_path[] = "/var/run/daylogd//32730.pid";
const char logdir[] = "/home/disk9/log";
const char log_path[] = "/home/disk9/log/32730.log";
const char err_path[] = "/home/disk9/daylogd.err";
const char daily_script[] = "/home/disk1//etc/center/rp.daily";
constexpr int port = 32730;
const char run_counters[] = "/var/run/daylogd//32730.prom";

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_NE(fd, -1) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}

inline bool exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

inline bool contains(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// Polls the file until it holds `needle` or `seconds` have passed; returns the last content.
inline std::string wait_for_text(const std::string &path, const std::string &needle, int seconds)
{
    auto deadline = steady_clock::now() + std::chrono::seconds(seconds);
    std::string content = read_file(path);
    while (!contains(content, needle) && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        content = read_file(path);
    }
    return content;
}

// Runs daylogd's starting process with `args` and extra environment; its standard output and
// error go to `errors`, so that a daemon without a log directory keeps writing there.
// Returns the starting process's exit status: it ends once the daemon is ready or has failed.
inline int start_daylogd(const std::vector<std::string> &args,
                  const std::vector<std::pair<std::string, std::string>> &env = {},
                  const std::string &errors = err_path, const std::string &program = DAYLOGD_PATH)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto &variable : env) setenv(variable.first.c_str(), variable.second.c_str(), 1);
        int in = open("/dev/null", O_RDONLY);
        int out = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The daemon's pid from the pid file, which a ready daemon has written as one line (0 when it
// has not).
inline pid_t read_pid_file()
{
    std::string text = read_file(pid_path);
    if (text.size() < 2 || text.back() != '\n' || text.find_first_not_of("0123456789") != text.size() - 1) return 0;
    return atoi(text.c_str());
}

// The processes whose parent is this test: orphans of the double fork come here.
inline std::vector<pid_t> children_of_this_test()
{
    std::vector<pid_t> children;
    glob_t found;
    if (glob("/proc/[0-9]*/stat", 0, nullptr, &found) != 0) return children;
    for (size_t i = 0; i < found.gl_pathc; ++i) {
        std::string stat = read_file(found.gl_pathv[i]);
        size_t name_end = stat.rfind(')');  // the name in parentheses may hold anything
        if (name_end == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (sscanf(stat.c_str() + name_end + 1, " %c %d", &state, &parent) == 2 && parent == getpid())
            children.push_back(atoi(stat.c_str()));
    }
    globfree(&found);
    return children;
}

// How a process ended: its exit status, 1000 + signal; -1 when it did not end in time, -2
// when it is no child of this test.
inline int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status); }

inline int wait_for_exit(pid_t pid, int seconds)
{
    auto deadline = steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) return decode(status);
        if (ended == -1) return -2;  // not a child of this test (any more)
        if (steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

using environment = std::vector<std::pair<std::string, std::string>>;

// Preloads `library` into the daemon. AddressSanitizer's runtime must then be told that
// another library may come before it.
inline environment preload_env(const std::string &library)
{
    environment env = {{"LD_PRELOAD", library}};
#ifdef __SANITIZE_ADDRESS__
    const char *options = getenv("ASAN_OPTIONS");
    env.push_back({"ASAN_OPTIONS", std::string(options ? options : "") + ":verify_asan_link_order=0"});
#endif
    return env;
}

// The ELF class, byte order and machine of a program or library: the loader ignores a
// preloaded library whose kind differs from the program's ("wrong ELF class"). Empty when
// the file cannot be read.
inline std::string elf_kind(const std::string &path)
{
    char header[20];
    std::ifstream file(path, std::ios::binary);
    if (!file.read(header, sizeof header)) return {};
    return std::string(header + 4, 2) + std::string(header + 18, 2);
}

// Whether a preloaded `library` can move this program's clock. A 32-bit program built with
// 64-bit time reads the clock through glibc's 64-bit entry points, which a library made for
// 32-bit time does not replace (Debian's 32-bit libfaketime 0.9.10 is one).
inline bool fakes_clock_of_this_program(const std::string &library)
{
    if (elf_kind(library) != elf_kind("/proc/self/exe")) return false;
    if (sizeof(time_t) <= sizeof(long)) return true;
    std::ifstream file(library, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return contains(bytes, std::string("__clock_gettime64") + '\0');
}

// Starts the daemon on a fake clock from `start` (UTC) that runs ten times faster, its sleeps
// too. Preloaded directly (the faketime command waits for the daemon's end), in its
// thread-safe build (both daemon threads read the clock). The daemon is built like this test
// program, so the library must suit the test program (a machine with multiarch packages may
// hold a 32-bit and a 64-bit one). Empty when none does.
inline environment fake_clock_env(const std::string &start)
{
    std::string library;
    glob_t found;
    if (glob("/usr/lib/*/faketime/libfaketimeMT.so.1", 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc && library.empty(); ++i)
            if (fakes_clock_of_this_program(found.gl_pathv[i])) library = found.gl_pathv[i];
        globfree(&found);
    }
    if (library.empty()) return {};
    environment env = preload_env(library);
    env.push_back({"FAKETIME", "@" + start + " x10"});
    return env;
}

// Why fake_clock_env found nothing.
const char no_fake_clock[] =
    "no libfaketimeMT.so.1 that can move this program's clock is installed (Debian: libfaketime; "
    "a 32-bit build with 64-bit time needs one that replaces __clock_gettime64)";

inline std::string host_name()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

class Daylogd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Orphans of the double fork come to this process, so the daemon's exit status and
        // its end can be observed.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    void TearDown() override
    {
        // A daemon a failed test left behind: end it by its pid (still our unreaped child, so
        // the pid cannot have been reused).
        if (daemon_pid > 0 && !daemon_ended && wait_for_exit(daemon_pid, 0) == -1) {
            kill(daemon_pid, SIGKILL);
            wait_for_exit(daemon_pid, 10);
        }
        // One whose pid the test never learned (a daemon without its pid file).
        for (pid_t child : children_of_this_test()) {
            kill(child, SIGKILL);
            wait_for_exit(child, 10);
        }
    }

    // Starts a daemon with `args` (given to `program`, which may be a shell that starts it).
    // Its starting command has ended with 0, so the daemon is ready: its pid file is written
    // and its socket bound. Only the daemon is left (the starting command took the session
    // leader's end).
    void start(const std::vector<std::string> &args,
               const std::vector<std::pair<std::string, std::string>> &env = {},
               const std::string &program = DAYLOGD_PATH)
    {
        ASSERT_EQ(start_daylogd(args, env, err_path, program), 0) << read_file(err_path);
        daemon_pid = read_pid_file();
        daemon_ended = false;
        ASSERT_GT(daemon_pid, 0) << "no pid file once the starting command has ended";
        EXPECT_EQ(wait_for_exit(daemon_pid, 0), -1) << "the daemon runs";
    }

    // The daemon's exit status, or -1 when it did not end within `seconds`.
    int wait_for_daemon_exit(int seconds)
    {
        int status = wait_for_exit(daemon_pid, seconds);
        if (status != -1) daemon_ended = true;
        return status;
    }

    // SIGTERM, then the daemon's exit status (-1 when it did not end within 20 s, or when no
    // daemon was started: a pid of 0 would signal the test's own process group).
    int terminate()
    {
        if (daemon_pid <= 0) return -1;
        kill(daemon_pid, SIGTERM);
        return wait_for_daemon_exit(20);
    }

    pid_t daemon_pid = 0;
    bool daemon_ended = false;
};

inline process_result send_reports(const std::vector<std::string> &args, const std::string &standard_input = "")
{
    if (standard_input.empty()) {
        std::vector<std::string> argv = {DAYLOG_SEND_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    }
    const std::string input_path = "/home/disk9/sender.in";
    write_file(input_path, standard_input);
    std::string command = std::string("exec ") + DAYLOG_SEND_PATH;
    for (const auto &a : args) command += " '" + a + "'";
    command += " < " + input_path;
    return run_program({"/bin/sh", "-c", command});
}

}  // namespace daylogd_netns
