// The carrier's unit as the package installs it, started as systemd would without systemd, in
// its own network and mount namespaces: the carrier runs as an unprivileged user, reads
// daylogd's log (root's, 0600 in a 0700 directory) and publishes its counters where the real
// node exporter reads them, while the store is not there.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/exposition.h"
#include "support/node_exporter.h"
#include "support/process.h"
#include "support/systemd_unit.h"
#include "support/wait.h"

namespace {

using std::chrono::seconds;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool contains(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// daylogd's log as daylogd leaves it when it runs as root: 0600 in a 0700 directory.
const std::string log_text = "<2026/12/17 09:00:00.001> Server Name = site-1\n"
                             "<2026/12/17 09:00:01.002> [2] a report the store has not got\n";

// The site's settings file as the operator writes it from the packaged one: the store is a
// port on this namespace's loopback where nothing listens (the store is away).
void write_settings(const std::string &path)
{
    std::ofstream out(path);
    out << read_file(NET_PACKAGING_DIR "/daylog-ship.default")
        << "DAYLOG_SHIP_STORE=\"host=127.0.0.1 port=5432 dbname=daylog user=site-1 sslmode=disable\"\n";
}

// The carrier, ended by its pid when the object goes; its standard error in a file.
class carrier_process {
public:
    carrier_process(const std::vector<std::string> &argv, const std::string &errors)
    {
        std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$@\" 2>" + errors, "sh"};
        shell.insert(shell.end(), argv.begin(), argv.end());
        pid = start_program(shell);
    }
    ~carrier_process() { stop(); }
    carrier_process(const carrier_process &) = delete;
    carrier_process &operator=(const carrier_process &) = delete;

    // The signal that ended it after a SIGTERM, -1 when it exited by itself (as it should).
    int stop()
    {
        if (pid <= 0) return -1;
        const int ended_by = end_by_signal(pid, SIGTERM);
        pid = -1;
        return ended_by;
    }

    pid_t pid = -1;
};

TEST(DaylogShipService, PublishesItsCountersToTheNodeExporter)
{
    if (access(node_exporter_path, X_OK) != 0)
        GTEST_SKIP() << node_exporter_path << " is not installed (Debian package prometheus-node-exporter)";
    std::string why;
    const std::string exporter_dir = make_exporter_machine(&why);
    ASSERT_FALSE(exporter_dir.empty()) << why;
    ASSERT_EQ(mkdir("/var/log/daylogd", 0700), 0);
    const std::string log_path = "/var/log/daylogd/32730.log";
    {
        std::ofstream(log_path) << log_text;
    }
    ASSERT_EQ(chmod(log_path.c_str(), 0600), 0);

    unit_settings unit;
    ASSERT_TRUE(read_unit_file(NET_PACKAGING_DIR "/daylog-ship.service", &unit));
    const std::string settings = "/home/disk9/daylog-ship.default";
    write_settings(settings);
    for (std::string &file : unit.environment_files)
        if (file == "/etc/default/daylog-ship") file = settings;
    constexpr uid_t ship_user = 64124;  // the user the service runs as
    ASSERT_EQ(make_unit_directories(unit, ship_user), "");
    const std::pair<std::string, std::string> built = {"/usr/bin/daylog-ship", DAYLOG_SHIP_PATH};
    ASSERT_EQ(unit.exec_start.size(), 1u);
    const std::string errors = "/home/disk9/daylog-ship.err";
    carrier_process carrier(unit_command(unit.exec_start[0], unit, ship_user, built), errors);
    ASSERT_GT(carrier.pid, 0);
    for (const std::string &line : unit.exec_start_post) {
        process_result post = run_program(unit_command(line, unit, ship_user, built));
        EXPECT_EQ(post.exit_status, 0) << line << ": " << post.err;
    }

    // Published at the start and while the store is away: nothing carried, the whole log
    // behind (so the carrier read it).
    const std::string exported = exporter_dir + "/daylog-ship.prom";
    const long long log_size = static_cast<long long>(log_text.size());
    exposition_samples values;
    wait_until([&] {
        values = parse_exposition(read_file(exported));
        return sample_value(values, "daylog_ship_bytes_behind") == log_size;
    }, seconds(20));
    ASSERT_EQ(sample_value(values, "daylog_ship_bytes_behind"), log_size)
        << "not through " << exported << "; the carrier said: " << read_file(errors);
    EXPECT_EQ(sample_value(values, "daylog_ship_store_up"), 0);
    EXPECT_TRUE(contains(read_file("/proc/" + std::to_string(carrier.pid) + "/status"),
                         "Uid:\t64124\t64124\t64124\t64124\n"))
        << "the carrier runs as the user";

    node_exporter_process exporter(exporter_dir, "/home/disk9/node-exporter.out");
    ASSERT_GT(exporter.pid, 0);
    std::string answer;
    const exposition_samples scraped = exporter.scrape(&answer);
    EXPECT_EQ(sample_value(scraped, "daylog_ship_bytes_behind"), log_size) << answer;
    EXPECT_EQ(sample_value(scraped, "daylog_ship_lines_total"), 0) << answer;
    EXPECT_EQ(sample_value(scraped, "daylog_ship_store_up"), 0) << answer;
    EXPECT_EQ(sample_value(scraped, "node_textfile_scrape_error"), 0) << answer;
    EXPECT_TRUE(contains(answer, "node_textfile_mtime_seconds{file=\"" + exported + "\"}")) << answer;

    struct stat exporters;
    ASSERT_EQ(stat(exporter_dir.c_str(), &exporters), 0);
    EXPECT_EQ(exporters.st_uid, 0u);
    EXPECT_EQ(exporters.st_mode & 07777, 0755u) << "the exporter's directory as its package made it";
    struct stat counters;
    ASSERT_EQ(stat(exported.c_str(), &counters), 0);
    EXPECT_EQ(counters.st_uid, ship_user) << "written by the carrier";

    // After a stop the file stays with its last figures: its age is what the staleness alert
    // sees.
    EXPECT_EQ(carrier.stop(), -1) << "the carrier ends by itself on SIGTERM";
    EXPECT_EQ(sample_value(parse_exposition(read_file(exported)), "daylog_ship_bytes_behind"), log_size);
    EXPECT_FALSE(contains(read_file(errors), "Error:")) << read_file(errors);
}

}  // namespace
