// The host's desktop as this operating system offers it: notices through osnotify, file
// dialogs through file_dialog. The entries hand one of these to the server.
#pragma once

#include "common/host_ui.h"

namespace platform {

// Threads: none of its own; safe from any thread.
class NativeHostUi : public common::HostUi {
public:
    void notify(const std::string& title, const std::string& body) override;
    common::DialogOutcome pick_file(const common::DialogRequest& request, const common::DialogPlaces& places) override;
};

}  // namespace platform
