// Linux: sysfs says what an interface is (a wireless one has a "wireless" or "phy80211" folder,
// a wired one a backing device); pthreads names threads.
#include "platform/host_system.h"

#include <pthread.h>

#include <filesystem>

namespace platform {

AdapterKind adapter_kind(const std::string& ifname) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path sys = fs::path("/sys/class/net") / ifname;
    if (fs::exists(sys / "wireless", ec) || fs::exists(sys / "phy80211", ec)) return AdapterKind::wireless;
    if (fs::exists(sys / "device", ec)) return AdapterKind::wired;
    return AdapterKind::unknown;
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace platform
