// What the spectrum monitor reports to the live status.
#pragma once

#include <string>

#include "common/json.h"

namespace rf {

// The monitor's verdicts as /status reads them; these defaults stand when no monitor exists
// or talking to it fails.
struct MonitorReading {
    bool present = false;             // an analyzer is attached and sweeping
    Json channels = Json::object();   // "507.150 MHz" -> analysis record
    std::string backend;              // analyzer kind
    std::string status;               // one-line state for the page
};

}  // namespace rf
