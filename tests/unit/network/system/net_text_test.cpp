#include "network/system/net_text.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

// Around the field's size: one short, an exact fit, one over; the bytes behind the
// terminator stay as they were.
TEST(CopyText, KeepsAtMostSizeLessOneCharactersAndTerminates)
{
    struct text_case {
        const char *from;
        const char *kept;
    };
    const text_case cases[] = {
        {"", ""}, {"abc", "abc"}, {"abcdefg", "abcdefg"}, {"abcdefgh", "abcdefg"},
        {"abcdefghijkl", "abcdefg"}, {nullptr, ""},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.from != nullptr ? c.from : "(null)");
        char field[12];
        memset(field, 'x', sizeof field);
        copy_text(field, c.from, 8);
        EXPECT_STREQ(field, c.kept);
        size_t length = strlen(c.kept);
        for (size_t i = length + 1; i < sizeof field; ++i) EXPECT_EQ(field[i], 'x') << "byte " << i;
    }
}

TEST(CopyText, ArrayFormTakesTheArraysSize)
{
    char field[4];
    memset(field, 'x', sizeof field);
    copy_text(field, "abcdef");
    EXPECT_EQ(std::string(field), "abc");
}

}  // namespace
