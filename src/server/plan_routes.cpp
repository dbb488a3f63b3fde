// Routes of the frequency plan: its import from a CSV file, the plan and the rig as CSV, how
// the rig stands against the plan, and taking the plan's names and groups into the cards.
#include "server/live.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "show/history_csv.h"
#include "show/plan.h"

namespace server::handlers {
namespace {

std::vector<show::RigCard> rig_now(RouteContext& c) {
    return show::rig_cards(*c.live.devices(), c.stores.people.labels(), c.stores.people.groups());
}

Response csv_file(std::string body, const char* name) {
    Response r = text_answer(std::move(body), show::CSV_CONTENT_TYPE);
    r.headers.emplace_back("Content-Disposition", std::string("attachment; filename=\"") + name + "\"");
    return r;
}

// {plan, matched, drift, missing} after the members given first.
Json plan_answer(RouteContext& c, Json out = Json::object()) {
    show::Plan plan = c.stores.plan.plan();
    show::PlanCheck check = show::check_plan(plan, rig_now(c));
    Json matched = Json::array(), drift = Json::array();
    for (const auto& m : check.matched) {
        matched.push_back(Json{{"card", m.card}, {"row", m.row}, {"drift", m.drift}});
        if (!m.drift.empty()) drift.push_back(m.drift);
    }
    out["plan"] = show::plan_json(plan);
    out["matched"] = std::move(matched);
    out["drift"] = std::move(drift);
    out["missing"] = check.missing;
    return out;
}

}  // namespace

Json plan_card_lines(RouteContext& c) {
    Json out = Json::object();
    show::Plan plan = c.stores.plan.plan();
    if (plan.empty()) return out;
    for (const auto& m : show::check_plan(plan, rig_now(c)).matched)
        if (!m.drift.empty()) out[m.card].push_back(m.drift);
    return out;
}

Response plan_get(RouteContext& c) { return json_answer(plan_answer(c)); }

// The body is the CSV file; clear=1 empties the plan. A file that does not read whole changes
// nothing and answers 400 with the line that failed.
Response plan_set(RouteContext& c) {
    show::Plan plan;
    if (c.arg("clear") != "1") {
        if (c.body_over_limit()) return c.too_long();
        show::PlanParse parsed = show::parse_plan_csv(c.text_body());
        if (!parsed.error.empty()) return json_answer(Json{{"ok", 0}, {"error", parsed.error}}, 400);
        plan = std::move(parsed.rows);
    }
    c.stores.changes.changed();
    c.stores.plan.replace(std::move(plan));
    return json_answer(plan_answer(c, Json{{"ok", 1}}));
}

Response plan_csv(RouteContext& c) { return csv_file(show::plan_csv(c.stores.plan.plan()), "plan.csv"); }

Response plan_rig_csv(RouteContext& c) { return csv_file(show::plan_csv(show::rig_plan(rig_now(c))), "rig.csv"); }

// Every card the plan is on takes the plan's name as its label and the plan's group (a row
// without one leaves the card's as it is).
Response plan_apply(RouteContext& c) {
    show::Plan plan = c.stores.plan.plan();
    int applied = 0;
    for (const auto& m : show::check_plan(plan, rig_now(c)).matched) {
        const show::PlanRow& row = plan[m.row];
        if (!row.name.empty()) c.stores.people.set_label(m.card, row.name);
        if (!row.group.empty()) c.stores.people.set_group(m.card, row.group);
        ++applied;
    }
    return json_answer(plan_answer(c, Json{{"ok", 1}, {"applied", applied}}));
}

}  // namespace server::handlers
