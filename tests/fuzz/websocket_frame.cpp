// Client messages on the solo stream, read one after another until the bytes run out or the
// reader ends the conversation; whatever the server writes back must be its own kind of frame.
#include <cstring>

#include "audio/websocket.h"
#include "fuzz_support.h"

using namespace audio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto input = fuzz::text_of(data, size);
    size_t at = 0;
    ReadExact read = [&](char* buf, size_t n) {
        if (n > input.size() - at) return false;
        std::memcpy(buf, input.data() + at, n);
        at += n;
        return true;
    };
    std::string written;
    WriteAll write = [&](std::string_view bytes) {
        written.append(bytes);
        return true;
    };
    while (at < input.size()) {
        size_t before = at;
        auto message = ws_read_message(read, write);
        if (!message || message->opcode == WS_CLOSE) break;
        FUZZ_CHECK(message->payload.size() <= WS_MAX_CLIENT_PAYLOAD);
        FUZZ_CHECK(message->opcode == WS_TEXT || message->opcode == WS_BINARY);
        FUZZ_CHECK(at > before);
    }
    // Server frames: final, unmasked, no reserved bits, control payloads of 125 bytes at most.
    size_t pos = 0;
    ReadExact back = [&](char* buf, size_t n) {
        if (n > written.size() - pos) return false;
        std::memcpy(buf, written.data() + pos, n);
        pos += n;
        return true;
    };
    while (pos < written.size()) {
        auto frame = ws_read_frame(back);
        FUZZ_CHECK(frame);
        FUZZ_CHECK(frame->fin && !frame->masked && frame->reserved == 0);
        FUZZ_CHECK(frame->opcode == WS_PONG || frame->opcode == WS_CLOSE);
        FUZZ_CHECK(frame->payload.size() <= WS_MAX_CONTROL_PAYLOAD);
    }
    return 0;
}
