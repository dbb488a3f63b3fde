// Show-network addresses for tests, allowed only inside a private network namespace.
#pragma once

#include <string>
#include <vector>

namespace support {

// True when the only network interface is loopback (the test runs under `unshare --net`).
bool in_private_namespace();

// Adds addr/prefix_len to lo (a shorter prefix also gives the subnet its broadcast address);
// false when not in a private namespace or the kernel refuses.
bool add_loopback_address(const std::string& addr, int prefix_len = 32);

// Runs ip with these arguments, no shell; true when it succeeded.
bool run_ip(const std::vector<std::string>& args);

}  // namespace support
