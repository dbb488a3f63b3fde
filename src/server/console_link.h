// The server's end of the console follow: the one follower, wired to the scene store, started
// from the stored console settings and restarted when they change.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/json.h"

namespace console {
class ConsoleFollower;
}
namespace show {
class SceneStore;
class MarkerLog;
}

namespace server {

// Threads: request threads and the start sequence call it; the follower thread calls only
// into the scene store.
class ConsoleLink {
public:
    // markers, when given, gets a marker for every scene the console recalls.
    explicit ConsoleLink(show::SceneStore& scenes, show::MarkerLog* markers = nullptr);
    ~ConsoleLink();

    // (Re)starts the follower from the stored settings; only stops it when following is off
    // or no console can be addressed.
    void start();
    void stop();

    // POST /console/discover.
    Json discover(const std::string& family);
    // POST /console/config: applies the query's keys, saves and restarts on a change; the
    // follower record the page shows.
    Json configure(const std::map<std::string, std::string>& query);
    // The follower report as the diagnostics write it.
    Json last_report();

private:
    show::SceneStore& scenes_;
    show::MarkerLog* const markers_;
    std::unique_ptr<console::ConsoleFollower> follower_;
};

}  // namespace server
