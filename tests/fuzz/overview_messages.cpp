// Broker messages for the festival overview (topic, a line end, then the payload; several
// messages one after another, split at a zero byte): whatever arrives, the overview stays
// within its caps and only ever links to http(s) addresses.
#include "fuzz_support.h"
#include "outputs/overview.h"

using namespace outputs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::text_of(data, size);
    Overview o;
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\0', start);
        if (end == std::string_view::npos) end = input.size();
        std::string_view message = input.substr(start, end - start);
        size_t nl = message.find('\n');
        if (nl != std::string_view::npos) o.take(message.substr(0, nl), message.substr(nl + 1));
        start = end + 1;
    }
    const Json j = o.json();
    FUZZ_CHECK(j["stages"].size() <= OVERVIEW_MAX_STAGES);
    for (const auto& s : j["stages"]) {
        FUZZ_CHECK(s["cards"].size() <= OVERVIEW_MAX_CARDS);
        if (s["host"].is_object() && s["host"].contains("url")) {
            const std::string url = s["host"]["url"].get<std::string>();
            FUZZ_CHECK(url.empty() || url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0);
        }
    }
    return 0;
}
