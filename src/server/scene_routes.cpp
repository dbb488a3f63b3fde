// Routes of the scenes, remote recall and the crew chat.
#include "common/clock.h"
#include "common/numbers.h"
#include "common/text.h"
#include "server/host_settings.h"
#include "server/live.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "show/show_values.h"

namespace server::handlers {
namespace {

// Refusals while the console owns the scene set.
Response console_owns(const char* error) {
    // The body carries an owner member, which the pairing refusal, also a 403, does not have, so a
    // client can tell the two apart.
    return json_answer(Json{{"ok", 0}, {"owner", "console"}, {"error", error}}, 403);
}

// Load, delete and reorder refuse outright when this holds, save refuses only names that are not
// yet scenes, and rename, update and archive go to the store without asking.
bool console_owned(RouteContext& c) { return c.stores.scenes.owner() == "console"; }

// Callers pass the store call as ok, so the change has run before the index is read here. The list
// therefore shows the scenes after the change, and is sent with ok 0 too.
Json index_answer(RouteContext& c, bool ok) {
    return Json{{"ok", ok ? 1 : 0}, {"snapshots", c.stores.scenes.scene_index()}};
}

}  // namespace

Response snapshots_get(RouteContext& c) {
    auto& s = c.stores.scenes;
    return json_answer(Json{{"snapshots", s.scene_index()},
                            {"view", c.state.settings.view.get()},
                            {"current", s.current()},
                            {"allow_remote", s.allow_remote()},
                            {"owner", s.owner()}});
}

Response remote_scenes(RouteContext& c) {
    auto& s = c.stores.scenes;
    return json_answer(Json{{"scenes", s.scenes_list()}, {"current", s.current()}, {"allow_remote", s.allow_remote()}});
}

Response remote_current(RouteContext& c) { return json_answer(c.stores.scenes.current()); }

Response snapshots_save(RouteContext& c) {
    std::string name = c.arg("name");
    // Under console ownership an existing scene may still be saved over. If only "Act 1" exists,
    // saving "Act 1" goes through and saving "Act 2" gets the 403.
    if (console_owned(c) && !c.stores.scenes.has_scene(name)) return console_owns("the console creates scenes");
    return json_answer(index_answer(c, c.stores.scenes.save_scene(name)));
}

Response snapshots_load(RouteContext& c) {
    if (console_owned(c)) return console_owns("recall from the console");
    bool ok = c.stores.scenes.load_scene(c.arg("name"));
    // Only a recall that worked is marked. The name is cleaned first because the argument is still
    // as the client sent it.
    if (ok) record_marker(c, show::MARKER_SCENE, show::clean_scene_name(c.arg("name")));
    // The view is read after the recall, so on success it already includes what the scene changed;
    // a failed recall returns the view with ok 0.
    return json_answer(Json{{"ok", ok ? 1 : 0}, {"view", c.state.settings.view.get()}});
}

Response snapshots_delete(RouteContext& c) {
    if (console_owned(c)) return console_owns("the console owns the scene set");
    return json_answer(index_answer(c, c.stores.scenes.delete_scene(c.arg("name"))));
}

Response snapshots_rename(RouteContext& c) {
    return json_answer(index_answer(c, c.stores.scenes.rename_scene(c.arg("name"), c.arg("to"))));
}

Response snapshots_update(RouteContext& c) {
    return json_answer(index_answer(c, c.stores.scenes.update_scene(c.arg("name"))));
}

// The body is read before the ownership test, so a refused request still drains it. A body
// over the limit is refused whole: an unread order must not renumber every scene.
Response snapshots_reorder(RouteContext& c) {
    // json_body() gives {} for a body over the limit, which further down would look like an empty
    // order, so this test has to come first.
    if (c.body_over_limit()) return c.too_long();
    Json body = c.json_body();
    if (console_owned(c)) return console_owns("scene numbers follow the console");
    std::vector<std::string> order;
    // value() throws on anything but an object, hence the is_object() test. Without an "order"
    // list the vector stays empty and is still handed to the store.
    Json list = body.is_object() ? body.value("order", Json()) : Json();
    if (list.is_array())
        for (const auto& name : list) order.push_back(common::cut_chars(show::json_text(name), show::SCENE_NAME_MAX));
    c.stores.scenes.renumber_scenes(order);
    return json_answer(index_answer(c, true));
}

Response snapshots_archive(RouteContext& c) {
    // Archiving comes first so that the index read for the answer is the one it leaves behind.
    int archived = c.stores.scenes.archive_scenes();
    return json_answer(Json{{"ok", 1}, {"archived", archived}, {"snapshots", c.stores.scenes.scene_index()}});
}

Response remote_allow(RouteContext& c) {
    // Only the exact text "1" switches recall on; "true", "0" or a missing argument switches it
    // off.
    bool on = c.arg("on") == "1";
    show::RemoteSettings remote = c.stores.scenes.update_remote([on](show::RemoteSettings& r) { r.allow = on; });
    return json_answer(Json{{"ok", 1}, {"allow_remote", remote.allow}});
}

// Open to every peer: the remote-recall switch is the gate, and refusals are bare statuses.
Response remote_recall(RouteContext& c) {
    // A number that does not parse leaves n empty, just as if it were absent, and an empty name is
    // dropped likewise. Both can be set at once; the store settles which scene is meant.
    std::optional<int64_t> n;
    if (auto text = query_value(c.query, "n")) n = common::parse_int(*text);
    std::optional<std::string> name = query_value(c.query, "name");
    if (name && name->empty()) name.reset();
    show::RecallResult result = c.stores.scenes.remote_recall(n, name);
    if (result.status != 200) return empty_answer(result.status);
    // The marker takes the name from the result, since a recall by number brings no name with it.
    // The author is the fixed word "remote", not the client's label.
    c.stores.markers.add(show::MARKER_SCENE, "", result.name, "remote");
    return json_answer(Json{{"ok", 1}, {"recalled", result.name}, {"current", c.stores.scenes.current()}});
}

Response chat_get(RouteContext& c) {
    // Absent or unparsable values count as 0: "since=12" asks from 12, "since=x" from 0. The
    // answer's last id is what a client can send as its next since.
    int64_t since = 0;
    if (auto text = query_value(c.query, "since"))
        if (auto n = common::parse_int(*text)) since = *n;
    return json_answer(Json{{"messages", c.stores.chat.since(since)}, {"last", c.stores.chat.last_id()}});
}

Response chat_send(RouteContext& c) {
    std::string from = c.arg("from");
    // A sender the client leaves blank is filled in by where the request came from, as marker_by()
    // does.
    if (from.empty()) from = c.loopback ? host_label(c.state.settings.host_label.get(), c.live.demo) : "Phone";
    auto msg = c.stores.chat.add(from, c.arg("text"), c.loopback, c.request.peer, common::now_epoch());
    // The marker copies text, sender and time from the stored message, not from the request, so
    // timeline and chat agree. When the store takes no message there is no marker, and the answer
    // has ok 0 with a null message.
    if (msg) c.stores.markers.add(show::MARKER_CHAT, "", (*msg)["text"].get<std::string>(), (*msg)["from"].get<std::string>(),
                                  (*msg)["ts"].get<double>());
    return json_answer(Json{{"ok", msg ? 1 : 0}, {"message", msg ? *msg : Json()}, {"last", c.stores.chat.last_id()}});
}

}  // namespace server::handlers
