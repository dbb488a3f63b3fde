/*
 * Turns loosely typed JSON maps into text maps of limited length. A map that isn't an object gives
 * an empty object, so callers needn't check first.
 */
#include "show/show_values.h"

#include "common/text.h"
#include "show/people.h"

namespace show {

std::string json_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return common::dump_json(v);
}

namespace {

Json cut_values(const Json& map, size_t max_chars) {
    Json out = Json::object();
    if (!map.is_object()) return out;
    // A null value keeps its key, with empty text.
    for (auto it = map.begin(); it != map.end(); ++it) out[it.key()] = common::cut_chars(json_text(*it), max_chars);
    return out;
}

}  // namespace

Json capped_labels(const Json& map) { return cut_values(map, LABEL_MAX); }
Json capped_colors(const Json& map) { return cut_values(map, COLOUR_MAX); }

Json capped_groups(const Json& map) {
    Json out = Json::object();
    if (!map.is_object()) return out;
    for (auto it = map.begin(); it != map.end(); ++it) {
        // Tested before the conversion, because false would become the non-empty text "false".
        if (!common::json_truthy(*it)) continue;
        std::string g = common::clean_name(json_text(*it), GROUP_MAX);
        if (!g.empty()) out[it.key()] = g;
    }
    return out;
}

}  // namespace show
