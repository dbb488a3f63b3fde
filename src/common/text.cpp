/*
 * Walks, checks and cuts UTF-8 text. next_code_point is the one decoder: trimming, cutting,
 * counting and the key and name filters go through it, directly or by for_each_char, so they agree
 * on what one character is. A byte that cannot be decoded counts as one U+FFFD, which keeps the
 * walks moving forward on any input. The ASCII case helpers and split_words look at single bytes
 * instead.
 */
#include "common/text.h"

#include <cctype>

#include <unicode/uchar.h>

namespace common {

// i must be below s.size(), as the first byte is read unchecked. Each return moves i by at least
// one, which is what ends the callers' loops.
char32_t next_code_point(std::string_view s, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead ranges leave out C0 and C1, which could only start overlong forms, and F5 upwards,
    // which would pass U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
    else { ++i; return REPLACEMENT_CHAR; }
    if (i + len > s.size()) { ++i; return REPLACEMENT_CHAR; }
    for (int k = 1; k < len; ++k) {
        unsigned char cc = byte(i + k);
        // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh:
        // E2 41 gives U+FFFD, then "A".
        if ((cc & 0xC0) != 0x80) { ++i; return REPLACEMENT_CHAR; }
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below its minimum 0x800, and
    // ED A0 80 to the surrogate U+D800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return REPLACEMENT_CHAR; }
    i += len;
    return cp;
}

// cp is not checked, so it must be a valid code point. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// Calls each(cp, bytes) for every character of s in order; bytes are the ones it was decoded
// from (one byte for a malformed sequence).
template <typename Each>
void for_each_char(std::string_view s, Each each) {
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        char32_t cp = next_code_point(s, i);
        each(cp, s.substr(start, i - start));
    }
}

}  // namespace

std::string to_valid_utf8(std::string_view s, bool replace) {
    std::string out;
    out.reserve(s.size());
    for_each_char(s, [&](char32_t cp, std::string_view bytes) {
        // A genuine U+FFFD in the text is three bytes long, so the length of one tells a decoding
        // failure from it.
        bool bad = cp == REPLACEMENT_CHAR && bytes.size() == 1 && static_cast<unsigned char>(bytes[0]) >= 0x80;
        if (!bad) out.append(bytes);
        else if (replace) append_utf8(out, REPLACEMENT_CHAR);
    });
    return out;
}

bool is_letter_or_digit(char32_t cp) {
    // Combining marks are in neither mask, so an "e" followed by a combining accent becomes "e_"
    // in safe_key.
    return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_space(char32_t cp) {
    // The separators 0x1C to 0x1F lack the Unicode White_Space property, hence the extra range.
    return u_isUWhiteSpace(static_cast<UChar32>(cp)) || (cp >= 0x1C && cp <= 0x1F);
}

// Bytes of multi-byte characters are all 0x80 or above, so they can't be mistaken for a letter
// here.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string trim(std::string_view s) {
    size_t begin = 0;
    size_t end = s.size();
    // From the front: skip whole white-space characters.
    while (begin < end) {
        size_t i = begin;
        if (!is_space(next_code_point(s, i))) break;
        begin = i;
    }
    // From the back: find the start of the last character and test it.
    while (end > begin) {
        // Steps back over at most three continuation bytes to a possible lead byte. For a trailing
        // U+3000 (E3 80 80) start lands on E3 and all three bytes go at once.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        size_t i = start;
        char32_t cp = next_code_point(s, i);
        // If decoding does not finish exactly at end, the tail is malformed; it is kept and
        // trimming stops.
        if (i != end || !is_space(cp)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

// i ends on a character boundary, so a multi-byte character is never split; a malformed byte uses
// up one of the n.
std::string cut_chars(std::string_view s, size_t n) {
    size_t i = 0;
    size_t count = 0;
    while (i < s.size() && count < n) {
        next_code_point(s, i);
        ++count;
    }
    return std::string(s.substr(0, i));
}

size_t char_count(std::string_view s) {
    size_t count = 0;
    for_each_char(s, [&](char32_t, std::string_view) { ++count; });
    return count;
}

// Different texts can share a key: "a.b" and "a:b" both give "a_b". Malformed bytes also become
// "_".
std::string safe_key(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for_each_char(s, [&](char32_t cp, std::string_view bytes) {
        if (is_letter_or_digit(cp)) out.append(bytes);
        else out += '_';
    });
    return out;
}

std::string clean_name(std::string_view s, size_t max_chars) {
    std::string kept;
    kept.reserve(s.size());
    for_each_char(s, [&](char32_t cp, std::string_view bytes) {
        if (is_letter_or_digit(cp) || cp == '_' || cp == ' ' || cp == '-') kept.append(bytes);
    });
    // Trimming follows the filter because dropped characters can expose spaces: "( a )" is first "
    // a ", then "a". Cutting comes last, so outer spaces do not use up max_chars.
    return cut_chars(trim(kept), max_chars);
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += sep;
        out += i;
    }
    return out;
}

// The results are views into s, so its characters must outlive them.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t start = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        // Trailing white space leaves an empty run at the end, which is not a word.
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::vector<std::string> split_fields(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = s.find(sep, start);
        // The last piece is pushed before returning, so n separators give n + 1 pieces: "a," gives
        // {"a", ""}.
        out.push_back(trim(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

std::vector<std::string> split_list(std::string_view s, char sep) {
    std::vector<std::string> out = split_fields(s, sep);
    // The pieces are already trimmed, so those of white space alone go too.
    std::erase_if(out, [](const std::string& piece) { return piece.empty(); });
    return out;
}

}  // namespace common
