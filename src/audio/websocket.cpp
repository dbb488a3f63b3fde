/*
 * Turns payloads into WebSocket frames and reads a client's frames back into whole messages.
 * ws_read_message drives the reading: read_frame takes one frame off the connection, the loop
 * checks it, answers control frames through write_all, and gathers data frames in a local message
 * until the final one. No state outlives a call, so fragments gathered before a failure are
 * dropped. read_frame itself refuses only an oversized frame, which lets ws_read_frame accept
 * unmasked ones.
 */
#include "audio/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "common/text.h"

namespace audio {

std::string ws_accept_key(std::string_view client_key) {
    std::string text(client_key);
    text += WS_GUID;
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // A 20-byte digest makes 4 * 7 = 28 characters; the extra byte takes the NUL that
    // EVP_EncodeBlock writes but does not count in n.
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = ::EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string ws_handshake_answer(std::string_view client_key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           ws_accept_key(client_key) + "\r\n\r\n";
}

std::string ws_encode_frame(std::string_view payload, uint8_t opcode) {
    std::string out;
    out.reserve(payload.size() + 10);
    out.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
    uint64_t len = payload.size();
    // The length takes its shortest form, high byte first: 125 fits the second byte itself, while
    // 640 goes out as 126, 2, 128. The mask bit above the length stays clear.
    if (len < 126) {
        out.push_back(static_cast<char>(len));
    } else if (len < 65536) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(len >> 8));
        out.push_back(static_cast<char>(len & 0xff));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xff));
    }
    out.append(payload);
    return out;
}

std::string ws_close_frame(uint16_t code) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return ws_encode_frame(std::string_view(payload, 2), WS_CLOSE);
}

namespace {

enum class FrameRead { ok, gone, too_big };

FrameRead read_frame(const ReadExact& read_exact, WsFrame& frame) {
    unsigned char head[2];
    if (!read_exact(reinterpret_cast<char*>(head), 2)) return FrameRead::gone;
    frame.opcode = head[0] & 0x0f;
    frame.fin = (head[0] & 0x80) != 0;
    frame.reserved = (head[0] >> 4) & 0x07;
    frame.masked = (head[1] & 0x80) != 0;
    uint64_t len = head[1] & 0x7f;
    if (len == 126 || len == 127) {
        unsigned char ext[8];
        size_t n = len == 126 ? 2 : 8;
        if (!read_exact(reinterpret_cast<char*>(ext), n)) return FrameRead::gone;
        // len still holds the marker 126 or 127 and must be cleared before the bytes are shifted
        // in; 2 and 128 then give 640.
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    // Refused before the resize below, so an announced length alone cannot cause a huge
    // allocation. The payload stays unread, so the next frame cannot be found after this.
    if (len > WS_MAX_CLIENT_PAYLOAD) return FrameRead::too_big;
    // An unmasked frame keeps this zero mask, and the XOR below then changes nothing.
    unsigned char mask[4] = {0, 0, 0, 0};
    if (frame.masked && !read_exact(reinterpret_cast<char*>(mask), 4)) return FrameRead::gone;
    frame.payload.resize(static_cast<size_t>(len));
    if (len > 0 && !read_exact(frame.payload.data(), frame.payload.size())) return FrameRead::gone;
    for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    return FrameRead::ok;
}

// Tests the top opcode bit, so it is also true for the undefined 0xB to 0xF; ws_read_message rules
// those out with known_opcode first.
bool is_control(uint8_t opcode) { return (opcode & 0x08) != 0; }

bool known_opcode(uint8_t opcode) {
    return opcode == WS_CONTINUATION || opcode == WS_TEXT || opcode == WS_BINARY || opcode == WS_CLOSE ||
           opcode == WS_PING || opcode == WS_PONG;
}

// The code a close payload carries; a close without one is answered as a normal close.
uint16_t close_code(const std::string& payload) {
    if (payload.size() < 2) return WS_CLOSE_NORMAL;
    return static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
}

}  // namespace

std::optional<WsFrame> ws_read_frame(const ReadExact& read_exact) {
    WsFrame frame;
    if (read_frame(read_exact, frame) != FrameRead::ok) return std::nullopt;
    return frame;
}

std::optional<WsMessage> ws_read_message(const ReadExact& read_exact, const WriteAll& write_all) {
    auto fail = [&](uint16_t code) -> std::optional<WsMessage> {
        write_all(ws_close_frame(code));
        return std::nullopt;
    };
    std::optional<WsMessage> message;   // a fragmented one, while its fragments come
    for (;;) {
        WsFrame frame;
        switch (read_frame(read_exact, frame)) {
            case FrameRead::ok: break;
            case FrameRead::gone: return std::nullopt;
            case FrameRead::too_big: return fail(WS_CLOSE_TOO_BIG);
        }
        if (!frame.masked || frame.reserved != 0 || !known_opcode(frame.opcode)) return fail(WS_CLOSE_PROTOCOL_ERROR);
        if (is_control(frame.opcode)) {
            if (!frame.fin || frame.payload.size() > WS_MAX_CONTROL_PAYLOAD) return fail(WS_CLOSE_PROTOCOL_ERROR);
            if (frame.opcode == WS_PING) {
                if (!write_all(ws_encode_frame(frame.payload, WS_PONG))) return std::nullopt;
                continue;
            }
            if (frame.opcode == WS_PONG) continue;
            if (frame.payload.size() == 1) return fail(WS_CLOSE_PROTOCOL_ERROR);   // a code is two bytes
            // The result of the reply is ignored: the caller gets WS_CLOSE even when the write
            // failed.
            write_all(ws_close_frame(close_code(frame.payload)));
            return WsMessage{WS_CLOSE, std::move(frame.payload)};
        }
        // A data frame: the first of a message, or the next fragment of the one under way.
        if ((frame.opcode == WS_CONTINUATION) != message.has_value()) return fail(WS_CLOSE_PROTOCOL_ERROR);
        if (!message) {
            message = WsMessage{frame.opcode, std::move(frame.payload)};
        } else {
            // Each frame passed the limit alone; the joined size is checked before appending.
            // 1,048,000 held bytes accept 576 more, not 577.
            if (message->payload.size() + frame.payload.size() > WS_MAX_CLIENT_PAYLOAD) return fail(WS_CLOSE_TOO_BIG);
            message->payload += frame.payload;
        }
        if (!frame.fin) continue;
        // Checked on the joined text only, because a character's bytes may be split between two
        // fragments.
        if (message->opcode == WS_TEXT && common::to_valid_utf8(message->payload, /*replace=*/false) != message->payload)
            return fail(WS_CLOSE_INVALID_TEXT);
        return message;
    }
}

}  // namespace audio
