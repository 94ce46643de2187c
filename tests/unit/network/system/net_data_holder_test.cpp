/*
 * Tests net_data_holder, which keeps variable-length byte entries packed back to back in one
 * buffer and refuses an add past 1024 entries or 65536 bytes. The tests check that the byte limit
 * is tested before the entry limit, and that removing an entry shifts later entries down in place
 * while keeping their order. They also check that bad indexes are refused with a logged message.
 * Each test builds a fresh holder and captures the log only around the calls whose messages it
 * checks.
 */
#include "network/system/net_data_holder.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

// Copies entry `index` out by its address and size; an empty entry gives an empty string because
// its size is 0.
std::string entry_text(net_data_holder &holder, int index)
{
    return std::string(reinterpret_cast<const char *>(holder.get_address(index)),
                       static_cast<size_t>(holder.get_size(index)));
}

TEST(DataHolder, EntryLimitIsRefusedWithItsMessage)
{
    auto holder = std::make_unique<net_data_holder>();
    // 1024 one-byte entries use only 1024 of the 65536 bytes, so the refusal that follows can only
    // come from the entry limit.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(holder->add("x", 1), 1) << i;
    log_capture log;
    EXPECT_EQ(holder->add("y", 1), 0);
    EXPECT_EQ(log.messages(), "DATA HOLDER: ENTRY OVER!!\n");
    EXPECT_EQ(holder->get_count(), 1024);
}

TEST(DataHolder, ByteLimitIsTestedBeforeTheEntryLimit)
{
    auto holder = std::make_unique<net_data_holder>();
    std::vector<uint8_t> full(65536, 0x42);
    // One entry fills the byte buffer exactly while the count stays at 1, so the refusals below
    // come from the byte limit alone.
    ASSERT_EQ(holder->add(full.data(), 65536), 1);
    log_capture log;
    EXPECT_EQ(holder->add("z", 1), 0);
    EXPECT_EQ(holder->add("z", 0xFFFFFFFFu), 0);  // a huge length is refused, not wrapped
    EXPECT_EQ(log.messages(), "DATA HOLDER: BUFFER OVER!!\nDATA HOLDER: BUFFER OVER!!\n");
    EXPECT_EQ(holder->get_count(), 1);

    // Both limits reached: only the first message.
    auto both = std::make_unique<net_data_holder>();
    // 1024 empty entries reach the entry limit without using any bytes, so even a zero-length add
    // is refused.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(both->add("", 0), 1);
    ASSERT_EQ(both->add(full.data(), 0), 0);
    log_capture second;
    // Over both limits only the buffer message appears: the byte test comes first and returns
    // without logging the entry message.
    EXPECT_EQ(both->add(full.data(), 65537), 0);
    EXPECT_EQ(second.messages(), "DATA HOLDER: BUFFER OVER!!\n");
}

TEST(DataHolder, RemovingCompactsInPlaceAndKeepsOrder)
{
    auto holder = std::make_unique<net_data_holder>();
    holder->add("AAA", 3);
    holder->add("BBBBB", 5);
    holder->add("CC", 2);
    holder->add("", 0);
    holder->add("D", 1);
    // Entries are packed from this base: AAA at offset 0, BBBBB at 3, CC at 8, and the empty entry
    // and D both at 10.
    uint8_t *base = holder->get_address(0);

    ASSERT_EQ(holder->remove(1), 1);
    ASSERT_EQ(holder->get_count(), 4);
    // Removing BBBBB moves CC down by 5, from offset 8 to 3, right behind AAA.
    EXPECT_EQ(holder->get_address(1), base + 3);
    EXPECT_EQ(entry_text(*holder, 0), "AAA");
    EXPECT_EQ(entry_text(*holder, 1), "CC");
    EXPECT_EQ(entry_text(*holder, 2), "");
    EXPECT_EQ(entry_text(*holder, 3), "D");
    // D sits at 3 + 2 = 5, because the empty entry before it takes no space and shares its
    // address.
    EXPECT_EQ(holder->get_address(3), base + 5);

    // Removing the last entry; then the freed space is usable again in order.
    ASSERT_EQ(holder->remove(3), 1);
    ASSERT_EQ(holder->add("EEEE", 4), 1);
    // The new entry reuses offset 5, freed by removing D.
    EXPECT_EQ(holder->get_address(3), base + 5);
    EXPECT_EQ(entry_text(*holder, 3), "EEEE");

    ASSERT_EQ(holder->remove(0), 1);
    // Removing the first entry moves everything after it down to the base in the same order.
    EXPECT_EQ(holder->get_address(0), base);
    EXPECT_EQ(entry_text(*holder, 0), "CC");
    EXPECT_EQ(entry_text(*holder, 2), "EEEE");

    holder->clear();
    EXPECT_EQ(holder->get_count(), 0);
    std::vector<uint8_t> full(65536, 1);
    // clear frees the whole buffer, so a single 65536-byte entry fits again.
    EXPECT_EQ(holder->add(full.data(), 65536), 1);
}

TEST(DataHolder, BadIndexesAreRefusedWithTheirMessages)
{
    auto holder = std::make_unique<net_data_holder>();
    holder->add("A", 1);
    log_capture log;
    // A negative index and one past the end are both refused; each refused call logs its own
    // message, and the entry stays.
    EXPECT_EQ(holder->get_address(-1), nullptr);
    EXPECT_EQ(holder->get_address(1), nullptr);
    EXPECT_EQ(holder->get_size(1), 0);
    EXPECT_EQ(holder->remove(1), 0);
    EXPECT_EQ(holder->remove(-1), 0);
    EXPECT_EQ(log.messages(),
              "DATA HOLDER: BAD INDEX TO GET ADDRESS!!\n"
              "DATA HOLDER: BAD INDEX TO GET ADDRESS!!\n"
              "DATA HOLDER: BAD INDEX TO GET SIZE!!\n"
              "DATA HOLDER: BAD INDEX TO DELETE!!\n"
              "DATA HOLDER: BAD INDEX TO DELETE!!\n");
    EXPECT_EQ(holder->get_count(), 1);
}

}  // namespace
