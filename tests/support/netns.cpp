#include "support/netns.h"

#include <sys/wait.h>
#include <unistd.h>

#include <net/if.h>

#include <string>

namespace support {

bool in_private_namespace() {
    // The interfaces of this process's own namespace (sysfs may show the host's).
    struct if_nameindex* list = ::if_nameindex();
    if (!list) return false;
    int count = 0;
    bool has_lo = false;
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
        ++count;
        if (std::string(i->if_name) == "lo") has_lo = true;
    }
    ::if_freenameindex(list);
    return has_lo && count == 1;
}

bool add_loopback_address(const std::string& addr, int prefix_len) {
    if (!in_private_namespace()) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string cidr = addr + "/" + std::to_string(prefix_len);
        ::execlp("ip", "ip", "addr", "replace", cidr.c_str(), "brd", "+", "dev", "lo", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace support
