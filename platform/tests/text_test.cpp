/*
 * Checks that trim strips Unicode white space as well as ASCII, that valid_utf8 refuses stray,
 * truncated and surrogate bytes, and that excerpt shortens text with an ellipsis.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(platform::text::trim("\u00a0\t https://a.example \u3000\n"), "https://a.example");
    EXPECT_EQ(platform::text::trim(" \u2003 "), "");
    EXPECT_EQ(platform::text::trim("é"), "é");
    EXPECT_TRUE(platform::text::valid_utf8("aé€😀"));
    EXPECT_FALSE(platform::text::valid_utf8("\xff"));
    EXPECT_FALSE(platform::text::valid_utf8("\xc3"));
    EXPECT_FALSE(platform::text::valid_utf8("\xed\xa0\x80"));  // a surrogate
}

TEST(Text, AnExcerptCutsBetweenCharactersAndSaysSo) {
    EXPECT_EQ(platform::text::excerpt("0.2.0", 5), "0.2.0");
    EXPECT_EQ(platform::text::excerpt("0.2.0-rc", 5), "0.2.0…");
    // The limit counts characters, not bytes: three two-byte characters cut at 2 keep 4 bytes plus
    // the ellipsis.
    EXPECT_EQ(platform::text::excerpt("ééé", 2), "éé…");
    EXPECT_EQ(platform::text::excerpt(std::string(1 << 20, 'a'), 3), "aaa…");
}

}  // namespace
