// TLS session against a real TLS server (Python's http.server behind its ssl module) on a
// loopback port, with certificates made at test time: what each bad certificate gives, and a
// document carried byte for byte by a stream reader and writer through the session.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "network/client/net_tls_session.h"
#include "network/system/net_stream_io.h"
#include "network/system/net_thread.h"
#include "support/log_capture.h"
#include "support/stream_sockets.h"
#include "support/test_files.h"
#include "support/tls_test_server.h"

namespace {

using clock_type = std::chrono::steady_clock;
using python_tls_server_mode = python_tls_server::mode;

// A blocking loopback connection to `port`; the session's calls do not wait on it.
int connect_to(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Steps the handshake, sleeping on the waiter as the connection thread does, for at most 10 s.
int run_handshake(net_tls_session &session)
{
    net_waiter waiter;
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    int result = session.handshake(waiter);
    while (result == net_tls_session::HANDSHAKE_PENDING && clock_type::now() < deadline) {
        waiter.wait();
        result = session.handshake(waiter);
    }
    return result;
}

class TlsSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!net_tls_session::available()) GTEST_SKIP() << "this build has no TLS";
        ASSERT_FALSE(test_certificate_dir().empty()) << "openssl could not make the certificates";
    }
};

}  // namespace

TEST_F(TlsSession, EachCertificateGivesItsResult)
{
    // Started together: python takes seconds to start on a loaded machine.
    python_tls_server good(python_tls_server_mode::files, "server");
    python_tls_server unknown_ca(python_tls_server_mode::files, "unknown-ca");
    python_tls_server wrong_name(python_tls_server_mode::files, "wrong-name");
    python_tls_server expired(python_tls_server_mode::files, "expired");
    python_tls_server plain(python_tls_server_mode::plain_http, "server");
    const std::string ca = test_certificate("ca.pem");
    struct handshake_case {
        const char *name;
        python_tls_server &server;
        const char *host;
        std::string ca_file;
        const char *report;  // null: the handshake succeeds
    } cases[] = {
        {"trusted, by name", good, "localhost", ca, nullptr},
        {"trusted, by address", good, "127.0.0.1", ca, nullptr},
        {"unknown CA", unknown_ca, "localhost", ca,
         "TLS with localhost: certificate not trusted (unable to get local issuer certificate)"},
        {"test CA unknown to the system's store", good, "localhost", "",
         "TLS with localhost: certificate not trusted (unable to get local issuer certificate)"},
        {"another name", wrong_name, "localhost", ca,
         "TLS with localhost: name mismatch (hostname mismatch)"},
        {"another address", good, "127.0.0.2", ca,
         "TLS with 127.0.0.2: name mismatch (IP address mismatch)"},
        {"expired", expired, "localhost", ca,
         "TLS with localhost: certificate expired (certificate has expired)"},
        {"plain HTTP on the port", plain, "localhost", ca,
         "TLS with localhost: the peer spoke plain HTTP, not TLS"},
    };
    for (handshake_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.server.serving());
        int fd = connect_to(c.server.port());
        ASSERT_NE(fd, -1);
        log_capture log;
        net_tls_session session;
        ASSERT_TRUE(session.begin(fd, c.host, c.ca_file.c_str()));
        int result = run_handshake(session);
        if (c.report == nullptr) {
            EXPECT_EQ(result, net_tls_session::HANDSHAKE_DONE);
            EXPECT_GE(std::string(session.protocol()), "TLSv1.2");
            EXPECT_EQ(log.messages(), "");
        } else {
            EXPECT_EQ(result, net_tls_session::HANDSHAKE_FAILED);
            EXPECT_NE(log.messages().find(c.report), std::string::npos) << log.messages();
            EXPECT_NE(log.messages().find("Error: network/client/net_tls_session("),
                      std::string::npos);
            // A failed session is not used again.
            net_waiter waiter;
            EXPECT_EQ(session.handshake(waiter), net_tls_session::HANDSHAKE_FAILED);
        }
        session.end();
        close(fd);
    }
}

// What the peer answered to the greeting is judged from its first bytes in the order it sent
// them, however the socket delivered them: each answer whole and split in two at every offset
// (the second piece sent once the handshake waits for more) gives the same cause.
TEST_F(TlsSession, FirstBytesAreJudgedHoweverTheyArrive)
{
    struct answer_case {
        const char *name;
        std::string bytes;
        const char *cause;
    } cases[] = {
        {"text", "HTTP/1.1 400 Bad Request\r\n", "the peer spoke plain HTTP, not TLS"},
        {"a NUL among letters", std::string("A\0BCDEFGH", 9), "handshake failed: wrong version number"},
    };
    for (const answer_case &c : cases) {
        for (size_t split = 0; split <= c.bytes.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
            stream_sockets pair;
            make_socket_pair(pair);
            log_capture log;
            net_tls_session session;
            ASSERT_TRUE(session.begin(pair.ours, "localhost", test_certificate("ca.pem").c_str()));
            net_waiter waiter;
            ASSERT_EQ(session.handshake(waiter), net_tls_session::HANDSHAKE_PENDING);
            pair.peer_send(c.bytes.substr(0, split));
            int result = session.handshake(waiter);
            if (result == net_tls_session::HANDSHAKE_PENDING) {
                pair.peer_send(c.bytes.substr(split));
                pair.close_theirs();
                result = run_handshake(session);
            }
            EXPECT_EQ(result, net_tls_session::HANDSHAKE_FAILED);
            EXPECT_STREQ(session.failure(), c.cause);
            session.end();
        }
    }
}

TEST_F(TlsSession, AMissingCaFileIsRefusedBeforeAnyByte)
{
    python_tls_server good(python_tls_server_mode::files, "server");
    ASSERT_TRUE(good.serving());
    int fd = connect_to(good.port());
    ASSERT_NE(fd, -1);
    log_capture log;
    net_tls_session session;
    EXPECT_FALSE(session.begin(fd, "localhost", "/nonexistent/ca.pem"));
    EXPECT_FALSE(session.is_open());
    const char expected[] =
        "TLS with localhost: CA file /nonexistent/ca.pem unreadable (No such file or directory)";
    EXPECT_NE(log.messages().find(expected), std::string::npos) << log.messages();
    // Nor without a name to check.
    EXPECT_FALSE(session.begin(fd, "", test_certificate("ca.pem").c_str()));
    close(fd);
}

// A document larger than a TLS record and than the reader's buffer, through a raw reader and
// writer that use the session as their transport, every wait taken on the waiter as the
// connection thread takes it.
TEST_F(TlsSession, AStreamReaderAndWriterMoveADocumentByteExact)
{
    char root[] = "/tmp/netlayer-tls-www-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    const std::string document = byte_pattern(300000);
    std::ofstream(std::string(root) + "/doc.bin", std::ios::binary) << document;
    python_tls_server server(python_tls_server_mode::files, "server", root);
    ASSERT_TRUE(server.serving());
    int fd = connect_to(server.port());
    ASSERT_NE(fd, -1);
    net_tls_session session;
    ASSERT_TRUE(session.begin(fd, "localhost", test_certificate("ca.pem").c_str()));
    ASSERT_EQ(run_handshake(session), net_tls_session::HANDSHAKE_DONE);

    auto reader = std::make_unique<net_stream_reader>();
    auto writer = std::make_unique<net_stream_writer>();
    reader->open(fd, 65536);
    writer->open(fd, 1024);
    reader->set_transport(&session);
    writer->set_transport(&session);
    const char request[] = "GET /doc.bin HTTP/1.0\n\n";
    ASSERT_EQ(writer->write(request, sizeof request - 1), 1);
    std::string response;
    net_waiter waiter;
    auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (reader->get_status() != STREAM_CLOSE && reader->get_status() != STREAM_ERROR &&
           clock_type::now() < deadline) {
        reader->step();
        char chunk[65536];
        uint32_t n = reader->read(chunk, sizeof chunk);
        response.append(chunk, n);
        writer->step();
        reader->declare_wait(waiter);
        writer->declare_wait(waiter);
        waiter.wait();
    }
    EXPECT_EQ(reader->get_status(), STREAM_CLOSE);
    EXPECT_EQ(writer->pending(), 0u);
    size_t header_end = response.find("\r\n\r\n");
    ASSERT_NE(header_end, std::string::npos);
    EXPECT_EQ(response.compare(0, 15, "HTTP/1.0 200 OK"), 0) << response.substr(0, 40);
    EXPECT_TRUE(response.substr(header_end + 4) == document)
        << "body of " << response.size() - header_end - 4 << " bytes differs";
    session.end();
    close(fd);
    std::remove((std::string(root) + "/doc.bin").c_str());
    rmdir(root);
}

TEST(TlsSessionWithoutTls, AskingForItFailsWithAClearReport)
{
    if (net_tls_session::available()) GTEST_SKIP() << "this build has TLS";
    log_capture log;
    net_tls_session session;
    EXPECT_FALSE(session.begin(0, "localhost", nullptr));
    net_waiter waiter;
    EXPECT_EQ(session.handshake(waiter), net_tls_session::HANDSHAKE_FAILED);
    EXPECT_NE(log.messages().find("HTTPS is not built into this program"), std::string::npos)
        << log.messages();
}
