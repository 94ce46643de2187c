#include "netbench/netbench_scenarios.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace {

TEST(Scenarios, Base64LogsTheTextOfZeroBlocks)
{
    log_capture log;
    test_base64();
    EXPECT_EQ(log.messages(), "OUT0=(" + std::string(22, 'A') + "==)\nOUT1=(" + std::string(43, 'A') + "=)\n");
}

TEST(Scenarios, MessageSizesAreLoggedInTableOrder)
{
    log_capture log;
    test_message_sizes();
    EXPECT_EQ(log.messages(),
              "HB = 9\nHB = 9\nGR = 11\nGR = 11\nPM = 16\nPR = 20\nPR = 10\nOS = 23\nOS = 10\n"
              "OS = 16\nOS = 10\nCS = 11\nCS = 10\nRP = 1035\nRP = 10\nRP = 1033\nRS = 43\n"
              "RS = 10\nRS = 41\nRD = 43\nRD = 10\nRD = 41\nSN = 12\nSN = 11\nSN = 10\n");
}

}  // namespace
