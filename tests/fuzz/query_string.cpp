// A request's query string: every value decodes to valid text, names stay as sent.
#include "fuzz_support.h"
#include "server/query.h"

using namespace server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::text_of(data, size);
    for (const auto& [name, value] : parse_query(input)) {
        FUZZ_CHECK(fuzz::valid_utf8(value));
        FUZZ_CHECK(input.find(name) != std::string_view::npos);
    }
    FUZZ_CHECK(fuzz::valid_utf8(decode_query_value(input)));
    return 0;
}
