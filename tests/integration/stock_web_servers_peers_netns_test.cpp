// The harness of the tests against real web servers (support/stock_web_server.h): stock
// Debian nginx, Apache 2 and lighttpd, started with their default configs, take requests as
// stock does. What the cells of netbench_web_servers_peers_netns_test rest on: a client that
// ends its lines in a bare LF gets 400 from Apache and lighttpd, and one that sends no Host
// line gets the default site, not the one it meant; curl gets each name's own document over
// HTTP and over HTTPS, the certificate picked by SNI checked against the test CA.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "network/client/net_tls_session.h"
#include "support/process.h"
#include "support/stock_web_server.h"
#include "support/stream_sockets.h"
#include "support/tls_test_server.h"

namespace {

// Sends `request` to port 80 and reads until the server closes (at most 10 s).
std::string exchange(const std::string &request)
{
    int fd = connect_tcp(stock_site_address, 80);
    std::string answer;
    if (fd >= 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            struct pollfd watch = {fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) <= 0) break;
            char chunk[4096];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            answer.append(chunk, static_cast<size_t>(n));
        }
    }
    if (fd >= 0) close(fd);
    return answer;
}

std::string status_line(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }

std::string body_of(const std::string &answer)
{
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

struct strictness_row {
    stock_server server;
    int bare_lf_status;  // the status that a request whose lines end in a bare LF gets
};

class StockWebServerHarness : public ::testing::TestWithParam<strictness_row> {};

TEST_P(StockWebServerHarness, TakesRequestsAsStockDoes)
{
    stock_web_server server(GetParam().server);
    ASSERT_TRUE(server.serving()) << stock_server_name(GetParam().server) << " did not start:\n"
                                  << server.log();
    std::string bare_lf = exchange("GET /doc.txt HTTP/1.0\nHost: alpha.test\n\n");
    EXPECT_NE(status_line(bare_lf).find(" " + std::to_string(GetParam().bare_lf_status) + " "),
              std::string::npos)
        << status_line(bare_lf);
    // HTTP/1.0 without a Host line: the default site, whatever name was meant.
    EXPECT_EQ(body_of(exchange("GET /doc.txt HTTP/1.0\r\n\r\n")), stock_site_document("default"));
    EXPECT_EQ(body_of(exchange("GET /doc.txt HTTP/1.0\r\nHost: beta.test\r\n\r\n")),
              stock_site_document("beta.test"));
}

TEST_P(StockWebServerHarness, CurlGetsEachNamesOwnSiteOverHttpAndHttps)
{
    if (!net_tls_session::available()) GTEST_SKIP() << "this build has no TLS";
    stock_web_server server(GetParam().server);
    ASSERT_TRUE(server.serving()) << stock_server_name(GetParam().server) << " did not start:\n"
                                  << server.log();
    for (const char *scheme : {"http", "https"}) {
        for (const char *site : {"alpha.test", "beta.test"}) {
            std::string url = std::string(scheme) + "://" + site + "/doc.txt";
            process_result run =
                run_program({"/usr/bin/curl", "--silent", "--show-error", "--max-time", "30",
                             "--cacert", test_certificate("ca.pem"), url});
            EXPECT_EQ(run.exit_status, 0) << url << ": " << run.err;
            EXPECT_EQ(run.out, stock_site_document(site)) << url;
        }
    }
}

TEST_P(StockWebServerHarness, LeavesNothingRunning)
{
    {
        stock_web_server server(GetParam().server);
        ASSERT_TRUE(server.serving()) << stock_server_name(GetParam().server) << " did not start:\n"
                                      << server.log();
        ASSERT_NE(exchange("GET /doc.txt HTTP/1.0\r\n\r\n"), "");
    }
    EXPECT_EQ(exchange("GET /doc.txt HTTP/1.0\r\n\r\n"), "") << "port 80 still answers";
    // The test process is the subreaper of whatever the server started: none is left.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// nginx takes a bare LF; stock Apache and lighttpd refuse it.
INSTANTIATE_TEST_SUITE_P(StockWebServers, StockWebServerHarness,
                         ::testing::Values(strictness_row{stock_server::nginx, 200},
                                           strictness_row{stock_server::apache2, 400},
                                           strictness_row{stock_server::lighttpd, 400}),
                         [](const ::testing::TestParamInfo<strictness_row> &info) {
                             return std::string(stock_server_name(info.param.server));
                         });

}  // namespace
