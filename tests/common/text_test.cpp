/*
 * Pins down the text helpers: trimming, cutting, cleaning names and keys, repairing UTF-8 and
 * splitting. Non-ASCII input is mostly written as byte escapes, so the expected results show where
 * characters begin and end.
 */
#include <gtest/gtest.h>

#include "common/text.h"

using namespace common;

TEST(Trim, RemovesWhiteSpaceOfAnyKind) {
    EXPECT_EQ(trim("  Vox 1 \t\n"), "Vox 1");
    EXPECT_EQ(trim("\xe3\x80\x80wide\xc2\xa0"), "wide");   // ideographic space, no-break space
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("a b"), "a b");
    // The two bytes of the accented letter must survive; only the space after it goes.
    EXPECT_EQ(trim("\xc3\xa9 "), "\xc3\xa9");
}

TEST(CutChars, CountsCharactersNeverBytes) {
    EXPECT_EQ(cut_chars("abcdef", 3), "abc");
    EXPECT_EQ(cut_chars("ab", 5), "ab");
    EXPECT_EQ(cut_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");                // never half a character
    EXPECT_EQ(cut_chars("\xf0\x9f\x8e\xa4\xf0\x9f\x8e\xa4", 1), "\xf0\x9f\x8e\xa4");
    // Six bytes, but two characters of three bytes each.
    EXPECT_EQ(char_count("\xe4\xb8\xad\xe6\x96\x87"), 2u);
    EXPECT_EQ(cut_chars("abc", 0), "");
}

TEST(SafeKey, KeepsLettersAndDigitsOfAnyScript) {
    struct Case { const char* in; const char* want; };
    // Each character that is not a letter or digit becomes one underscore, so the character count
    // stays the same: "../etc" has three such characters and gives "___etc".
    const Case cases[] = {
        {"10.10.21.10:1", "10_10_21_10_1"},
        {"Z\xc3\xb6\xc3\xa9 1", "Z\xc3\xb6\xc3\xa9_1"},                  // accented Latin kept
        {"\xd0\x92\xd0\xbe\xd0\xba\xd0\xb0\xd0\xbb", "\xd0\x92\xd0\xbe\xd0\xba\xd0\xb0\xd0\xbb"},   // Cyrillic
        {"\xe6\xad\x8c\xe6\x89\x8b/1", "\xe6\xad\x8c\xe6\x89\x8b_1"},    // CJK, slash replaced
        {"\xd9\xa3\xe0\xa5\xaa", "\xd9\xa3\xe0\xa5\xaa"},                // Arabic-Indic and Devanagari digits
        {"../etc", "___etc"},
        {"a\xf0\x9f\x8e\xa4" "b", "a_b"},                                 // an emoji is one character: one "_"
    };
    for (const auto& c : cases) EXPECT_EQ(safe_key(c.in), c.want) << c.in;
}

TEST(CleanName, KeepsLettersDigitsUnderscoreSpaceAndHyphen) {
    struct Case { const char* in; size_t max; const char* want; };
    // Unlike safe_key, characters that are not allowed vanish without a replacement, so A and B
    // close up where a dash stood between them. max is the longest result in characters: 24 keeps
    // a to x of the alphabet.
    const Case cases[] = {
        {"  Act 1: Opening!  ", 60, "Act 1 Opening"},
        {"Brass_section-2", 24, "Brass_section-2"},
        {"<script>alert(1)</script>", 60, "scriptalert1script"},
        {"\xc3\x89quipe A\xe2\x80\x94" "B", 24, "\xc3\x89quipe AB"},
        {"\xd0\xa5\xd0\xbe\xd1\x80 \xe5\x90\x88\xe5\x94\xb1", 24, "\xd0\xa5\xd0\xbe\xd1\x80 \xe5\x90\x88\xe5\x94\xb1"},
        {"abcdefghijklmnopqrstuvwxyz", 24, "abcdefghijklmnopqrstuvwx"},
        {"  !!  ", 24, ""},
        {"x    !", 24, "x"},   // trimmed after cleaning
    };
    for (const auto& c : cases) EXPECT_EQ(clean_name(c.in, c.max), c.want) << c.in;
}

TEST(ValidUtf8, ReplacesOrDropsBadBytes) {
    // EF BF BD is U+FFFD, the replacement character. With false the bad byte is dropped instead.
    EXPECT_EQ(to_valid_utf8("ok\xff", true), "ok\xef\xbf\xbd");
    EXPECT_EQ(to_valid_utf8("ok\xff", false), "ok");
    // Decoded plainly these bytes give U+D800, a surrogate, which UTF-8 does not allow.
    EXPECT_EQ(to_valid_utf8("\xed\xa0\x80", false), "");                  // a lone surrogate is not text
    EXPECT_EQ(to_valid_utf8("\xc0\xaf", false), "");                      // overlong "/"
    EXPECT_EQ(to_valid_utf8("\xe2\x9c\x93", true), "\xe2\x9c\x93");
}

TEST(SplitWords, RunsBetweenWhiteSpaceInOrder) {
    using Words = std::vector<std::string_view>;
    // The views in want point at string literals, which live for the whole program.
    struct Case { const char* text; Words want; };
    const Case cases[] = {
        {"< GET 1 ALL >", {"<", "GET", "1", "ALL", ">"}},
        {"  scan\t470000000  608000000 290\r\n", {"scan", "470000000", "608000000", "290"}},
        {"one", {"one"}},
        {" \t\r\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(common::split_words(c.text), c.want) << c.text;
}

TEST(SplitList, TrimmedPiecesWithTheEmptyOnesLeftOutOrKeptInPlace) {
    using Pieces = std::vector<std::string>;
    // list is what split_list must give and fields what split_fields must give. "WING,,name," has
    // three commas, so it has four fields, two of them empty, but only two list entries.
    struct Case { const char* text; Pieces list, fields; };
    const Case cases[] = {
        {" a, ,b ", {"a", "b"}, {"a", "", "b"}},
        {"10.0.0.1,10.0.0.2", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
        {"WING,,name,", {"WING", "name"}, {"WING", "", "name", ""}},   // a field stays at its place
        {",", {}, {"", ""}},
        {"", {}, {""}},
        {"one", {"one"}, {"one"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::split_list(c.text, ','), c.list) << c.text;
        EXPECT_EQ(common::split_fields(c.text, ','), c.fields) << c.text;
    }
}
