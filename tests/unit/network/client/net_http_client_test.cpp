// HTTP client: the pure parts (request text, status code, body) on tables, and whole fetches
// against the scriptable web server on a loopback port.
#include <gtest/gtest.h>
#include <string.h>
#include <thread>

#include "fakes/fake_web_server.h"
#include "network/client/net_http_client.h"
#include "support/client_driver.h"
#include "support/log_capture.h"

namespace {

using std::chrono::milliseconds;

const milliseconds patience(10000);

std::string bytes(const char *text, size_t n) { return std::string(text, n); }

struct fetched {
    bool online = false;
    int status = -1;
    std::string body;
};

// One fetch as the web fetcher does it: connect, GET, wait for the server's close, take the
// response, disconnect.
fetched fetch(net_http_client &client, uint16_t port, const char *path, const char *agent,
              int size = 65535)
{
    fetched result;
    result.online = connect_client(client, port, patience);
    if (result.online) {
        EXPECT_TRUE(client.send_request(path, agent));
        EXPECT_TRUE(wait_until([&] { return !client.is_online(); }, patience));
    }
    std::string out(static_cast<size_t>(size) + 16, '#');
    int got = size;
    result.status = client.get_response(&out[0], &got);
    EXPECT_EQ(out.substr(static_cast<size_t>(got)),
              std::string(static_cast<size_t>(size - got) + 16, '#'))
        << "written past the reported size";
    result.body = out.substr(0, static_cast<size_t>(got));
    EXPECT_TRUE(disconnect_client(client, patience));
    return result;
}

class http_client : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listening());
        ASSERT_TRUE(client.start());
    }
    void TearDown() override
    {
        disconnect_client(client, patience);
        client.stop();
    }

    fake_web_server server;
    net_http_client client;
};

}  // namespace

TEST(net_http_client_text, status_code_follows_the_first_space)
{
    struct code_case {
        std::string response;
        int code;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n", 200},
        {"HTTP/1.0 404 Not Found\n", 404},
        {"HTTP/1.0 301", 301},
        {"HTTP/1.0  500 two spaces", 500},  // strtoul skips the second space
        {"HTTP/1.0 x200", 0},
        {"no-space-at-all", 0},
        {"HTTP/1.0 ", 0},  // the space is the last byte
        {"", 0},
        // However far into the status line the number stands, it is found.
        {"HTTP/1.0" + std::string(70, ' ') + "200 OK\r\n", 200},
        {"HTTP/1.0" + std::string(5000, ' ') + "404", 404},
        {"HTTP/1.0 \t 302 Found\n", 302},
        // Nothing behind the status line counts.
        {"HTTP/1.0 \r\n200", 0},
        {"HTTP/1.0 \n200 OK", 0},
        {"HTTP/1.0\r\nX 200", 0},
        {"HTTP/1.0\nServer: a b\n\n200", 0},
    };
    for (const code_case &c : cases) {
        SCOPED_TRACE(c.response);
        EXPECT_EQ(
            net_http_client::parse_status_code(reinterpret_cast<const uint8_t *>(c.response.data()),
                                               static_cast<uint32_t>(c.response.size())),
            c.code);
    }
}

TEST(net_http_client_text, body_has_every_line_end_as_cr_lf)
{
    struct body_case {
        std::string response;
        uint32_t size;
        std::string body;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nA: b\r\n\r\nab\ncd", 100, bytes("ab\r\ncd", 6)},
        {"HTTP/1.0 200 OK\nA: b\n\nab\ncd", 100, bytes("ab\r\ncd", 6)},
        {"HTTP/1.0 200 OK\r\n\r\nab\r\ncd\r\n", 100, "ab\r\ncd\r\n"},
        {"H\r\n\r\na\rb", 100, "ab"},         // a lone CR is dropped
        {"H\n\r\r\nx", 100, "x"},             // CRs do not break the run of LFs
        {"H\nA\n\n\n\nx", 100, "\r\n\r\nx"},  // empty body lines are kept
        {"H\r\nno empty line\r\n", 100, ""},
        {"H\n\nabcdef", 3, "abc"},
        {"H\n\nab\ncd", 3, "ab"},  // the line end does not fit whole: left out
        {"H\n\nab\ncd", 4, "ab\r\n"},
        {"H\n\nab\ncd", 0, ""},
    };
    for (const body_case &c : cases) {
        SCOPED_TRACE(c.response + " size " + std::to_string(c.size));
        char out[128];
        memset(out, '#', sizeof out);
        uint32_t n =
            net_http_client::extract_body(reinterpret_cast<const uint8_t *>(c.response.data()),
                                          static_cast<uint32_t>(c.response.size()), out, c.size);
        EXPECT_EQ(std::string(out, n), c.body);
        EXPECT_EQ(out[n], '#');
    }
}

TEST(net_http_client_text, request_text_with_and_without_user_agent)
{
    char request[net_http_client::request_capacity];
    EXPECT_EQ(net_http_client::format_request(request, "/a", "T"), 31);
    EXPECT_STREQ(request, "GET /a HTTP/1.0\nUser-Agent: T\n\n");
    EXPECT_EQ(net_http_client::format_request(request, "/a", nullptr), 17);
    EXPECT_STREQ(request, "GET /a HTTP/1.0\n\n");
    EXPECT_EQ(net_http_client::format_request(request, "/a", ""), 17);
    // "GET " + path + " HTTP/1.0\n\n": 496 path characters make the longest request, 511.
    EXPECT_EQ(net_http_client::format_request(request, std::string(496, 'p').c_str(), nullptr),
              511);
    EXPECT_EQ(net_http_client::format_request(request, std::string(497, 'p').c_str(), nullptr), -1);
}

TEST_F(http_client, fetches_status_and_body_with_either_header_line_end)
{
    for (bool crlf : {true, false}) {
        SCOPED_TRACE(crlf ? "CR LF headers" : "LF headers");
        server.answer(fake_web_server::response(200, "OK", "ab\ncd", crlf));
        fetched got = fetch(client, server.port(), "/doc", nullptr);
        ASSERT_TRUE(got.online);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, bytes("ab\r\ncd", 6));
    }
}

TEST_F(http_client, odd_responses_give_status_zero)
{
    struct odd_case {
        const char *name;
        std::string response;
        fake_web_server::ending how;
        const char *body;
    } cases[] = {
        {"no space", "garbage\n\nbody", fake_web_server::ending::close, "body"},
        {"nothing", "", fake_web_server::ending::close, ""},
        {"closed before the request", "HTTP/1.0 200 OK\n\nx", fake_web_server::ending::close_early,
         ""},
    };
    for (const odd_case &c : cases) {
        SCOPED_TRACE(c.name);
        server.answer(c.response, c.how);
        fetched got = fetch(client, server.port(), "/", nullptr);
        // A server that closes at once may end the connection before the caller sees it online.
        if (c.how != fake_web_server::ending::close_early) {
            EXPECT_TRUE(got.online);
        }
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.body, c.body);
    }
}

TEST_F(http_client, sends_exactly_the_request_text)
{
    struct request_case {
        const char *agent;
        std::string sent;
    } cases[] = {
        {"T", "GET /a HTTP/1.0\nUser-Agent: T\n\n"},
        {nullptr, "GET /a HTTP/1.0\n\n"},
        {"", "GET /a HTTP/1.0\n\n"},
    };
    server.answer(fake_web_server::response(200, "OK", "x", true));
    size_t index = 0;
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.sent);
        fetch(client, server.port(), "/a", c.agent);
        std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), index + 1);
        EXPECT_EQ(requests[index], c.sent);
        ++index;
    }
    EXPECT_EQ(cases[0].sent.size(), 31u);
    EXPECT_EQ(cases[1].sent.size(), 17u);
}

TEST_F(http_client, too_long_request_is_refused_and_nothing_is_sent)
{
    server.answer(fake_web_server::response(200, "OK", "x", true));
    ASSERT_TRUE(connect_client(client, server.port(), patience));
    EXPECT_FALSE(client.send_request(std::string(497, 'p').c_str(), nullptr));
    EXPECT_FALSE(client.send_request("/a", std::string(600, 'u').c_str()));
    ASSERT_TRUE(client.send_request("/ok", nullptr));
    ASSERT_TRUE(wait_until([&] { return !client.is_online(); }, patience));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /ok HTTP/1.0\n\n");
}

TEST_F(http_client, response_is_handed_out_again_and_cut_to_the_given_size)
{
    server.answer(fake_web_server::response(200, "OK", "abcdef", true));
    fetched got = fetch(client, server.port(), "/", nullptr, 3);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "abc");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        char out[64];
        int size = sizeof out;
        EXPECT_EQ(client.get_response(out, &size), 200);
        EXPECT_EQ(std::string(out, static_cast<size_t>(size)), "abcdef");
    }
}

TEST_F(http_client, second_fetch_starts_with_an_empty_response)
{
    server.answer(fake_web_server::response(200, "OK", "first", true));
    EXPECT_EQ(fetch(client, server.port(), "/", nullptr).body, "first");
    server.answer("");
    fetched second = fetch(client, server.port(), "/", nullptr);
    ASSERT_TRUE(second.online);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.body, "");
}

TEST_F(http_client, request_queued_before_online_is_discarded)
{
    server.answer(fake_web_server::response(200, "OK", "x", true));
    EXPECT_TRUE(client.send_request("/early", nullptr));
    fetched got = fetch(client, server.port(), "/late", nullptr);
    EXPECT_EQ(got.status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /late HTTP/1.0\n\n");
}

TEST_F(http_client, disconnect_before_the_servers_close_takes_no_response)
{
    server.answer(fake_web_server::response(200, "OK", "x", true),
                  fake_web_server::ending::hold_open);
    ASSERT_TRUE(connect_client(client, server.port(), patience));
    ASSERT_TRUE(client.send_request("/", nullptr));
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1; }, patience));
    std::this_thread::sleep_for(milliseconds(100));  // the answer has arrived by now
    ASSERT_TRUE(disconnect_client(client, patience));
    server.release();
    char out[16];
    int size = sizeof out;
    EXPECT_EQ(client.get_response(out, &size), 0);
    EXPECT_EQ(size, 0);
}

TEST_F(http_client, response_that_cannot_be_held_whole_ends_the_connection_with_nothing)
{
    const std::string head = fake_web_server::response(200, "OK", "", true);
    struct size_case {
        size_t total;  // bytes of the whole response
        bool kept;
    } cases[] = {{65535, true}, {65536, false}, {200000, false}};
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.total);
        server.answer(head + std::string(c.total - head.size(), 'x'));
        log_capture log;
        fetched got = fetch(client, server.port(), "/", nullptr);
        ASSERT_TRUE(got.online);
        EXPECT_EQ(got.status, c.kept ? 200 : 0);
        EXPECT_EQ(got.body.size(), c.kept ? c.total - head.size() : 0u);
        bool logged = log.messages().find("http response of 65536 bytes or more dropped\n") !=
                      std::string::npos;
        EXPECT_EQ(logged, !c.kept) << log.messages();
    }
}
