/*
 * Connects the console follower to the scene store through callbacks: a recall or store seen on
 * the console becomes a scene operation here, and its result goes back to the follower as a status
 * or a bool. Starting always reads the stored settings, so a configuration change has to be saved
 * before the follower is restarted. Discovery runs apart from the follower and only returns what
 * it found.
 */
#include "server/console_link.h"

#include <cctype>

#include "common/clock.h"
#include "common/log.h"
#include "common/settings_file.h"
#include "console/console_follower.h"
#include "console/finder.h"
#include "server/lan.h"
#include "show/markers.h"
#include "show/scenes.h"

namespace server {

namespace {

Json consoles_json(const std::vector<console::ConsoleRecord>& found) {
    Json list = Json::array();
    for (const auto& c : found) list.push_back(Json{{"ip", c.ip}, {"name", c.name}, {"model", c.model}, {"fw", c.fw}});
    return list;
}

}  // namespace

ConsoleLink::ConsoleLink(show::SceneStore& scenes, show::MarkerLog* markers) : scenes_(scenes), markers_(markers) {
    console::FollowerHooks hooks;
    hooks.scenes.allow_remote = [this] { return scenes_.allow_remote(); };
    hooks.scenes.has_scene = [this](int64_t n) { return scenes_.has_scene_number(n); };
    // A scene file that cannot be written fails that one step; the follower goes on.
    hooks.scenes.recall = [this](int64_t n) {
        try {
            show::RecallResult r = scenes_.remote_recall(n, std::nullopt);
            // Only a recall that answered 200 leaves a marker; without a marker log the recall
            // still counts and its status is returned unchanged.
            if (r.status == 200 && markers_) markers_->add(show::MARKER_SCENE, "", r.name, "console");
            return r.status;
        } catch (const common::WriteError& e) {
            common::log_line("[console]", std::string("recall of scene ") + std::to_string(n) + " not kept: " + e.what());
            return 500;
        }
    };
    hooks.scenes.store = [this](int64_t n, const std::optional<std::string>& name) {
        try {
            return scenes_.console_store(n, console::console_scene_name(n, name));
        } catch (const common::WriteError& e) {
            common::log_line("[console]", std::string("scene ") + std::to_string(n) + " not stored: " + e.what());
            return false;
        }
    };
    hooks.console_moved = [this](const std::string& addr) {
        try {
            // Saves the address without calling start(), unlike configure(), so this callback does
            // not itself restart the follower that is running it.
            scenes_.update_remote([&](show::RemoteSettings& r) { r.console.addr = addr; });
        } catch (const common::WriteError& e) {
            common::log_line("[console]", std::string("the console's new address is not kept: ") + e.what());
        }
    };
    hooks.lan_ips = [] { return lan_ips(); };
    follower_ = std::make_unique<console::ConsoleFollower>(std::move(hooks));
}

ConsoleLink::~ConsoleLink() = default;

void ConsoleLink::start() { follower_->start(scenes_.remote().console); }

void ConsoleLink::stop() { follower_->stop(); }

Json ConsoleLink::discover(const std::string& family) {
    console::DiscoveryOptions options;
    options.lan_ips = lan_ips();
    std::string f = family;
    // The cast to unsigned char matters: std::tolower is undefined for a negative char other than
    // EOF, which a non-ASCII byte can be.
    for (char& ch : f) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // "WING" is lowered to "wing" and takes the first search; any other family, empty included,
    // takes the general one.
    auto found = f == "wing" ? console::discover_wing(options) : console::discover_consoles(options);
    return Json{{"ok", 1}, {"consoles", consoles_json(found)}};
}

Json ConsoleLink::configure(const std::map<std::string, std::string>& query) {
    auto settings = scenes_.remote().console;
    // A trial run on a local copy, to learn whether anything changes before the store is written.
    auto outcome = console::apply_console_config(settings, query);
    if (outcome.forget) follower_->forget_seen();
    if (outcome.changed) {
        // Applied again inside the store's change, so two pages saving at once both land.
        scenes_.update_remote([&](show::RemoteSettings& r) {
            console::apply_console_config(r.console, query);
            // Takes back the record as merged in the store, so the answer below also shows what
            // another page saved meanwhile.
            settings = r.console;
        });
        start();
    }
    console::ConfigAnswerInputs inputs;
    inputs.allow_remote = scenes_.allow_remote();
    inputs.now = common::now_epoch();
    inputs.seen = follower_->seen(console::SEEN_ANSWERED);
    inputs.ips = lan_ips();
    return console::console_config_answer(settings, follower_->report(), inputs);
}

Json ConsoleLink::last_report() { return console::follower_report_json(follower_->report()); }

}  // namespace server
