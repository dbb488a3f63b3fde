/*
 * Turns text into literals of another language, so that characters with a meaning there arrive as
 * plain data. The three literal functions escape while copying in a single pass, so nothing they
 * add is escaped again; encode_command instead re-encodes a whole script.
 */
#include "platform/quoting.h"

#include <openssl/evp.h>

#include "common/text.h"

namespace platform {
namespace {

void append_utf16le(std::string& out, char32_t cp) {
    auto unit = [&](unsigned u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    // Above U+FFFF two units are needed: U+1F600 less 0x10000 is 0xF600, which gives 0xD83D and
    // 0xDE00.
    if (cp >= 0x10000) {
        cp -= 0x10000;
        unit(0xD800 + (cp >> 10));
        unit(0xDC00 + (cp & 0x3FF));
    } else {
        unit(cp);
    }
}

}  // namespace

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string ps_literal(std::string_view text) {
    std::string out = "'";
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        char32_t cp = common::next_code_point(text, i);
        std::string_view piece = text.substr(start, i - start);
        out += piece;
        // PowerShell also ends a single-quoted string at the typographic quotes, so each is
        // doubled with its own original bytes.
        if (cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B)) out += piece;
    }
    out += "'";
    return out;
}

std::string encode_command(std::string_view script) {
    std::string utf16;
    utf16.reserve(script.size() * 2);
    size_t i = 0;
    while (i < script.size()) append_utf16le(utf16, common::next_code_point(script, i));
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock appends: 4
    // bytes need 8 + 1. The resize then drops the NUL.
    std::string out(4 * ((utf16.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(utf16.data()), static_cast<int>(utf16.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string applescript_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    out += "\"";
    return out;
}

}  // namespace platform
