// Quoting for the command languages the host tools speak: PowerShell, AppleScript, XML.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// "&", "<", ">" and double quote as entities.
std::string xml_escape(std::string_view text);

// The shell-literal rule: a single-quoted PowerShell literal in which the apostrophe and the
// typographic single quotes U+2018 to U+201B are doubled.
std::string ps_literal(std::string_view text);

// The script as UTF-16 little-endian, then Base64, as -EncodedCommand takes it.
std::string encode_command(std::string_view script);

// An AppleScript string literal: backslashes doubled, double quotes preceded by a backslash.
std::string applescript_string(std::string_view text);

}  // namespace platform
