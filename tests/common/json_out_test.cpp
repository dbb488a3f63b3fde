/*
 * Checks the Json text that dump_json writes and the two parsers that read Json text. The writer's
 * exact output is pinned down: separators, key order, number form and ASCII-only strings. The
 * parsers report damaged text through a discarded value, and one of them also replaces long
 * strings with null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json.h"

using common::dump_json;

// The keys are inserted unsorted on purpose, and "2" comes before "10", so sorting of either kind
// at the top level or by text inside would show up.
TEST(DumpJson, UsesTheSystemsSeparatorsAndKeepsKeyOrder) {
    Json j = Json::object();
    j["z"] = 1;
    j["a"] = Json::array({true, false, nullptr});
    j["m"] = Json::object();
    j["m"]["2"] = "two";
    j["m"]["10"] = "ten";
    EXPECT_EQ(dump_json(j), R"({"z": 1, "a": [true, false, null], "m": {"2": "two", "10": "ten"}})");
    EXPECT_EQ(dump_json(Json::array()), "[]");
    EXPECT_EQ(dump_json(Json::object()), "{}");
}

// Floating values keep a ".0" so they stay distinct from integers. Exponents begin at 1e16 and
// below 0.0001, and have at least two digits.
TEST(DumpJson, WritesNumbersInShortestRoundTripForm) {
    struct Case { double v; const char* want; };
    const Case cases[] = {
        {1.0, "1.0"},
        {-0.5, "-0.5"},
        {0.1, "0.1"},
        {507.15, "507.15"},
        {80.46722489462817, "80.46722489462817"},
        {1797803620.2324798, "1797803620.2324798"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {123456789012345.0, "123456789012345.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e100, "1e+100"},
        {0.0, "0.0"},
        {-75.0, "-75.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_json(Json(c.v)), c.want) << c.want;
    // This value is one beyond what a double can hold exactly, so a detour through double would
    // change its last digit. The next line does the same for the largest unsigned value.
    EXPECT_EQ(dump_json(Json(int64_t{-9007199254740993})), "-9007199254740993");
    EXPECT_EQ(dump_json(Json(uint64_t{18446744073709551615ull})), "18446744073709551615");
    // JSON has no infinities: they go out as null so the page can still parse the answer.
    EXPECT_EQ(dump_json(Json(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(dump_json(Json(std::nan(""))), "null");
}

TEST(DumpJson, EscapesEveryNonAsciiCharacter) {
    struct Case { std::string in; const char* want; };
    // The emoji is U+1F3A4: less 0x10000 it is 0xF3A4, whose upper and lower ten bits give d83c
    // and dfa4. A cut sequence yields one replacement per leftover byte, and 0x7f is ASCII, so it
    // goes out unescaped.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
        {"tab\tnl\ncr\r\b\f", R"("tab\tnl\ncr\r\b\f")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"Zo\xc3\xab", R"("Zo\u00eb")"},                        // e with diaeresis
        {"\xe2\x80\x94", R"("\u2014")"},                         // em dash
        {"\xe4\xb8\xad", R"("\u4e2d")"},                         // CJK
        {"\xf0\x9f\x8e\xa4", R"("\ud83c\udfa4")"},               // microphone emoji: surrogate pair
        {"bad\xff" "byte", R"("bad\ufffdbyte")"},                // not UTF-8: replaced, not thrown
        {"cut\xe2\x80", R"("cut\ufffd\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_json(Json(c.in)), c.want) << c.want;
    // Keys go through the same escaping as values.
    Json keyed = Json::object();
    keyed["Caf\xc3\xa9"] = 1;
    EXPECT_EQ(dump_json(keyed), R"({"Caf\u00e9": 1})");
}

TEST(ParseJson, GivesDiscardedForDamagedText) {
    // Damaged or empty text does not throw, so a caller has to test for discarded before using the
    // result.
    EXPECT_TRUE(common::parse_json("{\"a\": ").is_discarded());
    EXPECT_TRUE(common::parse_json("").is_discarded());
    EXPECT_EQ(common::parse_json(R"({"a": [1, 2]})")["a"][1], 2);
    // What the writer produces reads back the same.
    Json j = Json::object();
    j["name"] = "\xf0\x9f\x8e\xa4 Vox";
    j["f"] = 0.1;
    EXPECT_EQ(common::parse_json(dump_json(j)), j);
}

// The limit is inclusive: with 5, "12345" stays and "123456" becomes null. Keys are exempt, as the
// 13-character one shows.
TEST(ParseJson, LongTextsReadAsNullAtAnyDepthAndKeysStay) {
    const std::string text = R"({"long key name": "12345", "a": ["1234", "123456", {"b": "123456", "c": 7}], "d": "1234567"})";
    // The extra parentheses keep the commas inside the braces from being taken as macro argument
    // separators.
    EXPECT_EQ(common::parse_json_without_long_texts(text, 5),
              (Json{{"long key name", "12345"}, {"a", {"1234", nullptr, {{"b", nullptr}, {"c", 7}}}}, {"d", nullptr}}));
    // With a limit above every text length, the result must match the plain parser.
    EXPECT_EQ(common::parse_json_without_long_texts(text, 100), common::parse_json(text));
    EXPECT_TRUE(common::parse_json_without_long_texts("{\"a\": ", 5).is_discarded());
}
