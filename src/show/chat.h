// The crew chat between host and phones: at most 500 messages, kept in chat.json and carried
// in show files. A new message marks the show unsaved without a revision change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/mutex.h"
#include "common/json.h"

namespace show {

constexpr size_t CHAT_MAX = 500;            // messages kept; the oldest go first
constexpr size_t CHAT_TEXT_MAX = 500;       // characters of a message
constexpr size_t CHAT_SENDER_MAX = 24;      // characters of a sender name
constexpr double CHAT_RATE_WINDOW_S = 10.0;
constexpr size_t CHAT_RATE_MAX = 10;        // messages per sender address in the window
constexpr double CHAT_RATE_FORGET_S = 60.0; // a quiet sender's memory is dropped after this

// One message of the chat. JSON only at the edges: chat.json, show files and the routes.
struct ChatMessage {
    int64_t id = 0;
    double ts = 0;      // epoch seconds
    std::string from;
    bool host = false;  // sent from the host computer
    std::string text;
};
using ChatMessages = std::deque<ChatMessage>;   // oldest first

// {id, ts, from, host, text}, and a list of them.
Json chat_json(const ChatMessage& message);
Json chat_json(const ChatMessages& messages);

// A list read from chat.json or a show file: objects with a non-empty text, the time read as
// a number (now when it is not one), the sender cleaned ("?" when nothing is left), host as
// its truth value, the text cut to 500; ids renumbered from 1; the last 500 kept.
ChatMessages chat_read(const Json& list, double now);
// The same as the list it keeps.
Json chat_norm(const Json& list, double now);

// Threads: request threads; one mutex around the list, the rate memory and the revision.
class ChatLog {
public:
    explicit ChatLog(std::filesystem::path data_dir = {});

    // Called after a message is stored, outside the lock (the show's unsaved flag).
    void on_message(std::function<void()> fn) { on_message_ = std::move(fn); }

    void load();    // chat.json; anything but a list means an empty chat
    bool save();    // false when chat.json could not be written

    // The stored message as {id, ts, from, host, text}, or nullopt when the text is empty or
    // the sender address sent 10 messages in the last 10 seconds. A message chat.json cannot
    // keep is dropped again and throws common::WriteError.
    std::optional<Json> add(const std::string& sender, const std::string& text, bool from_host,
                            const std::string& sender_ip, double now);

    Json since(int64_t id);   // messages with a greater id, oldest first
    Json messages();
    int64_t last_id();        // 0 for an empty chat
    int64_t revision();       // raised by every new message; the autosave compares it

    // A show import (normalised, saved) and a new show (empty, saved); when chat.json cannot
    // be written the chat stays as it was and common::WriteError is thrown.
    void replace(const Json& list, double now);
    void clear();

private:
    bool _save_locked() REQUIRES(mutex_);
    void _keep_locked(ChatMessages before) REQUIRES(mutex_);   // saves, or puts before back and throws

    const std::filesystem::path file_;
    std::function<void()> on_message_;

    common::Mutex mutex_;
    ChatMessages messages_ GUARDED_BY(mutex_);
    int64_t revision_ GUARDED_BY(mutex_) = 0;
    std::unordered_map<std::string, std::deque<double>> recent_ GUARDED_BY(mutex_);   // sender address -> times
};

}  // namespace show
