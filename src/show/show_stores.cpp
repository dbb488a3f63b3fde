/*
 * Builds the show's stores and connects them: change callbacks feed the change tracker, and the
 * alert limits, show end and plan are attached to the show files as pairs of read and write
 * functions. Those functions hold references into this object, so it must outlive them. load then
 * fills the stores, ending with the open file.
 */
#include "show/show_stores.h"

#include "common/clock.h"

namespace show {
namespace {

// The show files carry the alert limits too.
ShowRecords with_alert_limits(ShowRecords r, AlertOverrides& limits) {
    r.alert_limits = [&limits] {
        Json j = limits.json(common::now_epoch());
        // With no limit and no snooze set, a null value is returned in place of the empty
        // structure.
        bool none = j["limits"]["cards"].empty() && j["limits"]["groups"].empty() && j["snooze"]["cards"].empty() &&
                    j["snooze"]["groups"].empty();
        return none ? Json() : j;
    };
    r.set_alert_limits = [&limits](const Json& member) { limits.replace(member, common::now_epoch()); };
    return r;
}

}  // namespace

// Members are built in the header's declaration order, so the stores passed to show_files exist by
// then, and it is destroyed before them.
ShowStores::ShowStores(const std::filesystem::path& data, const std::filesystem::path& resources, ViewAccess view,
                       ShowRecords records)
    : changes(data),
      people(data, resources),
      chat(data),
      alert_limits(data),
      scenes(data, people, changes, std::move(view)),
      plan(data),
      linecheck(data),
      history(data),
      forecast(data),
      show_files(_with_plan(_with_show_end(with_alert_limits(std::move(records), alert_limits))), people, changes, chat, scenes) {
    people.on_change([this] { changes.changed(); });
    chat.on_message([this] { changes.mark_dirty(); });
    alert_limits.on_change([this] { changes.changed(); });
    scenes.keep_with_scenes("alerts", [this] { return alert_limits.scene_member(); }, [this](const Json* member) {
        alert_limits.recall_scene_member(member);
        alert_limits.scene_recalled();
    });
}

ShowRecords ShowStores::_with_show_end(ShowRecords records) {
    records.show_end = [this] { return show_end_json(forecast.end()); };
    records.set_show_end = [this](const Json& v) {
        auto end = show_end_from_json(v);
        if (!end) return;   // unreadable: the end stays as it is
        forecast.set_end(*end);   // the import or the new show marks the change
    };
    return records;
}

ShowRecords ShowStores::_with_plan(ShowRecords records) {
    records.plan = [this] {
        Plan p = plan.plan();
        return p.empty() ? Json() : plan_json(p);
    };
    records.set_plan = [this](const Json& member) {
        // This setter marks the change itself, unlike the one for the show's end.
        changes.changed();
        plan.replace(plan_from_json(member));
    };
    return records;
}

void ShowStores::load() {
    chat.load();
    scenes.load_remote();
    people.load();
    scenes.load_current_scene();
    plan.load();
    linecheck.load();
    forecast.load();
    alert_limits.load();
    // Must run before check_current_file, because until then the tracker has no open file.
    changes.recall_file();
    show_files.check_current_file();
}

}  // namespace show
