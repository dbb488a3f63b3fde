// Small questions to the host's system that the floors above ask by name: what kind of network
// adapter an interface is, and naming the calling thread (shown by ps, top and debuggers).
#pragma once

#include <string>

namespace platform {

enum class AdapterKind { wireless, wired, unknown };

// What carries the interface named ifname ("wlan0", "enp3s0"); unknown for a virtual one or
// when the system does not say.
AdapterKind adapter_kind(const std::string& ifname);

// Names the calling thread (the system keeps the first 15 bytes).
void name_this_thread(const char* name);

}  // namespace platform
