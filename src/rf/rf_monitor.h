// What the spectrum monitor reports to the live status.
#pragma once

#include <string>

#include "common/json.h"

namespace rf {

// The monitor's verdicts as /status reads them; these defaults stand when no monitor exists
// or talking to it fails.
struct MonitorReading {
    bool present = false;             // an analyzer is attached and sweeping
    Json channels = Json::object();   // "507.150 MHz" -> analysis record with its spectrum
    std::string backend;              // analyzer kind: "simulated", "tinySA", "RF Explorer" or ""
    std::string status;               // one-line state for the page
    std::string info;                 // the analyzer's own description ("" until one is found)
};

}  // namespace rf
