// Fetches documents from a web server this project did not write (Python's http.server),
// started on port 80 of the test's own network namespace.
#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "network/client/net_http_client.h"
#include "network/system/net_arcade_misc.h"
#include "support/client_driver.h"

namespace {

using std::chrono::milliseconds;

const char document_root[] = "/home/disk9/www";
const std::string document = "line one\nline two\n";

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

std::string contents(const char *name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

class python_web_server : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir(document_root, 0755);
        std::ofstream(std::string(document_root) + "/doc.txt", std::ios::binary) << document;
        server = fork();
        ASSERT_NE(server, -1);
        if (server == 0) {
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execlp("python3", "python3", "-m", "http.server", "80", "--bind", "127.0.0.1",
                   "--directory", document_root, static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(wait_until(port_80_answers, milliseconds(20000)))
            << "python3 -m http.server did not start";
    }

    void TearDown() override
    {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
    }

    pid_t server = -1;
};

struct fetched {
    int status = -1;
    std::string body;
};

fetched fetch(const char *path)
{
    fetched result;
    net_http_client client;
    EXPECT_TRUE(client.start());
    if (connect_client(client, 80, milliseconds(10000))) {
        EXPECT_TRUE(client.send_request(path, "netlayer-test"));
        EXPECT_TRUE(wait_until([&] { return !client.is_online(); }, milliseconds(10000)));
        char body[4096];
        int size = sizeof body;
        result.status = client.get_response(body, &size);
        result.body.assign(body, static_cast<size_t>(size));
    }
    EXPECT_TRUE(disconnect_client(client, milliseconds(10000)));
    client.stop();
    return result;
}

}  // namespace

TEST_F(python_web_server, http_client_gets_the_document_and_a_404)
{
    fetched found = fetch("/doc.txt");
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, "line one\r\nline two\r\n");
    fetched missing = fetch("/missing.txt");
    EXPECT_EQ(missing.status, 404);
}

TEST_F(python_web_server, web_results_store_the_document)
{
    const char target[] = "/home/disk9/doc.copy";
    net_web_results web;
    ASSERT_EQ(web.request("127.0.0.1", "/doc.txt", target), 1);
    ASSERT_TRUE(wait_until(
        [&] {
            web.step();
            return web.is_idle();
        },
        milliseconds(15000)));
    EXPECT_EQ(contents(target), "line one\r\nline two\r\n");
}
