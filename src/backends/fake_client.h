// The demo backend: four made-up units whose values animate from the wall clock alone, in
// exactly the shape of the live backends, with scheduled trouble (an RF dropout, clipping, a
// low battery, a unit dropping offline, an in-ear channel going off air).
#pragma once

#include "backends/backend.h"

namespace backends {

// The demo's show runs this long from the first moment the demo is shown, unless the host sets
// an end: long enough that the Keys pack (1 bar, 90 minutes) will not last it.
constexpr int DEMO_SHOW_MINUTES = 150;

// The device map the demo shows at time t (seconds since the epoch).
DeviceMap demo_status_at(double t);

// Threads: none; stateless, safe from any thread.
class FakeClient : public Backend {
public:
    Snapshot snapshot() override;
    bool identify(const std::string& ip, std::optional<int> channel) override { return true; }
    void start_polling() override {}
    void stop_polling() override {}
};

}  // namespace backends
