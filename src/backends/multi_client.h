// The live aggregator: several backends behind the one backend interface, with one merged
// device map, identify routed to the owning backend, and one health list.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "common/mutex.h"

namespace backends {

// The backend's name in the health list and for replacement: its health record's name,
// else its class name without "Client" ("ShureClient" -> "Shure").
struct NamedBackend {
    std::string class_name;
    std::shared_ptr<Backend> backend;
};

// Threads: none of its own; every call is safe from any thread. The member list is copied
// under the lock and iterated outside it, so a replacement never races a caller.
class MultiClient : public Backend {
public:
    explicit MultiClient(std::vector<NamedBackend> members);

    // The members' snapshots merged in order (a later member's record of an address replaces
    // an earlier one in place); the merged map is kept while no member publishes anew.
    Snapshot snapshot() override;
    bool identify(const std::string& ip, std::optional<int> channel) override;
    void start_polling() override;
    void stop_polling() override;
    // Purges every member in order and answers the total removed; a failing member counts 0.
    int purge_offline() override;

    // One health entry per member, in order.
    Json backend_status();
    // Puts replacement in the place of the first member called name (stopping the old one),
    // removes that member when replacement is empty, appends when no member has the name.
    bool replace_backend(const std::string& name, std::optional<NamedBackend> replacement);

private:
    std::vector<NamedBackend> _members();
    static std::string _name_of(const NamedBackend& member);

    common::Mutex mutex_;
    std::vector<NamedBackend> members_ GUARDED_BY(mutex_);

    // The last merge and the member snapshots it was made of; guarded by merged_mutex_.
    common::Mutex merged_mutex_;
    std::vector<Snapshot> merged_from_ GUARDED_BY(merged_mutex_);
    Snapshot merged_ GUARDED_BY(merged_mutex_);
};

}  // namespace backends
