// The one WebSocket layer the solo stream needs: the handshake answer, one unfragmented server
// frame, one client frame. Bytes move through the caller's functions, so framing knows nothing
// of sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace audio {

inline constexpr std::string_view WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t WS_MAX_CLIENT_PAYLOAD = 1'048'576;

enum WsOpcode : uint8_t { WS_TEXT = 0x1, WS_BINARY = 0x2, WS_CLOSE = 0x8, WS_PING = 0x9 };

struct WsFrame {
    uint8_t opcode = 0;
    std::string payload;
};

// Base64 of the SHA-1 of the client's key followed by the GUID.
std::string ws_accept_key(std::string_view client_key);

// The handshake answer, status line through the blank line.
std::string ws_handshake_answer(std::string_view client_key);

// One final, unmasked server frame: header and payload in one string, for one write.
std::string ws_encode_frame(std::string_view payload, uint8_t opcode = WS_BINARY);

// Reads exactly n bytes into buf; false when the peer closed or the read failed first.
using ReadExact = std::function<bool(char* buf, size_t n)>;

// One client frame, unmasked. nullopt when the peer closed, the read failed, or the frame
// announces more than WS_MAX_CLIENT_PAYLOAD (nothing past the length is read then).
// Fragments are not reassembled; the final-fragment and reserved bits are ignored.
std::optional<WsFrame> ws_read_frame(const ReadExact& read_exact);

}  // namespace audio
