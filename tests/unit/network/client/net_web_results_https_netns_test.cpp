// Web results fetcher over HTTPS, against Python's http.server behind its ssl module on port
// 443 of the test's own network namespace, writing under the namespace's own /home/disk9.
// Over plain HTTP: net_web_results_netns_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "network/client/net_tls_session.h"
#include "network/client/net_web_results.h"
#include "support/client_driver.h"
#include "support/log_capture.h"
#include "support/test_files.h"
#include "support/tls_test_server.h"
#include "support/wait.h"

namespace {

using std::chrono::milliseconds;
using tls_mode = python_tls_server::mode;

// A fetch may replace only this file, and every case rewrites it first so that a refused fetch
// shows by leaving it unchanged.
const char root[] = "/home/disk9/www";
const char target[] = "/home/disk9/results.txt";
// Checked after every fetch, stored or failed: nothing may remain at this name once run_fetch
// returns.
const char temporary[] = "/home/disk9/results.txt.tmp";

}  // namespace

// Only a server that passes every check replaces the file; any other leaves it as it was,
// with no temporary file beside it, and the log says why.
TEST(WebResultsHttps, OnlyACheckedWholeAnswerReplacesTheFile)
{
    if (!net_tls_session::available()) GTEST_SKIP() << "this build has no TLS";
    // An empty directory means the certificates were never made, so every certificate name below
    // would point at nothing.
    ASSERT_FALSE(test_certificate_dir().empty()) << "openssl could not make the certificates";
    mkdir(root, 0755);
    // Served with LF line ends; the stored copy is expected with CRLF ends instead.
    std::ofstream(std::string(root) + "/doc.txt", std::ios::binary) << "new\nresults\n";
    const std::string ca = test_certificate("ca.pem");
    struct fetch_case {
        const char *name;
        tls_mode mode;
        const char *certificate;
        std::string ca_file;
        // An empty ca_file passes an empty string, so the test CA is not given and the server's
        // certificate must stand against the system's store alone.
        const char *logged;  // null: stored
    } cases[] = {
        {"expired certificate", tls_mode::files, "expired", ca,
         "web results /doc.txt from localhost not stored: TLS: certificate expired"},
        {"test CA unknown to the system's store", tls_mode::files, "server", "",
         "web results /doc.txt from localhost not stored: TLS: certificate not trusted"},
        {"body cut short", tls_mode::short_body, "server", ca,
         "web results /doc.txt from localhost not stored: response cut short"},
        {"checked and whole", tls_mode::files, "server", ca, nullptr},
    };
    for (const fetch_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten before each case so that an earlier successful row cannot make a later failing
        // row look stored.
        std::ofstream(target, std::ios::binary) << "old results";
        // Each case gets its own server, so its mode and certificate apply to that case only.
        python_tls_server server(c.mode, c.certificate, root, 443);
        ASSERT_TRUE(server.serving()) << "port 443 did not answer";
        net_web_results web;
        log_capture log;
        // A return of 1 means the request was taken; run_fetch then drives it to its end before
        // any check.
        ASSERT_EQ(web.request_https("localhost", "/doc.txt", target, c.ca_file.c_str()), 1);
        ASSERT_TRUE(run_fetch(web));
        EXPECT_FALSE(file_exists(temporary));
        if (c.logged == nullptr) {
            EXPECT_FALSE(web.is_failed());
            // The LF line ends of doc.txt come back as CRLF, so "new\nresults\n" is stored as
            // "new\r\nresults\r\n".
            EXPECT_EQ(file_contents(target), "new\r\nresults\r\n");
        } else {
            EXPECT_TRUE(web.is_failed());
            EXPECT_EQ(file_contents(target), "old results");
            EXPECT_NE(log.messages().find(c.logged), std::string::npos) << log.messages();
        }
    }
}

// A redirect from HTTPS to plain HTTP is never followed: the file stays, the log says why.
TEST(WebResultsHttps, ARedirectToPlainHttpIsRefused)
{
    if (!net_tls_session::available()) GTEST_SKIP() << "this build has no TLS";
    ASSERT_FALSE(test_certificate_dir().empty()) << "openssl could not make the certificates";
    std::ofstream(target, std::ios::binary) << "old results";
    python_tls_server server(tls_mode::redirect_to_http, "server", "/", 443);
    ASSERT_TRUE(server.serving()) << "port 443 did not answer";
    net_web_results web;
    // Following redirects is turned on, so the refusal must come from the HTTPS-to-HTTP rule and
    // not from redirects being off.
    web.set_follow_redirects(true);
    log_capture log;
    ASSERT_EQ(web.request_https("localhost", "/doc.txt", target, test_certificate("ca.pem").c_str()),
              1);
    ASSERT_TRUE(run_fetch(web));
    EXPECT_TRUE(web.is_failed());
    // The last status is the 301 itself, because the plain HTTP location was never fetched.
    EXPECT_EQ(web.get_last_status(), 301);
    EXPECT_EQ(file_contents(target), "old results");
    EXPECT_FALSE(file_exists(temporary));
    EXPECT_NE(log.messages().find("web results /doc.txt from localhost not stored: redirect from "
                                  "HTTPS to HTTP refused: http://localhost/plain.txt\n"),
              std::string::npos)
        << log.messages();
}

// A 255-character CA file name is taken and a 256-character one is refused, so a name is never
// shortened to fit.
TEST(WebResultsHttps, RefusesACaFileNameItWouldHaveToCut)
{
    net_web_results web;
    const std::string long_name(256, 'c');
    // A return of 0 refuses the request outright, and is_idle shows that nothing was left pending.
    EXPECT_EQ(web.request_https("localhost", "/doc.txt", target, long_name.c_str()), 0);
    EXPECT_TRUE(web.is_idle());
    EXPECT_EQ(web.request_https("localhost", "/doc.txt", target, std::string(255, 'c').c_str()),
              1);
}
