// The counters' text and the file's replacement, without a daemon. The real daylogd's counters
// file and the node exporter reading it: tests/integration/daylogd_counters_netns_test.cpp.
#include "network/server/net_report_counters.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/log_capture.h"

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string rather than an
// error, so a missing file shows as a failed content comparison.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every value its own, so that a value shown under another's name is seen.
net_counters_snapshot distinct_values()
{
    net_counters_snapshot v;
    v.start_time = 1797508285;
    v.receive_queue_bytes = 16777216;
    v.datagrams_received = 18446744073709551615u;  // the widest
    v.reports_logged = 2;
    v.kernel_drops = 3;
    v.dropped_bad_crc = 4;
    v.dropped_bad_length = 5;
    v.dropped_short = 6;
    v.dropped_other_type = 7;
    v.dropped_too_long = 8;
    v.dropped_old_serial = 9;
    v.dropped_sender = 14;
    v.log_lines_written = 10;
    v.log_bytes_written = 11;
    v.log_lines_not_written = 12;
    v.script_runs = 13;
    v.last_script_status = 143;
    return v;
}

// Samples are keyed by the series with its labels, so each reason of the dropped-frames metric is
// its own entry, while types and helped are keyed by the bare metric name. An empty faults vector
// means the text kept every rule checked.
struct exposition {
    std::map<std::string, std::string> samples;  // "name{labels}" -> value
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::vector<std::string> faults;
};

// Reads the text as a collector would, noting every line that breaks the format's rules:
// comment lines "# HELP name text" and "# TYPE name counter|gauge" come before a metric's
// first sample, a sample is "name{labels} value" or "name value", counters end in _total.
exposition parse(const std::string &text)
{
    exposition e;
    // Checked on the whole text because getline hides whether the last line had its line feed.
    if (text.empty() || text.back() != '\n') e.faults.push_back("the text does not end in a line feed");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, keyword, name, rest;
        // rfind at position 0 is a prefix test: only lines starting with "# " are comments.
        if (line.rfind("# ", 0) == 0) {
            // rest keeps its leading space, e.g. "# TYPE x counter" gives name "x" and rest "
            // counter", hence the spaced comparisons and substr(1).
            words >> first >> keyword >> name;
            std::getline(words, rest);
            // A HELP line with no text after the name is counted as a fault.
            if (keyword == "HELP" && !rest.empty())
                e.helped.insert(name);
            else if (keyword == "TYPE" && (rest == " counter" || rest == " gauge"))
                e.types[name] = rest.substr(1);
            else
                e.faults.push_back("bad comment: " + line);
            continue;
        }
        std::string series, value;
        words >> series >> value;
        std::getline(words, rest);
        // When there is no '{', find gives npos and the whole series is the metric;
        // daylogd_frames_dropped_total{reason="crc"} gives daylogd_frames_dropped_total.
        const std::string metric = series.substr(0, series.find('{'));
        // Anything after the value, such as a timestamp or even a trailing space, leaves rest
        // non-empty and is a fault.
        if (series.empty() || value.empty() || !rest.empty()) e.faults.push_back("bad sample: " + line);
        // helped and types hold only names from earlier lines, so this also enforces that the
        // comments come before the first sample.
        if (e.types.count(metric) == 0 || e.helped.count(metric) == 0)
            e.faults.push_back("no HELP and TYPE before: " + line);
        if (e.types[metric] == "counter" && metric.size() < 6) e.faults.push_back("short counter name: " + line);
        if (e.types[metric] == "counter" && metric.compare(metric.size() - 6, 6, "_total") != 0)
            e.faults.push_back("counter without _total: " + line);
        // A repeated series is recorded before being overwritten, so the map alone would not hide
        // it.
        if (e.samples.count(series)) e.faults.push_back("twice: " + line);
        e.samples[series] = value;
    }
    return e;
}

TEST(ReportCounters, TextFollowsTheExpositionFormatAndShowsEveryValueUnderItsName)
{
    char text[net_counters_text_size];
    // Filling with 'x' means a missing terminator would make strlen run past length, which the
    // next two asserts catch; length must stay below the buffer size to leave room for the NUL.
    memset(text, 'x', sizeof text);
    const size_t length = net_format_counters(distinct_values(), text);
    ASSERT_LT(length, sizeof text);
    ASSERT_EQ(strlen(text), length);
    const exposition e = parse(text);
    // Comparing against an empty vector makes gtest print every fault found.
    EXPECT_EQ(e.faults, std::vector<std::string>{});
    const std::map<std::string, std::string> expected = {
        {"daylogd_start_time_seconds", "1797508285"},
        {"daylogd_receive_queue_bytes", "16777216"},
        {"daylogd_datagrams_received_total", "18446744073709551615"},
        {"daylogd_reports_logged_total", "2"},
        {"daylogd_kernel_dropped_datagrams_total", "3"},
        {"daylogd_frames_dropped_total{reason=\"crc\"}", "4"},
        {"daylogd_frames_dropped_total{reason=\"length\"}", "5"},
        {"daylogd_frames_dropped_total{reason=\"short\"}", "6"},
        {"daylogd_frames_dropped_total{reason=\"type\"}", "7"},
        {"daylogd_frames_dropped_total{reason=\"too_long\"}", "8"},
        {"daylogd_frames_dropped_total{reason=\"serial\"}", "9"},
        {"daylogd_frames_dropped_total{reason=\"sender\"}", "14"},
        {"daylogd_log_lines_written_total", "10"},
        {"daylogd_log_written_bytes_total", "11"},
        {"daylogd_log_lines_not_written_total", "12"},
        {"daylogd_daily_script_runs_total", "13"},
        {"daylogd_daily_script_last_exit_status", "143"},
    };
    // Equality of the whole map also catches an extra series or a value shown under the wrong
    // name.
    EXPECT_EQ(e.samples, expected);
    EXPECT_EQ(e.types.at("daylogd_start_time_seconds"), "gauge");
    EXPECT_EQ(e.types.at("daylogd_daily_script_last_exit_status"), "gauge");

    // A default snapshot stands for a daemon whose script has not run; its last status must print
    // as -1.
    net_counters_snapshot fresh;
    net_format_counters(fresh, text);
    EXPECT_EQ(parse(text).samples.at("daylogd_daily_script_last_exit_status"), "-1") << "no run yet";

    // A socket that cannot tell the kernel's drops: the series is left out, not shown as 0.
    net_counters_snapshot unknown = distinct_values();
    unknown.kernel_drops_known = false;
    net_format_counters(unknown, text);
    const exposition without = parse(text);
    EXPECT_EQ(without.faults, std::vector<std::string>{});
    EXPECT_EQ(without.samples.count("daylogd_kernel_dropped_datagrams_total"), 0u);
    // Exactly one series fewer: every other series is still present.
    EXPECT_EQ(without.samples.size(), expected.size() - 1);
}

// Each test gets a fresh directory from mkdtemp, removed with rm -rf afterwards.
class ReportCountersFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(mkdtemp(dir), nullptr); }
    void TearDown() override
    {
        std::string command = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(command.c_str()), 0);
    }
    std::string path(const std::string &name) const { return std::string(dir) + "/" + name; }

    // mkdtemp rewrites the X's in place, so this must be a writable array; the 29-character
    // template and its NUL fit in 32 bytes.
    char dir[32] = "/tmp/net_counters_test_XXXXXX";
};

TEST_F(ReportCountersFile, ReplacesTheFileWholeByARenameWithTheGivenMode)
{
    const std::string target = path("32730.prom");
    // Under umask 077 a plain create would lose the group and other bits, so a resulting 0644
    // shows the mode is set explicitly. The old mask is restored only after both writes.
    mode_t old_mask = umask(077);
    ASSERT_TRUE(net_replace_file(target.c_str(), "first\n", 6, 0644));
    struct stat first;
    ASSERT_EQ(stat(target.c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 07777, 0644u) << "readable by a collector of another user, whatever the umask";
    ASSERT_TRUE(net_replace_file(target.c_str(), "second\n", 7, 0644));
    umask(old_mask);
    struct stat second;
    ASSERT_EQ(stat(target.c_str(), &second), 0);
    // A new inode shows the second write arrived by a rename, not by rewriting the first file.
    EXPECT_NE(first.st_ino, second.st_ino) << "a new file took the name: never rewritten in place";
    EXPECT_EQ(read_file(target), "second\n");
    // The temporary file is the target's name plus ".new", and it must be gone after success.
    EXPECT_NE(access(path("32730.prom.new").c_str(), F_OK), 0) << "nothing left beside it";
}

TEST_F(ReportCountersFile, FailureLeavesTheOldFileAndNothingBeside)
{
    const std::string target = path("32730.prom");
    ASSERT_TRUE(net_replace_file(target.c_str(), "kept\n", 5, 0644));
    // A directory at the ".new" name makes creating the temporary file fail with EISDIR.
    ASSERT_EQ(mkdir(path("32730.prom.new").c_str(), 0700), 0);  // the file beside cannot be made
    // errno is cleared so the check below reads only what this call set.
    errno = 0;
    EXPECT_FALSE(net_replace_file(target.c_str(), "lost\n", 5, 0644));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(read_file(target), "kept\n");

    // The parent directory is missing, so the call fails with ENOENT and no file exists to keep.
    const std::string missing = path("no-such-dir/32730.prom");
    EXPECT_FALSE(net_replace_file(missing.c_str(), "x\n", 2, 0644));
    EXPECT_EQ(errno, ENOENT);
}

// Whoever may write in the directory (a collector's own) cannot have the file written through
// a link put at either name, nor change a file's mode that way: the links are replaced or
// removed, the files they name stay as they were, and the operator learns of the one beside.
TEST_F(ReportCountersFile, LinksAtEitherNameAreNeverWrittenThrough)
{
    // Both names are made links to 0600 victim files, so any write or chmod through a link shows
    // in the victim's content or mode.
    const std::string target = path("32730.prom"), beside = path("32730.prom.new");
    const std::string kept_beside = path("victim-beside"), kept_target = path("victim-target");
    for (const std::string &victim : {kept_beside, kept_target}) {
        std::ofstream(victim) << "precious\n";
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    }
    ASSERT_EQ(symlink(kept_beside.c_str(), beside.c_str()), 0);
    ASSERT_EQ(symlink(kept_target.c_str(), target.c_str()), 0);
    log_capture log;
    ASSERT_TRUE(net_replace_file(target.c_str(), "counters\n", 9, 0644));
    for (const std::string &victim : {kept_beside, kept_target}) {
        SCOPED_TRACE(victim);
        EXPECT_EQ(read_file(victim), "precious\n");
        struct stat info;
        ASSERT_EQ(stat(victim.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
    struct stat written;
    // lstat rather than stat, so a link still at the name would be seen as a link and not
    // followed.
    ASSERT_EQ(lstat(target.c_str(), &written), 0);
    EXPECT_TRUE(S_ISREG(written.st_mode)) << "the link at the name was replaced by the file";
    EXPECT_EQ(read_file(target), "counters\n");
    EXPECT_NE(lstat(beside.c_str(), &written), 0) << "nothing left beside it";
    // The link was made by the test itself, so the uid named in the message is the test's own
    // effective uid. Only the link at the ".new" name is reported; the link at the target name is
    // replaced silently.
    EXPECT_EQ(log.messages(), "removed " + target + ".new, a link of uid " + std::to_string(geteuid()) +
                                  " that daylogd did not make there: the counters are never written through it\n");

    // A file that an earlier run left beside (a crash between write and rename) goes silently.
    std::ofstream(beside) << "half";
    ASSERT_TRUE(net_replace_file(target.c_str(), "again\n", 6, 0644));
    EXPECT_EQ(read_file(target), "again\n");
    // Searching from position 1 skips the first message at position 0, so any second "removed"
    // fails the test.
    EXPECT_EQ(log.messages().find("removed", 1), std::string::npos) << log.messages();
}

TEST_F(ReportCountersFile, PublisherWritesBothDirectoriesAndReportsAFailingOneOnce)
{
    const std::string run_dir = path("run"), extra_dir = path("textfile");
    ASSERT_EQ(mkdir(run_dir.c_str(), 0700), 0);
    // 32730 becomes the file's base name, 32730.prom, in each directory.
    net_counters_publisher publisher(run_dir.c_str(), extra_dir.c_str(), 32730);
    net_counters_snapshot values;
    values.reports_logged = 5;
    log_capture log;
    // publish returns false if either directory fails, yet the run directory is still written on
    // every call.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(publisher.publish(values)) << "the extra directory is missing";
    EXPECT_NE(read_file(run_dir + "/32730.prom").find("daylogd_reports_logged_total 5\n"), std::string::npos)
        << "the run directory is written all the same";
    const std::string once = "): No such file or directory\ncannot write the counters file " + extra_dir + "/32730.prom\n";
    // Taking the text from "): " skips the location prefix. Equality shows the failure was logged
    // once over three calls.
    EXPECT_EQ(log.messages().substr(log.messages().find("): ")), once);

    ASSERT_EQ(mkdir(extra_dir.c_str(), 0755), 0);
    values.reports_logged = 6;
    EXPECT_TRUE(publisher.publish(values));
    EXPECT_NE(read_file(extra_dir + "/32730.prom").find("daylogd_reports_logged_total 6\n"), std::string::npos);
    // Removing the directory after a success must bring the report back: two "cannot write"
    // messages in all.
    ASSERT_EQ(system(("rm -rf " + extra_dir).c_str()), 0);
    EXPECT_FALSE(publisher.publish(values));
    const std::string messages = log.messages();
    size_t reports = 0;
    for (size_t at = messages.find("cannot write"); at != std::string::npos; at = messages.find("cannot write", at + 1))
        ++reports;
    EXPECT_EQ(reports, 2u) << "reported again after it had worked in between: " << messages;

    // An empty string for the second directory means there is none, so the run directory alone
    // succeeds.
    net_counters_publisher run_only(run_dir.c_str(), "", 32730);
    EXPECT_TRUE(run_only.publish(values)) << "an empty second directory means none";
}

}  // namespace
