/*
 * Lets tests put addresses on the loopback interface by running ip, but only once
 * in_private_namespace has found lo to be the sole interface. run_ip makes no such check itself.
 */
#include "support/netns.h"

#include <net/if.h>

#include <string>

#include "common/subprocess.h"

namespace support {

bool in_private_namespace() {
    // The interfaces of this process's own namespace (sysfs may show the host's).
    struct if_nameindex* list = ::if_nameindex();
    if (!list) return false;
    int count = 0;
    bool has_lo = false;
    // The array ends with an entry whose index is 0.
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
        ++count;
        if (std::string(i->if_name) == "lo") has_lo = true;
    }
    ::if_freenameindex(list);
    return has_lo && count == 1;
}

bool add_loopback_address(const std::string& addr, int prefix_len) {
    if (!in_private_namespace()) return false;
    return run_ip({"addr", "replace", addr + "/" + std::to_string(prefix_len), "brd", "+", "dev", "lo"});
}

bool run_ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return common::run_program(argv).ok();
}

}  // namespace support
