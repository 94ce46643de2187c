// Web results fetcher against the scriptable web server on port 80 of the test's own network
// namespace, writing under the namespace's own /home/disk9. Over HTTPS:
// net_web_results_https_netns_test.cpp.
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "fakes/fake_web_server.h"
#include "network/client/net_http_client.h"
#include "network/client/net_web_results.h"
#include "support/client_driver.h"
#include "support/connection_watch.h"
#include "support/fake_clock.h"
#include "support/fault_proxy.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/test_files.h"
#include "support/wait.h"
#include "network/system/net_file_replace.h"

namespace {

using std::chrono::milliseconds;

const char target[] = "/home/disk9/results.txt";
const char temporary[] = "/home/disk9/results.txt.tmp";

bool exists(const char *name)
{
    struct stat info;
    return stat(name, &info) == 0;
}

std::string contents(const char *name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_file(const char *name, const std::string &text)
{
    std::ofstream(name, std::ios::binary) << text;
}

class WebResults : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listening()) << "port 80 is taken"; }

    fake_web_server server{80};
    connection_watch connection;  // outlives the fetcher's thread
    net_web_results web;
};

}  // namespace

TEST_F(WebResults, StoresA2xxBodyWithCrLfLineEndsThroughATemporaryFile)
{
    server.answer(fake_web_server::response(200, "OK", "OK\n", true));
    ASSERT_EQ(web.request("127.0.0.1", "/result", target), 1);
    ASSERT_TRUE(run_fetch(web));
    EXPECT_EQ(web.get_status(), net_web_results::WEB_DONE);
    EXPECT_EQ(contents(target), "OK\r\n");
    EXPECT_FALSE(exists(temporary));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /result HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(WebResults, OnlyA2xxStatusReplacesTheFile)
{
    struct code_case {
        int code;
        bool stored;
    } cases[] = {{200, true}, {299, true}, {199, false}, {300, false}, {404, false}, {500, false}};
    for (const code_case &c : cases) {
        SCOPED_TRACE(c.code);
        write_file(target, "old");
        server.answer(fake_web_server::response(c.code, "X", "new", false));
        log_capture log;
        ASSERT_EQ(web.request("127.0.0.1", "/", target), 1);
        ASSERT_TRUE(run_fetch(web));
        EXPECT_EQ(contents(target), c.stored ? "new" : "old");
        EXPECT_FALSE(exists(temporary));
        EXPECT_EQ(web.is_failed(), !c.stored);
        // A 1xx answer is interim: the final one never came.
        const bool interim = c.code < 200;
        EXPECT_EQ(web.get_last_status(), interim ? 0 : c.code);
        const std::string logged =
            interim ? "web results / from 127.0.0.1 not stored: response cut short"
                    : "web results / from 127.0.0.1 not stored: status " + std::to_string(c.code) +
                          "\n";
        EXPECT_EQ(log.messages().find(logged) != std::string::npos, !c.stored) << log.messages();
    }
}

// Text mode stores a body whole with CR LF line ends or not at all (a NUL byte, or a CR LF
// form over 65535 bytes, fails the fetch with its reason); raw mode stores any body exactly as
// sent, of any size, through the temporary file.
TEST_F(WebResults, EachBodyIsStoredWholeOrNotAtAll)
{
    std::string lines;
    for (int i = 0; i < 6000; ++i) lines += "123456789\n";  // 66 000 bytes with CR LF
    std::string binary;
    for (int i = 0; i < 300000; ++i) binary += static_cast<char>((i * 7) % 256);
    const std::string nul("ab\0cd", 5);
    struct body_case {
        const char *name;
        bool raw;
        std::string body;
        bool with_length;  // Content-Length sent, else the close ends the body
        std::string stored;  // empty: the file stays as it was
        const char *logged;
    } cases[] = {
        {"text, NUL", false, nul, false, "", "not stored: the body holds a NUL byte"},
        {"raw, NUL", true, nul, false, nul, nullptr},
        {"text, 70000 bytes", false, std::string(70000, 'x'), true, "",
         "not stored: response too large (too large: the body exceeds 65536 bytes)"},
        {"raw, 70000 bytes", true, std::string(70000, 'x'), true, std::string(70000, 'x'), nullptr},
        {"text, lines past 65535 with CR LF", false, lines, true, "",
         "not stored: too large: 66000 bytes with CR LF line ends, at most 65535"},
        {"raw, lines kept as sent", true, lines, true, lines, nullptr},
        {"raw, 300000 bytes of every value, to the close", true, binary, false, binary, nullptr},
        {"text, 65535 bytes", false, std::string(65535, 'y'), true, std::string(65535, 'y'),
         nullptr},
    };
    for (const body_case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(target, "old");
        const std::string head =
            c.with_length ? "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) +
                                "\r\n\r\n"
                          : std::string("HTTP/1.0 200 OK\r\n\r\n");
        server.answer(head + c.body);
        web.set_raw(c.raw);
        log_capture log;
        ASSERT_EQ(web.request("127.0.0.1", "/", target), 1);
        ASSERT_TRUE(run_fetch(web));
        EXPECT_TRUE(contents(target) == (c.stored.empty() ? "old" : c.stored))
            << contents(target).size() << " bytes stored";
        EXPECT_FALSE(exists(temporary));
        EXPECT_EQ(web.is_failed(), c.stored.empty());
        if (c.logged) {
            EXPECT_NE(log.messages().find(c.logged), std::string::npos) << log.messages();
        }
    }
    web.set_raw(false);
}

// A body cut short of its Content-Length, by a clean close or a reset, never replaces the file:
// the fetch fails, no temporary file stays, and the next fetch stores its whole body.
TEST_F(WebResults, BodyShortOfItsContentLengthLeavesTheFileAlone)
{
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 30000\r\n\r\n";
    struct short_case {
        const char *name;
        std::string response;
        const char *logged;
    } cases[] = {
        {"10000 of 30000", head + std::string(10000, 'n'),
         "http response from 127.0.0.1:80: cut at 10000 of 30000 bytes\n"
         "web results / from 127.0.0.1 not stored: response cut short (cut at 10000 of 30000 "
         "bytes)\n"},
        {"header only", head,
         "http response from 127.0.0.1:80: cut at 0 of 30000 bytes\n"
         "web results / from 127.0.0.1 not stored: response cut short (cut at 0 of 30000 "
         "bytes)\n"},
        {"closed after the status line", "HTTP/1.0 200 OK\r\n",
         "web results / from 127.0.0.1 not stored: response cut short (cut inside the header "
         "after 17 bytes)\n"},
        {"closed before the Content-Length line", "HTTP/1.0 200 OK\r\nServer: s\r\n",
         "web results / from 127.0.0.1 not stored: response cut short (cut inside the header "
         "after 28 bytes)\n"},
    };
    for (const short_case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(target, "old");
        server.answer(c.response);
        log_capture log;
        ASSERT_EQ(web.request("127.0.0.1", "/", target), 1);
        ASSERT_TRUE(run_fetch(web));
        EXPECT_EQ(contents(target), "old");
        EXPECT_FALSE(exists(temporary));
        EXPECT_TRUE(web.is_failed());
        EXPECT_NE(log.messages().find(c.logged), std::string::npos) << log.messages();

        server.answer(head + std::string(30000, 'w'));
        ASSERT_EQ(web.request("127.0.0.1", "/", target), 1);
        ASSERT_TRUE(run_fetch(web));
        EXPECT_EQ(contents(target), std::string(30000, 'w'));
        EXPECT_FALSE(web.is_failed());
    }
}

// A server that accepts the request and never answers (or stops mid-body) ends the fetch after
// the HTTP client's answer time-out, on the fake clock: nothing stored, the failure logged.
TEST_F(WebResults, SilentServerEndsTheFetchAfterTheAnswerTimeout)
{
    const long start = 1700000000;
    const char *sent[] = {"", "HTTP/1.0 200 OK\r\n\r\npart of the body"};
    for (const char *before_silence : sent) {
        SCOPED_TRACE(before_silence);
        fake_clock clock(start);
        write_file(target, "old");
        server.answer(before_silence, fake_web_server::ending::hold_open);
        log_capture log;
        ASSERT_EQ(web.request("127.0.0.1", "/", target), 1);
        ASSERT_TRUE(wait_until(
            [&] {
                web.step();
                return web.get_status() == net_web_results::WEB_GET && server.requests().size() > 0;
            },
            milliseconds(10000)));
        // The limit counts from the last byte that came: the clock moves once none can.
        ASSERT_TRUE(connection.wait_until_at_rest([&] { return strlen(before_silence); },
                                                  milliseconds(10000)));
        expect_ends_at(clock, start, net_http_client::default_answer_timeout, [&] {
            web.step();
            return web.is_idle();
        });
        EXPECT_EQ(contents(target), "old");
        EXPECT_FALSE(exists(temporary));
        EXPECT_TRUE(web.is_failed());
        EXPECT_NE(log.messages().find("web results / from 127.0.0.1 not stored: no answer in time "
                                      "(nothing came for 30 s"),
                  std::string::npos)
            << log.messages();
        server.release();
    }
}

TEST(WebResultsOffline, FailedConnectEndsTheFetchWithoutAFile)
{
    net_web_results web;  // nobody listens on port 80: the connection is refused
    ASSERT_EQ(web.request("127.0.0.1", "/", target), 1);
    ASSERT_TRUE(run_fetch(web));
    EXPECT_EQ(web.get_status(), net_web_results::WEB_DONE);
    EXPECT_FALSE(exists(target));
    EXPECT_FALSE(exists(temporary));
    EXPECT_TRUE(web.is_failed());
}

TEST_F(WebResults, RefusesARequestWhileOneIsPendingOrUnderWay)
{
    server.answer(fake_web_server::response(200, "OK", "x", true),
                  fake_web_server::ending::hold_open);
    EXPECT_TRUE(web.is_idle());
    ASSERT_EQ(web.request("127.0.0.1", "/first", target), 1);
    EXPECT_FALSE(web.is_idle());
    EXPECT_EQ(web.request("127.0.0.1", "/second", target), 0);  // pending
    web.step();
    web.step();
    EXPECT_EQ(web.get_status(), net_web_results::WEB_CONNECT);
    EXPECT_EQ(web.request("127.0.0.1", "/second", target), 0);
    ASSERT_TRUE(wait_until(
        [&] {
            web.step();
            return web.get_status() == net_web_results::WEB_GET;
        },
        milliseconds(10000)));
    EXPECT_EQ(web.request("127.0.0.1", "/second", target), 0);
    server.release();
    ASSERT_TRUE(run_fetch(web));
    EXPECT_EQ(contents(target), "x");
    server.answer(fake_web_server::response(200, "OK", "y", true));
    EXPECT_EQ(web.request("127.0.0.1", "/second", target), 1);  // accepted again in WEB_DONE
    ASSERT_TRUE(run_fetch(web));
    EXPECT_EQ(contents(target), "y");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1], "GET /second HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

// Deleting the fetcher while its fetch waits for the server's close ends the connection: the
// server sees it end, and no file is written.
TEST_F(WebResults, DeletingTheFetcherMidFetchEndsTheConnection)
{
    server.answer(fake_web_server::response(200, "OK", "x", true), fake_web_server::ending::hold_open);
    auto fetcher = std::make_unique<net_web_results>();
    ASSERT_EQ(fetcher->request("127.0.0.1", "/held", target), 1);
    ASSERT_TRUE(wait_until(
        [&] {
            fetcher->step();
            return fetcher->get_status() == net_web_results::WEB_GET;
        },
        milliseconds(10000)));
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1; }, milliseconds(10000)));
    fetcher.reset();
    EXPECT_TRUE(wait_until([&] { return server.client_ended() == 1; }, milliseconds(10000)));
    EXPECT_FALSE(exists(target));
}

TEST_F(WebResults, UserAgentIsKeptCutToFifteenCharacters)
{
    struct agent_case {
        const char *set;  // null: not set before this fetch
        const char *line;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"Agent/1", "User-Agent: Agent/1\r\n"},
        {"", "User-Agent: Agent/1\r\n"},  // an empty agent keeps the previous one
        {"ABCDEFGHIJKLMNOPQRST", "User-Agent: ABCDEFGHIJKLMNO\r\n"},
    };
    server.answer(fake_web_server::response(200, "OK", "x", true));
    size_t index = 0;
    for (const agent_case &c : cases) {
        SCOPED_TRACE(c.line);
        if (c.set) web.set_user_agent(c.set);
        ASSERT_EQ(web.request("127.0.0.1", "/p", target), 1);
        ASSERT_TRUE(run_fetch(web));
        std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), index + 1);
        EXPECT_EQ(requests[index],
                  std::string("GET /p HTTP/1.0\r\nHost: 127.0.0.1\r\n") + c.line + "\r\n");
        ++index;
    }
}

// A text that does not fit is refused, never cut: a cut host name may be another server, a
// cut path another document, a cut file name another file.
TEST_F(WebResults, TextsLongerThan127CharactersAreRefused)
{
    server.answer(fake_web_server::response(200, "OK", "x", true));
    const std::string long_host(128, 'h');
    const std::string long_path = "/" + std::string(127, 'p');
    const std::string long_file = "/home/disk9/" + std::string(116, 'f');
    log_capture log;
    EXPECT_EQ(web.request(long_host.c_str(), "/", target), 0);
    EXPECT_EQ(web.request("127.0.0.1", long_path.c_str(), target), 0);
    EXPECT_EQ(web.request("127.0.0.1", "/", long_file.c_str()), 0);
    EXPECT_NE(log.messages().find("web results request refused: host, path or file longer than "
                                  "127 characters"),
              std::string::npos)
        << log.messages();
    EXPECT_TRUE(web.is_idle());
    const std::string path = long_path.substr(0, 127);  // 127 characters fit
    ASSERT_EQ(web.request("127.0.0.1", path.c_str(), target), 1);
    ASSERT_TRUE(run_fetch(web));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

// Redirects: followed when asked (to another port, by an absolute or relative Location),
// at most 5 times; otherwise the redirect fails the fetch with its Location logged.
TEST_F(WebResults, RedirectsAreFollowedOnlyWhenAsked)
{
    fake_web_server other(8080);
    ASSERT_TRUE(other.listening());
    other.answer(fake_web_server::response(200, "OK", "moved here", true));
    const std::string moved = "HTTP/1.0 301 Moved\r\nLocation: http://127.0.0.1:8080/new\r\n"
                              "Content-Length: 0\r\n\r\n";
    struct redirect_case {
        const char *name;
        bool follow;
        std::string answer;  // of the server on port 80
        const char *stored;  // null: the file stays
        const char *logged;
        int last_status;
        size_t asked;  // requests the server on port 80 got
    } cases[] = {
        {"not followed", false, moved, nullptr,
         "not stored: status 301, Location: http://127.0.0.1:8080/new\n", 301, 1},
        {"followed", true, moved, "moved here", nullptr, 200, 1},
        {"a loop", true, "HTTP/1.0 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n",
         nullptr, "not stored: more than 5 redirects\n", 302, 6},
        {"a Location that cannot be followed", true,
         "HTTP/1.0 307 Temporary\r\nLocation: ftp://x/y\r\nContent-Length: 0\r\n\r\n", nullptr,
         "not stored: status 307, Location: ftp://x/y\n", 307, 1},
    };
    for (const redirect_case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(target, "old");
        server.answer(c.answer);
        web.set_follow_redirects(c.follow);
        const size_t asked_before = server.requests().size();
        log_capture log;
        ASSERT_EQ(web.request("127.0.0.1", "/", target), 1);
        ASSERT_TRUE(run_fetch(web));
        EXPECT_EQ(contents(target), c.stored ? c.stored : "old");
        EXPECT_FALSE(exists(temporary));
        EXPECT_EQ(web.is_failed(), c.stored == nullptr);
        EXPECT_EQ(web.get_last_status(), c.last_status);
        if (c.logged) {
            EXPECT_NE(log.messages().find(c.logged), std::string::npos) << log.messages();
        }
        ASSERT_EQ(server.requests().size() - asked_before, c.asked);
        if (c.asked > 1) {
            EXPECT_EQ(server.requests().back(), "GET /again HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        }
    }
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0], "GET /new HTTP/1.0\r\nHost: 127.0.0.1:8080\r\n\r\n");
    web.set_follow_redirects(false);
}

TEST_F(WebResults, FileFailuresAreReportedAndLeaveTheTargetAlone)
{
    mkdir("/home/disk9/a_directory", 0755);
    struct failure_case {
        const char *file;
        const char *error;
    } cases[] = {
        {"/home/disk9/missing/results.txt", "): No such file or directory\n"},  // open
        {"/home/disk9/a_directory", "): Is a directory\n"},                        // rename
    };
    server.answer(fake_web_server::response(200, "OK", "x", true));
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.file);
        log_capture log;
        ASSERT_EQ(web.request("127.0.0.1", "/", c.file), 1);
        ASSERT_TRUE(run_fetch(web));
        std::string messages = log.messages();
        EXPECT_NE(messages.find("Error: network/system/net_arcade_misc("), std::string::npos)
            << messages;
        EXPECT_NE(messages.find(c.error), std::string::npos) << messages;
        // Nothing half-stored stays beside the target.
        EXPECT_FALSE(exists((std::string(c.file) + ".tmp").c_str()));
        EXPECT_TRUE(web.is_failed());
        EXPECT_NE(messages.find("web results / from 127.0.0.1 not stored: file not written\n"),
                  std::string::npos)
            << messages;
    }
    struct stat info;
    ASSERT_EQ(stat("/home/disk9/a_directory", &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

// What stands at "<file>.tmp" is not the fetcher's: a link planted there and a file of the
// user's stay as they were. Text mode, whose temporary file has that name, fails the fetch
// naming it; raw mode writes to a name of its own and replaces the file as ever.
TEST_F(WebResults, WhatOthersPutAtTheTemporaryNameStaysAsItWas)
{
    const planted_kind link = planted_kind::link, own_file = planted_kind::own_file;
    struct planted_case {
        const char *name;
        bool raw;
        planted_kind planted;
        int code;
        bool stored;
    } cases[] = {
        {"text, a link", false, link, 200, false},
        {"text, the user's file", false, own_file, 200, false},
        {"raw, a link", true, link, 200, true},
        {"raw, the user's file", true, own_file, 200, true},
        {"raw, a link, 404", true, link, 404, false},
    };
    for (const planted_case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(target, "old");
        planted_file planted(temporary, c.planted);
        server.answer(fake_web_server::response(c.code, "X", "new", false));
        log_capture log;
        web.set_raw(c.raw);
        ASSERT_EQ(web.request("127.0.0.1", "/", target), 1);
        ASSERT_TRUE(run_fetch(web));
        const std::string messages = log.messages();
        EXPECT_EQ(web.is_failed(), !c.stored);
        EXPECT_EQ(contents(target), c.stored ? "new" : "old");
        planted.expect_untouched();
        std::vector<std::string> expected = planted.names();
        expected.push_back("results.txt");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(directory_entries("/home/disk9"), expected) << "something was left behind";
        if (!c.raw) {
            EXPECT_NE(messages.find("Error: network/system/net_arcade_misc("), std::string::npos)
                << messages;
            EXPECT_NE(messages.find("cannot create /home/disk9/results.txt.tmp: something of that "
                                    "name is in the way (left as it is)\n"),
                      std::string::npos)
                << messages;
            EXPECT_NE(messages.find("web results / from 127.0.0.1 not stored: file not written\n"),
                      std::string::npos)
                << messages;
        }
        for (const std::string &name : planted.names()) unlink(("/home/disk9/" + name).c_str());
    }
}

// An owner that sleeps in wait() between steps follows the client's progress without stepping
// in a tight loop.
TEST_F(WebResults, OwnerSleepingBetweenStepsFetchesInFewSteps)
{
    server.answer(fake_web_server::response(200, "OK", "OK\n", true));
    ASSERT_EQ(web.request("127.0.0.1", "/result", target), 1);
    int steps = 0;
    for (; steps < 1000; ++steps) {
        web.step();
        if (web.is_idle()) break;
        web.wait();
    }
    EXPECT_TRUE(web.is_idle());
    EXPECT_EQ(contents(target), "OK\r\n");
    EXPECT_LT(steps, 60) << "stepped without sleeping";
}

// The fetcher behind a fault-injecting proxy on port 80, one fault per row: a failed fetch never
// touches the file and leaves no temporary file, the failure is seen at once or at the HTTP
// client's answer time-out (fake clock), the next fetch stores the whole body, and deleting the
// fetcher mid-fetch is prompt and leaves no descriptor.
TEST(WebResultsFaults, EachFaultLeavesTheFileAloneAndTheNextFetchStores)
{
    const long start = 1700000000;
    const std::string body(300, 'n');
    const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: 300\r\n\r\n" + body;
    using F = tcp_fault;
    const fault_way to_client = fault_way::to_client, to_server = fault_way::to_server;
    const long timeout = net_http_client::default_answer_timeout;
    struct row {
        const char *name;
        tcp_fault_plan plan;
        long notice_seconds;  // 0: at once
        bool stored;
    } rows[] = {
        {"no fault", {F::none, to_client, 0, 0}, 0, true},
        {"delay 50 ms", {F::delay, to_client, 0, 50}, 0, true},
        {"one byte at a time", {F::byte_at_a_time, to_client, 0, 0}, 0, true},
        {"FIN after 150 bytes", {F::fin_after, to_client, 150, 0}, 0, false},
        {"RST after 150 bytes", {F::rst_after, to_client, 150, 0}, 0, false},
        {"FIN before the request", {F::fin_after, to_server, 0, 0}, 0, false},
        {"silent after 150 bytes", {F::silence_after, to_client, 150, 0}, timeout, false},
        {"request never delivered", {F::silence_after, to_server, 0, 0}, timeout, false},
        {"accepts, never answers", {F::accept_never_answer, to_client, 0, 0}, timeout, false},
        {"refused", {F::refuse, to_client, 0, 0}, 0, false},
    };
    fake_web_server server;
    ASSERT_TRUE(server.listening());
    server.answer(response);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_clock clock(start);
        write_file(target, "old");
        const int descriptors = open_descriptor_count();
        {
            tcp_fault_proxy proxy(r.plan, server.port(), 80);
            ASSERT_TRUE(proxy.ready());
            connection_watch connection;  // outlives the fetcher's thread
            auto web = std::make_unique<net_web_results>();
            auto step_until_idle = [&](milliseconds limit) {
                return wait_until(
                    [&] {
                        web->step();
                        return web->is_idle();
                    },
                    limit);
            };
            ASSERT_EQ(web->request("127.0.0.1", "/doc", target), 1);
            if (r.notice_seconds > 0) {
                ASSERT_TRUE(wait_until(
                    [&] {
                        web->step();
                        return web->get_status() == net_web_results::WEB_GET;
                    },
                    milliseconds(10000)));
                ASSERT_TRUE(connection.wait_until_at_rest(
                    [&] { return proxy.forwarded(to_client); }, milliseconds(10000)));
                expect_ends_at(clock, start, r.notice_seconds, [&] {
                    web->step();
                    return web->is_idle();
                });
            } else {
                EXPECT_TRUE(step_until_idle(milliseconds(10000)));
            }
            EXPECT_EQ(contents(target), r.stored ? body : "old");
            EXPECT_FALSE(exists(temporary));
            EXPECT_EQ(web->is_failed(), !r.stored);

            // Recovered: the next fetch stores the whole body.
            proxy.set_plan({});
            ASSERT_EQ(web->request("127.0.0.1", "/doc", target), 1);
            EXPECT_TRUE(step_until_idle(milliseconds(10000)));
            EXPECT_EQ(contents(target), body);
            EXPECT_FALSE(web->is_failed());

            // Deleted while a fetch waits on a silent server: prompt.
            proxy.set_plan({F::accept_never_answer, to_client, 0, 0});
            ASSERT_EQ(web->request("127.0.0.1", "/doc", target), 1);
            ASSERT_TRUE(wait_until(
                [&] {
                    web->step();
                    return web->get_status() == net_web_results::WEB_GET;
                },
                milliseconds(10000)));
            const auto before = std::chrono::steady_clock::now();
            web.reset();
            EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
            EXPECT_FALSE(exists(temporary));
        }
        EXPECT_TRUE(descriptors_return_to(descriptors))
            << "a descriptor was left open: " << open_descriptor_count() << " of " << descriptors;
    }
}

// An owner that ends on SIGTERM or SIGINT and calls net_file_replace::remove_unfinished from
// its handler (as netbench does) takes the unfinished temporary file of a raw fetch along.
// The owner is a child process, forked before this test starts any thread.
namespace {

void end_by_signal_in_child(int signal_number)
{
    net_file_replace::remove_unfinished();
    raise(signal_number);
}

// The child: waits for `go`, then fetches raw into the target until the signal ends it.
[[noreturn]] void fetch_until_ended(int go)
{
    char byte;
    if (read(go, &byte, 1) != 1) _exit(2);
    struct sigaction action {};
    action.sa_handler = end_by_signal_in_child;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    net_web_results web;
    web.set_raw(true);
    if (web.request("127.0.0.1", "/", target) != 1) _exit(3);
    for (int steps = 0; steps < 1000000 && !(web.is_idle() && steps > 0); ++steps) {
        web.step();
        web.wait();
    }
    _exit(4);  // the fetch ended by itself: the test's signal came too late
}

}  // namespace

TEST(WebResultsInterrupted, TheOwnersHandlerLeavesNothingOfTheFetchBehind)
{
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal_number));
        write_file(target, "old");
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            close(go[1]);
            fetch_until_ended(go[0]);
        }
        close(go[0]);
        {
            // Half the body, then the connection stays open.
            fake_web_server server{80};
            ASSERT_TRUE(server.listening());
            server.answer("HTTP/1.0 200 OK\r\nContent-Length: 6000\r\n\r\n" + std::string(3000, 'h'),
                          fake_web_server::ending::hold_open);
            ASSERT_EQ(write(go[1], "g", 1), 1);
            close(go[1]);
            // The fetcher's own temporary file holds the half body.
            const bool midway = wait_until(
                [] {
                    for (const std::string &name : directory_entries("/home/disk9"))
                        if (name != "results.txt" && contents(("/home/disk9/" + name).c_str()).size() == 3000)
                            return true;
                    return false;
                },
                std::chrono::seconds(20));
            EXPECT_TRUE(midway) << "the body never reached a temporary file";
            EXPECT_EQ(end_by_signal(pid, signal_number), signal_number);
            server.release();
        }
        EXPECT_EQ(contents(target), "old");
        EXPECT_EQ(directory_entries("/home/disk9"), std::vector<std::string>{"results.txt"})
            << "something was left behind";
    }
}
