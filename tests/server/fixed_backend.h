// A backend whose device map is fixed, a server state in live mode over it, and the status
// answers as text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backends/multi_client.h"
#include "backends/record_json.h"
#include "server/live.h"
#include "server/server_state.h"
#include "server/status.h"
#include "support/recording_host_ui.h"

namespace testing_server {

class FixedBackend : public backends::Backend {
public:
    explicit FixedBackend(const Json& map)
        : map_(std::make_shared<const backends::DeviceMap>(backends::device_map_from_json(map))) {}
    backends::Snapshot snapshot() override { return map_; }
    bool identify(const std::string&, std::optional<int>) override { return false; }
    void start_polling() override {}
    void stop_polling() override {}

private:
    backends::Snapshot map_;
};

// A host desktop for the states whose tests do not look at it.
inline support::RecordingHostUi& unwatched_host_ui() {
    static support::RecordingHostUi ui;
    return ui;
}

// Live mode over map, with every file in folder.
inline std::unique_ptr<server::ServerState> live_state(const std::filesystem::path& folder, const Json& map,
                                                       common::HostUi& host_ui = unwatched_host_ui()) {
    common::Folders folders{folder, folder, folder, false};
    auto state = std::make_unique<server::ServerState>(folders, 1176, [map] {
        std::vector<backends::NamedBackend> members;
        members.push_back({"FixedClient", std::make_shared<FixedBackend>(map)});
        return std::make_shared<backends::MultiClient>(std::move(members));
    }, host_ui);
    // Settings from the empty folder, which also points the process-wide TV lookup there: no
    // TV data, whatever a test before this one in the process had loaded.
    state->load_settings();
    state->live().demo = false;
    return state;
}

// The /status answer for one requester, and the /meters answer, each as one text.
inline std::string status_text(server::ServerState& state, bool loopback, const std::optional<std::string>& rev) {
    return *server::status_answer(state, loopback, rev);
}
inline std::string meters_text(server::ServerState& state) { return *server::meters_answer(state); }

}  // namespace testing_server
