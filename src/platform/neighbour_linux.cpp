// Linux: the kernel's neighbour table as /proc/net/arp shows it; no tool is run.
#include "platform/neighbour.h"

#include "common/settings_file.h"

namespace platform {

std::optional<std::string> neighbour_mac(const std::string& ip) {
    try {
        auto table = common::read_file("/proc/net/arp");
        return table ? mac_in_proc_arp(*table, ip) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace platform
