// OSC 1.0 messages as the consoles speak them over UDP: padded strings, an address, a type-tag
// string and integer, float and string arguments, and bundles that carry messages (and further
// bundles) inside. Bytes in, records out; no sockets here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace console {

// One argument: "i" (32-bit big-endian two's complement), "f" (32-bit IEEE float) or "s".
using OscArg = std::variant<int32_t, float, std::string>;

struct OscMessage {
    std::string address;
    std::vector<OscArg> args;

    bool operator==(const OscMessage&) const = default;
};

// The text's bytes (cut at a zero byte, which OSC text cannot hold), one zero byte, then
// zero bytes up to a multiple of 4: "/info" is 8 bytes.
std::string osc_string(std::string_view text);

// Address, type tags ("," and one tag per argument) and the arguments in order. A message
// without arguments is the address followed by ",\0\0\0".
std::string encode_osc(std::string_view address, const std::vector<OscArg>& args = {});

// The address and arguments of one message; nullopt when a string has no closing zero byte or
// the packet ends inside an argument. Text is read as UTF-8, every byte that is not part of a
// valid sequence becoming U+FFFD. Tags without data (T, F, N, I) give no argument; the data of the other standard tags
// (b, h, t, d) is passed over so later arguments stay in place; any other tag reads nothing.
// A packet without a type-tag string has no arguments. Never reads past the end of bytes.
std::optional<OscMessage> decode_osc(std::string_view bytes);

inline constexpr std::string_view BUNDLE_TAG = std::string_view("#bundle\0", 8);
constexpr int BUNDLE_DEPTH_MAX = 8;   // bundles inside bundles deeper than this are passed over

// The messages of one packet in the order they stand: a lone message, or every message of a
// bundle ("#bundle", an 8-byte time tag, then elements of a 4-byte big-endian size and that
// many bytes), bundles inside it read in place. The time tags are not kept: everything counts
// as arriving now. Elements that are not valid messages are passed over, as are bundles nested
// deeper than BUNDLE_DEPTH_MAX; nullopt when the packet is not a message, or a bundle's
// elements do not fill it exactly.
std::optional<std::vector<OscMessage>> decode_osc_packet(std::string_view bytes);

// A bundle of these elements (each an encoded message or bundle) with the time tag
// "immediately".
std::string encode_osc_bundle(const std::vector<std::string>& elements);

// An argument that is a number ("i" or "f"), cut toward zero to a whole number; nullopt for
// text and for floats that are not finite or lie outside the 32-bit range.
std::optional<int64_t> osc_whole_number(const OscArg& arg);

// The argument as text: strings as they are, integers in decimal, floats in their shortest
// round-trip form.
std::string osc_arg_text(const OscArg& arg);

}  // namespace console
