// What every receiver backend offers; the aggregator offers the same, so the server treats
// one backend and all of them alike.
#pragma once

#include <optional>
#include <string>

#include "backends/channel.h"
#include "backends/record.h"
#include "common/json.h"

namespace backends {

// Threads: implementations own their polling threads; every call is safe from any thread.
class Backend {
public:
    virtual ~Backend() = default;

    // The device map as last published: an immutable snapshot, taken with no more than a
    // pointer copy under a short lock; never waits on the network or on the backend's threads.
    virtual Snapshot snapshot() = 0;
    // A copy of the snapshot's map (the records themselves are shared and immutable).
    DeviceMap get_status() { return *snapshot(); }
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
