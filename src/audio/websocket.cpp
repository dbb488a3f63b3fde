/*
 * Turns payloads into WebSocket frames and back, and builds the handshake answer from the client's
 * key. Encoding yields a complete string for the caller to send; decoding pulls bytes in wire
 * order through the given function, so a failure partway leaves the connection in mid-frame and
 * unusable for another read.
 */
#include "audio/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace audio {

std::string ws_accept_key(std::string_view client_key) {
    std::string text(client_key);
    text += WS_GUID;
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Base64 turns 20 digest bytes into 4 * 7 = 28 characters; the extra byte holds the
    // terminating zero that EVP_EncodeBlock writes but does not count.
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
    // Ten bytes is the longest header: two fixed and eight of extended length.
    out.reserve(payload.size() + 10);
    out.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
    uint64_t len = payload.size();
    if (len < 126) {
        out.push_back(static_cast<char>(len));
    } else if (len < 65536) {
        // 126 announces a 16-bit big-endian length: 3840 bytes go out as 126, 15, 0.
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

std::optional<WsFrame> ws_read_frame(const ReadExact& read_exact) {
    unsigned char head[2];
    if (!read_exact(reinterpret_cast<char*>(head), 2)) return std::nullopt;
    WsFrame frame;
    frame.opcode = head[0] & 0x0f;
    bool masked = (head[1] & 0x80) != 0;
    uint64_t len = head[1] & 0x7f;
    if (len == 126 || len == 127) {
        unsigned char ext[8];
        size_t n = len == 126 ? 2 : 8;
        if (!read_exact(reinterpret_cast<char*>(ext), n)) return std::nullopt;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    // Checked before the resize, so an announced length alone cannot cause a huge allocation.
    if (len > WS_MAX_CLIENT_PAYLOAD) return std::nullopt;
    // An all-zero mask makes the XOR below leave an unmasked payload unchanged.
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked && !read_exact(reinterpret_cast<char*>(mask), 4)) return std::nullopt;
    frame.payload.resize(static_cast<size_t>(len));
    if (len > 0 && !read_exact(frame.payload.data(), frame.payload.size())) return std::nullopt;
    for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    return frame;
}

}  // namespace audio
