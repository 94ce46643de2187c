/*
 * Builds and drives a real exporter for tests. make_exporter_machine mounts fresh tmpfs over
 * /var/lib and /var/log and creates the textfile directory. node_exporter_process forks and execs
 * the exporter under an unprivileged user, with its output sent to a file. scrape retries http_get
 * until a full HTTP header arrives, then parses the body. The destructor stops and reaps the
 * child.
 */
#include "support/node_exporter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/test_files.h"
#include "support/wait.h"

namespace {

constexpr uid_t unprivileged = 65534;  // nobody
constexpr gid_t unprivileged_group = 65534;

}  // namespace

std::string make_exporter_machine(std::string *why)
{
    for (const char *directory : {"/var/lib", "/var/log"}) {
        // The first mount that fails ends the function with its reason; a mount made before it
        // stays in place.
        if (mount("tmpfs", directory, "tmpfs", 0, "mode=0755") != 0) {
            *why = std::string("mount on ") + directory + ": " + strerror(errno);
            return "";
        }
    }
    const std::string exporter_dir = "/var/lib/prometheus/node-exporter";
    // The || stops at the first mkdir that fails, so errno belongs to that call; a directory that
    // already exists fails too, with EEXIST.
    if (mkdir("/var/lib/prometheus", 0755) != 0 || mkdir(exporter_dir.c_str(), 0755) != 0) {
        *why = exporter_dir + ": " + strerror(errno);
        return "";
    }
    return exporter_dir;
}

std::string http_get(int port, const std::string &path)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        // With HTTP/1.0 the server closes after its answer, so recv returning 0 ends the read
        // loop.
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char chunk[65536];
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            // Reading ends at the 2 s deadline, after 10000 passes, or on close or error; each
            // poll waits at most 200 ms, and a timeout only starts the next pass.
            for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < until; ++i) {
                struct pollfd readable = {fd, POLLIN, 0};
                if (poll(&readable, 1, 200) != 1) continue;
                ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                answer.append(chunk, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    return answer;
}

node_exporter_process::node_exporter_process(const std::string &directory, const std::string &output_path)
    : output(output_path)
{
    // Flushing every stdio stream before the fork keeps buffered output from being written twice,
    // once by each process.
    fflush(nullptr);
    pid = fork();
    if (pid == 0) {
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        // Groups go first, then the gid, then the uid, because after setuid the process may no
        // longer change them; 126 marks a failed drop, 127 a failed exec.
        if (setgroups(0, nullptr) != 0 || setgid(unprivileged_group) != 0 || setuid(unprivileged) != 0) _exit(126);
        const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(node_exporter_port);
        const std::string textfile = "--collector.textfile.directory=" + directory;
        execl(node_exporter_path, node_exporter_path, listen.c_str(), "--collector.disable-defaults",
              "--collector.textfile", textfile.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
}

node_exporter_process::~node_exporter_process()
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // SIGTERM first, then WNOHANG polls for up to 5 s; only if the child is still there is it sent
    // SIGKILL and waited for with a blocking wait, so no zombie is left.
    bool gone = wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(5));
    if (!gone) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

exposition_samples node_exporter_process::scrape(std::string *why) const
{
    std::string answer;
    // The whole GET is retried until the blank line that ends the header appears, for up to 20 s,
    // since the exporter takes a while to start listening.
    if (!wait_until([&] {
            answer = http_get(node_exporter_port, "/metrics");
            return answer.find("\r\n\r\n") != std::string::npos;
        }, std::chrono::seconds(20))) {
        *why = "no answer: " + file_contents(output);
        return {};
    }
    *why = answer;
    // The body starts 4 bytes after the first "\r\n\r\n": a header ending at index 100 gives a
    // body from index 104.
    return parse_exposition(answer.substr(answer.find("\r\n\r\n") + 4));
}
