// One UDP packet from a console: read as an OSC message (which must be valid text and must
// encode and decode again to itself), as an answer to /info or to a name query, and as a WING
// discovery reply.
#include <cmath>

#include "console/discovery.h"
#include "console/osc.h"
#include "fuzz_support.h"

using namespace console;

namespace {

void check_record(const ConsoleRecord& r) {
    FUZZ_CHECK(!r.ip.empty() && !r.name.empty());
    for (const auto* text : {&r.ip, &r.name, &r.model, &r.fw}) FUZZ_CHECK(fuzz::valid_utf8(*text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::text_of(data, size);
    if (auto wing = parse_wing_reply(input, "10.0.0.7")) check_record(*wing);
    auto message = decode_osc(input);
    if (!message) return 0;
    if (auto info = parse_info_answer(*message, "10.0.0.9")) check_record(*info);
    if (auto name = query_answer(*message, message->address)) FUZZ_CHECK(common::char_count(*name) <= QUERY_NAME_MAX);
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
