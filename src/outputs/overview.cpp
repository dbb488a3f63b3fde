/*
 * Takes in broker messages one at a time and keeps the latest state per stage, which can be read
 * back as one JSON document. take() splits the topic and parses the payload before it locks, then
 * changes a single stage; json() copies the state out under the same mutex. An empty payload
 * withdraws what was held. Messages that do not fit the layout or the limits are dropped silently.
 */
#include "outputs/overview.h"

#include "outputs/output_settings.h"

namespace outputs {

namespace {

// The topic's levels: "cuelark", stage, then the rest.
bool split(std::string_view topic, std::string& stage, std::string& kind, std::string& key) {
    constexpr std::string_view root = "cuelark/";
    if (topic.substr(0, root.size()) != root) return false;
    topic.remove_prefix(root.size());
    size_t slash = topic.find('/');
    if (slash == std::string_view::npos) return false;
    stage = std::string(topic.substr(0, slash));
    topic.remove_prefix(slash + 1);
    slash = topic.find('/');
    // Without a further slash the count is npos and kind takes the whole rest: "cuelark/main/host"
    // gives stage "main", kind "host" and an empty key.
    kind = std::string(topic.substr(0, slash));
    key = slash == std::string_view::npos ? "" : std::string(topic.substr(slash + 1));
    // A stage name that clean_stage would alter is refused, not corrected, so two spellings never
    // merge into one stage.
    return !stage.empty() && clean_stage(stage) == stage;
}

bool clean_key(const std::string& key) {
    if (key.empty() || key.size() > 64) return false;
    for (char c : key)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != ':' && c != '-' && c != '_') return false;
    return true;
}

}  // namespace

std::string safe_host_url(std::string_view url) {
    if (url.size() > 256) return "";
    if (url.substr(0, 7) != "http://" && url.substr(0, 8) != "https://") return "";
    // Bytes are compared as unsigned: as negative signed chars, UTF-8 bytes above 127 would fail
    // the control-character test.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == 127)
            return "";
    return std::string(url);
}

void Overview::take(std::string_view topic, std::string_view payload) {
    std::string stage, kind, key;
    if (!split(topic, stage, kind, key) || payload.size() > OVERVIEW_MAX_PAYLOAD) return;
    Json value;
    if (!payload.empty()) {
        // The false turns exceptions off, so bad JSON comes back as a discarded value.
        value = Json::parse(payload.begin(), payload.end(), nullptr, false);
        if (value.is_discarded() || !value.is_object()) return;
    }
    std::lock_guard lock(mutex_);
    auto it = stages_.find(stage);
    if (it == stages_.end()) {
        if (payload.empty() || stages_.size() >= OVERVIEW_MAX_STAGES) return;
        it = stages_.emplace(stage, Stage{}).first;
    }
    Stage& s = it->second;
    if (kind == "card" && clean_key(key)) {
        // A full stage still updates the cards it holds; only a new key beyond the cap is dropped.
        if (payload.empty()) s.cards.erase(key);   // the card went
        else if (s.cards.contains(key) || s.cards.size() < OVERVIEW_MAX_CARDS) s.cards[key] = std::move(value);
    } else if (kind == "alerts" && key.empty()) {
        // After an empty payload value is still null, which leads to an empty list here.
        auto list = value.is_object() ? value.find("alerts") : value.end();
        s.alerts = list != value.end() && list->is_array() ? *list : Json::array();
    } else if (kind == "host" && key.empty()) {
        if (value.is_object() && value.contains("url"))
            value["url"] = safe_host_url(value["url"].is_string() ? value["url"].get<std::string>() : "");
        s.host = std::move(value);
    }
}

Json Overview::json() {
    Json stages = Json::array();
    std::lock_guard lock(mutex_);
    for (const auto& [name, s] : stages_) {
        Json cards = Json::array();
        for (const auto& [key, card] : s.cards) {
            Json c{{"key", key}};
            for (const auto& [k, v] : card.items()) c[k] = v;
            cards.push_back(std::move(c));
        }
        stages.push_back(Json{{"stage", name}, {"host", s.host}, {"alerts", s.alerts}, {"cards", std::move(cards)}});
    }
    return Json{{"stages", std::move(stages)}};
}

void Overview::clear() {
    std::lock_guard lock(mutex_);
    stages_.clear();
}

}  // namespace outputs
