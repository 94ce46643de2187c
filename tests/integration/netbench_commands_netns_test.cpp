// netbench's commands whose peers sit on fixed ports, or that broadcast, run as an operator
// runs them against fake peers in the test's own network and mount namespaces (/home/disk9 an
// empty tmpfs); http-get also against a web server this project did not write. Those on ports
// of the system's choosing: netbench_commands_test.cpp.
#include <arpa/inet.h>
#include <netdb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_enum_service.h"
#include "fakes/fake_ip_responder.h"
#include "fakes/fake_transd_server.h"
#include "fakes/fake_vendle_server.h"
#include "network/client/net_tls_session.h"
#include "support/bound_socket.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/python_http_server.h"
#include "support/test_files.h"
#include "support/tls_test_server.h"
#include "support/wait.h"

namespace {

// Takes the arguments by value, so putting the program path in front never changes the caller's
// vector.
process_result netbench(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), NETBENCH_PATH);
    return run_program(arguments);
}

// ---------------------------------------------------------------------------------------------

TEST(NetbenchTransfer, GetWithTheTestValuesDownloadsTheTestFile)
{
    fake_transd_script script;
    // 40000 bytes span more than two blocks of the default 16384, so the download takes several
    // blocks.
    script.content = byte_pattern(40000);
    fake_transd_server server(script);
    ASSERT_TRUE(server.listening());

    process_result run = netbench({"transfer", "get"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "localhost:/netbench/test.bin -> /home/disk9/test.bin, 40000 bytes\n");
    EXPECT_EQ(strip_stamps(run.err), "START!\nEND!\n");
    EXPECT_EQ(file_contents("/home/disk9/test.bin"), script.content);
    auto sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].path, "/netbench/test.bin");
    // With no options netbench sends block size 16384 and a delay of 10000000 ns to the server.
    EXPECT_EQ(sessions[0].block_size, 16384u);
    EXPECT_EQ(sessions[0].delay_ns, 10000000u);
}

TEST(NetbenchTransfer, GetTakesTheOperatorsValues)
{
    fake_transd_script script;
    script.content = byte_pattern(5000);
    fake_transd_server server(script);
    ASSERT_TRUE(server.listening());
    // The tmpfs starts empty, so the target directory must exist first; the local name is the
    // remote path's last part: /srv/data.bin becomes /home/disk9/in/data.bin.
    mkdir("/home/disk9/in", 0755);

    process_result run =
        netbench({"transfer", "get", "--host", "127.0.0.1", "--path", "/srv/data.bin", "--dir",
                  "/home/disk9/in", "--block-size", "4096", "--delay-ns", "0"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "127.0.0.1:/srv/data.bin -> /home/disk9/in/data.bin, 5000 bytes\n");
    EXPECT_EQ(file_contents("/home/disk9/in/data.bin"), script.content);
    auto sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].path, "/srv/data.bin");
    EXPECT_EQ(sessions[0].block_size, 4096u);
    EXPECT_EQ(sessions[0].delay_ns, 0u);
}

TEST(NetbenchTransfer, FailedDownloadsEndWithStatusOneAndTheirReason)
{
    // Per case: serve false starts no server, so the connection is refused; send_limit cuts the
    // sent content short (-1 in rows with no cut); silent makes the server send nothing; log is
    // the stamp-stripped standard error before the final reason line.
    struct {
        const char *name;
        bool serve;
        int64_t send_limit;
        bool silent;
        std::vector<std::string> options;
        const char *log;
        const char *reason;
    } cases[] = {
        {"server closes after 30000 of 40000 bytes", true, 30000, false, {},
         "START!\nERROR END!\n", "the transfer from localhost failed"},
        {"nobody listens", false, -1, false, {}, "START!\n<refused>\nERROR END!\n",
         "the transfer from localhost failed"},
        {"server never sends the file", true, -1, true, {"--timeout", "1"}, "START!\nERROR END!\n",
         "the transfer did not end within 1 s"},
        {"local directory missing", true, -1, false, {"--dir", "/home/disk9/none"}, "",
         "cannot write into /home/disk9/none: No such file or directory"},
    };
    // Each case builds its own script and server; the server dies at the end of the iteration, so
    // the next case starts on a free port.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_transd_script script;
        script.content = byte_pattern(40000);
        script.send_limit = c.send_limit;
        script.silent = c.silent;
        std::unique_ptr<fake_transd_server> server;
        if (c.serve) {
            server = std::make_unique<fake_transd_server>(script);
            ASSERT_TRUE(server->listening());
        }
        std::vector<std::string> arguments = {"transfer", "get"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        process_result run = netbench(arguments);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out, "");
        // The refused connection appears in the expected log as "<refused>" once the stamps are
        // stripped and the refusal marked.
        EXPECT_EQ(mark_refused_connect(strip_stamps(run.err)),
                  std::string(c.log) + "netbench: transfer get: " + c.reason + "\n");
        // A failed download leaves neither the final file nor its temporary .tmp name behind.
        EXPECT_FALSE(file_exists("/home/disk9/test.bin"));
        EXPECT_FALSE(file_exists("/home/disk9/test.bin.tmp"));
    }
}

TEST(NetbenchTransfer, PutSendsTheLocalFileIntoTheRemoteDirectory)
{
    const std::string content = byte_pattern(20000);
    // Written at the default local path, which put sends when no --path is given.
    std::ofstream("/home/disk9/test.bin", std::ios::binary) << content;
    fake_transd_script script;
    fake_transd_server server(script);
    ASSERT_TRUE(server.listening());

    // A zero delay means no pause between blocks; 20000 bytes still arrive whole.
    process_result run = netbench({"transfer", "put", "--delay-ns", "0"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "/home/disk9/test.bin -> localhost:/netbench/test.bin, 20000 bytes\n");
    EXPECT_EQ(strip_stamps(run.err), "START!\nEND!\n");
    auto sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].command, 2);
    // The remote side receives the local name and the default remote directory separately, not a
    // joined path.
    EXPECT_EQ(sessions[0].name, "test.bin");
    EXPECT_EQ(sessions[0].directory, "/netbench");
    EXPECT_EQ(sessions[0].data, content);
}

TEST(NetbenchTransfer, PutOfAFileThatCannotBeReadSendsNothing)
{
    fake_transd_script script;
    fake_transd_server server(script);
    ASSERT_TRUE(server.listening());

    process_result run = netbench({"transfer", "put", "--path", "/home/disk9/missing.bin"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "netbench: transfer put: cannot read /home/disk9/missing.bin: No such file or "
              "directory\n");
    // The read fails before any connection, so the server records no session at all.
    EXPECT_TRUE(server.sessions().empty());
}

// A download's temporary name, here /home/disk9/test.bin.tmp, is fixed: whatever already stands
// there (a link planted there, a file of the user's) stays as it was and the job fails saying
// so; a download that Ctrl-C or kill ends leaves nothing behind (netbench still ends by that
// signal).
TEST(NetbenchTransfer, GetLeavesWhatStandsAtItsTemporaryNameAloneAndNothingOfItsOwn)
{
    const std::string dir = "/home/disk9";
    const std::string temporary = dir + "/test.bin.tmp";
    // plant puts a link or the user's own file at the temporary name before the run; the signal
    // rows plant nothing, so their planted kind is never used.
    struct {
        const char *name;
        bool plant;
        planted_kind planted;
        int signal_number;  // 0: netbench runs to its end
    } rows[] = {
        {"a link at test.bin.tmp", true, planted_kind::link, 0},
        {"the user's own test.bin.tmp", true, planted_kind::own_file, 0},
        {"SIGTERM during the download", false, planted_kind::link, SIGTERM},
        {"SIGINT during the download", false, planted_kind::link, SIGINT},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fake_transd_script script;
        script.content = byte_pattern(40000);
        // The server holds after 20000 of the 40000 bytes, so netbench is still mid-download when
        // the signal comes.
        if (r.signal_number != 0) script.hold_at = 20000;
        fake_transd_server server(script);
        ASSERT_TRUE(server.listening());
        std::unique_ptr<planted_file> planted;
        if (r.plant) planted = std::make_unique<planted_file>(temporary, r.planted);
        std::vector<std::string> left;
        if (r.signal_number == 0) {
            process_result run = netbench({"transfer", "get", "--delay-ns", "0"});
            EXPECT_EQ(run.exit_status, 1);
            EXPECT_EQ(strip_stamps(run.err),
                      "START!\ncannot create /home/disk9/test.bin.tmp: something of that name is "
                      "in the way (left as it is)\nERROR END!\nnetbench: transfer get: the "
                      "transfer from localhost failed\n");
            // Safe only because every row with signal_number 0 also plants; a new row that runs to
            // its end without planting would dereference a null pointer.
            planted->expect_untouched();
            // The directory must afterwards hold exactly the planted entries, nothing that
            // netbench made.
            left = planted->names();
        } else {
            const pid_t pid = start_program({NETBENCH_PATH, "transfer", "get", "--delay-ns", "0"});
            ASSERT_GT(pid, 0);
            // Waiting for bytes in the temporary file shows the download really reached it before
            // the signal is sent.
            EXPECT_TRUE(wait_until([&] { return !file_contents(temporary).empty(); },
                                   std::chrono::seconds(20)))
                << "the download never reached its temporary file";
            // Equality means netbench ended by the signal itself rather than catching it and
            // exiting normally.
            EXPECT_EQ(end_by_signal(pid, r.signal_number), r.signal_number);
        }
        // For the signal rows left stays empty, so the directory must be empty.
        EXPECT_EQ(directory_entries(dir), left) << "something was left behind";
        server.release();
        // Clears every entry, planted ones included, so the next row starts in an empty directory.
        for (const std::string &name : directory_entries(dir)) unlink((dir + "/" + name).c_str());
    }
}

// ---------------------------------------------------------------------------------------------

TEST(NetbenchEnum, ShowsTheNumberOrWhyNoneCame)
{
    // A "none" answer gives no number (status 1); a silent service runs into the 1 s time-out.
    struct {
        const char *answer;
        bool silent;
        int status;
        const char *out;
        const char *log;
    } cases[] = {
        {"42", false, 0, "127.0.0.1:30600: HELLO = 42\n", "ENUM = 42\n"},
        {"none", false, 1, "", "ENUM = -1\nnetbench: enum: no number came from 127.0.0.1:30600\n"},
        {"", true, 1, "", "ENUM = -1\nnetbench: enum: no answer within 1 s\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        fake_enum_service service("127.0.0.1", c.answer, c.silent);
        ASSERT_TRUE(service.listening());
        process_result run = netbench(
            {"enum", "--text", "HELLO", "--interval", "20", "--timeout", c.silent ? "1" : "30"});
        EXPECT_EQ(run.exit_status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(strip_stamps(run.err), c.log);
        // Exactly one request, carrying the asked-for text, reaches the service in each case.
        EXPECT_EQ(service.requests(), std::vector<std::string>{"HELLO"});
    }
}

TEST(NetbenchEnum, AsksForTheTestTextByDefault)
{
    fake_enum_service service("127.0.0.1", "7");
    ASSERT_TRUE(service.listening());
    // With no options the text is ATESTTEST and the port 30600, as the output line shows.
    process_result run = netbench({"enum"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "127.0.0.1:30600: ATESTTEST = 7\n");
    EXPECT_EQ(service.requests(), std::vector<std::string>{"ATESTTEST"});
}

// ---------------------------------------------------------------------------------------------

TEST(NetbenchIpSearch, ShowsTheAddressTheAnswerGives)
{
    // An empty answers vector leaves the responder silent (the 1 s time-out case); a single empty
    // answer counts as no address.
    struct {
        std::vector<std::string> answers;
        int status;
        const char *out;
        const char *log;
    } cases[] = {
        {{"192.168.1.20\n"}, 0, "server found: 192.168.1.20\n",
         "NAME = 192.168.1.20, PORT = 30013\n"},
        {{""}, 1, "",
         "NAME = 127.0.0.1, PORT = 30013\nnetbench: ip-search: no server gave its address (no "
         "answer within 20 s, or an empty one)\n"},
        {{}, 1, "", "NAME = 127.0.0.1, PORT = 30013\nnetbench: ip-search: no answer to the search "
                    "within 1 s\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        fake_ip_responder responder(c.answers);
        ASSERT_TRUE(responder.listening());
        // Silence is taken from the empty answer list, so only that case uses the short time-out.
        const bool silent = c.answers.empty();
        process_result run =
            netbench({"ip-search", "--interval", "20", "--timeout", silent ? "1" : "30"});
        EXPECT_EQ(run.exit_status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(strip_stamps(run.err), c.log);
        EXPECT_EQ(responder.requests(), std::vector<size_t>{0});
    }
}

// ---------------------------------------------------------------------------------------------

// The commands that step at an interval: a step's pause ends at the time-out, however long
// the interval is. The longest interval (60 s) against a 1 s time-out: a pause carried past
// the time-out takes a minute, which no slowness of the machine makes of an ended one.
TEST(NetbenchInterval, ALongIntervalDoesNotCarryACommandPastItsTimeOut)
{
    // A UDP socket on loopback with port 0, so the system picks the port; flood is pointed at it
    // through --port.
    const int sink = open_bound_socket(SOCK_DGRAM, htonl(INADDR_LOOPBACK), 0);
    ASSERT_NE(sink, -1);
    // The enum service and the responder never answer, so enum and ip-search end only by their
    // time-out.
    fake_enum_service enum_service("127.0.0.1", "", true);
    ASSERT_TRUE(enum_service.listening());
    fake_ip_responder responder({});
    ASSERT_TRUE(responder.listening());
    struct {
        std::vector<std::string> arguments;
        int status;
        const char *reason;  // the last line on standard error
    } cases[] = {
        {{"flood", "--port", std::to_string(bound_port_of(sink)), "--count", "5"}, 0, ""},
        {{"enum"}, 1, "netbench: enum: no answer within 1 s\n"},
        {{"ip-search"}, 1, "netbench: ip-search: no answer to the search within 1 s\n"},
    };
    // Not const, because the loop appends the interval and time-out options to each case's
    // arguments.
    for (auto &c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        for (const char *option : {"--interval", "60000", "--timeout", "1"}) c.arguments.push_back(option);
        const auto started = std::chrono::steady_clock::now();
        process_result run = netbench(c.arguments);
        const long long took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(run.exit_status, c.status) << run.err;
        const std::string reason = c.reason;
        // Compares the tail of standard error with the reason; min guards an error output shorter
        // than the reason, and an empty reason compares an empty tail.
        EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), reason.size())), reason);
        // At least 1000 ms shows the full time-out was waited; under 30000 ms shows the 60000 ms
        // interval was cut short.
        EXPECT_GE(took_ms, 1000);
        EXPECT_LT(took_ms, 30000) << "the time-out is 1 s, the interval 60 s";
    }
    close(sink);
}

// ---------------------------------------------------------------------------------------------

TEST(NetbenchVendle, TheTestServicePortIsTheDefault)
{
    // The fake listens on 40001, the port vendle uses when none is given.
    fake_vendle_server server(40001);
    ASSERT_TRUE(server.listening());
    // The scripted reply is the single byte 7, shown as "reply 7"; the command received is the
    // single byte 1.
    server.script({std::string(1, '\x07')});
    process_result run = netbench({"vendle"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "127.0.0.1:40001: command 1, reply 7\n");
    EXPECT_EQ(strip_stamps(run.err), "BEFIRE RECV\nRESP (7)\nDISCON!!\n");
    EXPECT_EQ(server.commands(), std::vector<std::string>{std::string(1, '\x01')});
}

// On a machine without eth0 the first interface up with a hardware address names it, said in
// one line; --interface names another. Never an error line on the way to the answer.
TEST(NetbenchVendle, TheInterfaceIsEth0TheOneNamedOrTheFirstUp)
{
    fake_vendle_server server(40001);
    ASSERT_TRUE(server.listening());
    server.script({std::string(1, '\x07')});
    // Each row expects the same reply lines, with no error line among them.
    const std::string answer = "BEFIRE RECV\nRESP (7)\nDISCON!!\n";
    const struct {
        const char *change;  // to the namespace, after the rows before
        std::vector<std::string> arguments;
        std::string log;
    } rows[] = {
        {"true", {"vendle"}, answer},
        {"true", {"vendle", "--interface", "eth0peer"}, answer},
        {"ip link delete eth0 && ip link add ens3 address 02:00:00:00:00:03 type veth peer name ens3peer"
         " && ip link set ens3 up",
         {"vendle"},
         "interface eth0 not found: ens3, the first interface up with a hardware address, names this "
         "machine\n" + answer},
        {"true", {"vendle", "--interface", "ens3"}, answer},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.arguments.back());
        // A change that fails ends the test, since the later rows depend on it.
        ASSERT_EQ(system(row.change), 0);
        process_result run = netbench(row.arguments);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(strip_stamps(run.err), row.log);
    }
}

// ---------------------------------------------------------------------------------------------

// A host that does not resolve: the reason is the resolver's, in the words getaddrinfo (and
// so daylog-send) uses. No route leaves the namespace: the look-up fails at once.
TEST(NetbenchConnect, AHostThatDoesNotResolveSaysWhy)
{
    // With no default route the look-up fails at once instead of waiting on an unreachable
    // resolver.
    ASSERT_EQ(system("ip route del default"), 0);
    const char *host = "no-such-host.invalid";
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    struct addrinfo *found = nullptr;
    // Resolves the name the same way here, so the expected reason is this system's own
    // gai_strerror text.
    const int failure = getaddrinfo(host, nullptr, &hints, &found);
    if (found) freeaddrinfo(found);
    // The test only means something if the name truly does not resolve.
    ASSERT_NE(failure, 0);
    for (const char *command : {"http-get", "vendle"}) {
        SCOPED_TRACE(command);
        process_result run = netbench({command, "--host", host, "--port", "80", "--timeout", "20"});
        EXPECT_EQ(run.exit_status, 1);
        // Searched for rather than compared, since other log lines come before the reason.
        EXPECT_NE(run.err.find(std::string("netbench: ") + command + ": no connection to " + host + ":80: " +
                               gai_strerror(failure) + "\n"),
                  std::string::npos)
            << run.err;
    }
}

TEST(NetbenchConnect, AConnectionThatNeverComesEndsAtTheTimeOut)
{
    // 10.77.0.2 and .3 lie on eth0's network, where nobody answers: the address look-up takes
    // seconds to fail (each address once: a failed look-up is remembered and fails at once).
    struct {
        std::vector<std::string> arguments;
        const char *log;
        const char *reason;
    } cases[] = {
        {{"http-get", "--host", "10.77.0.2", "--timeout", "1"}, "CODE = 0\n()\n",
         "netbench: http-get: no connection within 1 s\n"},
        {{"vendle", "--host", "10.77.0.3", "--timeout", "1"}, "DISCON!!\n",
         "netbench: vendle: no connection within 1 s\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        // Each case's log shows what the command writes when no connection was made, followed by
        // the time-out reason.
        process_result run = netbench(c.arguments);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(strip_stamps(run.err), std::string(c.log) + c.reason);
    }
}

// ---------------------------------------------------------------------------------------------

class NetbenchHttpGetPython : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.serving()) << "python3 -m http.server did not start"; }

    // "all well\n" is 9 bytes; written to the log with its LF as CR LF it becomes 10, as the
    // output line says.
    python_http_server server{"/home/disk9/www", "status.txt", "all well\n"};
};

TEST_F(NetbenchHttpGetPython, FetchesADocumentFromPort80)
{
    process_result run = netbench({"http-get", "--host", "127.0.0.1", "--path", "/status.txt"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "127.0.0.1:80/status.txt: status 200, 9 bytes of body"
              " (in the log as text: 10 bytes, every line end as CR LF; --output FILE stores the document as sent)\n");
    EXPECT_EQ(strip_stamps(run.err), "CODE = 200\n(all well\r\n)\n");
}

TEST_F(NetbenchHttpGetPython, AMissingDocumentIsStatusOne)
{
    process_result run = netbench({"http-get", "--host", "127.0.0.1", "--path", "/gone.txt"});
    EXPECT_EQ(run.exit_status, 1);
    // rfind at position 0 is a prefix test; the byte count after the status is left unchecked.
    EXPECT_EQ(run.out.rfind("127.0.0.1:80/gone.txt: status 404, ", 0), 0u) << run.out;
    EXPECT_NE(run.err.find("CODE = 404\n"), std::string::npos) << run.err;
    // Takes standard error from its last "netbench:" onwards, that is, only the final reason line.
    EXPECT_EQ(run.err.substr(run.err.rfind("netbench:")),
              "netbench: http-get: the server answered with status 404\n");
}

// HTTPS asked of a plain web server: Python's answers the TLS greeting with an error page and
// no status line; the fetch says the peer spoke plain HTTP, not what OpenSSL makes of the bytes.
TEST_F(NetbenchHttpGetPython, TlsToThePlainServerSaysItSpokePlainHttp)
{
    // Without TLS in the build there is nothing to test, so the test is skipped rather than
    // failed.
    if (!net_tls_session::available()) GTEST_SKIP() << "this build has no TLS";
    process_result run = netbench({"http-get", "--tls", "--host", "127.0.0.1", "--port", "80", "--path",
                                   "/status.txt", "--timeout", "20"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("netbench: http-get: 127.0.0.1:80: the peer spoke plain HTTP, not TLS\n"),
              std::string::npos)
        << run.err;
}

// --tls without --port goes to port 443.
TEST(NetbenchHttpsPython, FetchesADocumentFromPort443)
{
    if (!net_tls_session::available()) GTEST_SKIP() << "this build has no TLS";
    // An empty directory path means the test certificates were never made.
    ASSERT_FALSE(test_certificate_dir().empty()) << "openssl could not make the certificates";
    mkdir("/home/disk9/www", 0755);
    std::ofstream("/home/disk9/www/status.txt") << "all well\n";
    // Files are served from /home/disk9/www on port 443, the port --tls implies when --port is
    // absent.
    python_tls_server server(python_tls_server::mode::files, "server", "/home/disk9/www", 443);
    ASSERT_TRUE(server.serving()) << "port 443 did not answer";
    // The CA file from the test certificates lets netbench verify the server it connects to as
    // localhost.
    process_result run = netbench({"http-get", "--tls", "--cafile", test_certificate("ca.pem"),
                                   "--host", "localhost", "--path", "/status.txt"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "localhost:443/status.txt: status 200, 9 bytes of body"
              " (in the log as text: 10 bytes, every line end as CR LF; --output FILE stores the document as sent)\n");
    EXPECT_EQ(strip_stamps(run.err), "CODE = 200\n(all well\r\n)\n");
}

}  // namespace
