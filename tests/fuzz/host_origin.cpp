// The Host and Origin headers of a request (split at the first line feed) through the checks
// that keep other sites from borrowing the host's trust.
#include "fuzz_support.h"
#include "server/access.h"

using namespace server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto [host_text, origin_text] = fuzz::split_at(fuzz::text_of(data, size), '\n');
    const std::string host(host_text), origin(origin_text);
    (void)host_of(host);
    (void)hostname_ok(host);
    (void)host_header_ok(&host);
    (void)host_header_ok(nullptr);
    (void)origin_ok(&origin, &host);
    (void)origin_ok(&origin, nullptr);
    (void)origin_ok(nullptr, &host);
    // An address that names this machine is one the Host check lets through.
    const bool own = host_names_this_machine(&host);
    (void)host_names_this_machine(nullptr);
    if (own && is_address_literal(host_of(host))) FUZZ_CHECK(hostname_ok(host));
    (void)is_private_address(host);
    (void)is_address_literal(host);
    // A private address is an address, and an address is all of the text.
    if (is_private_address(host)) FUZZ_CHECK(is_address_literal(host));
    if (is_address_literal(host)) FUZZ_CHECK(host.find('\0') == std::string::npos);
    (void)token_ok(host, origin);
    return 0;
}
