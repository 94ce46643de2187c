// netbench http-get against the web servers people run: stock Debian nginx, Apache 2 and
// lighttpd with their default configs (support/stock_web_server.h), each with two name-based
// sites on one address, over HTTP and over HTTPS (SNI), side by side with curl. A table of
// server x scheme x shape; each cell starts its own server in its own namespaces.
#include <strings.h>

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "network/client/net_tls_session.h"
#include "support/process.h"
#include "support/stock_web_server.h"
#include "support/test_files.h"
#include "support/tls_test_server.h"

namespace {

// /home/disk9 is the namespace's own empty tmpfs.
const char fetched_file[] = "/home/disk9/fetched";
const char curl_file[] = "/home/disk9/fetched-by-curl";
const char previous_contents[] = "what the file held before the fetch\n";

enum class shape {
    alpha_document,     // alpha.test's /doc.txt: alpha's document, not the default site's
    beta_document,      // beta.test's /doc.txt on the same address: beta's
    large_binary,       // a few MB of every byte value, stored byte for byte
    not_found,          // a 404: status 1, the file as it was
    redirect_reported,  // a 302 without --location: status 1 naming the Location, the file as it was
    redirect_followed,  // the same 302 with --location: the target's document
    other_scheme,       // a 302 to the other scheme with --location: HTTP to HTTPS is followed,
                        // HTTPS to HTTP is refused (status 1, the file as it was)
};

struct shape_row {
    shape what;
    const char *name;
    const char *host;
    const char *path;
    bool location;
};

const shape_row shapes[] = {
    {shape::alpha_document, "alpha_document", "alpha.test", "/doc.txt", false},
    {shape::beta_document, "beta_document", "beta.test", "/doc.txt", false},
    {shape::large_binary, "large_binary", "alpha.test", "/big.bin", false},
    {shape::not_found, "not_found", "alpha.test", "/missing.txt", false},
    {shape::redirect_reported, "redirect_reported", "alpha.test", "/old.txt", false},
    {shape::redirect_followed, "redirect_followed", "alpha.test", "/old.txt", true},
    {shape::other_scheme, "other_scheme_redirect", "alpha.test", "/other-scheme.txt", true},
};

struct cell {
    stock_server server;
    bool tls;
    shape_row row;
};

// What the fetch stores, or null when it must fail and leave the file as it was.
const std::string *expected_body(const cell &c)
{
    static const std::string alpha = stock_site_document("alpha.test");
    static const std::string beta = stock_site_document("beta.test");
    switch (c.row.what) {
    case shape::alpha_document: return &alpha;
    case shape::beta_document: return &beta;
    case shape::large_binary: return &stock_site_large_file();
    case shape::redirect_followed: return &alpha;
    case shape::other_scheme: return c.tls ? nullptr : &alpha;
    case shape::not_found:
    case shape::redirect_reported: return nullptr;
    }
    return nullptr;
}

std::string url(const cell &c)
{
    return std::string(c.tls ? "https://" : "http://") + c.row.host + c.row.path;
}

process_result netbench_fetch(const cell &c)
{
    std::vector<std::string> command = {NETBENCH_PATH, "http-get", "--host", c.row.host,
                                        "--port", c.tls ? "443" : "80", "--path", c.row.path,
                                        "--output", fetched_file, "--timeout", "30"};
    if (c.tls) command.insert(command.end(), {"--tls", "--cafile", test_certificate("ca.pem")});
    if (c.row.location) command.push_back("--location");
    return run_program(command);
}

// curl on the same URL: `extra` options, bounded by --max-time.
process_result curl(const cell &c, std::vector<std::string> extra)
{
    std::vector<std::string> command = {"/usr/bin/curl", "--silent", "--show-error",
                                        "--max-time", "30", "--cacert", test_certificate("ca.pem")};
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back(url(c));
    return run_program(command);
}

// The value of the Location header the server sends for `c`'s URL, as curl sees it.
std::string location_by_curl(const cell &c)
{
    process_result headers = curl(c, {"--http1.1", "--dump-header", "-", "--output", "/dev/null"});
    size_t at = 0;
    while (at < headers.out.size()) {
        size_t end = headers.out.find("\r\n", at);
        if (end == std::string::npos) end = headers.out.size();
        std::string line = headers.out.substr(at, end - at);
        at = end + 2;
        if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0)
            return line.substr(line.find_first_not_of(' ', 9));
    }
    return "";
}

class StockWebServerCell : public ::testing::TestWithParam<cell> {
protected:
    void SetUp() override
    {
        if (GetParam().tls && !net_tls_session::available()) GTEST_SKIP() << "this build has no TLS";
        ASSERT_FALSE(test_certificate_dir().empty()) << "the test certificates could not be made";
        // --cafile goes with --tls only: a redirect from HTTP to HTTPS is checked against the
        // system's CAs.
        ASSERT_TRUE(trust_only_the_test_ca());
        server.reset(new stock_web_server(GetParam().server));
        ASSERT_TRUE(server->serving()) << stock_server_name(GetParam().server)
                                       << " did not start:\n" << server->log();
        std::ofstream(fetched_file, std::ios::binary) << previous_contents;
    }

    std::unique_ptr<stock_web_server> server;
};

TEST_P(StockWebServerCell, NetbenchFetchesAsCurlDoes)
{
    const cell &c = GetParam();
    process_result run = netbench_fetch(c);
    const std::string *body = expected_body(c);
    if (body != nullptr) {
        EXPECT_EQ(run.exit_status, 0) << run.err;
        std::string stored = file_contents(fetched_file);
        EXPECT_EQ(stored.size(), body->size());
        EXPECT_TRUE(stored == *body) << "the stored document differs from the site's";
        std::vector<std::string> options = {"--output", curl_file};
        if (c.row.location) options.push_back("--location");
        process_result by_curl = curl(c, options);
        EXPECT_EQ(by_curl.exit_status, 0) << by_curl.err;
        EXPECT_TRUE(file_contents(curl_file) == stored) << "curl stored other bytes";
        return;
    }
    EXPECT_EQ(run.exit_status, 1) << run.out;
    EXPECT_EQ(file_contents(fetched_file), previous_contents);
    EXPECT_NE(run.err, "");
    switch (c.row.what) {
    case shape::not_found:
        EXPECT_NE(run.err.find("404"), std::string::npos) << run.err;
        break;
    case shape::redirect_reported: {
        std::string location = location_by_curl(c);
        ASSERT_NE(location, "") << "curl saw no Location";
        EXPECT_NE(run.err.find(location), std::string::npos)
            << run.err << "(Location: " << location << ")";
        break;
    }
    default:
        break;
    }
}

std::vector<cell> all_cells()
{
    std::vector<cell> cells;
    for (stock_server server : {stock_server::nginx, stock_server::apache2, stock_server::lighttpd})
        for (bool tls : {false, true})
            for (const shape_row &row : shapes) cells.push_back({server, tls, row});
    return cells;
}

std::string cell_name(const ::testing::TestParamInfo<cell> &info)
{
    const cell &c = info.param;
    return std::string(stock_server_name(c.server)) + (c.tls ? "_https_" : "_http_") + c.row.name;
}

INSTANTIATE_TEST_SUITE_P(StockWebServers, StockWebServerCell, ::testing::ValuesIn(all_cells()),
                         cell_name);

}  // namespace
