// Show-network addresses for tests, allowed only inside a private network namespace.
#pragma once

#include <string>

namespace support {

// True when the only network interface is loopback (the test runs under `unshare --net`).
bool in_private_namespace();

// Adds addr/32 to lo; false when not in a private namespace or the kernel refuses.
bool add_loopback_address(const std::string& addr);

}  // namespace support
