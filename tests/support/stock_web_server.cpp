#include "support/stock_web_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/stream_sockets.h"
#include "support/test_files.h"
#include "support/tls_test_server.h"
#include "support/wait.h"

const char stock_site_address[] = "10.77.0.1";

namespace {

const char support_dir[] = NET_TEST_SUPPORT_DIR;

void write_file(const std::string &path, const std::string &contents)
{
    std::ofstream(path, std::ios::binary) << contents;
}

// This process and its children in a mount namespace of their own (made here too, so that the
// machine's files stay as they are even when the test runs outside the namespace wrapper).
// Done once per process.
bool own_mount_namespace()
{
    static const bool made = unshare(CLONE_NEWNS) == 0 &&
                             mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return made;
}

// alpha.test and beta.test at the namespace's address, for this process and its children only:
// an /etc/hosts bound over the machine's in their own mount namespace. Done once per process.
bool name_the_sites()
{
    static const bool named = [] {
        if (!own_mount_namespace()) return false;
        char hosts[] = "/tmp/netlayer-hosts-XXXXXX";
        int fd = mkstemp(hosts);
        if (fd < 0) return false;
        close(fd);
        write_file(hosts,
                   file_contents("/etc/hosts") + stock_site_address + " alpha.test beta.test\n");
        chmod(hosts, 0644);
        bool bound = mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
        unlink(hosts);  // the bound file stays while it is mounted
        return bound;
    }();
    return named;
}

// The three sites under `dir`, readable by the servers' unprivileged workers.
void write_sites(const std::string &dir)
{
    chmod(dir.c_str(), 0755);
    const struct {
        const char *name;
        const char *root;  // as the configs name it
    } sites[] = {{"default", "default"}, {"alpha.test", "alpha"}, {"beta.test", "beta"}};
    for (const auto &site : sites) {
        std::string root = dir + "/" + site.root;
        mkdir(root.c_str(), 0755);
        write_file(root + "/doc.txt", stock_site_document(site.name));
    }
    write_file(dir + "/alpha/big.bin", stock_site_large_file());
}

// The parent pid in /proc/<pid>/stat; -1 when it cannot be read.
pid_t parent_of(pid_t pid)
{
    std::string stat = file_contents("/proc/" + std::to_string(pid) + "/stat");
    size_t end_of_name = stat.rfind(')');
    int parent = -1;
    char state;
    if (end_of_name == std::string::npos ||
        sscanf(stat.c_str() + end_of_name + 1, " %c %d", &state, &parent) != 2)
        return -1;
    return parent;
}

// Workers that outlived their server came to this subreaper: each is killed by its pid and
// reaped.
void end_orphans()
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return;
    while (struct dirent *entry = readdir(proc)) {
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0 || parent_of(pid) != getpid()) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    closedir(proc);
}

}  // namespace

const char *stock_server_name(stock_server kind)
{
    switch (kind) {
    case stock_server::nginx: return "nginx";
    case stock_server::apache2: return "apache2";
    case stock_server::lighttpd: return "lighttpd";
    }
    return "";
}

std::string stock_site_document(const std::string &site)
{
    return "This is " + site + "'s document.\nIt differs from the other sites' ones.\n";
}

const std::string &stock_site_large_file()
{
    // Not a multiple of any buffer or record size.
    static const std::string contents = byte_pattern(3 * 1024 * 1024 + 4321);
    return contents;
}

bool trust_only_the_test_ca()
{
    static const char system_cas[] = "/etc/ssl/certs";
    static const bool trusted = [] {
        std::string ca = file_contents(test_certificate("ca.pem"));
        if (!own_mount_namespace() || ca.empty() ||
            mount("tmpfs", system_cas, "tmpfs", 0, "mode=0755") != 0)
            return false;
        write_file(std::string(system_cas) + "/ca.pem", ca);
        // The hashed names by which OpenSSL finds a CA in a directory.
        return run_program({"/usr/bin/openssl", "rehash", system_cas}).exit_status == 0;
    }();
    return trusted;
}

stock_web_server::stock_web_server(stock_server which) : kind(which)
{
    char pattern[] = "/tmp/netlayer-sites-XXXXXX";
    if (!name_the_sites() || test_certificate_dir().empty() || mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    write_sites(dir);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string script = std::string(support_dir) + "/stock_web_server.sh";
    std::string output = dir + "/server.out";
    fflush(nullptr);
    server = fork();
    if (server == 0) {
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execl("/bin/sh", "sh", script.c_str(), stock_server_name(kind), dir.c_str(),
              test_certificate_dir().c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (server < 0) return;
    auto both_ports_answer = [] {
        return tcp_port_answers(stock_site_address, 80) && tcp_port_answers(stock_site_address, 443);
    };
    bool ended = false;
    wait_until(
        [&] {
            ended = waitpid(server, nullptr, WNOHANG) == server;
            return ended || both_ports_answer();
        },
        std::chrono::milliseconds(60000));
    if (ended) server = -1;
    answering = !ended && both_ports_answer();
}

stock_web_server::~stock_web_server()
{
    if (server > 0) {
        kill(server, SIGTERM);
        bool ended = wait_until([&] { return waitpid(server, nullptr, WNOHANG) == server; },
                                std::chrono::milliseconds(20000));
        if (!ended) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
        end_orphans();
    }
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

std::string stock_web_server::log() const
{
    if (dir.empty()) return "no site directory, no /etc/hosts of its own or no test certificates";
    return file_contents(dir + "/server.out") + file_contents(dir + "/error.log");
}
