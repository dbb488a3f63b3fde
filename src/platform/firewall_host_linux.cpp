// Off Windows the program has no firewall rules of its own to check: no program path.
#include "platform/firewall.h"

namespace platform {

FirewallHost this_firewall_host() { return FirewallHost{}; }

}  // namespace platform
