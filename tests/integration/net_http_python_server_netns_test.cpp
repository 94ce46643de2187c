// Fetches documents from a web server this project did not write (Python's http.server),
// started on port 80 of the test's own network namespace.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "network/client/net_http_client.h"
#include "network/client/net_web_results.h"
#include "support/client_driver.h"
#include "support/python_http_server.h"

namespace {

using std::chrono::milliseconds;

const char document_root[] = "/home/disk9/www";
// Served with bare LF line ends, yet both tests expect each one back as CR LF ("line one\r\nline
// two\r\n"), so changing this text means changing those two expectations as well.
const std::string document = "line one\nline two\n";

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, so the
// comparison fails instead of throwing.
std::string contents(const char *name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

class PythonWebServer : public ::testing::Test {
protected:
    // An ASSERT failing in SetUp skips the test body, so neither test runs against a server that
    // is not serving.
    void SetUp() override { ASSERT_TRUE(server.serving()) << "python3 -m http.server did not start"; }

    python_http_server server{document_root, "doc.txt", document};
};

struct fetched {
    // Stays -1 when the connection is never made, so a status check fails visibly rather than
    // matching.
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
        // The response is read only after the client has gone offline, that is, after the server
        // has closed the connection.
        EXPECT_TRUE(wait_until([&] { return !client.is_online(); }, milliseconds(10000)));
        char body[4096];
        // Goes in as the buffer's capacity; the body is then cut to whatever size get_response
        // leaves here.
        int size = sizeof body;
        result.status = client.get_response(body, &size);
        result.body.assign(body, static_cast<size_t>(size));
    }
    // Runs whether or not the connection came up, so the client is always disconnected and
    // stopped.
    EXPECT_TRUE(disconnect_client(client, milliseconds(10000)));
    client.stop();
    return result;
}

}  // namespace

TEST_F(PythonWebServer, HttpClientGetsTheDocumentAndA404)
{
    fetched found = fetch("/doc.txt");
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, "line one\r\nline two\r\n");
    fetched missing = fetch("/missing.txt");
    EXPECT_EQ(missing.status, 404);
}

TEST_F(PythonWebServer, WebResultsStoreTheDocument)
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
