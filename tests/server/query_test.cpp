/*
 * Pins down how a raw query string becomes a map from name to value, including percent and plus
 * decoding and the repair of bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include "server/query.h"

using namespace server;

TEST(ParseQuery, SplitsDecodesAndLetTheLastRepeatWin) {
    Query q = parse_query("a=1&b&a=2");
    EXPECT_EQ(q.at("a"), "2");
    // A name without "=" is dropped, whereas "e=" below is kept with an empty value.
    EXPECT_FALSE(q.count("b"));
    EXPECT_EQ(parse_query("v=%E2%9C%93").at("v"), "\xe2\x9c\x93");     // one check mark
    EXPECT_EQ(parse_query("name=Vox+1").at("name"), "Vox 1");
    EXPECT_EQ(parse_query("k=a%3Db%26c").at("k"), "a=b&c");           // only the first "=" splits
    EXPECT_EQ(parse_query("x=1=2").at("x"), "1=2");
    EXPECT_EQ(parse_query("e=").at("e"), "");
    EXPECT_TRUE(parse_query("").empty());
    EXPECT_EQ(parse_query("&&c=3&").at("c"), "3");
}

TEST(ParseQuery, KeepsNamesAsSentAndRepairsBadValues) {
    Query q = parse_query("a%20b=1");
    EXPECT_EQ(q.at("a%20b"), "1");                                    // names are not decoded
    EXPECT_EQ(parse_query("v=%FF").at("v"), "\xef\xbf\xbd");            // not UTF-8: replacement character
    // The three-byte check mark is cut after two bytes, and both get their own replacement
    // character.
    EXPECT_EQ(parse_query("v=%E2%9C").at("v"), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(parse_query("v=100%").at("v"), "100%");                  // a lone "%" stays
    EXPECT_EQ(parse_query("v=%zz").at("v"), "%zz");
}
