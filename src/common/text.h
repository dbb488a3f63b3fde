// Text helpers used wherever outside text enters: UTF-8 walking, trimming, cutting by
// characters (code points, never bytes), safe keys and name cleaning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

constexpr char32_t REPLACEMENT_CHAR = 0xFFFD;

// Decodes the code point at s[i] and moves i past it. A malformed or truncated sequence, an
// overlong form or a surrogate yields U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t cp);

// Valid UTF-8 in every case: bad bytes become U+FFFD (replace) or are dropped.
std::string to_valid_utf8(std::string_view s, bool replace = true);

// Letters (any script) and numbers (decimal digits of any script, and other numeric
// characters), by the Unicode general category.
bool is_letter_or_digit(char32_t cp);
bool is_space(char32_t cp);

std::string trim(std::string_view s);
// ASCII letters in upper case; every other byte as it is.
std::string ascii_upper(std::string_view s);
// The first n characters; text shorter than that is returned whole.
std::string cut_chars(std::string_view s, size_t n);
size_t char_count(std::string_view s);

// Every character that is not a letter or digit becomes "_": "10.10.21.10:1" -> "10_10_21_10_1".
std::string safe_key(std::string_view s);

// Keeps letters, digits, "_", space and "-", then trims and cuts to max_chars characters.
std::string clean_name(std::string_view s, size_t max_chars);

std::string to_lower_ascii(std::string_view s);

// The runs of text between ASCII white space, in order: "  GET 1  ALL " -> {"GET", "1", "ALL"}.
std::vector<std::string_view> split_words(std::string_view s);

// The pieces between the separators, trimmed, empty ones left out: " a, ,b " -> {"a", "b"}.
std::vector<std::string> split_list(std::string_view s, char sep);
// The same with the empty pieces kept, so that a field is found by its place: "a,,b" ->
// {"a", "", "b"}; "" -> {""}.
std::vector<std::string> split_fields(std::string_view s, char sep);

// The items with sep between them.
std::string join(const std::vector<std::string>& items, std::string_view sep = ", ");

}  // namespace common
