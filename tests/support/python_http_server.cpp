/*
 * Runs Python's http.server as a child process serving one written file, and stops it again. The
 * constructor writes the file, forks and execs python3 with its output sent to /dev/null, then
 * polls port 80 for up to 60 s; the destructor signals and reaps the child only when fork
 * succeeded.
 */
#include "support/python_http_server.h"

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/stream_sockets.h"
#include "support/wait.h"

namespace {

bool port_80_answers() { return tcp_port_answers("127.0.0.1", 80); }

}  // namespace

python_http_server::python_http_server(const std::string &root, const std::string &name,
                                     const std::string &document)
{
    mkdir(root.c_str(), 0755);
    std::ofstream(root + "/" + name, std::ios::binary) << document;
    // Flushes stdio buffers so the forked child cannot write the parent's pending output a second
    // time.
    fflush(nullptr);
    server = fork();
    if (server == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execlp("python3", "python3", "-m", "http.server", "80", "--bind", "127.0.0.1",
               "--directory", root.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    answering = server > 0 && wait_until(port_80_answers, std::chrono::milliseconds(60000));
}

python_http_server::~python_http_server()
{
    if (server <= 0) return;
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}
