#include "show/chat.h"

#include <utility>

#include "common/clock.h"
#include "common/numbers.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "show/show_values.h"

namespace show {
namespace fs = std::filesystem;

namespace {

Json new_message(int64_t id, double ts, const std::string& from, bool host, const std::string& text) {
    Json m = Json::object();
    m["id"] = id;
    m["ts"] = ts;
    m["from"] = from;
    m["host"] = host;
    m["text"] = text;
    return m;
}

double time_of(const Json& v, double now) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string())
        if (auto d = common::parse_number(v.get<std::string>())) return *d;
    return now;
}

}  // namespace

Json chat_norm(const Json& list, double now) {
    Json kept = Json::array();
    if (!list.is_array()) return kept;
    for (const auto& e : list) {
        if (!e.is_object()) continue;
        Json text = e.value("text", Json());
        if (!common::json_truthy(text)) continue;
        std::string from = common::clean_name(json_text(e.value("from", Json())), CHAT_SENDER_MAX);
        kept.push_back(new_message(0, time_of(e.value("ts", Json()), now), from.empty() ? "?" : from,
                                common::json_truthy(e.value("host", Json())), common::cut_chars(json_text(text), CHAT_TEXT_MAX)));
    }
    Json out = Json::array();
    size_t first = kept.size() > CHAT_MAX ? kept.size() - CHAT_MAX : 0;
    int64_t id = 0;
    for (size_t i = first; i < kept.size(); ++i) {
        kept[i]["id"] = ++id;
        out.push_back(std::move(kept[i]));
    }
    return out;
}

ChatLog::ChatLog(fs::path data_dir) : file_(data_dir.empty() ? fs::path() : data_dir / "chat.json") {}

void ChatLog::load() {
    Json file = file_.empty() ? Json() : common::read_settings(file_);
    Json list = chat_norm(file, common::now_epoch());
    std::lock_guard lock(mutex_);
    messages_ = std::move(list);
}

bool ChatLog::_save_locked() { return !file_.empty() && common::write_settings(file_, messages_); }

bool ChatLog::save() {
    std::lock_guard lock(mutex_);
    return _save_locked();
}

std::optional<Json> ChatLog::add(const std::string& sender, const std::string& text, bool from_host,
                                 const std::string& sender_ip, double now) {
    std::string body = common::cut_chars(common::trim(text), CHAT_TEXT_MAX);
    if (body.empty()) return std::nullopt;
    Json msg;
    {
        std::lock_guard lock(mutex_);
        auto& times = recent_[sender_ip];
        while (!times.empty() && now - times.front() > CHAT_RATE_WINDOW_S) times.pop_front();
        if (times.size() >= CHAT_RATE_MAX) return std::nullopt;
        times.push_back(now);
        for (auto it = recent_.begin(); it != recent_.end();) {
            bool quiet = it->second.empty() || now - it->second.back() > CHAT_RATE_FORGET_S;
            if (it->first != sender_ip && quiet) it = recent_.erase(it);
            else ++it;
        }
        std::string from = common::clean_name(sender, CHAT_SENDER_MAX);
        if (from.empty()) from = from_host ? "Host" : "Phone";
        int64_t id = messages_.empty() ? 1 : messages_.back().value("id", int64_t{0}) + 1;
        msg = new_message(id, now, from, from_host, body);
        Json before = messages_;
        messages_.push_back(msg);
        while (messages_.size() > CHAT_MAX) messages_.erase(messages_.begin());
        _keep_locked(std::move(before));
        ++revision_;
    }
    if (on_message_) on_message_();
    return msg;
}

Json ChatLog::since(int64_t id) {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const auto& m : messages_)
        if (m.value("id", int64_t{0}) > id) out.push_back(m);
    return out;
}

Json ChatLog::messages() {
    std::lock_guard lock(mutex_);
    return messages_;
}

int64_t ChatLog::last_id() {
    std::lock_guard lock(mutex_);
    return messages_.empty() ? 0 : messages_.back().value("id", int64_t{0});
}

int64_t ChatLog::revision() {
    std::lock_guard lock(mutex_);
    return revision_;
}

void ChatLog::replace(const Json& list, double now) {
    Json normal = chat_norm(list, now);
    std::lock_guard lock(mutex_);
    _keep_locked(std::exchange(messages_, std::move(normal)));
}

void ChatLog::clear() {
    std::lock_guard lock(mutex_);
    _keep_locked(std::exchange(messages_, Json::array()));
}

void ChatLog::_keep_locked(Json before) {
    if (file_.empty() || _save_locked()) return;
    messages_ = std::move(before);   // the chat in memory is the one chat.json holds
    common::throw_last_write_failure();
}

}  // namespace show
