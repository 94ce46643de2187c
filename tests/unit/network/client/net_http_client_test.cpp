// HTTP client: the pure parts (request text, status code, body) on tables, and whole fetches
// against the scriptable web server on a loopback port.
#include <gtest/gtest.h>
#include <string.h>
#include <atomic>
#include <memory>
#include <thread>
#include <time.h>

#include "fakes/fake_web_server.h"
#include "network/client/net_http_client.h"
#include "network/client/net_http_response.h"
#include "support/client_driver.h"
#include "support/connection_watch.h"
#include "support/fake_clock.h"
#include "support/fault_proxy.h"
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

class HttpClient : public ::testing::Test {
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

TEST(NetHttpClientText, StatusCodeFollowsTheFirstSpace)
{
    struct code_case {
        std::string response;
        int code;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n", 200},
        {"HTTP/1.0 404 Not Found\n", 404},
        {"HTTP/1.0 301", 301},
        {"HTTP/1.0  500 two spaces", 500},  // blanks may stand for each space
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
        // Only "HTTP/1.x" and a code of exactly three digits make a status line.
        {"HTTP/1.1 4294967500", 0},
        {"HTTP/1.1 4294967396", 0},
        {"HTTP/1.1 -1", 0},
        {"HTTP/1.1 +200", 0},
        {"HTTP/1.1 -4294967096", 0},
        {"HTTP/1.1 2000", 0},
        {"HTTP/1.1 20 OK", 0},
        {"HTTP/1.1 200OK", 0},
        {"SSH-2.0-OpenSSH 200 x", 0},
        {"HTTP/2 200", 0},
        {"http/1.1 200", 0},
        {"HTTP/1.1 000 OK", 0},
        {"HTTP/1.1 099", 0},
        {"HTTP/1.1 100 Continue", 100},
        {"HTTP/1.1 999 x", 999},
    };
    for (const code_case &c : cases) {
        SCOPED_TRACE(c.response);
        EXPECT_EQ(
            net_http_response::parse_status_code(reinterpret_cast<const uint8_t *>(c.response.data()),
                                                 static_cast<uint32_t>(c.response.size())),
            c.code);
    }
}

// The body as get_response hands it out: every CR dropped, every LF written as CR LF.
TEST(NetHttpClientText, BodyHasEveryLineEndAsCrLf)
{
    struct body_case {
        std::string body;  // as sent
        std::string handed_out;
    } cases[] = {
        {"ab\ncd", bytes("ab\r\ncd", 6)},
        {"ab\r\ncd\r\n", "ab\r\ncd\r\n"},
        {"a\rb", "ab"},  // a lone CR is dropped
        {"\n\nx", "\r\n\r\nx"},  // empty lines are kept
        {"", ""},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const body_case &c : cases) {
        SCOPED_TRACE(c.body);
        const uint8_t *body = reinterpret_cast<const uint8_t *>(c.body.data());
        const uint32_t length = static_cast<uint32_t>(c.body.size());
        ASSERT_EQ(net_http_client::crlf_length(body, length), c.handed_out.size());
        char out[128];
        memset(out, '#', sizeof out);
        net_http_client::copy_crlf(body, length, out);
        EXPECT_EQ(std::string(out, c.handed_out.size()), c.handed_out);
        EXPECT_EQ(out[c.handed_out.size()], '#');
    }
}

// Lines end in CR LF; a Host line always, with the port when it is not the scheme's default.
TEST(NetHttpClientText, RequestTextWithHostAndUserAgent)
{
    struct host_case {
        const char *host;
        int port;
        bool https;
        const char *field;
    } hosts[] = {
        {"a.example", 80, false, "a.example"},       {"a.example", 8080, false, "a.example:8080"},
        {"a.example", 443, true, "a.example"},       {"a.example", 80, true, "a.example:80"},
        {"127.0.0.1", 443, false, "127.0.0.1:443"},
    };
    for (const host_case &c : hosts) {
        SCOPED_TRACE(c.field);
        char field[160];
        ASSERT_TRUE(net_http_client::format_host_field(field, sizeof field, c.host, c.port, c.https));
        EXPECT_STREQ(field, c.field);
    }
    char small[9];
    EXPECT_FALSE(net_http_client::format_host_field(small, sizeof small, "a.example", 80, false));

    char request[net_http_client::request_capacity];
    EXPECT_EQ(net_http_client::format_request(request, "/a", "h:81", "T"), 46);
    EXPECT_STREQ(request, "GET /a HTTP/1.0\r\nHost: h:81\r\nUser-Agent: T\r\n\r\n");
    EXPECT_EQ(net_http_client::format_request(request, "/a", "h", nullptr), 28);
    EXPECT_STREQ(request, "GET /a HTTP/1.0\r\nHost: h\r\n\r\n");
    EXPECT_EQ(net_http_client::format_request(request, "/a", "h", ""), 28);
    // "GET " + path + " HTTP/1.0\r\nHost: h\r\n\r\n": 485 path characters make the longest
    // request, 511.
    EXPECT_EQ(net_http_client::format_request(request, std::string(485, 'p').c_str(), "h", nullptr),
              511);
    EXPECT_EQ(net_http_client::format_request(request, std::string(486, 'p').c_str(), "h", nullptr),
              -1);
    // A blank or control character would end the request line or start another line.
    for (const char *path : {"/a b", "/a\r\nX: y", "/a\tb", "/a\x7f"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(net_http_client::format_request(request, path, "h", nullptr), -1);
    }
}

// Where a redirect's Location leads.
TEST(NetHttpClientText, RedirectTargetsFollowTheLocation)
{
    net_http_target from;
    ASSERT_TRUE(from.set(false, "a.example", 8080, "/dir/doc.html?q=1"));
    struct location_case {
        const char *location;
        bool followed;
        bool https;
        const char *host;
        int port;
        const char *path;
    } cases[] = {
        {"https://b.example/x", true, true, "b.example", 443, "/x"},
        {"http://b.example:81/x?y#frag", true, false, "b.example", 81, "/x?y"},
        {"HTTP://b.example", true, false, "b.example", 80, "/"},
        {"//c.example/z", true, false, "c.example", 80, "/z"},
        {"/top", true, false, "a.example", 8080, "/top"},
        {"other.html", true, false, "a.example", 8080, "/dir/other.html"},
        {"ftp://b.example/x", false, false, "", 0, ""},
        {"http://user@b.example/", false, false, "", 0, ""},
        {"http://[::1]/", false, false, "", 0, ""},
        {"http://b.example:99999/", false, false, "", 0, ""},
        // An empty reference and a fragment alone are this document (RFC 3986, section 5.2.2).
        {"", true, false, "a.example", 8080, "/dir/doc.html?q=1"},
        {"#only", true, false, "a.example", 8080, "/dir/doc.html?q=1"},
    };
    for (const location_case &c : cases) {
        SCOPED_TRACE(c.location);
        net_http_target to;
        ASSERT_EQ(from.follow(c.location, &to), c.followed);
        if (!c.followed) continue;
        EXPECT_EQ(to.https, c.https);
        EXPECT_STREQ(to.host, c.host);
        EXPECT_EQ(to.port, c.port);
        EXPECT_STREQ(to.path, c.path);
    }
    const std::string long_host = "http://" + std::string(128, 'h') + "/";
    net_http_target to;
    EXPECT_FALSE(from.follow(long_host.c_str(), &to));
    for (int status : {301, 302, 303, 307, 308}) EXPECT_TRUE(net_http_target::is_redirect(status));
    for (int status : {200, 300, 304, 305, 306}) EXPECT_FALSE(net_http_target::is_redirect(status));
}

TEST_F(HttpClient, FetchesStatusAndBodyWithEitherHeaderLineEnd)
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

TEST_F(HttpClient, OddResponsesGiveStatusZero)
{
    struct odd_case {
        const char *name;
        std::string response;
        fake_web_server::ending how;
        const char *body;
        const char *failure = nullptr;  // get_failure, with RESPONSE_INVALID; null: not asked
    } cases[] = {
        {"no status line", "garbage\n\nbody", fake_web_server::ending::close, "",
         "no HTTP/1.x status line: \"garbage\""},
        {"status code past 32 bits", "HTTP/1.1 4294967500\r\n\r\nbody", fake_web_server::ending::close,
         "", "status code not of three digits: \"HTTP/1.1 4294967500\""},
        {"blank before the colon",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         fake_web_server::ending::close, "",
         "blank before the colon in the field name \"Transfer-Encoding \""},
        {"obs-fold", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n 0\r\n\r\nhello",
         fake_web_server::ending::close, "", "obsolete line folding in the header: \" 0\""},
        {"Transfer-Encoding in an HTTP/1.0 answer",
         "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         fake_web_server::ending::close, "", "Transfer-Encoding in an HTTP/1.0 answer"},
        {"nothing", "", fake_web_server::ending::close, ""},
        {"closed after the status line", "HTTP/1.0 200 OK\r\n", fake_web_server::ending::close, ""},
        {"closed before the Content-Length line", "HTTP/1.0 200 OK\r\nServer: s\r\n",
         fake_web_server::ending::close, ""},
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
        if (c.failure == nullptr) continue;
        EXPECT_EQ(client.get_outcome(), net_http_client::RESPONSE_INVALID);
        char failure[net_http_client::failure_capacity];
        client.get_failure(failure, sizeof failure);
        EXPECT_STREQ(failure, c.failure);
    }
}

TEST_F(HttpClient, SendsExactlyTheRequestText)
{
    struct request_case {
        const char *agent;
        std::string sent;
    } cases[] = {
        {"T", "GET /a HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\nUser-Agent: T\r\n\r\n"},
        {nullptr, "GET /a HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\n\r\n"},
        {"", "GET /a HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\n\r\n"},
    };
    for (request_case &c : cases) c.sent.replace(c.sent.find("PORT"), 4, std::to_string(server.port()));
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
}

TEST_F(HttpClient, TooLongRequestIsRefusedAndNothingIsSent)
{
    server.answer(fake_web_server::response(200, "OK", "x", true));
    ASSERT_TRUE(connect_client(client, server.port(), patience));
    EXPECT_FALSE(client.send_request(std::string(497, 'p').c_str(), nullptr));
    EXPECT_FALSE(client.send_request("/a", std::string(600, 'u').c_str()));
    ASSERT_TRUE(client.send_request("/ok", nullptr));
    ASSERT_TRUE(wait_until([&] { return !client.is_online(); }, patience));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              "GET /ok HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n");
}

// A body that does not fit the caller's buffer whole is not handed out cut: nothing is copied,
// and the size it needs comes back. The response stays for another try.
TEST_F(HttpClient, ResponseIsHandedOutAgainAndNeverCut)
{
    server.answer(fake_web_server::response(200, "OK", "abc\ndef", true));
    ASSERT_TRUE(connect_client(client, server.port(), patience));
    ASSERT_TRUE(client.send_request("/", nullptr));
    ASSERT_TRUE(wait_until([&] { return !client.is_online(); }, patience));
    char out[64];
    memset(out, '#', sizeof out);
    int size = 7;  // one short of the CR LF form
    EXPECT_EQ(client.get_response(out, &size), -1);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(client.get_status_code(), 200);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        size = 8;
        EXPECT_EQ(client.get_response(out, &size), 200);
        EXPECT_EQ(std::string(out, static_cast<size_t>(size)), "abc\r\ndef");
    }
}

TEST_F(HttpClient, SecondFetchStartsWithAnEmptyResponse)
{
    server.answer(fake_web_server::response(200, "OK", "first", true));
    EXPECT_EQ(fetch(client, server.port(), "/", nullptr).body, "first");
    server.answer("");
    fetched second = fetch(client, server.port(), "/", nullptr);
    ASSERT_TRUE(second.online);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.body, "");
}

TEST_F(HttpClient, RequestQueuedBeforeOnlineIsDiscarded)
{
    server.answer(fake_web_server::response(200, "OK", "x", true));
    EXPECT_TRUE(client.send_request("/early", nullptr));
    fetched got = fetch(client, server.port(), "/late", nullptr);
    EXPECT_EQ(got.status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              "GET /late HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n");
}

TEST_F(HttpClient, DisconnectBeforeTheServersCloseTakesNoResponse)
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

// In memory a body may have 65536 bytes; a larger one fails as too large, with nothing
// handed out. 60 000 bytes of 10-byte lines become 66 000 with CR LF: handed out whole to a
// buffer that takes them, refused to a 65535-byte one.
TEST_F(HttpClient, ResponseThatCannotBeHeldWholeEndsTheConnectionWithNothing)
{
    std::string lines;
    for (int i = 0; i < 6000; ++i) lines += "123456789\n";
    struct size_case {
        const char *name;
        std::string body;
        int room;
        int status;
        size_t handed_out;
        int outcome;
    } cases[] = {
        {"65536 bytes", std::string(65536, 'x'), 65536, 200, 65536, net_http_client::RESPONSE_WHOLE},
        {"65537 bytes", std::string(65537, 'x'), 131072, 0, 0, net_http_client::RESPONSE_TOO_LARGE},
        {"200000 bytes", std::string(200000, 'x'), 131072, 0, 0,
         net_http_client::RESPONSE_TOO_LARGE},
        {"lines, room for CR LF", lines, 66000, 200, 66000, net_http_client::RESPONSE_WHOLE},
        {"lines, 65535 bytes of room", lines, 65535, -1, 0, net_http_client::RESPONSE_WHOLE},
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.name);
        server.answer(fake_web_server::response(200, "OK", c.body, true));
        log_capture log;
        ASSERT_TRUE(connect_client(client, server.port(), patience));
        ASSERT_TRUE(client.send_request("/", nullptr));
        ASSERT_TRUE(wait_until([&] { return !client.is_online(); }, patience));
        std::string out(static_cast<size_t>(c.room), '#');
        int size = c.room;
        EXPECT_EQ(client.get_response(&out[0], &size), c.status);
        if (c.status >= 0) {
            EXPECT_EQ(static_cast<size_t>(size), c.handed_out);
        } else {
            EXPECT_EQ(size, 66000) << "the size it needs";
            EXPECT_EQ(out, std::string(static_cast<size_t>(c.room), '#')) << "nothing cut";
        }
        EXPECT_EQ(client.get_outcome(), c.outcome);
        const bool too_large = c.outcome == net_http_client::RESPONSE_TOO_LARGE;
        const std::string logged = "http response from 127.0.0.1:" + std::to_string(server.port()) +
                                   ": too large: the body exceeds 65536 bytes\n";
        EXPECT_EQ(log.messages().find(logged) != std::string::npos, too_large) << log.messages();
        char failure[256];
        client.get_failure(failure, sizeof failure);
        EXPECT_STREQ(failure, too_large ? "too large: the body exceeds 65536 bytes" : "");
        ASSERT_TRUE(disconnect_client(client, patience));
    }
}

// A body shorter than its Content-Length is never handed out as the document: status 0, no
// body, the outcome says it was cut, and the log says how much came. Without Content-Length
// the close still ends the body.
TEST_F(HttpClient, ResponseShortOfItsContentLengthIsCut)
{
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 30000\r\n\r\n";
    struct cut_case {
        const char *name;
        std::string response;
        int status;
        size_t body;
        int outcome;
        const char *logged;
    } cases[] = {
        {"10000 of 30000", head + std::string(10000, 'x'), 0, 0, net_http_client::RESPONSE_CUT,
         "http response from 127.0.0.1:PORT: cut at 10000 of 30000 bytes\n"},
        {"header only", head, 0, 0, net_http_client::RESPONSE_CUT,
         "http response from 127.0.0.1:PORT: cut at 0 of 30000 bytes\n"},
        {"29999 of 30000", head + std::string(29999, 'x'), 0, 0, net_http_client::RESPONSE_CUT,
         ": cut at 29999 of 30000 bytes\n"},
        {"whole", head + std::string(30000, 'x'), 200, 30000, net_http_client::RESPONSE_WHOLE,
         nullptr},
        {"no length", fake_web_server::response(200, "OK", std::string(10000, 'x'), true), 200,
         10000, net_http_client::RESPONSE_WHOLE, nullptr},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.name);
        server.answer(c.response);
        log_capture log;
        fetched got = fetch(client, server.port(), "/", nullptr);
        ASSERT_TRUE(got.online);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body.size(), c.body);
        EXPECT_EQ(client.get_outcome(), c.outcome);
        std::string messages = log.messages();
        if (c.logged) {
            std::string expected = c.logged;
            size_t at = expected.find("PORT");
            if (at != std::string::npos) expected.replace(at, 4, std::to_string(server.port()));
            EXPECT_NE(messages.find(expected), std::string::npos) << messages;
        } else {
            EXPECT_EQ(messages.find(": cut at "), std::string::npos) << messages;
        }
    }
}

// A server that goes silent while the answer is outstanding fails the fetch once the answer
// time-out passes without a byte, on the fake clock: reported as a failed connect is, with no
// response, and the next fetch on the object works.
TEST(HttpClientTiming, SilentServerFailsTheFetchAfterTheAnswerTimeout)
{
    fake_web_server server;
    ASSERT_TRUE(server.listening());
    const long start = 1700000000;
    struct silence_case {
        const char *name;
        std::string sent;  // what the server sends before it goes silent
        int timeout;       // 0: the default
    } cases[] = {
        {"silent at once, default", "", 0},
        {"silent mid-body, default", "HTTP/1.0 200 OK\r\n\r\npart", 0},
        {"silent at once, 5 s", "", 5},
    };
    for (const silence_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_clock clock(start);
        connection_watch connection;  // outlives the client's thread
        net_http_client client;
        ASSERT_TRUE(client.start());
        int limit = c.timeout ? c.timeout : net_http_client::default_answer_timeout;
        if (c.timeout) client.set_answer_timeout(c.timeout);
        server.answer(c.sent, fake_web_server::ending::hold_open);
        log_capture log;
        ASSERT_TRUE(connect_client(client, server.port(), patience));
        ASSERT_TRUE(client.send_request("/", nullptr));
        ASSERT_TRUE(wait_until([&] { return server.requests().size() > 0; }, patience));
        // The time-out counts from the last byte that came: the clock moves only once none can.
        ASSERT_TRUE(connection.wait_until_at_rest([&] { return c.sent.size(); }, patience));
        expect_ends_at(clock, start, limit, [&] { return !client.is_online(); });
        char out[64];
        int size = sizeof out;
        EXPECT_EQ(client.get_response(out, &size), 0);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(client.get_outcome(), net_http_client::RESPONSE_TIMED_OUT);
        std::string messages = log.messages();
        EXPECT_NE(messages.find("Error: network/client/net_http_client("), std::string::npos)
            << messages;
        EXPECT_NE(messages.find("): Connection timed out\n"), std::string::npos) << messages;
        EXPECT_NE(messages.find("http response from 127.0.0.1:" + std::to_string(server.port()) +
                                ": nothing came for " + std::to_string(limit) + " s"),
                  std::string::npos)
            << messages;
        server.release();
        ASSERT_TRUE(disconnect_client(client, patience));
        client.set_answer_timeout(net_http_client::default_answer_timeout);

        // Recovered: the next fetch on the same object is whole.
        server.answer(fake_web_server::response(200, "OK", "next", true));
        fetched next = fetch(client, server.port(), "/", nullptr);
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, "next");
        EXPECT_EQ(client.get_outcome(), net_http_client::RESPONSE_WHOLE);
        client.stop();
    }
}

// Bytes that keep coming, however slowly, keep the fetch going: the time-out counts silence
// from the last byte, not the whole fetch. A connection with no request queued waits for ever.
TEST(HttpClientTiming, AnswerTimeoutCountsFromTheLastByte)
{
    const long start = 1700000000;
    fake_clock clock(start);
    std::atomic<int> part{0};
    std::atomic<bool> released{false};
    const std::string first_part = "HTTP/1.0 200 OK\r\n", second_part = "\r\n";
    fake_tcp_server server(0, [&](int fd, int index) {
        if (index == 0) {  // the idle connection: held without a word
            fake_wait_for(server, released, 10000);
            return;
        }
        std::string request;
        fake_read_until(
            server, fd, request,
            [](const std::string &r) { return r.find("\r\n\r\n") != std::string::npos; }, 5000);
        fake_send_all(server, fd, first_part, 5000);
        part = 1;
        wait_until([&] { return part == 2 || server.stopping(); }, milliseconds(10000));
        fake_send_all(server, fd, second_part, 5000);
        part = 3;
        fake_wait_for(server, released, 10000);
    });
    ASSERT_TRUE(server.listening());

    // Idle first: a connection without a request is never timed out.
    net_http_client idle;
    ASSERT_TRUE(idle.start());
    ASSERT_TRUE(connect_client(idle, server.port(), patience));
    clock.set(start + 1000);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(idle.is_online());
    EXPECT_EQ(idle.get_outcome(), net_http_client::RESPONSE_NONE);
    released = true;
    ASSERT_TRUE(wait_until([&] { return !idle.is_online(); }, patience));
    idle.stop();
    released = false;

    connection_watch connection;  // outlives the client's thread
    net_http_client client;
    ASSERT_TRUE(client.start());
    client.set_answer_timeout(5);
    ASSERT_TRUE(connect_client(client, server.port(), patience));
    ASSERT_TRUE(client.send_request("/", nullptr));
    ASSERT_TRUE(wait_until([&] { return part == 1; }, patience));
    // Each part is taken before the clock moves on: the first at 1000 s, the second at 1004 s.
    ASSERT_TRUE(connection.wait_until_at_rest([&] { return first_part.size(); }, patience));
    clock.set(start + 1004);
    part = 2;
    ASSERT_TRUE(wait_until([&] { return part == 3; }, patience));
    ASSERT_TRUE(connection.wait_until_at_rest(
        [&] { return first_part.size() + second_part.size(); }, patience));
    clock.set(start + 1008, 999999);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(client.is_online()) << "timed from the first byte, not the last";
    clock.set(start + 1009);
    // The clock stays at the limit: the wait is a safety net for a busy machine.
    EXPECT_TRUE(wait_until([&] { return !client.is_online(); }, patience));
    EXPECT_EQ(client.get_outcome(), net_http_client::RESPONSE_TIMED_OUT);
    released = true;
    client.stop();
}

// ---- faults between the client and the server ----

namespace {

// Processor time of the whole process, for a look at what waiting costs.
std::chrono::microseconds process_cpu_time()
{
    struct timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::microseconds(static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

struct http_fault_row {
    const char *name;
    tcp_fault_plan plan;
    long notice_seconds;  // 0: noticed at once; else the answer time-out on the fake clock
    int outcome;
    int status;
};

}  // namespace

// A fault-injecting proxy between the client and the server, one fault per row: the failure is
// noticed at once or exactly at the answer time-out (fake clock), never reported as a whole
// response, the waiting costs no processor, the same object fetches whole through a proxy that
// behaves again, stop and destruction take under a second, and no descriptor is left.
TEST(HttpClientFaults, EachFaultIsNoticedReportedAndRecoveredFrom)
{
    const long start = 1700000000;
    const std::string body(300, 'b');
    const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: 300\r\n\r\n" + body;
    using F = tcp_fault;
    const fault_way to_client = fault_way::to_client, to_server = fault_way::to_server;
    const int whole = net_http_client::RESPONSE_WHOLE, cut = net_http_client::RESPONSE_CUT,
              failed = net_http_client::RESPONSE_FAILED,
              timed_out = net_http_client::RESPONSE_TIMED_OUT;
    const int timeout = net_http_client::default_answer_timeout;
    const http_fault_row rows[] = {
        {"no fault", {F::none, to_client, 0, 0}, 0, whole, 200},
        {"delay 50 ms", {F::delay, to_client, 0, 50}, 0, whole, 200},
        {"one byte at a time", {F::byte_at_a_time, to_client, 0, 0}, 0, whole, 200},
        {"FIN after 150 bytes", {F::fin_after, to_client, 150, 0}, 0, cut, 0},
        {"RST after 150 bytes", {F::rst_after, to_client, 150, 0}, 0, failed, 0},
        {"FIN before any byte", {F::fin_after, to_client, 0, 0}, 0, cut, 0},
        {"FIN before the request", {F::fin_after, to_server, 0, 0}, 0, cut, 0},
        {"RST on the request", {F::rst_after, to_server, 5, 0}, 0, failed, 0},
        {"silent after 150 bytes", {F::silence_after, to_client, 150, 0}, timeout, timed_out, 0},
        {"silent from the start", {F::silence_after, to_client, 0, 0}, timeout, timed_out, 0},
        {"request never delivered", {F::silence_after, to_server, 0, 0}, timeout, timed_out, 0},
        {"accepts, never answers", {F::accept_never_answer, to_client, 0, 0}, timeout, timed_out, 0},
        {"refused", {F::refuse, to_client, 0, 0}, 0, net_http_client::RESPONSE_NONE, 0},
    };
    fake_web_server server;
    ASSERT_TRUE(server.listening());
    server.answer(response);
    for (const http_fault_row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_clock clock(start);
        const int descriptors = open_descriptor_count();
        {
            tcp_fault_proxy proxy(r.plan, server.port());
            ASSERT_TRUE(proxy.ready());
            connection_watch connection;  // outlives the client's thread
            auto client = std::make_unique<net_http_client>();
            ASSERT_TRUE(client->start());
            log_capture log;
            if (r.plan.fault == F::refuse) {
                EXPECT_FALSE(connect_client(*client, proxy.port(), patience));
                EXPECT_NE(log.messages().find("): Connection refused\n"), std::string::npos);
            } else {
                ASSERT_TRUE(connect_client(*client, proxy.port(), patience));
                ASSERT_TRUE(client->send_request("/doc", nullptr));
            }
            if (r.notice_seconds > 0) {
                // The limit counts from the last byte that came: the clock moves once none can.
                ASSERT_TRUE(connection.wait_until_at_rest(
                    [&] { return proxy.forwarded(to_client); }, patience));
                const auto cpu_before = process_cpu_time();
                std::this_thread::sleep_for(milliseconds(300));
                EXPECT_LT(process_cpu_time() - cpu_before, std::chrono::milliseconds(150))
                    << "waiting costs processor";
                expect_ends_at(clock, start, r.notice_seconds, [&] { return !client->is_online(); });
            } else {
                EXPECT_TRUE(wait_until([&] { return !client->is_online(); }, patience));
            }
            char out[1024];
            int size = sizeof out;
            const int status = client->get_response(out, &size);
            EXPECT_EQ(status, r.status);
            EXPECT_EQ(client->get_outcome(), r.outcome);
            if (status == 200) {
                EXPECT_EQ(std::string(out, static_cast<size_t>(size)), body);
            } else {
                EXPECT_EQ(size, 0) << "a failed fetch hands out no body";
            }
            ASSERT_TRUE(disconnect_client(*client, patience));

            // Recovered: the same object fetches whole once the path behaves.
            proxy.set_plan({});
            ASSERT_TRUE(connect_client(*client, proxy.port(), patience));
            ASSERT_TRUE(client->send_request("/doc", nullptr));
            ASSERT_TRUE(wait_until([&] { return !client->is_online(); }, patience));
            size = sizeof out;
            EXPECT_EQ(client->get_response(out, &size), 200);
            EXPECT_EQ(std::string(out, static_cast<size_t>(size)), body);
            EXPECT_EQ(client->get_outcome(), whole);
            ASSERT_TRUE(disconnect_client(*client, patience));

            // A stop in the middle of a silent fetch, and the destruction, are prompt.
            proxy.set_plan({F::accept_never_answer, to_client, 0, 0});
            ASSERT_TRUE(connect_client(*client, proxy.port(), patience));
            ASSERT_TRUE(client->send_request("/doc", nullptr));
            const auto before = std::chrono::steady_clock::now();
            EXPECT_TRUE(client->stop());
            client.reset();
            EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
        }
        EXPECT_TRUE(descriptors_return_to(descriptors))
            << "a descriptor was left open: " << open_descriptor_count() << " of " << descriptors;
    }
}
