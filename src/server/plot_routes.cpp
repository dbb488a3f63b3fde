// Routes of the mic plot: the sheet of scenes by cards, a cell's edit, and the lines the cards
// show beside their values (the next scene's handovers).
#include <filesystem>

#include "backends/channel.h"
#include "common/text.h"
#include "server/live.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "show/plot.h"
#include "show/plot_print.h"

namespace server::handlers {
namespace {

Json performers_json(const show::PlotScene& s) {
    Json out = Json::object();
    for (const auto& [card, name] : s.performers) out[card] = name;
    return out;
}

Json handover_json(const show::Handover& h) {
    return Json{{"card", h.card}, {"from", h.from}, {"to", h.to}, {"note", h.note}, {"words", show::handover_words(h)}};
}

Json scene_json(const show::PlotScene& s, bool active) {
    return Json{{"n", s.n ? Json(*s.n) : Json()},
                {"name", s.name},
                {"active", active},
                {"performers", performers_json(s)},
                {"plot", show::plot_json(s.plot)}};
}

// Every scene by number, as the plot reads it.
std::vector<show::PlotScene> plot_scenes(RouteContext& c) {
    std::vector<show::PlotScene> out;
    for (const auto& entry : c.stores.scenes.scenes_list()) {
        const std::string name = entry.value("name", std::string());
        if (auto meta = c.stores.scenes.scene_meta(name)) out.push_back(show::plot_scene(name, *meta));
    }
    return out;
}

}  // namespace

// One page per scene for the browser's print.
Response plot_print(RouteContext& c) {
    std::vector<show::PlotPack> packs;
    backends::for_each_channel(*c.live.devices(), [&](const backends::Device& d, int n, const backends::Channel& ch) {
        if (backends::is_charger_slot(ch)) return;
        std::string key = backends::CardKey{d.ip, n}.text();
        packs.push_back({key, show::pack_name(ch, key)});
    });
    auto file = c.stores.changes.current_file();
    std::string show_name = file ? std::filesystem::path(*file).stem().string() : "";
    return text_answer(show::plot_print_html(show_name, plot_scenes(c), packs), "text/html; charset=utf-8");
}

// Every scene by number with its performers and plot, the active scene's handovers into the
// next one, and whether this client may edit (the host only).
Response plot_get(RouteContext& c) {
    Json current = c.stores.scenes.current();
    Json list = Json::array();
    std::vector<show::PlotScene> scenes = plot_scenes(c);
    for (size_t i = 0; i < scenes.size(); ++i) {
        Json scene = scene_json(scenes[i], current.value("name", Json()) == Json(scenes[i].name));
        // The handovers into this scene from the one before it.
        Json into = Json::array();
        if (i > 0)
            for (const auto& h : show::handovers(scenes[i - 1], scenes[i])) into.push_back(handover_json(h));
        scene["handovers"] = std::move(into);
        list.push_back(std::move(scene));
    }
    return json_answer(Json{{"scenes", std::move(list)}, {"current", std::move(current)}, {"editable", c.loopback}});
}

// The lines each card shows: {cards: {card key: ["next: to Ben", a drift from the plan, ...]},
// scene, next}.
Response plot_cards(RouteContext& c) {
    auto active = c.stores.plot.active();
    Json cards = Json::object();
    for (const auto& h : active->next_handovers) cards[h.card].push_back(show::handover_words(h));
    Json drift = plan_card_lines(c);
    for (auto it = drift.begin(); it != drift.end(); ++it)
        for (const auto& line : *it) cards[it.key()].push_back(line);
    return json_answer(Json{{"cards", std::move(cards)},
                            {"scene", active->scene ? Json(active->scene->name) : Json()},
                            {"next", active->next ? Json(active->next->name) : Json()}});
}

// One cell of the sheet: scene and key name it; state ("", live, muted, parked), note and
// performer each change only when given. The active scene's performer is also the card's
// label at once.
Response plot_cell(RouteContext& c) {
    const std::string scene = c.arg("scene");
    const std::string key = common::cut_chars(c.arg("key"), show::PLOT_KEY_MAX);
    if (key.empty()) return json_answer(Json{{"ok", 0}, {"error", "no card given"}}, 400);
    auto state = query_value(c.query, "state");
    std::optional<show::PackPlan> plan;
    if (state) {
        plan = show::pack_plan_named(*state);
        if (!plan) return json_answer(Json{{"ok", 0}, {"error", "the state is live, muted, parked or empty"}}, 400);
    }
    auto note = query_value(c.query, "note");
    auto performer = query_value(c.query, "performer");
    std::string who = performer ? common::cut_chars(common::trim(*performer), show::PERFORMER_MAX) : "";
    bool found = c.stores.scenes.edit_scene(scene, [&](Json& meta) {
        show::ScenePlot plot = show::plot_from_json(meta.value(show::PLOT_MEMBER, Json()));
        show::PlotCell& cell = plot[key];
        if (plan) cell.plan = *plan;
        if (note) cell.note = show::plot_note(*note);
        meta[show::PLOT_MEMBER] = show::plot_json(plot);
        if (!performer) return;
        if (!meta["labels"].is_object()) meta["labels"] = Json::object();
        if (who.empty()) meta["labels"].erase(key);
        else meta["labels"][key] = who;
    });
    if (!found) return json_answer(Json{{"ok", 0}, {"error", "no such scene"}}, 404);
    if (performer && c.stores.scenes.current().value("name", Json()) == Json(show::clean_scene_name(scene)))
        c.stores.people.set_label(key, who);
    auto meta = c.stores.scenes.scene_meta(scene);
    show::PlotScene s = show::plot_scene(show::clean_scene_name(scene), meta ? *meta : Json::object());
    return json_answer(Json{{"ok", 1}, {"scene", scene_json(s, false)}});
}

}  // namespace server::handlers
