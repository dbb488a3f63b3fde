/*
 * Turns OSC values into packet bytes and packet bytes back into messages, keeping nothing between
 * calls. Encoding gives each string and number a length that is a multiple of four, so the parts
 * can simply be joined. Decoding moves one position through the packet, with a bounds check ahead
 * of each raw read, and a nested bundle goes back through the bundle reader one level deeper. A
 * malformed message fails a packet that consists of it alone, but inside a bundle it is dropped
 * and its neighbours are kept.
 */
#include "console/osc.h"

#include <bit>
#include <charconv>
#include <cmath>

#include "common/text.h"

namespace console {
namespace {

void put_u32(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

// Does no bounds check of its own, so callers ask has_bytes for 4 bytes first. Going through
// unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher bytes.
uint32_t get_u32(std::string_view b, size_t pos) {
    auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[pos + i])); };
    return at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3);
}

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

// Reads the zero-terminated text at pos and moves pos past its padding (which may lie past
// the end of a packet whose sender left the last padding off); false without a zero byte.
bool read_string(std::string_view b, size_t& pos, std::string& out) {
    if (pos >= b.size()) return false;
    size_t zero = b.find('\0', pos);
    if (zero == std::string_view::npos) return false;
    out = common::to_valid_utf8(b.substr(pos, zero - pos));
    // Rounding the position itself works because each field starts at a multiple of 4 from the
    // start of b. For "/info" the zero byte is at 5, so pos becomes pad4(6) = 8.
    pos = pad4(zero + 1);
    return true;
}

// The position is compared first because it may lie past the end after padding, where the
// subtraction would wrap. Subtracting instead of adding pos + n keeps a huge size read from the
// packet from overflowing.
bool has_bytes(std::string_view b, size_t pos, size_t n) { return pos <= b.size() && b.size() - pos >= n; }

constexpr size_t TIME_TAG_BYTES = 8;
constexpr uint32_t TIME_TAG_IMMEDIATELY = 1;   // seconds 0, fraction 1

bool is_bundle(std::string_view b) { return b.starts_with(BUNDLE_TAG); }

// The messages of the bundle b, appended to out; false when its elements do not fill it.
bool read_bundle(std::string_view b, int depth, std::vector<OscMessage>& out) {
    // Elements start at byte 16. A bundle that ends right there is valid and gives no messages.
    size_t pos = BUNDLE_TAG.size() + TIME_TAG_BYTES;
    if (b.size() < pos) return false;
    while (pos < b.size()) {
        if (!has_bytes(b, pos, 4)) return false;
        size_t n = get_u32(b, pos);
        pos += 4;
        if (!has_bytes(b, pos, n)) return false;
        std::string_view element = b.substr(pos, n);
        // Moved on before the element is decoded, so a bad element does not stop the ones after
        // it.
        pos += n;
        if (is_bundle(element)) {
            // A nested bundle that is itself malformed is passed over like a bad message.
            std::vector<OscMessage> inner;
            // Messages go to a separate list first, so a nested bundle that fails halfway adds
            // none of those already read. The outermost bundle has depth 1, so the eighth level is
            // still read and a ninth is not.
            if (depth < BUNDLE_DEPTH_MAX && read_bundle(element, depth + 1, inner))
                out.insert(out.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
        } else if (auto msg = decode_osc(element)) {
            out.push_back(std::move(*msg));
        }
    }
    return true;
}

}  // namespace

std::string osc_string(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    std::string out(text);
    // The + 1 keeps room for the closing zero byte: four characters take 8 bytes, and an empty
    // text takes 4.
    out.resize(pad4(text.size() + 1), '\0');
    return out;
}

std::string encode_osc(std::string_view address, const std::vector<OscArg>& args) {
    std::string tags = ",";
    for (const auto& a : args) tags.push_back(std::holds_alternative<int32_t>(a) ? 'i' : std::holds_alternative<float>(a) ? 'f' : 's');
    std::string out = osc_string(address) + osc_string(tags);
    for (const auto& a : args) {
        if (auto* i = std::get_if<int32_t>(&a)) put_u32(out, static_cast<uint32_t>(*i));
        else if (auto* f = std::get_if<float>(&a)) put_u32(out, std::bit_cast<uint32_t>(*f));
        else out += osc_string(std::get<std::string>(a));
    }
    return out;
}

std::optional<OscMessage> decode_osc(std::string_view b) {
    OscMessage msg;
    size_t pos = 0;
    if (!read_string(b, pos, msg.address)) return std::nullopt;
    // Whatever follows the address is ignored when it does not start with a comma. The size test
    // must come first, as pos may already be past the end.
    if (pos >= b.size() || b[pos] != ',') return msg;
    std::string tags;
    if (!read_string(b, pos, tags)) return std::nullopt;
    for (size_t t = 1; t < tags.size(); ++t) {
        switch (tags[t]) {
        case 'i':
            if (!has_bytes(b, pos, 4)) return std::nullopt;
            msg.args.emplace_back(static_cast<int32_t>(get_u32(b, pos)));
            pos += 4;
            break;
        case 'f':
            if (!has_bytes(b, pos, 4)) return std::nullopt;
            msg.args.emplace_back(std::bit_cast<float>(get_u32(b, pos)));
            pos += 4;
            break;
        case 's': {
            std::string text;
            if (!read_string(b, pos, text)) return std::nullopt;
            msg.args.emplace_back(std::move(text));
            break;
        }
        case 'b': {
            // A blob: its byte count, the bytes, padding.
            if (!has_bytes(b, pos, 4)) return std::nullopt;
            size_t n = get_u32(b, pos);
            pos += 4;
            if (!has_bytes(b, pos, n)) return std::nullopt;
            // The padding may carry pos past the end when the sender left it off; the checks
            // before the next read allow for that.
            pos += pad4(n);
            break;
        }
        case 'h':
        case 't':
        case 'd':
            if (!has_bytes(b, pos, 8)) return std::nullopt;
            pos += 8;
            break;
        default:
            break;   // T, F, N, I and unknown tags carry no data
        }
    }
    return msg;
}

std::optional<std::vector<OscMessage>> decode_osc_packet(std::string_view b) {
    std::vector<OscMessage> out;
    if (is_bundle(b)) {
        // Once the packet starts with the bundle tag it is not tried as a plain message, so a
        // broken outer bundle fails the whole packet.
        if (!read_bundle(b, 1, out)) return std::nullopt;
        return out;
    }
    auto msg = decode_osc(b);
    if (!msg) return std::nullopt;
    out.push_back(std::move(*msg));
    return out;
}

std::string encode_osc_bundle(const std::vector<std::string>& elements) {
    std::string out(BUNDLE_TAG);
    put_u32(out, 0);
    put_u32(out, TIME_TAG_IMMEDIATELY);
    for (const auto& e : elements) {
        put_u32(out, static_cast<uint32_t>(e.size()));
        out += e;
    }
    return out;
}

std::optional<int64_t> osc_whole_number(const OscArg& arg) {
    if (auto* i = std::get_if<int32_t>(&arg)) return *i;
    if (auto* f = std::get_if<float>(&arg)) {
        // Tested before the cast, since converting NaN or a float too large for int64_t is
        // undefined. The limit is 2^31, which a float holds exactly, unlike 2^31 - 1.
        if (!std::isfinite(*f) || std::fabs(*f) >= 2147483648.0f) return std::nullopt;
        return static_cast<int64_t>(std::trunc(*f));
    }
    return std::nullopt;
}

std::string osc_arg_text(const OscArg& arg) {
    if (auto* i = std::get_if<int32_t>(&arg)) return std::to_string(*i);
    if (auto* f = std::get_if<float>(&arg)) {
        char buf[32];
        // The shortest form of a float fits well within 32 characters, so the error code needs no
        // check. to_chars writes no closing zero, hence the string is built up to res.ptr.
        auto res = std::to_chars(buf, buf + sizeof buf, *f);
        return std::string(buf, res.ptr);
    }
    return std::get<std::string>(arg);
}

}  // namespace console
