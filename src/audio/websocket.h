// The one WebSocket layer the solo stream needs: the handshake answer, one unfragmented server
// frame, and the client's messages read by the rules of a server endpoint (masked frames,
// fragments joined, pings answered, the close handshake). Bytes move through the caller's
// functions, so framing knows nothing of sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace audio {

inline constexpr std::string_view WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t WS_MAX_CLIENT_PAYLOAD = 1'048'576;   // one frame, and one joined message
constexpr size_t WS_MAX_CONTROL_PAYLOAD = 125;

enum WsOpcode : uint8_t {
    WS_CONTINUATION = 0x0,
    WS_TEXT = 0x1,
    WS_BINARY = 0x2,
    WS_CLOSE = 0x8,
    WS_PING = 0x9,
    WS_PONG = 0xA,
};

// Status codes of a close frame.
enum WsCloseCode : uint16_t {
    WS_CLOSE_NORMAL = 1000,
    WS_CLOSE_PROTOCOL_ERROR = 1002,
    WS_CLOSE_INVALID_TEXT = 1007,
    WS_CLOSE_POLICY = 1008,
    WS_CLOSE_TOO_BIG = 1009,
};

struct WsFrame {
    uint8_t opcode = 0;
    bool fin = true;       // the final fragment of its message
    bool masked = false;
    uint8_t reserved = 0;  // the three reserved bits, as sent
    std::string payload;   // unmasked
};

// Base64 of the SHA-1 of the client's key followed by the GUID.
std::string ws_accept_key(std::string_view client_key);

// The handshake answer, status line through the blank line.
std::string ws_handshake_answer(std::string_view client_key);

// One final, unmasked server frame: header and payload in one string, for one write.
std::string ws_encode_frame(std::string_view payload, uint8_t opcode = WS_BINARY);

// A server close frame carrying code.
std::string ws_close_frame(uint16_t code);

// Reads exactly n bytes into buf; false when the peer closed or the read failed first.
using ReadExact = std::function<bool(char* buf, size_t n)>;
// Writes every byte; false when it could not.
using WriteAll = std::function<bool(std::string_view bytes)>;

// One frame as it is on the wire, masked or not (a client reading the server's frames uses it
// too). nullopt when the peer closed, the read failed, or the frame announces more than
// WS_MAX_CLIENT_PAYLOAD (nothing past the length is read then).
std::optional<WsFrame> ws_read_frame(const ReadExact& read_exact);

struct WsMessage {
    uint8_t opcode = 0;    // WS_TEXT, WS_BINARY or WS_CLOSE
    std::string payload;   // a close's payload: its code and reason, as sent
};

// The client's next message. Every frame must be masked, with no reserved bit and a known
// opcode; control frames must be final and at most 125 bytes; fragments are joined up to
// WS_MAX_CLIENT_PAYLOAD; a text message must be UTF-8. A ping is answered with a pong of its
// payload and a pong is passed over, both also between fragments. A close is answered with a
// close of the same code and returned: the handshake is done and nothing more may be sent.
// nullopt when the peer left, or when the client broke a rule: then a close with the rule's
// code (1002, 1007, 1009) has been written. The caller then closes the connection.
std::optional<WsMessage> ws_read_message(const ReadExact& read_exact, const WriteAll& write_all);

}  // namespace audio
