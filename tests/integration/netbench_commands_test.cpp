// netbench's commands, run as an operator runs them (the real binary, no terminal), against
// fake peers on loopback ports of the system's choosing. Those whose peers need fixed ports or
// a broadcast: netbench_commands_netns_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fakes/fake_vendle_server.h"
#include "fakes/fake_web_server.h"
#include "network/system/net_dgram_io.h"
#include "network/system/net_message.h"
#include "support/bound_socket.h"
#include "support/log_capture.h"
#include "network/client/net_tls_session.h"
#include "support/process.h"
#include "support/test_files.h"
#include "support/tls_test_server.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Runs the netbench binary under test with the given words as its arguments, inserting
// NETBENCH_PATH in front as argv[0], and returns what run_program collected: exit status and both
// output streams.
process_result netbench(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), NETBENCH_PATH);
    return run_program(arguments);
}

// Runs netbench with both output streams on a terminal; everything it wrote there.
std::string netbench_on_terminal(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), NETBENCH_PATH);
    std::vector<char *> argv;
    for (auto &a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    int terminal = -1;
    // Flushes this process's stdio buffers before forking, so text still buffered here is not
    // written a second time by the child copy.
    fflush(nullptr);
    // forkpty makes a pseudo-terminal, gives the child its slave side as standard input, output
    // and error, and hands the parent the master side in `terminal`; this is what lets netbench
    // see a terminal.
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // If execv fails, _exit(127) ends the child at once, so it never goes on to run the test
        // program's own code.
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string all;
    // When the fork failed there is no child and nothing to read, so the empty text is returned.
    if (pid == -1) return all;
    char chunk[4096];
    ssize_t n;
    // Ends with EIO once the program has closed its side.
    while ((n = read(terminal, chunk, sizeof chunk)) > 0 || (n == -1 && errno == EINTR)) {
        // A read cut short by a signal (EINTR) goes round the loop again with nothing appended;
        // only a positive count adds bytes.
        if (n > 0) all.append(chunk, static_cast<size_t>(n));
    }
    close(terminal);
    // Reaps the child once its side is closed; its exit status is not needed, since callers look
    // only at what was shown.
    waitpid(pid, nullptr, 0);
    return all;
}

// A loopback port with nobody behind it (bound for a moment, then given back).
std::string unused_port()
{
    // Binding to port 0 lets the kernel choose a free loopback port; bound_port_of reads back
    // which port it chose.
    int fd = open_bound_socket(SOCK_STREAM, htonl(INADDR_LOOPBACK), 0);
    const uint16_t port = bound_port_of(fd);
    // The socket is closed before the port is returned, so a connection to it should be refused
    // rather than answered.
    close(fd);
    return std::to_string(port);
}

// ---------------------------------------------------------------------------------------------

const char *const command_names[] = {"flood", "base64",   "sizes",     "transfer get",
                                     "transfer put", "enum", "ip-search", "http-get", "vendle"};

// Checks the overview from -h and then each command's own usage; a command of two words such as
// "transfer get" is run as three arguments ending in -h, and a one-word command is run with
// --help, so both spellings are exercised.
TEST(NetbenchCommands, HelpListsEveryCommandAndEachCommandShowsItsUsage)
{
    process_result overview = netbench({"-h"});
    EXPECT_EQ(overview.exit_status, 0);
    EXPECT_EQ(overview.err, "");
    for (const char *name : command_names) {
        SCOPED_TRACE(name);
        // The overview must list each name on a line indented by two spaces and followed by a
        // space, so a name that only appears inside another command's line does not count.
        EXPECT_NE(overview.out.find(std::string("\n  ") + name + " "), std::string::npos);

        std::vector<std::string> arguments;
        std::string words(name);
        size_t space = words.find(' ');
        if (space != std::string::npos) {
            arguments = {words.substr(0, space), words.substr(space + 1), "-h"};
        } else {
            arguments = {words, "--help"};
        }
        process_result usage = netbench(arguments);
        EXPECT_EQ(usage.exit_status, 0);
        // rfind(text, 0) == 0 is a prefix test: the usage text must begin with "usage: netbench "
        // and the full command name.
        EXPECT_EQ(usage.out.rfind(std::string("usage: netbench ") + name, 0), 0u) << usage.out;
        EXPECT_EQ(usage.err, "");  // nothing ran
    }
}

TEST(NetbenchCommands, VersionIsShownAloneWithStatusZero)
{
    process_result version = netbench({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    // NET_PROJECT_VERSION is pasted into the expected text by string-literal concatenation, so the
    // binary and this test must be built with the same value.
    EXPECT_EQ(version.out, "netbench " NET_PROJECT_VERSION "\n");
    EXPECT_EQ(version.err, "") << "the self-test did not run";
    EXPECT_NE(netbench({"-h"}).out.find("'netbench --version' its version"), std::string::npos) << "the overview names it";
}

TEST(NetbenchCommands, TransferHelpShowsBothDirections)
{
    // "transfer" alone with -h must show the usage of both subcommands, unlike "transfer" with no
    // -h, which the bad-use test expects to fail with status 2.
    process_result usage = netbench({"transfer", "-h"});
    EXPECT_EQ(usage.exit_status, 0);
    EXPECT_NE(usage.out.find("usage: netbench transfer get"), std::string::npos);
    EXPECT_NE(usage.out.find("usage: netbench transfer put"), std::string::npos);
}

// Each expected help line is searched for verbatim, column spacing included, so a change to the
// help layout or to a default value fails here.
TEST(NetbenchCommands, OptionDefaultsAreTheScenariosTestValues)
{
    struct {
        std::vector<std::string> arguments;
        const char *line;
    } cases[] = {
        {{"flood", "-h"}, "--port PORT           destination port [32740]"},
        {{"flood", "-h"}, "--count N             frames per pass [100]"},
        {{"transfer", "get", "-h"}, "--path PATH           remote file [/netbench/test.bin]"},
        {{"transfer", "get", "-h"}, "--dir DIR             local directory [/home/disk9]"},
        {{"transfer", "put", "-h"}, "--path PATH           local file [/home/disk9/test.bin]"},
        {{"enum", "-h"}, "--text TEXT           request text [ATESTTEST]"},
        {{"http-get", "-h"}, "--port PORT           web server port [80]"},
        {{"vendle", "-h"}, "--port PORT           service port [40001]"},
        {{"vendle", "-h"}, "--command BYTE        command byte [1]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        process_result usage = netbench(c.arguments);
        EXPECT_NE(usage.out.find(c.line), std::string::npos) << usage.out;
    }
}

// Every case must exit with status 2, print nothing on standard output, and start its standard
// error with the exact complaint, which shows the arguments were rejected before any command ran.
TEST(NetbenchCommands, BadUseEndsWithStatusTwoBeforeAnythingRuns)
{
    struct {
        std::vector<std::string> arguments;
        const char *complaint;
    } cases[] = {
        {{"fetch"}, "netbench: unknown command 'fetch'\n"},
        {{"transfer"}, "netbench: transfer: say 'get' or 'put'\n"},
        {{"transfer", "send"}, "netbench: transfer: say 'get' or 'put'\n"},
        {{"vendle", "--colour", "red"}, "netbench: vendle: unknown option '--colour'\n"},
        {{"vendle", "--port"}, "netbench: vendle: '--port' needs a value\n"},
        {{"vendle", "--port", "65536"},
         "netbench: vendle: --port takes a number from 1 to 65535, not '65536'\n"},
        {{"http-get", "--timeout=0"},
         "netbench: http-get: --timeout takes a number from 1 to 86400, not '0'\n"},
        {{"flood", "--count", "ten"},
         "netbench: flood: --count takes a number from 1 to 100000, not 'ten'\n"},
        {{"flood", "--host", "localhost"},
         "netbench: flood: --host takes a dotted IPv4 address, not 'localhost'\n"},
        {{"enum", "--host", "server.lan"},
         "netbench: enum: --host takes a dotted IPv4 address, not 'server.lan'\n"},
        {{"ip-search", "--port", "30500"}, "netbench: ip-search: unknown option '--port'\n"},
        {{"base64", "--timeout", "5"}, "netbench: base64: unknown option '--timeout'\n"},
        {{"sizes", "now"}, "netbench: sizes: unexpected 'now'\n"},
        {{"http-get", "--cafile", "ca.pem"}, "netbench: http-get: --cafile needs --tls\n"},
        {{"http-get", "--tls=yes"}, "netbench: http-get: --tls takes no value\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.complaint);
        process_result run = netbench(c.arguments);
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.out, "");
        // The prefix test allows text after the complaint but requires the complaint to come
        // first, so no log line may precede it.
        EXPECT_EQ(run.err.rfind(c.complaint, 0), 0u) << run.err;  // and no log line
    }
}

// ---------------------------------------------------------------------------------------------

TEST(NetbenchCommands, Base64ShowsTheTextsItLogs)
{
    // base64 takes no options; it encodes 16 and 32 zero bytes, prints each encoding and logs the
    // same texts as OUT0 and OUT1.
    process_result run = netbench({"base64"});
    EXPECT_EQ(run.exit_status, 0);
    // 16 bytes make five full 3-byte groups plus one byte left over, giving 6 groups of 4
    // characters: 22 'A' and two '=' for the padding.
    const std::string out0 = std::string(22, 'A') + "==";
    // 32 bytes make ten full groups plus two bytes left over, giving 11 groups of 4: 43 'A' and a
    // single '='.
    const std::string out1 = std::string(43, 'A') + "=";
    EXPECT_EQ(run.out, "16 zero bytes: " + out0 + "\n32 zero bytes: " + out1 + "\n");
    EXPECT_EQ(strip_stamps(run.err), "OUT0=(" + out0 + ")\nOUT1=(" + out1 + ")\n");
}

TEST(NetbenchCommands, SizesShowsEveryLoggedSizeWithItsLayout)
{
    process_result run = netbench({"sizes"});
    EXPECT_EQ(run.exit_status, 0);
    // Each output line names the message and shows the size its log line shows.
    std::string logged_again;
    // Captures a two-character message name and its size from each output line whose layout column
    // begins with the fixed text shown; a line in any other form is skipped.
    static const std::regex line(R"((\w\w) +(\d+)  2P2P1P2P1P\d+E\w*\n)");
    for (std::sregex_iterator m(run.out.begin(), run.out.end(), line), end; m != end; ++m) {
        logged_again += (*m)[1].str() + " = " + (*m)[2].str() + "\n";
    }
    // Rebuilding "NAME = SIZE" from the output must give the stamp-free log exactly, so every
    // logged size appears on the terminal in the same order, and no line is skipped or added.
    EXPECT_EQ(logged_again, strip_stamps(run.err));
    // Pins one complete line, so a wrong size or layout cannot pass just because the log carries
    // the same wrong value.
    EXPECT_NE(run.out.find("RP  1035  2P2P1P2P1P91EH1024M\n"), std::string::npos) << run.out;
}

// ---------------------------------------------------------------------------------------------

// The receiving end of a flood: a UDP socket on a loopback port, read by a frame reader.
class flood_receiver {
public:
    // Binds a UDP socket to a kernel-chosen loopback port; netbench is then told that port as its
    // destination.
    flood_receiver() : fd(open_bound_socket(SOCK_DGRAM, htonl(INADDR_LOOPBACK), 0))
    {
        // Room for a flood of some hundred datagrams, read only once netbench has ended.
        int bytes = 4 << 20;
        // SO_RCVBUFFORCE may exceed the system limit but needs privilege; when it is refused,
        // SO_RCVBUF asks for the same 4 MiB within the normal limit. Without a large buffer,
        // datagrams sent while nobody reads could be dropped.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        // The frame reader is attached to the socket before any datagram is sent, so nothing is
        // missed once netbench starts.
        reader->open(fd, 0, 0);
    }
    ~flood_receiver() { close(fd); }

    // The port is read back from the bound socket each time rather than stored.
    std::string port() const { return std::to_string(bound_port_of(fd)); }
    // The loop numbers of the frames that have arrived, waiting until `count` have come.
    std::vector<int> numbers(size_t count)
    {
        // Each poll steps the reader and then drains every frame it has ready, adding to
        // `received`, which keeps growing across calls; the wait stops once at least `count`
        // numbers are held.
        wait_until([&] {
            reader->step();
            uint8_t payload[net_dgram_max_payload];
            int length = 0;
            while (reader->read_frame(payload, &length) == 1) {
                int type = -1, number = -1;
                // Only the type and the loop number are unpacked from the payload; the remaining
                // fields are not checked.
                unpack_message(payload, "2P2P1P2P1PCL", &type, &number);
                // A frame of any other type or length is recorded as -1 rather than dropped, so it
                // shows up as a mismatch when the list is compared with the expected numbers.
                received.push_back(type == 129 && length == 101 ? number : -1);
            }
            return received.size() >= count;
        });
        return received;
    }

private:
    int fd;
    std::unique_ptr<net_dgram_frame_reader> reader = std::make_unique<net_dgram_frame_reader>();
    std::vector<int> received;
};

// Two passes of 30 frames each, 10 ms apart, sent to the receiver's port.
TEST(NetbenchFlood, SendsTheGivenPassesOfFramesAndCountsThem)
{
    flood_receiver receiver;
    process_result run = netbench({"flood", "--port", receiver.port(), "--count", "30", "--passes",
                                   "2", "--interval", "10"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // 30 frames of 107 bytes: 13 to a datagram.
    EXPECT_EQ(run.out, "127.0.0.1:" + receiver.port() +
                           ": 60 frames sent in 6 datagrams (6420 bytes), 2 passes, 0 left queued\n");
    EXPECT_EQ(run.err, "");
    // Each pass numbers its frames from 0 again, so the expected sequence is 0..29 twice, in the
    // order they were sent.
    std::vector<int> expected;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 30; ++i) expected.push_back(i);
    }
    EXPECT_EQ(receiver.numbers(60), expected);
}

// A pass sends its frames within its own ten steps, however many: 700 frames a pass (54
// datagrams) take three passes of ten steps 100 ms apart, well inside 5 s. (Sending one
// datagram a step, the passes would leave 1700 frames queued and run into the time-out.)
TEST(NetbenchFlood, ALargePassGoesOutWithinItsTenSteps)
{
    flood_receiver receiver;
    process_result run = netbench({"flood", "--port", receiver.port(), "--count", "700", "--passes", "3",
                                   "--interval", "100", "--timeout", "5"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "127.0.0.1:" + receiver.port() +
                           ": 2100 frames sent in 162 datagrams (224700 bytes), 3 passes, 0 left queued\n");
    EXPECT_EQ(run.err, "");
    // Only the count is checked here; the order within 2100 frames is covered by the parts test
    // below.
    EXPECT_EQ(receiver.numbers(2100).size(), 2100u);
}

TEST(NetbenchFlood, WithoutPassesTheTimeOutIsTheNormalEnd)
{
    // With no --passes the flood runs until --timeout, so a 1 s time-out is the normal way it ends
    // and must still give status 0.
    flood_receiver receiver;
    process_result run = netbench({"flood", "--port", receiver.port(), "--count", "5",
                                   "--interval", "1", "--timeout", "1"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // One pass takes ten steps of 1 ms: the second holds more than one.
    std::smatch passes;
    ASSERT_TRUE(std::regex_search(run.out, passes, std::regex(R"(, (\d+) passes, )"))) << run.out;
    // The summary's pass count is read from the output; it must be at least 2 for the run to show
    // that passes keep repeating until the time-out.
    EXPECT_GE(std::stoi(passes[1]), 2);
}

// 612 frames of 107 bytes fill the sender's 64 KiB buffer: a larger pass goes out in parts as
// the buffer drains, every pass within its own ten steps. 13 frames go to a datagram, so a
// pass ends in a datagram of its own, unless the socket held its last frames back and they
// went with the next pass.
TEST(NetbenchFlood, PassesBeyondTheSendersBufferGoOutInParts)
{
    struct {
        int count;
        int passes;
        int fewest_datagrams;  // every datagram full
        int most_datagrams;    // every pass in datagrams of its own
        const char *passes_text;
    } cases[] = {
        {700, 1, 54, 54, "1 pass"},       // 53 full and one of 11
        {400, 2, 62, 62, "2 passes"},     // 30 full and one of 10, twice
        {612, 3, 142, 144, "3 passes"},   // exactly a full buffer each time
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        // A new receiver for each case, so frames from an earlier case cannot be counted in a
        // later one.
        flood_receiver receiver;
        process_result run = netbench({"flood", "--port", receiver.port(), "--count", std::to_string(c.count),
                                       "--passes", std::to_string(c.passes), "--interval", "1"});
        EXPECT_EQ(run.exit_status, 0) << run.err;
        // Total frames is count times passes, for example 612 × 3 = 1836, and the byte total is
        // that times 107, or 196452.
        const int frames = c.count * c.passes;
        std::smatch datagrams;
        // regex_match must cover the whole output; only the datagram count is left open, because
        // how the socket groups frames can vary.
        ASSERT_TRUE(std::regex_match(run.out, datagrams,
                                     std::regex("127\\.0\\.0\\.1:" + receiver.port() + ": " + std::to_string(frames) +
                                                " frames sent in (\\d+) datagrams \\(" + std::to_string(frames * 107) +
                                                " bytes\\), " + c.passes_text + ", 0 left queued\n")))
            << run.out;
        // For 612 frames a pass, 1836 frames need at least ceil(1836 / 13) = 142 datagrams; split
        // per pass, each pass takes ceil(612 / 13) = 48, so 144 is the most.
        EXPECT_GE(std::stoi(datagrams[1]), c.fewest_datagrams);
        EXPECT_LE(std::stoi(datagrams[1]), c.most_datagrams);
        EXPECT_EQ(run.err, "");
        std::vector<int> expected;
        for (int pass = 0; pass < c.passes; ++pass) {
            for (int i = 0; i < c.count; ++i) expected.push_back(i);
        }
        // The numbers must still arrive in the order sent, passes in turn, even when a pass goes
        // out in parts.
        EXPECT_EQ(receiver.numbers(expected.size()), expected);
    }
}

// ---------------------------------------------------------------------------------------------

// A binary document (1024 bytes, 4 CRs, 2 LFs, NULs) as a PNG file begins: its text form in
// the log is not what the server sent.
std::string binary_document()
{
    // The length 16 is given so that the embedded NUL bytes are kept; a plain C-string constructor
    // would stop at the first "\0".
    std::string body("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // Bytes 16 to 1023 follow (i × 37 + 5) mod 256; because 37 is odd, every byte value occurs,
    // NULs included, and CR and LF are replaced by a blank so that only the chosen positions hold
    // line ends.
    for (int i = 16; i < 1024; ++i) {
        const char byte = static_cast<char>((i * 37 + 5) % 256);
        body += byte == '\r' || byte == '\n' ? ' ' : byte;
    }
    // With the two CRs in the header, this places four CRs in all; the LFs stay at positions 5 and
    // 7 of the header.
    body[500] = '\r';
    body[900] = '\r';
    return body;
}

TEST(NetbenchHttpGet, StatusFollowsTheServersAnswer)
{
    // Each case gives the fake server one scripted answer and a way of ending the connection, then
    // checks netbench's status, its output line, the log before the reason line, and the reason
    // line itself.
    struct {
        const char *name;
        std::string response;
        fake_web_server::ending how;
        int status;
        std::string out;     // behind "127.0.0.1:<port>"
        std::string log;     // "{port}" stands for the server's port
        const char *reason;  // the same
    } cases[] = {
        {"200 with a body", fake_web_server::response(200, "OK", "ab\ncd", true),
         fake_web_server::ending::close, 0,
         "/doc: status 200, 5 bytes of body (in the log as text: 6 bytes, every line end as "
         "CR LF; --output FILE stores the document as sent)\n",
         "CODE = 200\n(ab\r\ncd)\n", ""},
        {"200 with a body already in CR LF", fake_web_server::response(200, "OK", "ab\r\ncd", true),
         fake_web_server::ending::close, 0, "/doc: status 200, 6 bytes of body\n",
         "CODE = 200\n(ab\r\ncd)\n", ""},
        {"200 with a binary body", fake_web_server::response(200, "OK", binary_document(), true),
         fake_web_server::ending::close, 0,
         "/doc: status 200, 1024 bytes of body (in the log as text: 1022 bytes, every line end "
         "as CR LF, shown up to its first NUL byte; --output FILE stores the document as sent)\n",
         "CODE = 200\n(\x89PNG\r\n\x1a\r\n)\n", ""},
        {"404", fake_web_server::response(404, "Not Found", "", false),
         fake_web_server::ending::close, 1, "/doc: status 404, 0 bytes of body\n",
         "CODE = 404\n()\n", "netbench: http-get: the server answered with status 404\n"},
        {"server closes before answering", "", fake_web_server::ending::close_early, 1, "",
         "CODE = 0\n()\n", "netbench: http-get: 127.0.0.1:{port}: closed without a response\n"},
        {"body short of its Content-Length",
         "HTTP/1.0 200 OK\r\nContent-Length: 30\r\n\r\nshort", fake_web_server::ending::close,
         1, "", "http response from 127.0.0.1:{port}: cut at 5 of 30 bytes\nCODE = 0\n()\n",
         "netbench: http-get: 127.0.0.1:{port}: the response ended short of its Content-Length "
         "(cut at 5 of 30 bytes)\n"},
        {"closed after the status line", "HTTP/1.0 200 OK\r\n", fake_web_server::ending::close, 1,
         "", "http response from 127.0.0.1:{port}: cut inside the header after 17 bytes\n"
         "CODE = 0\n()\n",
         "netbench: http-get: 127.0.0.1:{port}: cut inside the header after 17 bytes\n"},
        // Done at the announced length: no wait for a close that does not come.
        {"Content-Length met, connection kept open", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
         fake_web_server::ending::hold_open, 0, "/doc: status 200, 2 bytes of body\n",
         "CODE = 200\n(ok)\n", ""},
        {"bytes past the Content-Length", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
         fake_web_server::ending::close, 0, "/doc: status 200, 2 bytes of body\n",
         "CODE = 200\n(ok)\n", ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         fake_web_server::ending::close, 0, "/doc: status 200, 2 bytes of body\n",
         "CODE = 200\n(ok)\n", ""},
        {"chunked, malformed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         fake_web_server::ending::close, 1, "",
         "http response from 127.0.0.1:{port}: chunked body: malformed chunk size \"zz\"\n"
         "CODE = 0\n()\n",
         "netbench: http-get: 127.0.0.1:{port}: chunked body: malformed chunk size \"zz\"\n"},
        {"Transfer-Encoding in an HTTP/1.0 answer",
         "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         fake_web_server::ending::close, 1, "",
         "http response from 127.0.0.1:{port}: Transfer-Encoding in an HTTP/1.0 answer\n"
         "CODE = 0\n()\n",
         "netbench: http-get: 127.0.0.1:{port}: Transfer-Encoding in an HTTP/1.0 answer\n"},
        {"redirect, not followed",
         "HTTP/1.0 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
         fake_web_server::ending::close, 1, "/doc: status 302, 0 bytes of body\n",
         "CODE = 302\n()\n",
         "netbench: http-get: the server answered with status 302, Location: /elsewhere\n"},
        // The fetch would wait for ever for the close that ends the response.
        {"server never closes", fake_web_server::response(200, "OK", "x", true),
         fake_web_server::ending::hold_open, 1, "", "CODE = 0\n()\n",
         "netbench: http-get: the server did not end its response within 1 s\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_web_server server;
        ASSERT_TRUE(server.listening());
        server.answer(c.response, c.how);
        const std::string port = std::to_string(server.port());
        // Only the server that never closes makes the fetch wait for its time-out.
        const bool never_ends = c.how == fake_web_server::ending::hold_open && c.status != 0;
        // A 30 s limit would never be reached in the other cases, while the one server that holds
        // open a response with no end should fail after 1 s, not 30.
        const char *timeout = never_ends ? "1" : "30";
        process_result run = netbench({"http-get", "--host", "127.0.0.1", "--port", port, "--path",
                                       "/doc", "--timeout", timeout});
        // Releases the server once netbench has ended, so a connection held open does not outlive
        // the case.
        server.release();
        EXPECT_EQ(run.exit_status, c.status);
        EXPECT_EQ(run.out, c.out.empty() ? "" : "127.0.0.1:" + port + c.out);
        // The expected log texts are compared with time stamps removed and with the reset report
        // dropped.
        const std::string log = drop_reset_report(strip_stamps(run.err));
        // Only the first "{port}" is replaced; each expected text holds it at most once.
        const auto with_port = [&port](std::string text) {
            const size_t at = text.find("{port}");
            return at == std::string::npos ? text : text.replace(at, 6, port);
        };
        // A server that closes at once may be gone before the connection counts as made, or,
        // closing with the request unread, reset it.
        if (c.how == fake_web_server::ending::close_early) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        } else {
            // Everything before the first "netbench:" is the log proper; when there is no reason
            // line, find returns npos and the whole log is compared.
            EXPECT_EQ(log.substr(0, log.find("netbench:")), with_port(c.log));
        }
        // std::min keeps substr in range when no "netbench:" line exists; the reason is then
        // empty, which passes only for cases whose expected reason is "".
        const std::string reason = log.substr(std::min(log.size(), log.find("netbench:")));
        // For a server that closes at once, two other reasons are also accepted: no connection, or
        // a reset after 0 bytes. The expected reason for that case is checked only when neither of
        // these occurs.
        const bool either =
            c.how == fake_web_server::ending::close_early &&
            (reason.rfind("netbench: http-get: no connection to 127.0.0.1:", 0) == 0 ||
             reason.rfind(with_port("netbench: http-get: 127.0.0.1:{port}: reset by the peer after 0 bytes"), 0) == 0);
        EXPECT_TRUE(either || reason.rfind(with_port(c.reason), 0) == 0) << log;
        if (c.how != fake_web_server::ending::close_early) {
            // Every case that got as far as a request must have sent exactly one HTTP/1.0 GET for
            // /doc, with a Host header carrying the port.
            EXPECT_EQ(server.requests(),
                      std::vector<std::string>{"GET /doc HTTP/1.0\r\nHost: 127.0.0.1:" + port +
                                               "\r\n\r\n"});
        }
    }
}

// Over HTTPS: status 0 only for a server that passes the checks; any other fails with its
// cause as the reason.
TEST(NetbenchHttpGet, TlsFetchesOnlyFromACheckedServer)
{
    // Skips when the build has no TLS support, and fails when no test certificates could be made,
    // since every case depends on them.
    if (!net_tls_session::available()) GTEST_SKIP() << "this build has no TLS";
    ASSERT_FALSE(test_certificate_dir().empty()) << "openssl could not make the certificates";
    const std::string ca = test_certificate("ca.pem");
    // Two servers are started once and shared by the cases; each case holds a reference to one of
    // them, so both must outlive the loop.
    python_tls_server good(python_tls_server::mode::files, "server", test_certificate_dir());
    python_tls_server expired(python_tls_server::mode::files, "expired", test_certificate_dir());
    struct {
        const char *name;
        python_tls_server &server;
        std::vector<std::string> options;
        int status;
        const char *reason;  // behind "netbench: http-get: localhost:<port>: "
    } cases[] = {
        {"checked", good, {"--cafile", ca}, 0, nullptr},
        {"the system's store", good, {}, 1,
         "certificate not trusted (unable to get local issuer certificate)\n"},
        {"expired", expired, {"--cafile", ca}, 1, "certificate expired (certificate has expired)\n"},
        {"CA file unreadable", good, {"--cafile", "/nonexistent/ca.pem"}, 1,
         "CA file /nonexistent/ca.pem unreadable (No such file or directory)\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.server.serving());
        const std::string port = std::to_string(c.server.port());
        std::vector<std::string> arguments = {"http-get", "--tls",  "--host", "localhost",
                                              "--port",   port,     "--path", "/ca.pem"};
        // Case options go after the fixed arguments.
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        process_result run = netbench(arguments);
        EXPECT_EQ(run.exit_status, c.status) << run.err;
        if (c.reason == nullptr) {
            EXPECT_EQ(run.out.rfind("localhost:" + port + "/ca.pem: status 200, ", 0), 0u)
                << run.out;
        } else {
            EXPECT_EQ(run.out, "");
            const std::string reason = "netbench: http-get: localhost:" + port + ": " + c.reason;
            // Only the last reason line is compared, from the final "netbench:" to the end of
            // standard error.
            EXPECT_EQ(run.err.substr(run.err.rfind("netbench:")), reason) << run.err;
        }
    }
}

// --output: the body as sent, of any size, replaces FILE only after a whole 2xx answer;
// --location follows redirects (at most 5); without it a redirect fails with its Location.
TEST(NetbenchHttpGet, OutputAndRedirects)
{
    // mkdtemp replaces the X's in place, so `pattern` then holds the directory actually made;
    // rmdir at the end relies on this.
    char pattern[] = "/tmp/netbench-output-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string file = std::string(pattern) + "/doc.bin";
    std::string binary;
    // 200000 bytes of (i × 13) mod 256 include NULs, CRs and LFs, so any text conversion of the
    // body would show up as a difference.
    for (int i = 0; i < 200000; ++i) binary += static_cast<char>((i * 13) % 256);
    fake_web_server target;
    ASSERT_TRUE(target.listening());
    // The redirect target answers with "here"; it is the only server that should get a request
    // from the "redirect, followed" case.
    target.answer("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nhere");
    const std::string target_port = std::to_string(target.port());
    // The Location is absolute, naming the target's own port, so following it means connecting to
    // a second server.
    const std::string moved = "HTTP/1.0 301 Moved\r\nLocation: http://127.0.0.1:" + target_port +
                              "/there\r\nContent-Length: 0\r\n\r\n";
    struct {
        const char *name;
        std::string response;
        bool location;
        int status;
        std::string stored;  // empty: FILE stays as it was
        const char *reason;  // the end of the reason line; null with status 0
    } cases[] = {
        {"binary, to the close", "HTTP/1.0 200 OK\r\n\r\n" + binary, false, 0, binary, nullptr},
        {"binary, Content-Length", "HTTP/1.0 200 OK\r\nContent-Length: 200000\r\n\r\n" + binary,
         false, 0, binary, nullptr},
        {"404", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", false, 1, "",
         "the server answered with status 404\n"},
        {"cut", "HTTP/1.0 200 OK\r\nContent-Length: 300000\r\n\r\n" + binary, false, 1, "",
         "the response ended short of its Content-Length (cut at 200000 of 300000 bytes)\n"},
        {"redirect, not followed", moved, false, 1, "",
         "status 301, Location: http://127.0.0.1:{target}/there\n"},
        {"redirect, followed", moved, true, 0, "here", nullptr},
        {"redirect loop", "HTTP/1.0 302 Found\r\nLocation: /doc\r\nContent-Length: 0\r\n\r\n",
         true, 1, "", "/doc: more than 5 redirects\n"},
        // Refused at once, not after waiting out --timeout for an answer to nothing.
        {"redirect to a path with a blank",
         "HTTP/1.0 302 Found\r\nLocation: /a b\r\nContent-Length: 0\r\n\r\n", true, 1, "",
         ": request not sent: the path holds a blank or a control character\n"},
    };
    // Each case first writes "old" to FILE, so a case that must not store anything can be
    // recognized by that content still being there.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(file, std::ios::binary) << "old"; }
        fake_web_server server;
        ASSERT_TRUE(server.listening());
        server.answer(c.response);
        std::vector<std::string> arguments = {"http-get", "--host", "127.0.0.1", "--port",
                                              std::to_string(server.port()), "--path", "/doc",
                                              "--output", file};
        if (c.location) arguments.push_back("--location");
        process_result run = netbench(arguments);
        EXPECT_EQ(run.exit_status, c.status) << run.err;
        std::ifstream in(file, std::ios::binary);
        const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An empty `stored` means FILE must still read "old"; only the size is printed on failure,
        // to keep 200000 binary bytes out of the message.
        EXPECT_TRUE(stored == (c.stored.empty() ? "old" : c.stored)) << stored.size() << " bytes";
        // After every case, success or failure, nothing may remain at FILE.tmp.
        EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0) << "the temporary file stayed";
        if (c.reason != nullptr) {
            std::string reason = c.reason;
            const size_t at = reason.find("{target}");
            if (at != std::string::npos) reason.replace(at, 8, target_port);
            // The reason is compared as a suffix of the last "netbench:" line, so the prefix
            // naming the host and port need not be spelled out.
            const std::string last = run.err.substr(run.err.rfind("netbench:"));
            EXPECT_EQ(last.substr(last.size() - std::min(last.size(), reason.size())), reason) << run.err;
        } else {
            EXPECT_NE(run.out.find("bytes of body stored in " + file), std::string::npos) << run.out;
        }
    }
    // After all the cases the target has exactly one request, for /there: the unfollowed redirect
    // never reached it, and the followed one reached it once.
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0], "GET /there HTTP/1.0\r\nHost: 127.0.0.1:" + target_port + "\r\n\r\n");
    std::remove(file.c_str());
    rmdir(pattern);
}

// What stands at FILE.tmp (the name --output used to write to) is not netbench's: a link
// planted there and a file of the user's stay as they were whatever the fetch brings, and a
// fetch that Ctrl-C or kill ends in the middle of the body leaves nothing of its own behind
// (netbench still ends by that signal).
TEST(NetbenchHttpGet, OutputLeavesWhatOthersPutBesideTheFileAlone)
{
    // Each row plants a link or a file of the user's at FILE.tmp, then runs a fetch that ends
    // normally, fails, or is killed by a signal partway through the body.
    char pattern[] = "/tmp/netbench-planted-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string file = dir + "/doc.bin";
    // 3000 bytes are sent, but the "half" answer announces 6000, so the fetch is always still
    // inside the body when the bytes stop.
    const std::string body = byte_pattern(3000);
    const std::string whole = "HTTP/1.0 200 OK\r\nContent-Length: 3000\r\n\r\n" + body;
    // Half of the body, then the connection stays open: the fetch is in the middle of it.
    const std::string half = "HTTP/1.0 200 OK\r\nContent-Length: 6000\r\n\r\n" + body;
    const planted_kind link = planted_kind::link, own_file = planted_kind::own_file;
    struct {
        const char *name;
        planted_kind planted;
        std::string response;
        int signal_number;  // 0: netbench runs to its end
        int status;
        bool stored;
    } rows[] = {
        {"a link, a whole 200", link, whole, 0, 0, true},
        {"a link, 404", link, "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 0, 1, false},
        {"a link, SIGTERM during the body", link, half, SIGTERM, 0, false},
        {"the user's file, a whole 200", own_file, whole, 0, 0, true},
        {"the user's file, cut", own_file, half, 0, 1, false},
        {"the user's file, SIGINT during the body", own_file, half, SIGINT, 0, false},
    };
    // netbench's own temporary file, holding every byte of the half body.
    auto midway = [&] {
        // netbench's own temporary file is any entry named "doc.bin." plus something other than
        // "tmp" that already holds all 3000 bytes sent; only then is the signal sent.
        for (const std::string &name : directory_entries(dir)) {
            struct stat seen;
            if (name.rfind("doc.bin.", 0) == 0 && name != "doc.bin.tmp" &&
                stat((dir + "/" + name).c_str(), &seen) == 0 && seen.st_size == 3000)
                return true;
        }
        return false;
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        { std::ofstream(file, std::ios::binary) << "old"; }
        // planted_file puts the link or file in place at FILE.tmp; expect_untouched checks it
        // after the run.
        planted_file planted(file + ".tmp", r.planted);
        fake_web_server server;
        ASSERT_TRUE(server.listening());
        const bool interrupted = r.signal_number != 0;
        // A signal row keeps the connection open so the fetch is still waiting when the signal
        // comes; the other rows close, which cuts the half body short.
        server.answer(r.response, interrupted ? fake_web_server::ending::hold_open
                                              : fake_web_server::ending::close);
        std::vector<std::string> arguments = {NETBENCH_PATH, "http-get", "--host", "127.0.0.1",
                                              "--port", std::to_string(server.port()), "--path",
                                              "/doc", "--output", file};
        if (interrupted) {
            // The program is started in the background, given time to write the half body, and
            // then ended by the row's signal, which must also be the way it ends.
            const pid_t pid = start_program(arguments);
            ASSERT_GT(pid, 0);
            EXPECT_TRUE(wait_until(midway, 20s)) << "the body never reached a temporary file";
            EXPECT_EQ(end_by_signal(pid, r.signal_number), r.signal_number);
        } else {
            process_result run = run_program(arguments);
            EXPECT_EQ(run.exit_status, r.status) << run.err;
        }
        // Whatever the row, the planted entry is unchanged and FILE holds either the whole body or
        // "old".
        planted.expect_untouched();
        EXPECT_EQ(file_contents(file), r.stored ? body : "old");
        // The directory may hold only the planted names and doc.bin, so a temporary file netbench
        // leaves behind, on error or on a signal, fails the row.
        std::vector<std::string> expected = planted.names();
        expected.push_back("doc.bin");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(directory_entries(dir), expected) << "something was left behind";
        // The connection is released and every entry removed, planted ones included, so the next
        // row starts in an empty directory.
        server.release();
        for (const std::string &name : directory_entries(dir)) unlink((dir + "/" + name).c_str());
    }
    rmdir(pattern);
}

// A path no request line can carry fails before anything is sent, with the reason.
TEST(NetbenchHttpGet, APathWithABlankFailsAtOnce)
{
    // The server listens but is never asked: the path with a blank must be refused before any
    // connection sends a request.
    fake_web_server server;
    ASSERT_TRUE(server.listening());
    const std::string port = std::to_string(server.port());
    process_result run = netbench({"http-get", "--host", "127.0.0.1", "--port", port, "--path",
                                   "/a b", "--timeout", "30"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(strip_stamps(run.err), "netbench: http-get: 127.0.0.1:" + port +
                                         ": request not sent: the path holds a blank or a "
                                         "control character\n");
    // The fake server has recorded no request at all.
    EXPECT_TRUE(server.requests().empty());
}

// --location never follows a redirect from HTTPS to plain HTTP.
TEST(NetbenchHttpGet, NoRedirectFromHttpsToHttp)
{
    // Skips when the build has no TLS support, and fails when the test certificates could not be
    // made.
    if (!net_tls_session::available()) GTEST_SKIP() << "this build has no TLS";
    ASSERT_FALSE(test_certificate_dir().empty()) << "openssl could not make the certificates";
    python_tls_server server(python_tls_server::mode::redirect_to_http, "server");
    ASSERT_TRUE(server.serving());
    const std::string port = std::to_string(server.port());
    process_result run = netbench({"http-get", "--tls", "--cafile", test_certificate("ca.pem"),
                                   "--host", "localhost", "--port", port, "--path", "/doc",
                                   "--location"});
    EXPECT_EQ(run.exit_status, 1);
    // The last reason line names the status, the refusal and the plain-HTTP target in full.
    EXPECT_EQ(run.err.substr(run.err.rfind("netbench:")),
              "netbench: http-get: localhost:" + port +
                  "/doc: status 301, redirect from HTTPS to HTTP refused: "
                  "http://localhost/plain.txt\n")
        << run.err;
}

TEST(NetbenchHttpGet, NobodyListeningIsNoConnection)
{
    // Connecting to a port just given back is expected to be refused.
    const std::string port = unused_port();
    process_result run = netbench({"http-get", "--host", "127.0.0.1", "--port", port});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    // mark_refused_connect puts "<refused>" in place of the log line for the refused connect, so
    // the comparison does not depend on that line's exact text.
    EXPECT_EQ(mark_refused_connect(strip_stamps(run.err)),
              "<refused>\nCODE = 0\n()\nnetbench: http-get: no connection to 127.0.0.1:" + port +
                  ": Connection refused\n");
}

// ---------------------------------------------------------------------------------------------

TEST(NetbenchVendle, ShowsTheFirstReplyToTheCommandGiven)
{
    // The script has one entry, a reply of two bytes; the output shows 42, the value of the first
    // byte.
    fake_vendle_server server;
    ASSERT_TRUE(server.listening());
    server.script({std::string("\x2A\x02", 2)});
    const std::string port = std::to_string(server.port());
    // --command 200 must reach the service as the single byte 0xC8, which is 200.
    process_result run = netbench({"vendle", "--port", port, "--command", "200"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "127.0.0.1:" + port + ": command 200, reply 42\n");
    // The stamp-free log must show the steps of the exchange in order, with the reply value in
    // brackets.
    EXPECT_EQ(strip_stamps(run.err), "BEFIRE RECV\nRESP (42)\nDISCON!!\n");
    EXPECT_EQ(server.commands(), std::vector<std::string>{std::string(1, '\xC8')});
}

TEST(NetbenchVendle, NoReplyEndsAtTheTimeOutOrWhenNobodyListens)
{
    // A service that closes without answering leaves the client connected and waiting.
    fake_vendle_server server;
    ASSERT_TRUE(server.listening());
    server.script({""});
    const std::string port = std::to_string(server.port());
    // The unused port is chosen before the cases are built, so the expected reason can name it.
    const std::string unused = unused_port();
    struct {
        const char *name;
        std::string port;
        const char *log;
        std::string reason;
    } cases[] = {
        {"service closes without answering", port, "BEFIRE RECV\nDISCON!!\n",
         "netbench: vendle: no reply within 1 s\n"},
        {"nobody listens", unused, "<refused>\nDISCON!!\n",
         "netbench: vendle: no connection to 127.0.0.1:" + unused + ": Connection refused\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        process_result run = netbench({"vendle", "--port", c.port, "--timeout", "1"});
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(mark_refused_connect(strip_stamps(run.err)), c.log + c.reason);
    }
    // Only the first case reaches the server, and with no --command the default byte 1 is sent.
    EXPECT_EQ(server.commands(), std::vector<std::string>{std::string(1, '\x01')});
}

// ---------------------------------------------------------------------------------------------

TEST(NetbenchProgress, ATerminalSeesTheWaitWithItsSecondsThenAClearedLine)
{
    // The server closes without answering, so netbench waits out its full 3 s time-out, with the
    // progress line being redrawn on the terminal.
    fake_vendle_server server;
    ASSERT_TRUE(server.listening());
    server.script({""});  // closes without answering: the wait lasts to the time-out
    const std::string port = std::to_string(server.port());
    // Runs netbench on a pseudo-terminal, so it shows its progress line; standard output and
    // standard error both arrive together in `shown`.
    const std::string shown = netbench_on_terminal({"vendle", "--port", port, "--timeout", "3"});
    // The last second shown stays until the time-out clears the line for the next log line.
    const std::regex last_shown("\r\x1b\\[Kwaiting for the reply of 127\\.0\\.0\\.1:" + port +
                                " \\.\\.\\. ([12]) s\r\x1b\\[K<");
    // Each redraw starts with a carriage return and ESC [K, which clears to the end of the line;
    // the last second drawn must be 1 or 2, followed by a clear and then the next line, which
    // begins with "<".
    EXPECT_TRUE(std::regex_search(shown, last_shown)) << shown;
    // The count never reaches 3 s, because the 3 s time-out ends the wait first.
    EXPECT_EQ(shown.find(" ... 3 s"), std::string::npos) << shown;
    // The disconnect log line must still reach the terminal after the progress line is cleared.
    EXPECT_NE(shown.find("DISCON!!"), std::string::npos) << shown;
}

}  // namespace
