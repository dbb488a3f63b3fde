// A rig of fake units from a rig file: which units sit at which addresses with which
// channels, the SLP responder, and a script of events.
//
// Rig file (JSON):
//   {"slp_interface": "10.77.0.1",            // address whose interface hears SLP; omit for none
//    "units": [{"ip": "10.77.0.11", "model": "AD4D", "device_name": "Stage L",
//               "device_id": "Stage L", "cid": "<36-character UUID>", "slp": true,
//               "animate": false, "legacy_forms": false, "quadversity": false,
//               "channels": [{"name": "Vox 1", "frequency_khz": 507150, "rf_dbm": -62,
//                             "audio_dbfs": -18, "battery_bars": 4, "runtime_min": 310,
//                             "quality": 5, "showlink": 4, "antenna": "AX",
//                             "rf_mute": false, "tx_power_mw": 50}],
//               "bays": [{"detected": true, "charge": 80, "bars": 4, "state": "CHARGING",
//                         "time_to_full": 45}]}],
//    "events": [{"at_s": 20, "ip": "10.77.0.12", "kind": "rf_dropout", "channel": 2,
//                "duration_s": 5},
//               {"at_s": 25, "ip": "10.77.0.12", "kind": "audio_lost", "channel": 1,
//                "duration_s": 40},
//               {"at_s": 30, "ip": "10.77.0.13", "kind": "silent", "duration_s": 10},
//               {"at_s": 45, "ip": "10.77.0.11", "kind": "reboot", "duration_s": 4},
//               {"at_s": 60, "ip": "10.77.0.12", "kind": "move", "to": "10.77.0.32"}]}
// "audio_lost" silences one channel's audio (a dead capsule: the meters' floor) while its RF
// and battery stay as they were. A Shure unit speaks its family's documented forms; "legacy_forms": true gives it the older
// forms some firmware sends. "quadversity" gives an Axient Digital unit four antennas; a bay's
// "state" and "time_to_full" go out as written (65529 full, 65534 error).
// "move" takes a Shure unit to a new address (as a new DHCP lease would), the same unit with
// the same cid and channels; its old address stops answering.
// Mixing consoles go in "consoles" (see console_peers.h); the event
//   {"at_s": 40, "ip": "10.77.0.30", "kind": "scene", "scene": 2} recalls a scene on one
// ("bank": "B" recalls from a TF's bank B).
// G3 receivers go in "g3_receivers" (see g3_receiver.h) and Sennheiser SSC units in
// "sennheiser" (see senn_units.h); "silent" applies to both (their sockets stay open), and
// "rf_mute" mutes a receiver's transmitter for duration_s. On a Shure unit, "mute" sets the
// channel's mute switch ("on": false lifts it) and "retune" moves the channel to
// "frequency_khz"; the unit reports either change as it happens.
// An event with "cue": true in place of "at_s" waits for a cue: each SIGUSR1 the simulator
// receives applies the next cued event, in file order, so a test can start trouble when it has
// seen what comes before, however slowly the machine runs.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/json.h"
#include "sim/console_peers.h"
#include "sim/senn_units.h"
#include "sim/g3_receiver.h"
#include "sim/shure_unit.h"
#include "sim/slp_responder.h"

namespace sim {

struct RigEvent {
    double at_s = 0;   // after the rig starts
    std::string ip;
    std::string kind;  // "rf_dropout", "audio_lost", "silent", "reboot", "scene", "move", "mute", "retune"
    int channel = 1;
    double duration_s = 5;
    int scene = 1;     // "scene": the console's scene number
    std::string bank = "A";   // "scene": a TF's bank
    std::string to{};  // "move": the new address
    bool on = true;    // "mute": on or off
    int64_t frequency_khz = 0;   // "retune": the new frequency
    bool cued = false;   // applied on a cue, not at at_s
};

struct RigConfig {
    std::string slp_interface;
    std::vector<ShureUnitConfig> units;
    std::vector<ConsolePeerConfig> consoles;   // "consoles": see console_peers.h
    std::vector<SennUnitConfig> sennheiser;    // "sennheiser": see senn_units.h
    std::vector<G3ReceiverConfig> g3_receivers;   // "g3_receivers": see g3_receiver.h
    std::vector<RigEvent> events;
};

// A rig file for a show of the given number of channels: four-channel receivers (Axient
// and ULX-D in turn, the last one with what is left over) at prefix.11, prefix.12, ...,
// every channel on its own frequency, levels animated, no SLP and no events.
Json generated_rig(int channels, const std::string& prefix);

// Reads a rig file's JSON; error says what is wrong when it gives nullopt-like empty units.
RigConfig rig_from_json(const Json& j, std::string& error);

// Threads: each unit's and the SLP responder's; run_events runs on the caller's thread.
class Rig {
public:
    explicit Rig(RigConfig config);
    ~Rig();
    // Starts every unit and the responder; false with error on the first that fails.
    bool start(std::string& error);
    void stop();
    // The unit at ip now; a unit that moved away stays valid (stopped) for the rig's life.
    ShureUnit* unit(const std::string& ip);
    SennRig& sennheiser() { return *senn_; }
    G3Receiver* g3_receiver(const std::string& ip);
    // The program's connections to the TCP console (Yamaha, Allen & Heath) at ip.
    int console_connections(const std::string& ip) { return consoles_ ? consoles_->connections(ip) : 0; }
    // Plays the script against the clock until it ends or stop is asked.
    void run_events(std::stop_token stop);
    // Applies the next cued event; false when none is left.
    bool run_next_cue();
    // Applies one event now.
    bool apply(const RigEvent& event);

private:
    bool _move(const std::string& from, const std::string& to);

    RigConfig config_;
    size_t cues_run_ = 0;   // events before this index are past for run_next_cue
    std::mutex units_mutex_;   // guards units_ (a move replaces one) and moved_away_
    std::vector<std::unique_ptr<ShureUnit>> units_;
    std::vector<std::unique_ptr<ShureUnit>> moved_away_;
    std::unique_ptr<SlpResponder> slp_;
    std::unique_ptr<ConsoleRig> consoles_;
    std::unique_ptr<SennRig> senn_;
    std::vector<std::unique_ptr<G3Receiver>> g3_;
};

}  // namespace sim
