// daylog-send against a plain UDP socket of the test, in its own network namespace: what goes
// on the wire, that a long input loses no report, that a line leaves before the next one is
// read, and how a text too long for a report is cut.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "network/system/net_crc.h"
#include "support/process.h"
#include "support/wait.h"

namespace {

using std::chrono::steady_clock;

// The listener binds this port, and each sender run is given it with -P.
constexpr int listen_port = 40001;

struct received_report {
    std::vector<uint8_t> header;  // the 8 header bytes and the type
    // Payload byte 9.
    int level;
    std::string text;
};

// A UDP socket on 127.0.0.1:40001 with room for a long burst.
class report_listener {
public:
    report_listener()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        // SO_RCVBUFFORCE may exceed the system maximum but needs CAP_NET_ADMIN. The result is not
        // checked. The long-input test's 5001 reports must queue here until take_all starts
        // reading.
        int room = 32 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(listen_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Bind fails when the port is taken. Each test asserts `bound` before relying on the
        // socket.
        bound = bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
    }
    ~report_listener() { close(fd); }

    // Every report of every datagram that arrives until none came for 500 ms; checks the
    // frames on the way (CRC, serial counting up from 1, 266-byte payloads).
    std::vector<received_report> take_all()
    {
        std::vector<received_report> reports;
        // Caps the whole drain. Each datagram is waited for separately, up to 500 ms.
        auto deadline = steady_clock::now() + std::chrono::seconds(60);
        while (steady_clock::now() < deadline && take_datagram(500, &reports)) {
        }
        return reports;
    }

    // The reports of the next datagram, when one comes within `milliseconds`; false if none.
    bool take_datagram(int milliseconds, std::vector<received_report> *reports)
    {
        struct pollfd readable = {fd, POLLIN, 0};
        // Timeout and poll error both count as no datagram.
        if (poll(&readable, 1, milliseconds) != 1) return false;
        uint8_t datagram[2048];
        ssize_t n = recv(fd, datagram, sizeof datagram, 0);
        EXPECT_GT(n, 0);
        EXPECT_LE(n, 1406);
        size_t at = 0;
        // Each frame is a 6-byte big-endian header (CRC, length, serial) followed by the payload.
        // A tail shorter than a header ends the loop with at < n, which the check after the loop
        // reports.
        while (n > 0 && at + 6 <= static_cast<size_t>(n)) {
            uint16_t crc = static_cast<uint16_t>(datagram[at] << 8 | datagram[at + 1]);
            uint16_t length = static_cast<uint16_t>(datagram[at + 2] << 8 | datagram[at + 3]);
            uint16_t serial = static_cast<uint16_t>(datagram[at + 4] << 8 | datagram[at + 5]);
            const uint8_t *payload = datagram + at + 6;
            EXPECT_EQ(length, 266);
            // The count runs across every datagram of this listener. A new listener, as in each
            // cut case, starts again at 1.
            EXPECT_EQ(serial, expected_serial++);
            EXPECT_EQ(crc16(payload, length), crc);
            received_report report;
            report.header.assign(payload, payload + 9);
            report.level = payload[9];
            // The payload layout is 9 header bytes, then the level, then the text from byte 10: 9
            // + 1 + 256 = 266. The text ends at its first NUL or after 256 bytes.
            report.text.assign(reinterpret_cast<const char *>(payload + 10), strnlen(reinterpret_cast<const char *>(payload + 10), 256));
            reports->push_back(report);
            // Each frame takes 6 + 266 = 272 bytes.
            at += 6u + length;
        }
        EXPECT_EQ(at, static_cast<size_t>(n)) << "a datagram holds whole frames only";
        return true;
    }

    int fd;
    bool bound;
    uint16_t expected_serial = 1;
};

std::string sender_command(const std::string &options, const std::string &input_path)
{
    // With exec, the shell replaces itself with the sender, whose standard input is the redirected
    // file. DAYLOG_SEND_PATH must be defined by the build.
    return std::string("exec ") + DAYLOG_SEND_PATH + " -P " + std::to_string(listen_port) + " " + options +
           " < " + input_path;
}

TEST(DaylogSend, ArgumentsMakeOneReportWithTheSendersHeader)
{
    report_listener listener;
    ASSERT_TRUE(listener.bound);
    process_result run = run_program({DAYLOG_SEND_PATH, "-n", "localhost", "-P", std::to_string(listen_port),
                                      "-p", "200", "-s", "17", "disk", "full", "on", "/home"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    std::vector<received_report> reports = listener.take_all();
    ASSERT_EQ(reports.size(), 1u);
    // The -s value 17 shows in byte 4 of the expected header bytes.
    EXPECT_EQ(reports[0].header, (std::vector<uint8_t>{0, 0, 0xFF, 0xFF, 17, 0xFF, 0xFF, 0xFF, 0xC0}));
    EXPECT_EQ(reports[0].level, 200);
    EXPECT_EQ(reports[0].text, "disk full on /home");
}

TEST(DaylogSend, EveryLineOfALongInputArrivesInOrder)
{
    report_listener listener;
    ASSERT_TRUE(listener.bound);
    const int lines = 5000;  // far more than the writer's queue holds at once
    std::string input;
    // Each line's text stays below 256 bytes, so none of these is cut.
    for (int i = 0; i < lines; ++i) input += "report number " + std::to_string(i) + " " + std::string(200, 'p') + "\n";
    input += std::string(300, 'L') + "\n";  // cut to the 256 bytes of the text field
    const std::string input_path = "/home/disk9/lines.in";
    int fd = open(input_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);

    process_result run = run_program({"/bin/sh", "-c", sender_command("-p 9", input_path)});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    std::vector<received_report> reports = listener.take_all();
    // 5000 lines plus the one 300-byte line.
    ASSERT_EQ(reports.size(), static_cast<size_t>(lines + 1));
    for (int i = 0; i < lines; ++i) {
        ASSERT_EQ(reports[i].text, "report number " + std::to_string(i) + " " + std::string(200, 'p')) << i;
        ASSERT_EQ(reports[i].level, 9);
    }
    EXPECT_EQ(reports[lines].text, std::string(256, 'L'));
}

// daylog-send reading a pipe that the test holds open, as under `tail -f app.log | daylog-send`.
class piped_sender {
public:
    piped_sender()
    {
        int ends[2];
        // With O_CLOEXEC the child's copy of the write end closes at exec, while dup2 clears the
        // flag on descriptor 0. Closing the test's write end is then the only thing the sender
        // waits on for end of input. If pipe2 fails, pid stays -1 and the test's ASSERT_GT fails.
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        input = ends[1];
        // Flushed before fork, so stdio output still buffered is not written twice.
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(ends[0], 0);
            execl(DAYLOG_SEND_PATH, DAYLOG_SEND_PATH, "-P", std::to_string(listen_port).c_str(), nullptr);
            // Reached only when exec fails. _exit skips the parent's exit handlers and stdio
            // flushing.
            _exit(127);
        }
        close(ends[0]);
    }
    ~piped_sender()
    {
        if (input != -1) close(input);
        // Kills a sender left running when finish was never reached, for example after a failed
        // assertion.
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    bool write_line(const std::string &line)
    {
        std::string text = line + "\n";
        return write(input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // WNOHANG returns 0 while the child exists and has not ended.
    bool running() { return waitpid(pid, nullptr, WNOHANG) == 0; }
    // Closes the input and returns the exit status (-1 when it did not end within 5 s).
    int finish()
    {
        // Closing the write end gives the sender end of input.
        close(input);
        input = -1;
        int status = 0;
        if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) return -1;
        // Marks the child as reaped, so the destructor does not kill it.
        ended = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid = -1;

private:
    int input = -1;
    bool ended = false;
};

TEST(DaylogSend, EachLineLeavesBeforeTheNextIsRead)
{
    report_listener listener;
    ASSERT_TRUE(listener.bound);
    piped_sender sender;
    ASSERT_GT(sender.pid, 0);
    for (const char *line : {"first line", "second line"}) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(sender.write_line(line));
        std::vector<received_report> reports;
        // No further line is written until this report arrives. The sender must therefore send
        // with its input still open.
        ASSERT_TRUE(listener.take_datagram(5000, &reports)) << "the report waits for the next line";
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].text, line);
        EXPECT_TRUE(sender.running()) << "its input is still open";
    }
    EXPECT_EQ(sender.finish(), 0);
    std::vector<received_report> after;
    EXPECT_FALSE(listener.take_datagram(200, &after)) << "nothing is left to send at the end";
}

// A report's text field holds 256 bytes; a longer text is sent cut, with a warning, and the
// run still succeeds.
TEST(DaylogSend, TextLongerThanAReportHoldsIsSentCutWithAWarning)
{
    struct cut_case {
        size_t length;
        bool from_input;  // else from the arguments
        std::string warning;
    };
    const std::vector<cut_case> cases = {
        {255, false, ""},
        {256, false, ""},
        {257, false, "daylog-send: text of 257 bytes cut to the 256 bytes a report holds\n"},
        {1000, false, "daylog-send: text of 1000 bytes cut to the 256 bytes a report holds\n"},
        {256, true, ""},
        {257, true, "daylog-send: line 2: text of 257 bytes cut to the 256 bytes a report holds\n"},
    };
    const std::string input_path = "/home/disk9/cut.in";
    for (const cut_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.from_input ? " from input" : " from arguments"));
        report_listener listener;
        ASSERT_TRUE(listener.bound);
        std::string text;
        // The text cycles through the alphabet, so the bytes kept by the cut show exactly where it
        // fell.
        for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
        process_result run;
        if (c.from_input) {
            int fd = open(input_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            std::string input = "short\n" + text + "\n";
            ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
            close(fd);
            run = run_program({"/bin/sh", "-c", sender_command("", input_path)});
        } else {
            run = run_program({DAYLOG_SEND_PATH, "-P", std::to_string(listen_port), text});
        }
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, c.warning);
        std::vector<received_report> reports = listener.take_all();
        // From input, "short" arrives first, so the cut text is the last report.
        ASSERT_EQ(reports.size(), c.from_input ? 2u : 1u);
        EXPECT_EQ(reports.back().text, text.substr(0, 256));
    }
    process_result help = run_program({DAYLOG_SEND_PATH, "-h"});
    EXPECT_NE(help.out.find("longer than 256 bytes is sent cut"), std::string::npos) << help.out;
}

TEST(DaylogSend, BadUseEndsNonZeroWithAMessage)
{
    struct use_case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Usage errors end with status 2. A failed host lookup ends with status 1.
    const std::vector<use_case> cases = {
        {{"-p", "256", "text"}, 2, "bad level"},
        {{"-p", "five", "text"}, 2, "bad level"},
        {{"-P", "0", "text"}, 2, "bad port"},
        {{"-s", "-1", "text"}, 2, "bad satellite"},
        {{"-x"}, 2, "Usage: "},
        {{"-n", "no-such-host.invalid", "text"}, 1, "no-such-host.invalid: "},
    };
    for (const use_case &c : cases) {
        // For the one-argument "-x" case, 1 % 1 is 0, so the trace repeats that argument instead
        // of indexing past the end.
        SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
        std::vector<std::string> argv = {DAYLOG_SEND_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        process_result run = run_program(argv);
        EXPECT_EQ(run.exit_status, c.status);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    process_result help = run_program({DAYLOG_SEND_PATH, "-h"});
    EXPECT_EQ(help.exit_status, 0);
    // rfind with position 0 is 0 only when the output starts with the usage line.
    EXPECT_EQ(help.out.rfind("Usage: daylog-send [options] [text ...]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("\n      --version          show the version\n"), std::string::npos) << help.out;
    process_result version = run_program({DAYLOG_SEND_PATH, "--version"});
    EXPECT_EQ(version.exit_status, 0);
    // NET_PROJECT_VERSION is pasted into the literal, so the expected output is the version the
    // build defines.
    EXPECT_EQ(version.out, "daylog-send " NET_PROJECT_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

}  // namespace
