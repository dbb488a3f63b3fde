// One UDP packet from a console: read as an OSC packet (a message or bundles of them, whose
// messages must be valid text and must encode and decode again to themselves, in a bundle as
// alone), as an answer to /info or to a name query, and as a WING discovery reply.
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

namespace {

// Checks one decoded message; false when it holds a NaN (which never compares equal).
bool check_message(const OscMessage& message) {
    if (auto info = parse_info_answer(message, "10.0.0.9")) check_record(*info);
    if (auto name = query_answer(message, message.address)) FUZZ_CHECK(common::char_count(*name) <= QUERY_NAME_MAX);
    FUZZ_CHECK(fuzz::valid_utf8(message.address));
    bool comparable = true;
    for (const auto& arg : message.args) {
        FUZZ_CHECK(fuzz::valid_utf8(osc_arg_text(arg)));
        (void)osc_whole_number(arg);
        if (auto* f = std::get_if<float>(&arg); f && std::isnan(*f)) comparable = false;
    }
    if (comparable) {
        auto again = decode_osc(encode_osc(message.address, message.args));
        FUZZ_CHECK(again && *again == message);
    }
    return comparable;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::text_of(data, size);
    if (auto wing = parse_wing_reply(input, "10.0.0.7")) check_record(*wing);
    auto packet = decode_osc_packet(input);
    if (input.starts_with(BUNDLE_TAG)) {
        // Every message of a bundle takes at least 5 of its bytes: a size and one zero byte.
        if (packet) FUZZ_CHECK(packet->size() * 5 <= input.size());
    } else {
        auto message = decode_osc(input);
        FUZZ_CHECK(packet.has_value() == message.has_value());
        // Compared as bytes: a NaN argument is not equal to itself.
        if (message)
            FUZZ_CHECK(packet->size() == 1 && encode_osc(packet->front().address, packet->front().args) ==
                                                  encode_osc(message->address, message->args));
    }
    if (!packet) return 0;
    bool comparable = true;
    std::vector<std::string> elements;
    for (const auto& message : *packet) {
        comparable = check_message(message) && comparable;
        elements.push_back(encode_osc(message.address, message.args));
    }
    if (comparable) {
        auto again = decode_osc_packet(encode_osc_bundle(elements));
        FUZZ_CHECK(again && *again == *packet);
    }
    return 0;
}
