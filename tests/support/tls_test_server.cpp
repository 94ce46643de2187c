/*
 * Runs a Python HTTPS server as a child process for tests and learns its port from the first line
 * the child prints. A shell script makes the certificates once, into a temporary directory;
 * without them no child starts. The constructor forks and execs python3 with stdout on a pipe.
 * port() reads that pipe once under a deadline and caches the number, and the destructor stops and
 * reaps the child.
 */
#include "support/tls_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace {

const char support_dir[] = NET_TEST_SUPPORT_DIR;

// The certificates of one test program, removed when it ends.
struct certificate_dir {
    std::string path;

    certificate_dir()
    {
        char pattern[] = "/tmp/netlayer-certs-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        std::string script = std::string(support_dir) + "/make_test_certificates.sh";
        std::string command = "sh '" + script + "' '" + pattern + "' >/dev/null 2>&1";
        if (system(command.c_str()) == 0) {
            path = pattern;
        } else {
            std::error_code ignored;
            // A failed script leaves no half-filled directory behind, and path stays empty.
            std::filesystem::remove_all(pattern, ignored);
        }
    }
    ~certificate_dir()
    {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

// The first line the child writes, within `limit`; empty when none came.
std::string first_line(int fd, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        struct pollfd watch = {fd, POLLIN, 0};
        if (poll(&watch, 1, static_cast<int>(left.count())) <= 0) return "";
        char c;
        // One byte per read, so nothing past the line end is taken; 0 from read means the child
        // closed its output.
        if (read(fd, &c, 1) != 1) return "";
        if (c == '\n') return line;
        line += c;
    }
}

const char *mode_name(python_tls_server::mode how)
{
    switch (how) {
    case python_tls_server::mode::short_body: return "short-body";
    case python_tls_server::mode::slow_body: return "slow-body";
    case python_tls_server::mode::stalled_body: return "stalled-body";
    case python_tls_server::mode::plain_http: return "plain-http";
    case python_tls_server::mode::close_body: return "close-body";
    case python_tls_server::mode::bare_close_body: return "bare-close-body";
    case python_tls_server::mode::partial_record: return "partial-record";
    case python_tls_server::mode::redirect_to_http: return "redirect-to-http";
    default: return "files";
    }
}

}  // namespace

const std::string &test_certificate_dir()
{
    // A function-local static: the script runs on the first call only, and the directory is
    // removed when the program exits.
    static certificate_dir made;
    return made.path;
}

std::string test_certificate(const std::string &name)
{
    return test_certificate_dir() + "/" + name;
}

python_tls_server::python_tls_server(mode how, const std::string &certificate,
                                     const std::string &root, uint16_t port)
{
    if (test_certificate_dir().empty()) return;
    std::vector<std::string> arguments = {
        "python3", std::string(support_dir) + "/tls_http_server.py",
        "--port", std::to_string(port),
        "--cert", test_certificate(certificate + ".pem"),
        "--key", test_certificate(certificate + ".key"),
        "--root", root, "--mode", mode_name(how)};
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    // Empties stdio buffers before the process is copied, so the child holds none of the parent's
    // pending output.
    fflush(nullptr);
    server = fork();
    if (server == 0) {
        // The copy made by dup2 does not carry O_CLOEXEC, so python keeps the pipe as its stdout
        // while both original ends close at exec.
        dup2(out[1], STDOUT_FILENO);
        freopen("/dev/null", "w", stderr);
        execvp("python3", argv.data());
        // _exit, not exit: exit would run the parent's static destructors in the child and remove
        // the certificate directory.
        _exit(127);
    }
    // If the parent kept a write end, a child that died would never produce end of file, and
    // port() would wait out its full deadline.
    close(out[1]);
    if (server > 0) {
        announcement = out[0];
    } else {
        close(out[0]);
    }
}

uint16_t python_tls_server::port()
{
    if (announcement == -1) return listening_port;
    std::string line = first_line(announcement, std::chrono::milliseconds(60000));
    close(announcement);
    announcement = -1;
    long number = line.empty() ? 0 : strtol(line.c_str(), nullptr, 10);
    // A missing or malformed line, or a number outside 1..65535, leaves 0, so serving() is false.
    if (number > 0 && number < 65536) listening_port = static_cast<uint16_t>(number);
    return listening_port;
}

python_tls_server::~python_tls_server()
{
    if (announcement != -1) close(announcement);
    // server is -1 when the certificates were missing or fork failed; then there is no child to
    // stop.
    if (server <= 0) return;
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}
