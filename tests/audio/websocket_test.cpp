#include "audio/websocket.h"

#include <gtest/gtest.h>

#include <string>

using namespace audio;

namespace {

// Plays a byte string to the reader, counting what was taken.
struct Wire {
    std::string bytes;
    size_t pos = 0;
    ReadExact reader() {
        return [this](char* buf, size_t n) {
            if (bytes.size() - pos < n) {
                pos = bytes.size();
                return false;
            }
            bytes.copy(buf, n, pos);
            pos += n;
            return true;
        };
    }
};

std::string masked_frame(uint8_t opcode, const std::string& payload, const unsigned char mask[4]) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    f.push_back(static_cast<char>(0x80 | payload.size()));   // short payloads only
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
}

}  // namespace

TEST(WebSocket, AcceptKeyOfTheSampleKey) {
    EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(ws_handshake_answer("dGhlIHNhbXBsZSBub25jZQ=="),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WebSocket, LengthFormsAtTheirLimits) {
    struct Case { size_t len; size_t header; unsigned char second; };
    const Case cases[] = {
        {0, 2, 0},          {125, 2, 125},   // one byte
        {126, 4, 126},      {65535, 4, 126}, // 16 bits
        {65536, 10, 127},                     // 64 bits
    };
    for (const auto& c : cases) {
        std::string frame = ws_encode_frame(std::string(c.len, 'a'), WS_BINARY);
        EXPECT_EQ(frame.size(), c.header + c.len) << c.len;
        EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x82) << c.len;
        EXPECT_EQ(static_cast<unsigned char>(frame[1]), c.second) << c.len;   // never masked
        // What the server writes, a reader reads back.
        Wire w{frame};
        auto back = ws_read_frame(w.reader());
        ASSERT_TRUE(back) << c.len;
        EXPECT_EQ(back->payload.size(), c.len);
    }
    std::string f16 = ws_encode_frame(std::string(300, 'x'));
    EXPECT_EQ(static_cast<unsigned char>(f16[2]), 0x01);   // 300 big-endian
    EXPECT_EQ(static_cast<unsigned char>(f16[3]), 0x2c);
    EXPECT_EQ(static_cast<unsigned char>(ws_encode_frame("hi", WS_TEXT)[0]), 0x81);
}

TEST(WebSocket, MaskedClientTextFrameReadsBack) {
    const unsigned char mask[4] = {1, 2, 3, 4};
    Wire w{masked_frame(WS_TEXT, R"({"key":"1.2.3.4:1"})", mask)};
    auto f = ws_read_frame(w.reader());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, WS_TEXT);
    EXPECT_EQ(f->payload, R"({"key":"1.2.3.4:1"})");
    // An unmasked client frame is accepted as it is.
    Wire plain{std::string("\x89\x02ok", 4)};
    auto ping = ws_read_frame(plain.reader());
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->opcode, WS_PING);
    EXPECT_EQ(ping->payload, "ok");
}

TEST(WebSocket, OverlongAndCutFramesReadAsClosed) {
    // 2^64 - 1 announced: refused without reading a payload byte.
    std::string huge = std::string("\x82\xff", 2) + std::string(8, '\xff') + "payload";
    Wire w{huge};
    EXPECT_FALSE(ws_read_frame(w.reader()));
    EXPECT_EQ(w.pos, 10u);
    // Just over the limit, 16-bit and 64-bit forms of the same refusal.
    std::string over = std::string("\x82\x7f", 2) + std::string("\0\0\0\0\0\x10\0\x01", 8);
    Wire o{over};
    EXPECT_FALSE(ws_read_frame(o.reader()));
    // Every cut of a good frame is a closed connection, never a short payload.
    const unsigned char mask[4] = {9, 8, 7, 6};
    std::string good = masked_frame(WS_TEXT, "hello", mask);
    for (size_t cut = 0; cut < good.size(); ++cut) {
        Wire c{good.substr(0, cut)};
        EXPECT_FALSE(ws_read_frame(c.reader())) << cut;
    }
}
