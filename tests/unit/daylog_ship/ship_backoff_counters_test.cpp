// The retry delays and the counters file's text.
#include <gtest/gtest.h>

#include <string>

#include "daylog_ship/ship_backoff.h"
#include "daylog_ship/ship_counters.h"

namespace {

TEST(ShipBackoff, DoublesUpToItsCapAndStartsOverAfterSuccess)
{
    // Starting at 250 ms, each failed try doubles the delay until the 5000 ms cap: 4000 doubled is
    // 8000, so the sixth delay is 5000.
    ship_backoff backoff(250, 5000);
    const int expected[] = {250, 500, 1000, 2000, 4000, 5000, 5000};
    for (int delay : expected) EXPECT_EQ(backoff.next_delay_ms(), delay);
    // Every call to next_delay_ms counts as one failed try.
    EXPECT_EQ(backoff.failed_tries(), 7);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(backoff.next_delay_ms(), 5000);  // no overflow
    backoff.reset();
    EXPECT_EQ(backoff.next_delay_ms(), 250);
}

TEST(ShipCounters, EveryValueUnderItsNameOnceInTheTextFormat)
{
    ship_counters c;
    c.start_time = 1797500000;
    // More than 32 bits hold, so a narrower print would show here.
    c.lines_carried = 12345678901ull;
    c.bytes_carried = 9;
    c.bytes_behind = 77;
    c.last_commit_time = 1797500100;
    c.commits = 3;
    c.reconnects = 2;
    c.store_up = true;
    c.refused = true;
    c.read_errors = 1;
    char text[ship_counters_text_size];
    // ship_format_counters returns the length it wrote into text, which is sized by
    // ship_counters_text_size.
    std::string out(text, ship_format_counters(c, 1797500130, text));
    // seconds_since_last_commit is now minus last_commit_time: 1797500130 - 1797500100 = 30.
    const char *lines[] = {
        "\ndaylog_ship_start_time_seconds 1797500000\n",
        "\ndaylog_ship_lines_total 12345678901\n",
        "\ndaylog_ship_bytes_total 9\n",
        "\ndaylog_ship_bytes_behind 77\n",
        "\ndaylog_ship_last_commit_timestamp_seconds 1797500100\n",
        "\ndaylog_ship_seconds_since_last_commit 30\n",
        "\ndaylog_ship_commits_total 3\n",
        "\ndaylog_ship_reconnects_total 2\n",
        "\ndaylog_ship_store_up 1\n",
        "\ndaylog_ship_refused 1\n",
        "\ndaylog_ship_read_errors_total 1\n",
        "# TYPE daylog_ship_lines_total counter\n",
        "# TYPE daylog_ship_bytes_behind gauge\n",
    };
    // The line ends on both sides make each match a whole line, so a name that merely contains
    // another cannot count; the second find proves it appears once.
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        size_t at = out.find(line);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.find(line, at + 1), std::string::npos);
    }
    EXPECT_EQ(out.back(), '\n');
    // Before the first commit the age counts from the start.
    ship_counters fresh;
    fresh.start_time = 100;
    // With no commit, last_commit_time stays 0 and the age is 160 - 100 = 60.
    std::string idle(text, ship_format_counters(fresh, 160, text));
    EXPECT_NE(idle.find("\ndaylog_ship_seconds_since_last_commit 60\n"), std::string::npos);
    EXPECT_NE(idle.find("\ndaylog_ship_last_commit_timestamp_seconds 0\n"), std::string::npos);
}

}  // namespace
