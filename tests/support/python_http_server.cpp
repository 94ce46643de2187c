#include "support/python_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/wait.h"

namespace {

bool port_80_answers()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected =
        connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

}  // namespace

python_http_server::python_http_server(const std::string &root, const std::string &name,
                                     const std::string &document)
{
    mkdir(root.c_str(), 0755);
    std::ofstream(root + "/" + name, std::ios::binary) << document;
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
