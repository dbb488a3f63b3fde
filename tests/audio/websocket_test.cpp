/*
 * Checks the WebSocket layer at the byte level: the handshake answer, the encoding of frames, the
 * reading of single frames and the reading of whole messages. Client bytes are built by hand and
 * played through a Wire, so no socket or thread is involved. In the message tests the bytes
 * written back are collected and parsed with the same frame reader, which the earlier tests check
 * against fixed header bytes.
 */
#include "audio/websocket.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace audio;

namespace {

const unsigned char MASK[4] = {0x37, 0xfa, 0x21, 0x3d};

// Plays a byte string to the reader, counting what was taken.
struct Wire {
    std::string bytes;
    size_t pos = 0;
    // The reader refers to this Wire, which must outlive it. The position lives in the Wire, so a
    // second reader goes on where the first one stopped.
    ReadExact reader() {
        return [this](char* buf, size_t n) {
            if (bytes.size() - pos < n) {
                // A read that comes up short uses up the rest, so later reads fail too, as on a
                // connection that has closed.
                pos = bytes.size();
                return false;
            }
            bytes.copy(buf, n, pos);
            pos += n;
            return true;
        };
    }
};

// A client frame: masked unless mask is null; fin and the first byte's other bits as given.
std::string client_frame(uint8_t opcode, const std::string& payload, const unsigned char* mask = MASK, bool fin = true,
                         uint8_t reserved = 0) {
    std::string f;
    // reserved fills the three bits between fin and the opcode. A final text frame with reserved 4
    // starts with 0x80 | 0x40 | 0x01 = 0xc1.
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | (reserved << 4) | opcode));
    const char bit = mask ? static_cast<char>(0x80) : 0;
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(bit | payload.size()));
    } else {
        // Longer payloads take the 64-bit length form at once, even where 16 bits would do. A
        // payload of 126 bytes is announced as 127 in the low bits, then seven zero bytes and
        // 0x7e.
        f.push_back(static_cast<char>(bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((uint64_t(payload.size()) >> shift) & 0xff));
    }
    if (mask) f.append(reinterpret_cast<const char*>(mask), 4);
    // Without a mask each byte is XORed with 0 and stays as it is.
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ (mask ? mask[i % 4] : 0)));
    return f;
}

std::string masked_frame(uint8_t opcode, const std::string& payload, const unsigned char mask[4]) {
    return client_frame(opcode, payload, mask);
}

// What the server wrote, frame by frame.
std::vector<WsFrame> frames_of(const std::string& bytes) {
    // The Wire lives outside the loop, so each new reader starts at the next frame. Parsing stops
    // at the first frame that is cut or refused, which then shows as a missing frame.
    Wire w{bytes};
    std::vector<WsFrame> out;
    while (auto f = ws_read_frame(w.reader())) out.push_back(*f);
    return out;
}

}  // namespace

TEST(WebSocket, AcceptKeyOfTheSampleKey) {
    // The key and its answer are the worked example of RFC 6455, so the expected value does not
    // depend on this code.
    EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(ws_handshake_answer("dGhlIHNhbXBsZSBub25jZQ=="),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WebSocket, LengthFormsAtTheirLimits) {
    // header is the number of bytes before the payload: two, plus two for a 16-bit length or eight
    // for a 64-bit one. second is the byte that names the form, or holds the length itself up to
    // 125.
    struct Case { size_t len; size_t header; unsigned char second; };
    const Case cases[] = {
        {0, 2, 0},          {125, 2, 125},   // one byte
        {126, 4, 126},      {65535, 4, 126}, // 16 bits
        {65536, 10, 127},                     // 64 bits
    };
    for (const auto& c : cases) {
        std::string frame = ws_encode_frame(std::string(c.len, 'a'), WS_BINARY);
        // For example, 125 bytes make a frame of 127, 126 make 130, and 65536 make 65546.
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
    // 300 is 0x012c, with the high byte first.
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
    // The payload comes back unmasked, but the flag still tells how it arrived. The message
    // reader's refusal of unmasked client frames depends on that difference.
    EXPECT_TRUE(f->masked);
    EXPECT_TRUE(f->fin);
}

TEST(WebSocket, OverlongAndCutFramesReadAsClosed) {
    // 2^64 - 1 announced: refused without reading a payload byte.
    std::string huge = std::string("\x82\xff", 2) + std::string(8, '\xff') + "payload";
    Wire w{huge};
    EXPECT_FALSE(ws_read_frame(w.reader()));
    // Two header bytes and eight length bytes. The mask bit is set too, but the refusal comes
    // before the mask is read.
    EXPECT_EQ(w.pos, 10u);
    // Just over the limit, 16-bit and 64-bit forms of the same refusal.
    std::string over = std::string("\x82\x7f", 2) + std::string("\0\0\0\0\0\x10\0\x01", 8);
    // The eight length bytes spell 0x100001, which is 1048577, one more than 1 MiB.
    Wire o{over};
    EXPECT_FALSE(ws_read_frame(o.reader()));
    // Every cut of a good frame is a closed connection, never a short payload.
    const unsigned char mask[4] = {9, 8, 7, 6};
    std::string good = masked_frame(WS_TEXT, "hello", mask);
    // The frame has 11 bytes: two of header, four of mask and five of payload. Cuts at 0 to 10
    // therefore end in each of these parts, and the whole frame is left out.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        Wire c{good.substr(0, cut)};
        EXPECT_FALSE(ws_read_frame(c.reader())) << cut;
    }
}

// The client's side of a conversation and what the server's reader makes of it: the message it
// returns (nothing when it refused or the peer left) and the frames it wrote back.
TEST(WebSocketMessages, FollowTheRulesOfAServerEndpoint) {
    // Each half fits the limit alone, but two of them exceed it, so only a check on the joined
    // size can refuse the message.
    const std::string big(WS_MAX_CLIENT_PAYLOAD / 2 + 1, 'b');
    // An empty message means that the reader must return nothing. written lists the opcode and
    // payload of the frames sent back, in order.
    struct Case {
        const char* name;
        std::string wire;
        std::optional<std::pair<uint8_t, std::string>> message;
        std::vector<std::pair<uint8_t, std::string>> written;
    };
    // Close codes as two big-endian bytes: 1000 normal, 1001 going away, 1002 protocol error, 1007
    // invalid data and 1009 message too big.
    const std::string code_1000("\x03\xe8", 2), code_1001("\x03\xe9", 2), code_1002("\x03\xea", 2),
        code_1007("\x03\xef", 2), code_1009("\x03\xf1", 2);
    // A refused frame is answered with a close that names the reason, while a peer that vanishes
    // gets nothing. Control frames may come between fragments, so the ping there is answered and
    // the text still joins to "abcdef". A received close is returned with its whole payload, but
    // the reply repeats only the code, or 1000 if there was none. A single byte cannot hold a
    // code, so that close is refused.
    const Case cases[] = {
        {"masked text", client_frame(WS_TEXT, "hi"), {{WS_TEXT, "hi"}}, {}},
        {"unmasked frame", client_frame(WS_TEXT, "hi", nullptr), {}, {{WS_CLOSE, code_1002}}},
        {"unmasked ping", client_frame(WS_PING, "ok", nullptr), {}, {{WS_CLOSE, code_1002}}},
        {"ping before the message",
         client_frame(WS_PING, "are you there") + client_frame(WS_BINARY, "x"),
         {{WS_BINARY, "x"}},
         {{WS_PONG, "are you there"}}},
        {"pong passed over", client_frame(WS_PONG, "") + client_frame(WS_TEXT, "y"), {{WS_TEXT, "y"}}, {}},
        {"fragments joined, a ping between them",
         client_frame(WS_TEXT, "ab", MASK, false) + client_frame(WS_PING, "p") +
             client_frame(WS_CONTINUATION, "cd", MASK, false) + client_frame(WS_CONTINUATION, "ef"),
         {{WS_TEXT, "abcdef"}},
         {{WS_PONG, "p"}}},
        {"continuation without a start", client_frame(WS_CONTINUATION, "cd"), {}, {{WS_CLOSE, code_1002}}},
        {"new message inside a fragmented one",
         client_frame(WS_TEXT, "ab", MASK, false) + client_frame(WS_TEXT, "cd"),
         {},
         {{WS_CLOSE, code_1002}}},
        {"joined message over the limit",
         client_frame(WS_BINARY, big, MASK, false) + client_frame(WS_CONTINUATION, big),
         {},
         {{WS_CLOSE, code_1009}}},
        {"fragmented ping", client_frame(WS_PING, "p", MASK, false), {}, {{WS_CLOSE, code_1002}}},
        {"ping over 125 bytes", client_frame(WS_PING, std::string(126, 'p')), {}, {{WS_CLOSE, code_1002}}},
        {"reserved bit", client_frame(WS_TEXT, "hi", MASK, true, 4), {}, {{WS_CLOSE, code_1002}}},
        {"unknown opcode", client_frame(0x3, "hi"), {}, {{WS_CLOSE, code_1002}}},
        {"text that is not UTF-8", client_frame(WS_TEXT, "\xff\xfe"), {}, {{WS_CLOSE, code_1007}}},
        {"close with a code", client_frame(WS_CLOSE, code_1001 + "bye"), {{WS_CLOSE, code_1001 + "bye"}}, {{WS_CLOSE, code_1001}}},
        {"close without a code", client_frame(WS_CLOSE, ""), {{WS_CLOSE, ""}}, {{WS_CLOSE, code_1000}}},
        {"close with half a code", client_frame(WS_CLOSE, "\x03"), {}, {{WS_CLOSE, code_1002}}},
        {"gone inside a fragmented message", client_frame(WS_TEXT, "ab", MASK, false), {}, {}},
        {"frame over the limit", std::string("\x82\xff", 2) + std::string(8, '\xff'), {}, {{WS_CLOSE, code_1009}}},
    };
    for (const auto& c : cases) {
        Wire w{c.wire};
        std::string out;
        // The writer accepts all bytes and collects them, so these cases do not cover failed
        // writes.
        auto got = ws_read_message(w.reader(), [&](std::string_view b) { out.append(b); return true; });
        if (c.message) {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(got->opcode, c.message->first) << c.name;
            EXPECT_EQ(got->payload, c.message->second) << c.name;
        } else {
            EXPECT_FALSE(got) << c.name;
        }
        auto frames = frames_of(out);
        // Stops here on a different count, because the loop below indexes written by the frames
        // that were found.
        ASSERT_EQ(frames.size(), c.written.size()) << c.name;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].opcode, c.written[i].first) << c.name;
            EXPECT_EQ(frames[i].payload, c.written[i].second) << c.name;
            // A server must not mask its frames, and its close and pong frames must not be
            // fragmented.
            EXPECT_FALSE(frames[i].masked) << c.name;
            EXPECT_TRUE(frames[i].fin) << c.name;
        }
    }
}
