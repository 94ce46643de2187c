/*
 * Checks the format-driven packing helpers: `packed_size` gives a format's byte count,
 * `pack_message` writes values into a buffer, `unpack_message` reads them back, and `pack_header`
 * fills the fixed header. Each letter of a format may carry a leading count. Output buffers start
 * as 0xAA, so any byte still holding 0xAA was never written. Reads are tested on a
 * `guarded_message`, whose last byte sits right before a page that cannot be read, so a read past
 * the format's size faults. The known-answer cases compare against hex turned into `bytes` by
 * `from_hex`.
 */
#include "network/system/net_message.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "support/report_frames.h"

namespace {

// Every byte is 0xAA. This value is never used as a field here, so it shows which bytes a pack
// call left alone.
std::vector<uint8_t> junk_buffer(size_t size) { return std::vector<uint8_t>(size, 0xAA); }

// A message buffer whose last byte is followed by an unreadable page: a read past its end
// stops the test at once, in every build.
class guarded_message {
public:
    // The size is rounded up to whole pages, plus one more page for the guard. With 4096-byte
    // pages and size 1406: (1406+4095)/4096*4096 = 4096, plus 4096 gives 8192. The guard covers
    // bytes 4096..8191, and `bytes` starts at 8192-4096-1406 = 2690.
    guarded_message(size_t size, uint8_t fill)
    {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mapped_size = (size + page - 1) / page * page + page;
        void *area = mmap(nullptr, mapped_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // If mmap fails, the test is marked failed and `bytes` stays null, so the case that uses
        // it goes no further.
        if (area == MAP_FAILED) {
            ADD_FAILURE() << "mmap failed";
            return;
        }
        mapped = static_cast<uint8_t *>(area);
        // The last page becomes unreadable, so the first byte past the message lies inside it.
        mprotect(mapped + mapped_size - page, page, PROT_NONE);
        // The message is placed to end exactly at the guard page, so even a one-byte over-read
        // faults.
        bytes = mapped + mapped_size - page - size;
        memset(bytes, fill, size);
    }
    ~guarded_message()
    {
        // `mapped` is null when mmap failed, and then there is nothing to unmap.
        if (mapped) munmap(mapped, mapped_size);
    }
    // Copying is deleted because two owners would unmap the same area twice.
    guarded_message(const guarded_message &) = delete;
    guarded_message &operator=(const guarded_message &) = delete;

    // Start of the `size` message bytes, or null if mapping failed.
    uint8_t *bytes = nullptr;

private:
    uint8_t *mapped = nullptr;
    size_t mapped_size = 0;
};

// Sizes add up per letter: "3H2F" is 3*2 + 2*4 = 14, and "2P2P1P2P1P0E" is 2+2+1+2+1 plus 1 for
// the E, giving 9. An unknown letter stops the count, so "2P2X" is 2. A B counts 2 length bytes
// plus 1312 data bytes, and a format with a B is never smaller than 1406: "92MB" is 92+1314 =
// 1406, while "93MB" is 1407.
TEST(PackedSize, WorkedFormats)
{
    struct {
        const char *format;
        int size;
    } cases[] = {
        {"2P2P1P2P1P0E", 9},
        {"2P2P1P2P1P37EL16S64S64S16SCCLCCFL", 189},
        {"2P2P1P2P1P129ELHHHHHHHHHHHH64M", 101},
        {"2P2P1P2P1P192EC256S", 266},
        {"128S128S", 256},
        {"128SLL", 136},
        {"L", 4},
        {"2P2X", 2},
        {"2p1l", 6},
        {"300E", 1},
        {"3H2F", 14},
        {"LB", 1406},
        {"B4L", 1406},
        {"", 0},
        // Each B counts with its full data once the fixed items leave less room than that.
        {"2P2P1P2P1P5EBL", 1406},
        {"92MB", 1406},
        {"93MB", 1407},
        {"100MB100M", 1514},
        {"2000MB", 3314},
        {"BB", 2628},
        // Sizes past INT_MAX give INT_MAX, whether one count or the sum is too large.
        {"2147483647M", INT_MAX},
        {"2147483647MC", INT_MAX},
        {"4294967295M", INT_MAX},
        {"4294967296M", INT_MAX},
        {"99999999999999999999C", INT_MAX},
        {"1073741824H", INT_MAX},
        {"536870912L", INT_MAX},
        {"1073741823F", INT_MAX},
        {"1073741823M1073741823M2C", INT_MAX},
        {"4294967295MB", INT_MAX},
        {"2147483000MB", INT_MAX},
        // E and B take no size from their count, however large it is.
        {"4294967296E", 1},
        {"99999999999999999999B", 1406},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(packed_size(c.format), c.size);
    }
}

TEST(Pack, HeaderOnlyMessageWritesJustTheTypeByte)
{
    auto buffer = junk_buffer(16);
    // The P items are skipped, not written: bytes 0..7 keep 0xAA. Only the E at offset 8 gets its
    // count, 0, yet the result still counts all 9 bytes.
    EXPECT_EQ(pack_message(buffer.data(), "2P2P1P2P1P0E"), 9);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], 0xAA) << i;
    EXPECT_EQ(buffer[8], 0);
    EXPECT_EQ(buffer[9], 0xAA);
}

TEST(Pack, CountBeforeEIsTheByteValue)
{
    auto buffer = junk_buffer(4);
    // An E writes its count as one byte, keeping the low eight bits: 300 becomes 300-256 = 44.
    EXPECT_EQ(pack_message(buffer.data(), "37E300E"), 2);
    EXPECT_EQ(buffer[0], 37);
    EXPECT_EQ(buffer[1], 44);
}

TEST(Pack, NumbersAreBigEndian)
{
    auto buffer = junk_buffer(16);
    // Each value is cut to its item's width and written high byte first. 0x1FF as C gives 0xFF,
    // and 0x12345 as H gives 0x23 0x45. The F item writes the single-precision form of 11.0. The
    // total is 1+2+4+4 = 11 bytes.
    EXPECT_EQ(pack_message(buffer.data(), "CHLF", 0x1FF, 0x12345, 0x01020304, 11.0), 11);
    const uint8_t expected[] = {0xFF, 0x23, 0x45, 0x01, 0x02, 0x03, 0x04, 0x41, 0x30, 0x00, 0x00};
    EXPECT_EQ(memcmp(buffer.data(), expected, sizeof expected), 0);
}

TEST(Pack, TextFieldsArePaddedOrCut)
{
    auto buffer = junk_buffer(40);
    // A short text is padded with zero bytes to its count. A longer one is cut to exactly 16
    // bytes, with no terminator.
    EXPECT_EQ(pack_message(buffer.data(), "16S16S", "STR1", "ABCDEFGHIJKLMNOPQRST"), 32);
    EXPECT_EQ(memcmp(buffer.data(), "STR1\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(memcmp(buffer.data() + 16, "ABCDEFGHIJKLMNOP", 16), 0);
    EXPECT_EQ(buffer[32], 0xAA);
}

TEST(Pack, NullPointersWriteZeroBytes)
{
    auto buffer = junk_buffer(40);
    // The total is 8 (S) + 4 (M) + 2 + 3 (B with length 3) = 17. With null data pointers the bytes
    // are still written, as zeros. Only the B's length, 3, shows up, as 0x00 0x03 at offsets
    // 12..13.
    EXPECT_EQ(pack_message(buffer.data(), "8S4MB", nullptr, nullptr, 3u, nullptr), 17);
    const uint8_t expected[17] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(memcmp(buffer.data(), expected, sizeof expected), 0);
    EXPECT_EQ(buffer[17], 0xAA);
}

TEST(Pack, BlockLengthIsCappedAt1312)
{
    std::vector<uint8_t> data(2000, 0x5A);
    auto buffer = junk_buffer(1400);
    // 2000 is capped to 1312 = 0x0520, and that capped value is what goes into the length bytes.
    // Only 1312 data bytes are copied, so the byte at offset 1314 keeps 0xAA.
    EXPECT_EQ(pack_message(buffer.data(), "B", 2000u, data.data()), 2 + 1312);
    EXPECT_EQ(buffer[0], 0x05);
    EXPECT_EQ(buffer[1], 0x20);
    EXPECT_EQ(buffer[2 + 1311], 0x5A);
    EXPECT_EQ(buffer[2 + 1312], 0xAA);
}

TEST(Pack, UnknownLetterEndsTheFormat)
{
    auto buffer = junk_buffer(8);
    // The unknown X stops the format after the two skipped P bytes, so the C is never written.
    // Likewise, the space in "C C" ends the format after the first C.
    EXPECT_EQ(pack_message(buffer.data(), "2P2XC", 7), 2);
    EXPECT_EQ(buffer[2], 0xAA);
    EXPECT_EQ(pack_message(buffer.data(), "C C", 7, 8), 1);
    EXPECT_EQ(buffer[1], 0xAA);
}

TEST(Pack, LowerCaseLettersActLikeUpperCase)
{
    auto buffer = junk_buffer(8);
    EXPECT_EQ(pack_message(buffer.data(), "2p1l", 0x0A0B0C0D), 6);
    EXPECT_EQ(buffer[2], 0x0A);
    EXPECT_EQ(buffer[5], 0x0D);
}

TEST(Pack, HeaderFieldsTouchOnlyTheirOwnBytes)
{
    auto buffer = junk_buffer(8);
    // Each `net_header` field writes only its own bytes: send_id at 0..1, satellite_id at 4,
    // byte_c at 7. The bytes next to them keep 0xAA. A -1 is written as its low byte, 0xFF.
    pack_message(buffer.data(), net_header::send_id, 0x1234);
    const uint8_t after_send_id[] = {0x12, 0x34, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(memcmp(buffer.data(), after_send_id, 8), 0);
    pack_message(buffer.data(), net_header::byte_c, 255);
    EXPECT_EQ(buffer[7], 0xFF);
    EXPECT_EQ(buffer[6], 0xAA);
    pack_message(buffer.data(), net_header::satellite_id, -1);
    EXPECT_EQ(buffer[4], 0xFF);
    EXPECT_EQ(buffer[3], 0xAA);
}

// The whole header in one call: every sender of the system writes it this way.
TEST(Pack, HeaderWritesAllEightBytesAndNothingBehind)
{
    struct header_case {
        int send_id;
        int satellite_id;
        uint8_t bytes[8];
    };
    // The header is send_id big-endian in bytes 0..1, then 0xFF in bytes 2..3, satellite_id in
    // byte 4, and 0xFF in bytes 5..7. Only the low bits are kept: 0x12345 gives 0x23 0x45, and
    // 0x1FE gives 0xFE.
    const header_case cases[] = {
        {0, 0, {0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF}},
        {0x1234, 5, {0x12, 0x34, 0xFF, 0xFF, 0x05, 0xFF, 0xFF, 0xFF}},
        {65535, 255, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x12345, 0x1FE, {0x23, 0x45, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}},  // low bits only
        {1, -1, {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const header_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "send_id " << c.send_id << ", satellite " << c.satellite_id);
        auto buffer = junk_buffer(12);
        EXPECT_EQ(pack_header(buffer.data(), c.send_id, c.satellite_id), net_header::size);
        EXPECT_EQ(memcmp(buffer.data(), c.bytes, 8), 0);
        for (size_t i = 8; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xAA) << "byte " << i;
        int send_id = -1, satellite = -1, type = -1;
        unpack_message(buffer.data(), net_header::send_id, &send_id);
        unpack_message(buffer.data(), net_header::satellite_id, &satellite);
        EXPECT_EQ(send_id, c.send_id & 0xFFFF);
        EXPECT_EQ(satellite, c.satellite_id & 0xFF);
        unpack_message(buffer.data(), net_header::type, &type);
        // Byte 8 still holds the 0xAA fill, which shows that `pack_header` stops at 8 bytes.
        EXPECT_EQ(type, 0xAA);  // the type byte is the body's, not the header's
    }
}

TEST(Unpack, NumbersAreZeroExtended)
{
    // C and H are widened with zeros, so 0xFFFE reads as 65534. L fills the whole int, so
    // 0xFFFFFFFE reads as -2.
    const uint8_t bytes[] = {0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE};
    int c = 0, h = 0, l = 0;
    unpack_message(bytes, "CHL", &c, &h, &l);
    EXPECT_EQ(c, 255);
    EXPECT_EQ(h, 65534);
    EXPECT_EQ(l, -2);
}

TEST(Unpack, FloatRoundTrips)
{
    uint8_t buffer[8];
    pack_message(buffer, "FF", 11.0, -0.5);
    float a = 0, b = 0;
    unpack_message(buffer, "FF", &a, &b);
    EXPECT_EQ(a, 11.0f);
    EXPECT_EQ(b, -0.5f);
}

TEST(Unpack, FullTextFieldGetsATerminator)
{
    uint8_t buffer[16];
    // The field holds 16 letters and no terminator. The 'x' fill of `text` proves that unpacking
    // writes the 17th byte as the terminator.
    pack_message(buffer, "16S", "ABCDEFGHIJKLMNOPQRST");
    char text[17];
    memset(text, 'x', sizeof text);
    unpack_message(buffer, "16S", text);
    EXPECT_STREQ(text, "ABCDEFGHIJKLMNOP");
}

TEST(Unpack, NullPointersSkipTheirItems)
{
    uint8_t buffer[24];
    pack_message(buffer, "L16SL", 7, "middle", 9);
    int first = 0, last = 0;
    // A null pointer still moves past its item's 16 bytes, so the last L is read from offset 20.
    unpack_message(buffer, "L16SL", &first, nullptr, &last);
    EXPECT_EQ(first, 7);
    EXPECT_EQ(last, 9);
}

TEST(Unpack, TypeByteOfAHeaderedMessage)
{
    uint8_t buffer[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0xC0};
    int type = -1;
    unpack_message(buffer, net_header::type, &type);
    EXPECT_EQ(type, 192);
}

// Writes into a message of packed_size("BL") bytes a B field claiming `length` and, where the
// claimed data ends inside the message, the value 42 as the L behind it.
void fill_block_message(uint8_t *message, uint32_t length)
{
    // The claimed length goes into the first two bytes, high byte first, the same layout that
    // `pack_message` writes.
    message[0] = static_cast<uint8_t>(length >> 8);
    message[1] = static_cast<uint8_t>(length);
    // The L is placed only if it fits inside the 1406 bytes of "BL". For length 1312 it goes at
    // offset 1314. For 65535 it does not fit, so those bytes keep the 0x11 fill.
    if (2 + length + 4 <= static_cast<uint32_t>(packed_size("BL"))) pack_message(message + 2 + length, "L", 42);
}

// Up to 1312 data bytes the item behind the B is read where the length puts it; a longer
// field gets its first 1312 bytes, nothing behind it is read, and the result tells so.
TEST(Unpack, BlockLongerThanItMayCarryEndsTheMessage)
{
    struct row {
        uint32_t length;
        int whole;
        int after;
    };
    const row rows[] = {
        {0, 1, 42}, {1, 1, 42}, {1311, 1, 42}, {1312, 1, 42},
        {1313, 0, 0}, {1400, 0, 0}, {2000, 0, 0}, {65535, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.length);
        guarded_message message(static_cast<size_t>(packed_size("BL")), 0x11);
        fill_block_message(message.bytes, r.length);
        std::vector<uint8_t> data(1400, 0xEE);
        int length = -1, after = -1;
        // The claimed length is always reported, even 65535. Only up to 1312 bytes are copied into
        // `data`, whose remaining 0xEE shows where copying stopped. The result is 0 once the claim
        // passes 1312.
        EXPECT_EQ(unpack_message(message.bytes, "BL", &length, data.data(), &after), r.whole);
        EXPECT_EQ(length, static_cast<int>(r.length));
        EXPECT_EQ(after, r.after);
        size_t copied = r.length < 1312 ? r.length : 1312;
        for (size_t i = 0; i < data.size(); ++i)
            ASSERT_EQ(data[i], i < copied ? 0x11 : 0xEE) << i;

        // Null length and null data are each skipped on their own; the rest is the same.
        after = -1;
        EXPECT_EQ(unpack_message(message.bytes, "BL", nullptr, nullptr, &after), r.whole);
        EXPECT_EQ(after, r.after);
    }
}

// Behind an over-long B every kind of item reads as zero, whatever the bytes there hold.
TEST(Unpack, ItemsBehindAnOverLongBlockReadAsZero)
{
    // The first B claims 0x0521, which is over the 1312 limit. Every item after it comes back
    // zeroed instead of being read from the 0x77 bytes. The second B reports length 0 and copies
    // nothing.
    std::vector<uint8_t> message(static_cast<size_t>(packed_size("BCHLF4S3M2P7EB")), 0x77);
    message[0] = 0x05;
    message[1] = 0x21;  // 1313
    int c = -1, h = -1, l = -1, second_length = -1;
    float f = -1;
    char text[5] = "junk";
    uint8_t raw[3] = {0xAA, 0xAA, 0xAA};
    uint8_t second_data[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(unpack_message(message.data(), "BCHLF4S3M2P7EB", nullptr, nullptr, &c, &h, &l, &f,
                             text, raw, &second_length, second_data),
              0);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(f, 0.0f);
    EXPECT_STREQ(text, "");
    const uint8_t zeros[3] = {};
    EXPECT_EQ(memcmp(raw, zeros, sizeof raw), 0);
    EXPECT_EQ(second_length, 0);
    EXPECT_EQ(second_data[0], 0xAA);  // nothing to copy
}

// Every read stays inside the format's own size, wherever the B fields stand and however long
// they claim to be. Each byte of the message holds `fill`, so every B claims fill * 257 bytes.
TEST(Unpack, NeverReadsPastTheFormatsSize)
{
    const char *formats[] = {"BL", "2P2P1P2P1P5EBL", "B92M", "100MB100M", "BB", "BBBL", "L4SB16SHC"};
    struct row {
        uint8_t fill;
        int whole;
    };
    // A fill byte f makes every length read as f*256+f. So 0x05 (1285) is within the 1312 limit,
    // while 0x06 (1542) is past it, and the result drops to 0.
    const row rows[] = {{0x00, 1}, {0x05, 1}, {0x06, 0}, {0xFF, 0}};  // 0, 1285, 1542, 65535
    for (const char *format : formats) {
        SCOPED_TRACE(format);
        for (const row &r : rows) {
            SCOPED_TRACE(static_cast<int>(r.fill));
            guarded_message message(static_cast<size_t>(packed_size(format)), r.fill);
            // Pointers stay null: the reads alone are what is checked.
            const void *none[12] = {};
            // Null pointers make the items be skipped while their bytes are still walked. Only the
            // guard page can fail this test, and only by faulting.
            EXPECT_EQ(unpack_message(message.bytes, format, none[0], none[1], none[2], none[3], none[4],
                                     none[5], none[6], none[7], none[8], none[9], none[10], none[11]),
                      r.whole);
        }
    }
}

// Known answers, computed apart from this code: every build (32-bit ones too) must write
// exactly these bytes. Unwritten bytes keep the buffer's 0xAA.
TEST(Pack, KnownAnswers)
{
    // The leading P items leave the first eight bytes as 0xAA, and the E writes its count, 37, as
    // the type byte.
    auto self_test = [](uint8_t *b) {
        return pack_message(b, "2P2P1P2P1P37EL16S64S64S16SCCLCCFL", 777, "STR1", "STR2", "STR3", "STR3", 1, 3, 5,
                            7, 9, 11.0, 13);
    };
    auto numbers = [](uint8_t *b) {
        // The values are chosen to test float conversion at its edges. 16777217.0 is 2^24+1, which
        // a float cannot hold exactly. 1e-45 is the smallest positive float, and
        // 3.4028234663852886e38 is the largest finite float.
        return pack_message(b, "CHLFFFFFF", -1, 0x12345, -2, -0.5, 0.1, 1.0 / 3, 16777217.0, 1e-45,
                            3.4028234663852886e38);
    };
    // The two P bytes are skipped. The B writes length 5 and then "hello", and the E writes 300 as
    // 44.
    auto block = [](uint8_t *b) { return pack_message(b, "2PB300E", 5u, "hello"); };
    const struct {
        const char *name;
        int (*pack)(uint8_t *);
        const char *hex;
    } cases[] = {
        {"self-test message", self_test,
         "aaaaaaaaaaaaaaaa250000030953545231000000000000000000000000535452320000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000053"
         "5452330000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000053545233000000000000000000000000010300000005070941300000000000"
         "0d"},
        {"numbers", numbers, "ff2345fffffffebf0000003dcccccd3eaaaaab4b800000000000017f7fffff"},
        {"block", block, "aaaa000568656c6c6f2c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes expected = from_hex(c.hex);
        // Eight spare bytes after the expected size must still be 0xAA afterwards.
        auto buffer = junk_buffer(expected.size() + 8);
        EXPECT_EQ(c.pack(buffer.data()), static_cast<int>(expected.size()));
        EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + static_cast<long>(expected.size())), expected);
        EXPECT_EQ(bytes(buffer.begin() + static_cast<long>(expected.size()), buffer.end()), bytes(8, 0xAA));
    }
}

TEST(Unpack, KnownAnswers)
{
    // The wire bytes are laid out in format order: one L, one H, one C, then three floats of four
    // bytes each.
    const bytes wire = from_hex("fffffffe" "fffe" "ff" "41300000" "7f7fffff" "00000001");
    int l = 0, h = 0, c = 0;
    float f[3] = {};
    unpack_message(wire.data(), "LHCFFF", &l, &h, &c, &f[0], &f[1], &f[2]);
    EXPECT_EQ(l, -2);
    EXPECT_EQ(h, 65534);
    EXPECT_EQ(c, 255);
    EXPECT_EQ(f[0], 11.0f);
    EXPECT_EQ(f[1], 3.4028234663852886e38f);
    EXPECT_EQ(f[2], 1e-45f);
}

TEST(PackUnpack, SelfTestMessageRoundTrips)
{
    auto buffer = junk_buffer(200);
    const char *format = "2P2P1P2P1P37EL16S64S64S16SCCLCCFL";
    // The packed count matches `packed_size` for this format, 189. Byte 7 is still 0xAA because P
    // items are skipped, and byte 8 is the E's count, 37.
    EXPECT_EQ(pack_message(buffer.data(), format, 777, "STR1", "STR2", "STR3", "STR3", 1, 3, 5, 7, 9,
                           11.0, 13),
              189);
    EXPECT_EQ(buffer[7], 0xAA);
    EXPECT_EQ(buffer[8], 37);
    int number = 0, c1 = 0, c2 = 0, l1 = 0, c3 = 0, c4 = 0, l2 = 0;
    float f = 0;
    char s1[17], s2[65], s3[65], s4[17];
    unpack_message(buffer.data(), format, &number, s1, s2, s3, s4, &c1, &c2, &l1, &c3, &c4, &f, &l2);
    EXPECT_EQ(number, 777);
    EXPECT_STREQ(s1, "STR1");
    EXPECT_STREQ(s2, "STR2");
    EXPECT_STREQ(s4, "STR3");
    EXPECT_EQ(c1 + c2 + l1 + c3 + c4, 1 + 3 + 5 + 7 + 9);
    EXPECT_EQ(f, 11.0f);
    EXPECT_EQ(l2, 13);
}

}  // namespace
