// HTTP client over HTTPS against a real TLS server (Python's http.server behind its ssl
// module) on loopback ports, with certificates made at test time: the document arrives
// byte-exact, every server that fails the checks fails the fetch with its cause, a cut body
// is cut, a silent handshake times out on the fake clock, and stop() during a handshake
// returns at once; and the faults of the path between them, through the fault proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fakes/fake_web_server.h"
#include "network/client/net_http_client.h"
#include "network/client/net_tls_session.h"
#include "support/bound_socket.h"
#include "support/client_driver.h"
#include "support/connection_watch.h"
#include "support/fake_clock.h"
#include "support/fault_proxy.h"
#include "support/log_capture.h"
#include "support/tls_test_server.h"

namespace {

using std::chrono::milliseconds;
using tls_mode = python_tls_server::mode;

const milliseconds patience(10000);

struct fetched {
    bool online = false;
    int status = -1;
    std::string body;
    int outcome = -1;
    std::string tls_failure;
};

// One fetch as the web fetcher makes it, to host:port; HTTPS when the client was told so.
fetched fetch(net_http_client &client, const char *host, uint16_t port, const char *path)
{
    fetched result;
    result.online = connect_client_to(client, host, port, patience);
    if (result.online) {
        EXPECT_TRUE(client.send_request(path, "netlayer-test"));
        EXPECT_TRUE(wait_until([&] { return !client.is_online(); }, patience));
    }
    std::string out(65535, '#');
    int size = static_cast<int>(out.size());
    result.status = client.get_response(&out[0], &size);
    result.body = out.substr(0, static_cast<size_t>(size));
    result.outcome = client.get_outcome();
    char cause[256];
    client.get_tls_failure(cause, sizeof cause);
    result.tls_failure = cause;
    EXPECT_TRUE(disconnect_client(client, patience));
    return result;
}

// A document of lines of every printable character: the client hands out each LF as CR LF.
std::string lines_of_text(size_t n)
{
    std::string text;
    for (size_t i = 0; i < n; ++i) text += (i % 100 == 99) ? '\n' : static_cast<char>(' ' + i % 95);
    return text;
}

// "0123456789" over and over, `n` bytes.
std::string repeated_digits(size_t n)
{
    std::string digits;
    for (size_t i = 0; i < n; ++i) digits += static_cast<char>('0' + i % 10);
    return digits;
}

std::string with_crlf(const std::string &text)
{
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

class HttpsClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!net_tls_session::available()) GTEST_SKIP() << "this build has no TLS";
        ASSERT_FALSE(test_certificate_dir().empty()) << "openssl could not make the certificates";
        ca = test_certificate("ca.pem");
        ASSERT_TRUE(client.start());
        running = true;
    }
    void TearDown() override
    {
        if (!running) return;
        disconnect_client(client, patience);
        client.stop();
    }

    std::string ca;
    connection_watch connection;  // outlives the client's thread
    net_http_client client;
    bool running = false;  // started, and not stopped by the test itself
};

// A directory with one document, removed at the end.
struct document_root {
    std::string path;
    std::string name;

    document_root(const std::string &document_name, const std::string &document)
        : name(document_name)
    {
        char pattern[] = "/tmp/netlayer-www-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path = pattern;
        std::ofstream(path + "/" + name, std::ios::binary) << document;
    }
    ~document_root()
    {
        std::remove((path + "/" + name).c_str());
        rmdir(path.c_str());
    }
};

}  // namespace

// Larger than a TLS record, so that it comes in several; then the same object fetches over
// plain HTTP again, with the request bytes exactly as ever.
TEST_F(HttpsClient, DocumentArrivesByteExactAndPlainHttpIsUnchangedAfter)
{
    const std::string document = lines_of_text(50000);
    document_root root("doc.txt", document);
    python_tls_server server(tls_mode::files, "server", root.path);
    ASSERT_TRUE(server.serving());
    EXPECT_TRUE(client.set_https(ca.c_str()));
    EXPECT_TRUE(client.is_https());
    for (const char *host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        log_capture log;
        fetched got = fetch(client, host, server.port(), "/doc.txt");
        ASSERT_TRUE(got.online);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.outcome, net_http_client::RESPONSE_WHOLE);
        EXPECT_TRUE(got.body == with_crlf(document)) << got.body.size() << " bytes of body";
        EXPECT_EQ(got.tls_failure, "");
        EXPECT_EQ(log.messages(), "");
    }

    client.set_plain_http();
    EXPECT_FALSE(client.is_https());
    fake_web_server plain;
    ASSERT_TRUE(plain.listening());
    plain.answer(fake_web_server::response(200, "OK", "plain\n", true));
    fetched got = fetch(client, "127.0.0.1", plain.port(), "/doc.txt");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "plain\r\n");
    EXPECT_EQ(plain.requests(),
              std::vector<std::string>{"GET /doc.txt HTTP/1.0\r\nHost: 127.0.0.1:" +
                                       std::to_string(plain.port()) +
                                       "\r\nUser-Agent: netlayer-test\r\n\r\n"});
}

// Each server that fails the checks: no response, the cause kept and reported, and the next
// fetch on the same object from a good server is whole.
TEST_F(HttpsClient, EachFailedCheckFailsTheFetchWithItsCause)
{
    // Started together: python takes seconds to start on a loaded machine.
    python_tls_server good(tls_mode::files, "server");
    python_tls_server unknown_ca(tls_mode::files, "unknown-ca");
    python_tls_server wrong_name(tls_mode::files, "wrong-name");
    python_tls_server expired(tls_mode::files, "expired");
    python_tls_server plain(tls_mode::plain_http, "server");
    struct failure_case {
        const char *name;
        python_tls_server &server;
        std::string ca_file;
        const char *cause;
    } cases[] = {
        {"unknown CA", unknown_ca, ca,
         "certificate not trusted (unable to get local issuer certificate)"},
        {"the system's store without the test CA", good, "",
         "certificate not trusted (unable to get local issuer certificate)"},
        {"another name", wrong_name, ca, "name mismatch (hostname mismatch)"},
        {"expired", expired, ca, "certificate expired (certificate has expired)"},
        {"plain HTTP on the TLS port", plain, ca, "the peer spoke plain HTTP, not TLS"},
        {"CA file unreadable", good, "/nonexistent/ca.pem",
         "CA file /nonexistent/ca.pem unreadable (No such file or directory)"},
    };
    for (failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.server.serving());
        client.set_https(c.ca_file.c_str());
        log_capture log;
        fetched got = fetch(client, "localhost", c.server.port(), "/");
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.body, "");
        EXPECT_EQ(got.outcome, net_http_client::RESPONSE_TLS_FAILED);
        EXPECT_EQ(got.tls_failure, c.cause);
        const std::string messages = log.messages();
        EXPECT_NE(messages.find("Error: network/client/net_tls_session("), std::string::npos)
            << messages;
        EXPECT_NE(messages.find(std::string("TLS with localhost: ") + c.cause), std::string::npos)
            << messages;
    }
    client.set_https(ca.c_str());
    fetched recovered = fetch(client, "localhost", good.port(), "/");
    EXPECT_EQ(recovered.status, 200);
    EXPECT_EQ(recovered.tls_failure, "");
}

// The faults of a server that passed the checks, over TLS as over plain HTTP: a body cut
// short of its Content-Length fails, a slow one arrives whole, a server that goes silent
// mid-body fails after the answer time-out (on the fake clock).
TEST_F(HttpsClient, CutSlowAndSilentServersAsOverPlainHttp)
{
    python_tls_server cut(tls_mode::short_body, "server");
    python_tls_server slow(tls_mode::slow_body, "server");
    python_tls_server silent(tls_mode::stalled_body, "server");
    python_tls_server notified(tls_mode::close_body, "server");
    python_tls_server bare(tls_mode::bare_close_body, "server");
    const long start = 1700000000;
    const int limit = 5;
    fake_clock clock(start);
    client.set_https(ca.c_str());
    client.set_answer_timeout(limit);
    struct fault_case {
        const char *name;
        python_tls_server &server;
        int status;
        std::string body;
        int outcome;
        const char *logged;  // behind "http response from localhost:<port>"
    } cases[] = {
        {"cut after 10000 of 30000 bytes", cut, 0, "", net_http_client::RESPONSE_CUT,
         ": cut at 10000 of 30000 bytes"},
        {"3000 bytes in pieces of 100", slow, 200, repeated_digits(3000),
         net_http_client::RESPONSE_WHOLE, nullptr},
        {"silent after 1000 of 3000 bytes", silent, 0, "", net_http_client::RESPONSE_TIMED_OUT,
         ": nothing came for 5 s"},
        // Without Content-Length the close ends the body: whole only with close_notify.
        {"close-delimited, close_notify", notified, 200, std::string(5000, 'c'),
         net_http_client::RESPONSE_WHOLE, nullptr},
        {"close-delimited, bare close", bare, 0, "", net_http_client::RESPONSE_CUT,
         ": closed without TLS close_notify after 5000 bytes of a body without Content-Length"},
    };
    for (fault_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.server.serving());
        clock.set(start);
        log_capture log;
        ASSERT_TRUE(connect_client_to(client, "localhost", c.server.port(), patience));
        ASSERT_TRUE(client.send_request("/", nullptr));
        if (c.outcome == net_http_client::RESPONSE_TIMED_OUT) {
            std::this_thread::sleep_for(milliseconds(500));  // the first 1000 bytes are in
            expect_ends_at(clock, start, limit, [&] { return !client.is_online(); });
        }
        EXPECT_TRUE(wait_until([&] { return !client.is_online(); }, patience));
        std::string out(8192, '#');
        int size = static_cast<int>(out.size());
        EXPECT_EQ(client.get_response(&out[0], &size), c.status);
        EXPECT_EQ(out.substr(0, static_cast<size_t>(size)), c.body);
        EXPECT_EQ(client.get_outcome(), c.outcome);
        const std::string messages = log.messages();
        const std::string from = "http response from localhost:" + std::to_string(c.server.port());
        if (c.logged) {
            EXPECT_NE(messages.find(from + c.logged), std::string::npos) << messages;
        } else {
            EXPECT_EQ(messages, "");
        }
        ASSERT_TRUE(disconnect_client(client, patience));
    }
}

// Parts of one TLS record at 0 s and at 20 s, with a 30 s answer time-out: each part shows that
// the server is sending, so the fetch is alive at 49 s and ends at 50 s (not at 30 s, when no
// whole record had come); once the record's last part comes, the response is whole.
TEST_F(HttpsClient, PartsOfATlsRecordRestartTheAnswerTimeout)
{
    char pattern[] = "/tmp/netlayer-parts-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string triggers = pattern;
    python_tls_server server(tls_mode::partial_record, "server", triggers);
    ASSERT_TRUE(server.serving());
    const long start = 1700000000;
    fake_clock clock(start);
    client.set_https(ca.c_str());
    const int limit = net_http_client::default_answer_timeout;
    for (bool finish : {false, true}) {
        SCOPED_TRACE(finish ? "the record completed" : "the record never completed");
        clock.set(start);
        std::remove((triggers + "/part2").c_str());
        std::remove((triggers + "/part3").c_str());
        log_capture log;
        ASSERT_TRUE(connect_client_to(client, "localhost", server.port(), patience));
        ASSERT_TRUE(client.send_request("/", nullptr));
        std::this_thread::sleep_for(milliseconds(500));  // the first third is in, at 0 s
        clock.set(start + 20);
        std::ofstream(triggers + "/part2") << "go";
        std::this_thread::sleep_for(milliseconds(500));  // the second third is in, at 20 s
        clock.set(start + 49, 999999);
        std::this_thread::sleep_for(milliseconds(300));
        ASSERT_TRUE(client.is_online()) << "the parts at 20 s did not restart the time-out";
        if (finish) {
            std::ofstream(triggers + "/part3") << "go";
            ASSERT_TRUE(wait_until([&] { return !client.is_online(); }, patience));
            char out[16];
            int size = sizeof out;
            EXPECT_EQ(client.get_response(out, &size), 200);
            EXPECT_EQ(std::string(out, static_cast<size_t>(size)), "hello");
            EXPECT_EQ(client.get_outcome(), net_http_client::RESPONSE_WHOLE);
        } else {
            clock.set(start + 20 + limit);
            ASSERT_TRUE(wait_until([&] { return !client.is_online(); }, patience));
            EXPECT_EQ(client.get_outcome(), net_http_client::RESPONSE_TIMED_OUT);
            EXPECT_NE(log.messages().find(": nothing came for 30 s"), std::string::npos)
                << log.messages();
        }
        ASSERT_TRUE(disconnect_client(client, patience));
    }
    std::remove((triggers + "/part2").c_str());
    std::remove((triggers + "/part3").c_str());
    rmdir(triggers.c_str());
}

// A peer that takes the connection and never answers the greeting: the handshake waits on the
// waiter (the thread sleeps), ends after the answer time-out on the fake clock, and a stop in
// the middle of it returns at once.
TEST_F(HttpsClient, SilentHandshakeTimesOutAndStopReturnsAtOnce)
{
    const int silent = open_bound_socket(SOCK_STREAM, htonl(INADDR_LOOPBACK), 0);
    ASSERT_NE(silent, -1);
    const uint16_t port = bound_port_of(silent);
    const long start = 1700000000;
    fake_clock clock(start);
    client.set_https(ca.c_str());
    client.set_answer_timeout(5);
    log_capture log;
    ASSERT_TRUE(connect_client_to(client, "localhost", port, patience));
    ASSERT_TRUE(client.send_request("/", nullptr));
    ASSERT_TRUE(connection.wait_until_at_rest([] { return size_t{0}; }, patience));
    expect_ends_at(clock, start, 5, [&] { return !client.is_online(); });
    EXPECT_EQ(client.get_outcome(), net_http_client::RESPONSE_TIMED_OUT);
    const std::string messages = log.messages();
    EXPECT_NE(messages.find("TLS handshake with localhost:" + std::to_string(port) +
                            " not done after 5 s"),
              std::string::npos)
        << messages;
    EXPECT_NE(messages.find("): Connection timed out\n"), std::string::npos) << messages;
    ASSERT_TRUE(disconnect_client(client, patience));

    // A stop while the handshake waits: no time-out to wait for, the thread just ends.
    client.set_answer_timeout(net_http_client::default_answer_timeout);
    ASSERT_TRUE(connect_client_to(client, "localhost", port, patience));
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_TRUE(client.is_online());
    auto before = std::chrono::steady_clock::now();
    running = false;
    EXPECT_TRUE(client.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(1000));
    close(silent);
}

// Built without TLS: asking for HTTPS says so, and the connection fails with its report
// without a byte of the request going out in plain text.
TEST(HttpsClientWithoutTls, FailsWithAReportAndSendsNothing)
{
    if (net_tls_session::available()) GTEST_SKIP() << "this build has TLS";
    fake_web_server server;
    ASSERT_TRUE(server.listening());
    server.answer(fake_web_server::response(200, "OK", "plain", true));
    net_http_client client;
    ASSERT_TRUE(client.start());
    EXPECT_FALSE(client.set_https(nullptr));
    log_capture log;
    fetched got = fetch(client, "127.0.0.1", server.port(), "/");
    client.stop();
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.outcome, net_http_client::RESPONSE_TLS_FAILED);
    EXPECT_EQ(got.tls_failure, "HTTPS is not built into this program");
    EXPECT_NE(log.messages().find("HTTPS is not built into this program"), std::string::npos)
        << log.messages();
    std::string sent;
    for (const std::string &request : server.requests()) sent += request;
    EXPECT_EQ(sent, "") << "bytes went out in plain text";
}

// ---- faults between the client and a TLS server ----

// The fault proxy between the client and a checked TLS server, one fault per row: a slow path
// still brings the whole document; a cut, a reset or a silence inside the response, or a
// silence during the handshake, fails the fetch (silences exactly at the answer time-out, on
// the fake clock) and never hands out a body. Where the response lies in the encrypted stream
// is measured on a clean fetch first: the last 100 bytes to the client are inside it.
TEST_F(HttpsClient, FaultsOnThePathAreFailuresAsOverPlainHttp)
{
    const std::string document(300, 'b');
    document_root root("doc.txt", document);
    python_tls_server server(tls_mode::files, "server", root.path);
    ASSERT_TRUE(server.serving());
    client.set_https(ca.c_str());
    const long start = 1700000000;
    const int limit = 5;
    client.set_answer_timeout(limit);

    size_t to_client_total = 0;
    {
        tcp_fault_proxy clean({}, server.port());
        ASSERT_TRUE(clean.ready());
        fetched got = fetch(client, "localhost", clean.port(), "/doc.txt");
        ASSERT_EQ(got.status, 200);
        ASSERT_EQ(got.body, document);
        to_client_total = clean.forwarded(fault_way::to_client);
    }
    ASSERT_GT(to_client_total, 400u);
    const size_t inside_response = to_client_total - 100;

    using F = tcp_fault;
    const fault_way to_client = fault_way::to_client;
    struct fault_row {
        const char *name;
        tcp_fault_plan plan;
        bool silent;  // noticed at the answer time-out
        int outcome;
    } rows[] = {
        {"one byte at a time", {F::byte_at_a_time, to_client, 0, 0}, false,
         net_http_client::RESPONSE_WHOLE},
        {"delay 50 ms", {F::delay, to_client, 0, 50}, false, net_http_client::RESPONSE_WHOLE},
        {"FIN inside the response", {F::fin_after, to_client, inside_response, 0}, false,
         net_http_client::RESPONSE_CUT},
        {"RST inside the response", {F::rst_after, to_client, inside_response, 0}, false,
         net_http_client::RESPONSE_FAILED},
        {"silent inside the response", {F::silence_after, to_client, inside_response, 0}, true,
         net_http_client::RESPONSE_TIMED_OUT},
        {"silent during the handshake", {F::silence_after, to_client, 0, 0}, true,
         net_http_client::RESPONSE_TIMED_OUT},
        {"accepts, never answers", {F::accept_never_answer, to_client, 0, 0}, true,
         net_http_client::RESPONSE_TIMED_OUT},
    };
    for (const fault_row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_clock clock(start);
        tcp_fault_proxy proxy(r.plan, server.port());
        ASSERT_TRUE(proxy.ready());
        ASSERT_TRUE(connect_client_to(client, "localhost", proxy.port(), patience));
        ASSERT_TRUE(client.send_request("/doc.txt", nullptr));
        if (r.silent) {
            // The limit counts from the last byte that came: the clock moves once none can.
            ASSERT_TRUE(connection.wait_until_at_rest(
                [&] { return proxy.forwarded(fault_way::to_client); }, patience));
            expect_ends_at(clock, start, limit, [&] { return !client.is_online(); });
        } else {
            EXPECT_TRUE(wait_until([&] { return !client.is_online(); }, patience));
        }
        char out[1024];
        int size = sizeof out;
        const int status = client.get_response(out, &size);
        EXPECT_EQ(client.get_outcome(), r.outcome);
        if (r.outcome == net_http_client::RESPONSE_WHOLE) {
            EXPECT_EQ(status, 200);
            EXPECT_EQ(std::string(out, static_cast<size_t>(size)), document);
        } else {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(size, 0) << "a failed fetch hands out no body";
        }
        ASSERT_TRUE(disconnect_client(client, patience));
    }
}
