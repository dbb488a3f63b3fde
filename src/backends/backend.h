// What every receiver backend offers; the aggregator offers the same, so the server treats
// one backend and all of them alike.
#pragma once

#include <optional>
#include <string>

#include "backends/channel.h"

namespace backends {

// Threads: implementations own their polling threads; every call is safe from any thread.
class Backend {
public:
    virtual ~Backend() = default;

    // A fresh deep copy of the device map, from memory; never waits on the network.
    virtual DeviceMap get_status() = 0;
    // True when the flash-to-identify request was handed to the receiver.
    virtual bool identify(const std::string& ip, std::optional<int> channel) = 0;
    // Starts discovery and polling and returns at once; a second call does nothing.
    virtual void start_polling() = 0;
    // Asks every thread to stop; returns within about a second.
    virtual void stop_polling() = 0;

    // Health record {name, configured, connected, devices, ...}; nullopt when the backend
    // has none and the aggregator describes it.
    virtual std::optional<Json> health() { return std::nullopt; }

    // Removes every device that is offline with all its channels (and the backend's working
    // state for it), rewrites the backend's cache when anything went, and answers how many
    // went. A one-time clear: a unit that answers again comes back.
    virtual int purge_offline() { return 0; }
};

}  // namespace backends
