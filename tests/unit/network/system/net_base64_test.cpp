/*
 * Tests base64_encode and base64_decode: the return value of encode counts the terminating NUL,
 * and decode stops at the first character outside the alphabet without writing past the bytes it
 * decoded. A round trip covers every length from 0 to 64.
 */
#include "network/system/net_base64.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

TEST(Base64Encode, ZeroBlocksAndEmptyInput)
{
    unsigned char zeros[32] = {};
    char out[64];
    // 16 bytes make 6 groups, or 24 characters, and the last group holds one byte, so the output
    // is 22 'A' + "==", plus the NUL, which gives 25.
    EXPECT_EQ(base64_encode(out, zeros, 16), 25);
    EXPECT_STREQ(out, (std::string(22, 'A') + "==").c_str());
    // 32 bytes make 11 groups, or 44 characters, ending with one '=', which gives 45 with the NUL.
    EXPECT_EQ(base64_encode(out, zeros, 32), 45);
    EXPECT_STREQ(out, (std::string(43, 'A') + "=").c_str());
    EXPECT_EQ(base64_encode(out, zeros, 0), 1);
    EXPECT_STREQ(out, "");
}

TEST(Base64Encode, RfcVectors)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
                 {"\xff\xfe\xfd", "//79"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char out[32];
        int length = static_cast<int>(strlen(c.in));
        EXPECT_EQ(base64_encode(out, reinterpret_cast<const unsigned char *>(c.in), length),
                  static_cast<int>(strlen(c.out)) + 1);
        EXPECT_STREQ(out, c.out);
    }
}

TEST(Base64Decode, StopsAtTheFirstCharacterOutsideTheAlphabet)
{
    struct {
        const char *in;
        int count;
        const char *bytes;
    } cases[] = {
        {"QUI", 2, "AB"},     {"QUJD", 3, "ABC"},   {"QUI=", 2, "AB"}, {"Zm9vYg==", 4, "foob"},
        {"QUJDR", 3, "ABC"},  {"=QUJD", 0, ""},     {"", 0, ""},       {"QUJD\nQUJD", 3, "ABC"},
        {"Zm9vYmFy", 6, "foobar"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        unsigned char out[16];
        // The 0xEE fill shows any write beyond the decoded count.
        memset(out, 0xEE, sizeof out);
        int count = base64_decode(out, c.in);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(memcmp(out, c.bytes, static_cast<size_t>(c.count)), 0);
        EXPECT_EQ(out[c.count], 0xEE) << "wrote past the decoded bytes";
    }
}

TEST(Base64, RoundTripOfEveryLengthUpTo64)
{
    unsigned char data[64];
    for (int i = 0; i < 64; ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
    for (int length = 0; length <= 64; ++length) {
        // 64 bytes encode to 88 characters plus the NUL, which fits in 100.
        char text[100];
        unsigned char back[64];
        base64_encode(text, data, length);
        ASSERT_EQ(base64_decode(back, text), length);
        ASSERT_EQ(memcmp(back, data, static_cast<size_t>(length)), 0);
    }
}

}  // namespace
