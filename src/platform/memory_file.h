// A sealed file in memory: bytes the kernel can send to many sockets from the same pages
// (sendfile) while nothing can change them.
#pragma once

#include <string_view>

namespace platform {

// A descriptor of a new memory file holding bytes, sealed against any change; -1 when the
// system has no such files or it cannot be made (the caller then sends from memory). The
// caller closes it.
int sealed_memory_file(std::string_view bytes);

}  // namespace platform
