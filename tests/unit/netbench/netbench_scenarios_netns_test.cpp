// The scenario routines that drive the clients, each against its fake peer inside the test's
// own network and mount namespace (fixed ports; /home/disk9 an empty tmpfs). Their pure parts
// are in netbench_scenarios_test.cpp.
#include "netbench/netbench_scenarios.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_enum_service.h"
#include "fakes/fake_ip_responder.h"
#include "fakes/fake_transd_server.h"
#include "fakes/fake_vendle_server.h"
#include "fakes/fake_web_server.h"
#include "network/client/net_transd_client.h"
#include "support/log_capture.h"
#include "support/test_files.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// The file test_transfer writes; the tests also check that no ".tmp" file is left beside it.
const std::string downloaded = "/home/disk9/test.bin";

// The scenarios wait without a limit of their own; a scenario that hangs ends the test
// process (SIGALRM) instead of stalling the suite.
class scenario_deadline {
public:
    // The process has only one pending alarm, and the destructor's alarm(0) cancels it as soon as
    // the scenario returns, so the checks after each scope are not under the limit.
    scenario_deadline() { alarm(60); }
    ~scenario_deadline() { alarm(0); }
};

// ---------------------------------------------------------------------------------------------

TEST(TransferScenario, DownloadsTheTestFileIntoDisk9)
{
    // 40000 bytes span more than one 16384-byte block (16384, 16384 and 7232), so the download
    // needs several blocks.
    const std::string content = byte_pattern(40000);
    fake_transd_script script;
    script.content = content;
    fake_transd_server server(script);
    ASSERT_TRUE(server.listening());

    log_capture log;
    {
        scenario_deadline deadline;
        // The scope ends here so the alarm is cancelled before any check runs.
        test_transfer();
    }
    EXPECT_EQ(log.messages(), "START!\nEND!\n");
    EXPECT_EQ(file_contents(downloaded), content);
    // A finished download leaves only the final file, with no ".tmp" beside it.
    EXPECT_FALSE(file_exists(downloaded + ".tmp"));
    auto sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].path, "/netbench/test.bin");
    // The session records what the client asked for: 16384-byte blocks, a 10000000 ns (10 ms)
    // delay and the end byte.
    EXPECT_EQ(sessions[0].block_size, 16384u);
    EXPECT_EQ(sessions[0].delay_ns, 10000000u);
    EXPECT_TRUE(sessions[0].end_byte);
}

TEST(TransferScenario, FailedDownloadsEndWithErrorEndAndLeaveNoFile)
{
    // send_limit is only used when serve is true; in the unserved case no server exists and the
    // connection is refused.
    struct {
        const char *name;
        bool serve;
        int64_t send_limit;
        const char *log;
    } cases[] = {
        {"server closes after 30000 of 40000 bytes", true, 30000, "START!\nERROR END!\n"},
        {"nobody listens on port 32400", false, -1, "START!\n<refused>\nERROR END!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_transd_script script;
        script.content = byte_pattern(40000);
        script.send_limit = c.send_limit;
        std::unique_ptr<fake_transd_server> server;
        // Without a server, the connection to the transfer port is refused.
        if (c.serve) {
            server = std::make_unique<fake_transd_server>(script);
            ASSERT_TRUE(server->listening());
        }
        log_capture log;
        {
            scenario_deadline deadline;
            test_transfer();
        }
        // After mark_refused_connect, the report of the refused connection reads as <refused> in
        // the expected text.
        EXPECT_EQ(mark_refused_connect(log.messages()), c.log);
        // A failed download leaves neither the final file nor its ".tmp".
        EXPECT_FALSE(file_exists(downloaded));
        EXPECT_FALSE(file_exists(downloaded + ".tmp"));
    }
}

TEST(TransferScenario, NoFreeClientIsLoggedAndNoJobIsStarted)
{
    fake_transd_script script;
    script.content = byte_pattern(1000);
    // With hold_at 0, each session stops before sending anything until release() is called once
    // for it.
    script.hold_at = 0;  // both jobs stay busy until released
    fake_transd_server server(script);
    ASSERT_TRUE(server.listening());

    net_transd_pool pool;
    // Both jobs stay busy on the held server, so transfer_with_pool must find no free client while
    // they run.
    ASSERT_NE(pool.get_file("127.0.0.1", "/a/one", "/home/disk9", 0, 0, 0), -1);
    ASSERT_NE(pool.get_file("127.0.0.1", "/a/two", "/home/disk9", 0, 0, 0), -1);
    {
        // The capture lives only in this scope, so it holds just the scenario's messages and not
        // those of the jobs' later end.
        log_capture log;
        scenario_deadline deadline;
        transfer_with_pool(pool);
        EXPECT_EQ(log.messages(), "START!\nNO FREE CLIENT!\n");
    }
    // One release for each of the two held sessions.
    server.release();
    server.release();
    // Sessions are read only once the pool is idle, so both jobs have finished with the server.
    EXPECT_TRUE(wait_until([&] { return pool.busy_count() == 0; }, 20s));
    auto sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    // Neither session asked for the scenario's path, so the scenario started no job of its own.
    for (const auto &session : sessions) EXPECT_NE(session.path, "/netbench/test.bin");
    EXPECT_FALSE(file_exists(downloaded));
}

// ---------------------------------------------------------------------------------------------

TEST(EnumStringScenario, LogsTheNumberTheServiceAnswers)
{
    struct {
        const char *answer;
        const char *line;
    } cases[] = {
        {"42", "ENUM = 42\n"},
        {"none", "ENUM = -1\n"},  // an answer without a number leaves -1
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        fake_enum_service service("127.0.0.1", c.answer);
        ASSERT_TRUE(service.listening());
        log_capture log;
        {
            scenario_deadline deadline;
            test_enum_string();
        }
        EXPECT_EQ(log.messages(), c.line);
        // Each case sends exactly one request, with this fixed text.
        EXPECT_EQ(service.requests(), std::vector<std::string>{"ATESTTEST"});
    }
}

// ---------------------------------------------------------------------------------------------

TEST(IpSearchScenario, LogsTheAnsweredNameWithTheFixedPort)
{
    struct {
        const char *answer;
        const char *line;
    } cases[] = {
        {"192.168.1.20\n", "NAME = 192.168.1.20, PORT = 30013\n"},
        {"", "NAME = 127.0.0.1, PORT = 30013\n"},  // an empty answer keeps the default
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        fake_ip_responder responder({c.answer});
        ASSERT_TRUE(responder.listening());
        log_capture log;
        {
            scenario_deadline deadline;
            test_ip_search();
        }
        EXPECT_EQ(log.messages(), c.line);
        // The responder records exactly one request, and it records it as 0.
        EXPECT_EQ(responder.requests(), std::vector<size_t>{0});
    }
}

// ---------------------------------------------------------------------------------------------

TEST(HttpGetScenario, LogsTheStatusCodeAndTheWholeBody)
{
    // 40000 line feeds come back as 80000 bytes of CR LF pairs, the body expected in the last
    // case.
    const std::string crlf_pairs = [] {
        std::string s;
        for (int i = 0; i < 40000; ++i) s += "\r\n";
        return s;
    }();
    struct {
        const char *name;
        std::string response;
        fake_web_server::ending how;
        std::string log;
    } cases[] = {
        {"three-byte body", fake_web_server::response(200, "OK", "abc", true),
         fake_web_server::ending::close, "CODE = 200\n(abc)\n"},
        {"one-byte body", fake_web_server::response(200, "OK", "x", false),
         fake_web_server::ending::close, "CODE = 200\n(x)\n"},
        {"line ends become CR LF", fake_web_server::response(200, "OK", "ab\ncd", false),
         fake_web_server::ending::close, "CODE = 200\n(ab\r\ncd)\n"},
        {"empty body", fake_web_server::response(404, "Not Found", "", true),
         fake_web_server::ending::close, "CODE = 404\n()\n"},
        {"server closes before answering", "", fake_web_server::ending::close_early,
         "CODE = 0\n()\n"},
        // 40000 line feeds come out as 80000 bytes of CR LF pairs: whole, never cut to a
        // text area.
        {"body longer than 65536 bytes with CR LF", fake_web_server::response(200, "OK", std::string(40000, '\n'), true),
         fake_web_server::ending::close, "CODE = 200\n(" + crlf_pairs + ")\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, so its recorded requests belong to this case alone.
        fake_web_server server;
        ASSERT_TRUE(server.listening());
        // The answer is set before the scenario connects, so the first request already gets it.
        server.answer(c.response, c.how);
        log_capture log;
        {
            scenario_deadline deadline;
            test_http_get("localhost", server.port(), "/netbench/index.html");
        }
        if (c.how == fake_web_server::ending::close_early) {
            // Closed before a byte came: a cut, said as such, when the connection was made; a
            // reset, said as such, when the close found the request unread.
            const std::string messages = drop_reset_report(log.messages());
            const std::string from = "http response from localhost:" + std::to_string(server.port());
            const std::string cut = from + ": closed without a response\n";
            const std::string reset = from + ": reset by the peer after 0 bytes\n";
            // Either of the two prefixes, or none, depending on when the close happens relative to
            // the connection and the request.
            EXPECT_TRUE(messages == c.log || messages == cut + c.log || messages == reset + c.log)
                << messages;
        } else {
            EXPECT_EQ(log.messages(), c.log);
        }
        // The request is checked only when the server answered; a server that closes early may not
        // have read it.
        if (c.how == fake_web_server::ending::close) {
            EXPECT_EQ(server.requests(),
                      std::vector<std::string>{"GET /netbench/index.html HTTP/1.0\r\nHost: localhost:" +
                                               std::to_string(server.port()) + "\r\n\r\n"});
        }
    }
}

TEST(HttpGetScenario, NoServerGivesCodeZeroAndAnEmptyText)
{
    log_capture log;
    {
        scenario_deadline deadline;
        // No fake server is started, so the connection is refused; the code stays 0 and the text
        // stays empty.
        test_http_get("127.0.0.1", 80, "/");
    }
    EXPECT_EQ(mark_refused_connect(log.messages()), "<refused>\nCODE = 0\n()\n");
}

// ---------------------------------------------------------------------------------------------

TEST(VendleScenario, SendsCommandOneAndLogsTheFirstReplyValue)
{
    struct {
        const char *name;
        std::string answer;
        const char *log;
    } cases[] = {
        {"one byte", std::string(1, '\x07'), "BEFIRE RECV\nRESP (7)\nDISCON!!\n"},
        {"three bytes: the first one", std::string("\x01\x02\x03"),
         "BEFIRE RECV\nRESP (1)\nDISCON!!\n"},
        {"a byte above 127", std::string(1, '\xC8'), "BEFIRE RECV\nRESP (200)\nDISCON!!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The scenario connects to this fixed port, so the fake server must use it.
        fake_vendle_server server(40001);
        ASSERT_TRUE(server.listening());
        // One scripted reply for the single command the scenario sends.
        server.script({c.answer});
        log_capture log;
        {
            scenario_deadline deadline;
            test_vendle();
        }
        EXPECT_EQ(log.messages(), c.log);
        // The only command sent is the single byte 1. Byte 0xC8 is logged as 200, so the reply
        // byte is read unsigned, where a signed char would have given -56.
        EXPECT_EQ(server.commands(), std::vector<std::string>{std::string(1, '\x01')});
    }
}

TEST(VendleScenario, NoServiceLogsOnlyTheDisconnect)
{
    log_capture log;
    {
        scenario_deadline deadline;
        test_vendle();
    }
    // With the connection refused, BEFIRE RECV is never logged, so no receive is tried.
    EXPECT_EQ(mark_refused_connect(log.messages()), "<refused>\nDISCON!!\n");
}

}  // namespace
