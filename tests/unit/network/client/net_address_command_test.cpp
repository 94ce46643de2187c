/*
 * Tests net_run_address_command, which runs a shell command and reads host, port and time-out from
 * the start of its output, and the connection thread's request_connect_command, which runs such a
 * command at each attempt to choose where to connect. The parser cases first set every field to a
 * marker, so a field the output lacks is seen to keep its value. The thread cases use the loopback
 * peers and the recording thread from connect_thread_support.h and check the online state, the
 * number of error hooks, and the host and port the thread reports.
 */
#include "network/client/net_address_command.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "unit/network/client/connect_thread_support.h"

namespace {

// What the command prints, read field by field; the fields it does not give stay as they were.
TEST(AddressCommand, ReadsHostPortAndTimeOutFromTheStartOfTheOutput)
{
    // 130 characters are more than the host field holds: the host keeps its first 127, and the
    // count of 1 shows that no field after it is read.
    const std::string long_word(130, 'h');
    const struct {
        const char *name;
        std::string command;
        int fields;
        std::string host;
        int port;
        int timeout_seconds;
    } cases[] = {
        {"all three", "echo 10.0.0.5 32400 20", 3, "10.0.0.5", 32400, 20},
        {"spread over lines", "printf 'server.example\\n\\t30500\\n 5 trailing words'", 3, "server.example", 30500, 5},
        {"host only", "echo 10.0.0.5", 1, "10.0.0.5", -7, -8},
        {"port not a number", "echo 10.0.0.5 port 20", 1, "10.0.0.5", -7, -8},
        {"no time-out", "echo 10.0.0.5 32400", 2, "10.0.0.5", 32400, -8},
        {"nothing printed", "true", 0, "before", -7, -8},
        {"a word longer than the field", "echo " + long_word + " 1 2", 1, long_word.substr(0, 127), -7, -8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        net_address_command_output out;
        // Markers ("before", -7, -8) make a field the command did not give show as unchanged.
        snprintf(out.host, sizeof out.host, "%s", "before");
        out.port = -7;
        out.timeout_seconds = -8;
        EXPECT_EQ(net_run_address_command(c.command.c_str(), &out), c.fields);
        EXPECT_EQ(std::string(out.host), c.host);
        EXPECT_EQ(out.port, c.port);
        EXPECT_EQ(out.timeout_seconds, c.timeout_seconds);
    }
}

// The connection thread takes where to connect from the command at each attempt.
TEST(ConnectThread, AddressCommandGivesHostAndPort)
{
    listening_port server;
    recording_thread thread;
    ASSERT_TRUE(thread.start());
    std::string command = "echo 127.0.0.1 " + std::to_string(server.port()) + " 5";
    ASSERT_TRUE(thread.request_connect_command(command.c_str(), 1));
    ASSERT_TRUE(wait_until([&] { return thread.is_connect_done(); }));
    EXPECT_TRUE(thread.is_online());
    EXPECT_EQ(thread.host_text(), "127.0.0.1");
    int port = 0;
    // The port comes from the command's output, not from any earlier request.
    thread.get_port(&port);
    EXPECT_EQ(port, server.port());
    // The server accepts a connection, so the thread really connected to the port the command
    // gave.
    EXPECT_NE(server.accept_one(), -1);
    ASSERT_TRUE(thread.request_disconnect());
    EXPECT_TRUE(wait_until([&] { return thread.is_disconnect_done(); }));
    EXPECT_TRUE(thread.stop());
}

// A field the command leaves out keeps what it was: empty after construction (the resolution
// then fails), or what the last request gave.
TEST(ConnectThread, AddressCommandOutputMissingAFieldKeepsItsValue)
{
    listening_port server;
    recording_thread thread;
    ASSERT_TRUE(thread.start());
    // "true" prints nothing, so the host is still empty from construction; the attempt fails with
    // one error hook and the thread goes offline.
    ASSERT_TRUE(thread.request_connect_command("true", 1));
    ASSERT_TRUE(wait_until([&] { return thread.is_connect_done() && thread.is_offline(); }));
    EXPECT_EQ(thread.count("error"), 1);
    EXPECT_EQ(thread.host_text(), "");

    // A plain connect sets host and port, which the commands below then keep when they leave them
    // out.
    ASSERT_TRUE(connect_and_wait(thread, server.port()));
    ASSERT_TRUE(thread.is_online());
    ASSERT_TRUE(thread.request_disconnect());
    ASSERT_TRUE(wait_until([&] { return thread.is_disconnect_done() && thread.is_offline(); }));

    // Host only with a newline, host only without one, and nothing at all: each attempt keeps the
    // port set by the plain connect above.
    const char *commands[] = {"echo 127.0.0.1", "printf 127.0.0.1", "true"};
    for (const char *command : commands) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(thread.request_connect_command(command, 1));
        ASSERT_TRUE(wait_until([&] { return thread.is_connect_done(); }));
        EXPECT_TRUE(thread.is_online());
        int port = 0;
        thread.get_port(&port);
        EXPECT_EQ(port, server.port());
        ASSERT_TRUE(thread.request_disconnect());
        ASSERT_TRUE(wait_until([&] { return thread.is_disconnect_done() && thread.is_offline(); }));
    }
    // Still only the one error from the first attempt, so none of the three commands failed.
    EXPECT_EQ(thread.count("error"), 1);
    EXPECT_TRUE(thread.stop());
}

TEST(ConnectThread, AddressCommandThatDoesNotRunFailsTheAttempt)
{
    recording_thread thread;
    ASSERT_TRUE(thread.start());
    // The shell starts but the command is not found; its stderr is discarded and no output comes,
    // so the attempt fails.
    ASSERT_TRUE(thread.request_connect_command("/nonexistent/address-command 2>/dev/null", 1));
    ASSERT_TRUE(wait_until([&] { return thread.is_connect_done() && thread.is_offline(); }));
    EXPECT_FALSE(thread.is_online());
    EXPECT_EQ(thread.count("error"), 1);
    EXPECT_EQ(thread.host_text(), "");
    EXPECT_TRUE(thread.stop());
}

// popen itself fails when the process has no descriptor left for its pipe.
TEST(ConnectThread, AddressCommandThatCannotStartIsReported)
{
    recording_thread thread;
    ASSERT_TRUE(thread.start());
    log_capture log;

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // With the soft limit at 64, dup fills the free descriptors until it fails or 64 are taken,
    // leaving popen no descriptor for its pipe.
    for (int fd; fillers.size() < 64 && (fd = dup(2)) != -1;) fillers.push_back(fd);

    bool requested = thread.request_connect_command("echo 127.0.0.1 1 1", 1);
    bool done = requested && wait_until([&] { return thread.is_connect_done(); });

    // The descriptors and the limit are restored before the first assertion, since a failing
    // ASSERT returns at once and would leave the process short of descriptors.
    for (int fd : fillers) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(done);
    EXPECT_FALSE(thread.is_online());
    EXPECT_EQ(thread.count("error"), 1);
    EXPECT_EQ(thread.host_text(), "");
    std::string messages = log.messages();
    // The attempt reports the system error text (EMFILE) through the log, together with the
    // connection thread's source name and a number.
    EXPECT_TRUE(std::regex_search(
        messages,
        std::regex("^Error: network/client/net_connect_thread\\([0-9]+\\): Too many open files\n")))
        << messages;
    EXPECT_TRUE(thread.stop());
}

}  // namespace
