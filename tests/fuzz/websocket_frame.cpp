// Client frames on the solo stream, read one after another until the bytes run out.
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
    while (at < input.size()) {
        size_t before = at;
        auto frame = ws_read_frame(read);
        if (!frame) break;
        FUZZ_CHECK(frame->payload.size() <= WS_MAX_CLIENT_PAYLOAD);
        FUZZ_CHECK(at > before);
    }
    return 0;
}
