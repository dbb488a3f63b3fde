/*
 * Keeps the crew chat in memory in step with chat.json. Lists from the file or a show import go
 * through chat_read, which cleans, bounds and renumbers them, while a live message goes through
 * add, which limits the rate per sender address. Changes happen under the mutex: add, replace and
 * clear hand the former list to _keep_locked, which saves the new one or restores the old and
 * throws. The callback for a new message runs after the lock is released.
 */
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

// Takes a number, or a string that parses as one ("12.5" gives 12.5); a missing, null or other
// value gives now.
double time_of(const Json& v, double now) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string())
        if (auto d = common::parse_number(v.get<std::string>())) return *d;
    return now;
}

}  // namespace

Json chat_json(const ChatMessage& message) {
    Json m = Json::object();
    m["id"] = message.id;
    m["ts"] = message.ts;
    m["from"] = message.from;
    m["host"] = message.host;
    m["text"] = message.text;
    return m;
}

Json chat_json(const ChatMessages& messages) {
    Json out = Json::array();
    for (const auto& m : messages) out.push_back(chat_json(m));
    return out;
}

ChatMessages chat_read(const Json& list, double now) {
    ChatMessages kept;
    if (!list.is_array()) return kept;
    for (const auto& e : list) {
        if (!e.is_object()) continue;
        Json text = e.value("text", Json());
        if (!common::json_truthy(text)) continue;
        std::string from = common::clean_name(json_text(e.value("from", Json())), CHAT_SENDER_MAX);
        // Id 0 is a placeholder; the real ids follow once the list has its final length.
        kept.push_back({0, time_of(e.value("ts", Json()), now), from.empty() ? "?" : from,
                        common::json_truthy(e.value("host", Json())), common::cut_chars(json_text(text), CHAT_TEXT_MAX)});
        // Trimming inside the loop bounds the list however long the input is: 600 usable entries
        // leave the last 500, with ids 1 to 500.
        if (kept.size() > CHAT_MAX) kept.pop_front();
    }
    int64_t id = 0;
    for (auto& m : kept) m.id = ++id;
    return kept;
}

Json chat_norm(const Json& list, double now) { return chat_json(chat_read(list, now)); }

// Without a data folder file_ stays empty and the chat lives in memory: save gives false, and
// _keep_locked accepts changes unwritten.
ChatLog::ChatLog(fs::path data_dir) : file_(data_dir.empty() ? fs::path() : data_dir / "chat.json") {}

void ChatLog::load() {
    Json file = file_.empty() ? Json() : common::read_settings(file_);
    ChatMessages list = chat_read(file, common::now_epoch());
    std::lock_guard lock(mutex_);
    messages_ = std::move(list);
}

bool ChatLog::_save_locked() { return !file_.empty() && common::write_settings(file_, chat_json(messages_)); }

bool ChatLog::save() {
    std::lock_guard lock(mutex_);
    return _save_locked();
}

std::optional<Json> ChatLog::add(const std::string& sender, const std::string& text, bool from_host,
                                 const std::string& sender_ip, double now) {
    // Trimmed before it is cut, so leading blanks do not use up the limit, and refused when blank
    // before the rate memory is touched.
    std::string body = common::cut_chars(common::trim(text), CHAT_TEXT_MAX);
    if (body.empty()) return std::nullopt;
    ChatMessage msg;
    {
        std::lock_guard lock(mutex_);
        auto& times = recent_[sender_ip];
        while (!times.empty() && now - times.front() > CHAT_RATE_WINDOW_S) times.pop_front();
        if (times.size() >= CHAT_RATE_MAX) return std::nullopt;
        times.push_back(now);
        // Forgets quiet addresses so recent_ does not grow with past senders; this sender's entry
        // stays, since times refers to it.
        for (auto it = recent_.begin(); it != recent_.end();) {
            bool quiet = it->second.empty() || now - it->second.back() > CHAT_RATE_FORGET_S;
            if (it->first != sender_ip && quiet) it = recent_.erase(it);
            else ++it;
        }
        std::string from = common::clean_name(sender, CHAT_SENDER_MAX);
        if (from.empty()) from = from_host ? "Host" : "Phone";
        // The back holds the greatest id, so trimming the front never frees an id for reuse.
        const int64_t id = messages_.empty() ? 1 : messages_.back().id + 1;
        msg = ChatMessage{id, now, from, from_host, body};
        ChatMessages before = messages_;
        messages_.push_back(msg);
        while (messages_.size() > CHAT_MAX) messages_.pop_front();
        // Throws when the save fails, which skips the revision and the callback for a message
        // taken back.
        _keep_locked(std::move(before));
        ++revision_;
    }
    if (on_message_) on_message_();
    return chat_json(msg);
}

Json ChatLog::since(int64_t id) {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const auto& m : messages_)
        if (m.id > id) out.push_back(chat_json(m));
    return out;
}

Json ChatLog::messages() {
    std::lock_guard lock(mutex_);
    return chat_json(messages_);
}

int64_t ChatLog::last_id() {
    std::lock_guard lock(mutex_);
    return messages_.empty() ? 0 : messages_.back().id;
}

int64_t ChatLog::revision() {
    std::lock_guard lock(mutex_);
    return revision_;
}

void ChatLog::replace(const Json& list, double now) {
    ChatMessages normal = chat_read(list, now);
    std::lock_guard lock(mutex_);
    // The exchange installs the new list and passes on the old one, which _keep_locked needs if
    // the save fails.
    _keep_locked(std::exchange(messages_, std::move(normal)));
}

void ChatLog::clear() {
    std::lock_guard lock(mutex_);
    _keep_locked(std::exchange(messages_, ChatMessages{}));
}

void ChatLog::_keep_locked(ChatMessages before) {
    if (file_.empty() || _save_locked()) return;
    messages_ = std::move(before);   // the chat in memory is the one chat.json holds
    common::throw_last_write_failure();
}

}  // namespace show
