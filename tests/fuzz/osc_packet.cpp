// One UDP packet from a console read as an OSC message; what it decodes to must be valid text
// and must encode and decode again to itself.
#include <cmath>

#include "console/osc.h"
#include "fuzz_support.h"

using namespace console;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto message = decode_osc(fuzz::text_of(data, size));
    if (!message) return 0;
    FUZZ_CHECK(fuzz::valid_utf8(message->address));
    bool ascii = message->address.find('\xEF') == std::string::npos;
    bool comparable = true;
    for (const auto& arg : message->args) {
        FUZZ_CHECK(fuzz::valid_utf8(osc_arg_text(arg)));
        (void)osc_whole_number(arg);
        if (auto* f = std::get_if<float>(&arg); f && std::isnan(*f)) comparable = false;
        if (auto* s = std::get_if<std::string>(&arg); s && s->find('\xEF') != std::string::npos) ascii = false;
    }
    if (ascii && comparable) {
        auto again = decode_osc(encode_osc(message->address, message->args));
        FUZZ_CHECK(again && *again == *message);
    }
    return 0;
}
