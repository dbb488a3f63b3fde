/*
 * Fans each call out to a list of backends and joins their answers. Callers work on a copy of the
 * list taken by _members, so no lock is held while a backend runs, and an exception from one
 * backend does not keep the others from being asked. Snapshots are merged into one map that is
 * cached with the parts it came from. One mutex guards the list and another the cached merge, and
 * the two are never held together.
 */
#include "backends/multi_client.h"

#include <exception>

#include "common/log.h"
#include "common/text.h"

namespace backends {

MultiClient::MultiClient(std::vector<NamedBackend> members) {
    // Members without a backend are dropped here, and replace_backend adds none, so the loops can
    // use the pointer unchecked.
    for (auto& m : members)
        if (m.backend) members_.push_back(std::move(m));
}

std::vector<NamedBackend> MultiClient::_members() {
    std::lock_guard lock(mutex_);
    return members_;
}

std::string MultiClient::_name_of(const NamedBackend& member) {
    std::string short_name = member.class_name;
    // The size test keeps a class called just "Client" from ending up with an empty name.
    if (short_name.size() > 6 && short_name.ends_with("Client")) short_name.resize(short_name.size() - 6);
    try {
        auto health = member.backend->health();
        if (!health) return short_name;
        std::string name = health->is_object() && (*health)["name"].is_string() ? (*health)["name"].get<std::string>() : "";
        return name.empty() ? member.class_name : name;
    } catch (const std::exception&) {
        return short_name;
    }
}

Snapshot MultiClient::snapshot() {
    std::vector<Snapshot> parts;
    for (const auto& m : _members()) {
        try {
            if (auto part = m.backend->snapshot()) parts.push_back(std::move(part));
        } catch (const std::exception&) {
            // A failing backend contributes nothing.
        }
    }
    {
        std::lock_guard lock(merged_mutex_);
        // This compares pointers, not map contents, so it is cheap. merged_from_ keeps the old
        // maps alive, so a new map cannot reuse an old address and pass for it.
        if (merged_ && parts == merged_from_) return merged_;
    }
    auto merged = std::make_shared<DeviceMap>();
    for (const auto& part : parts)
        for (const auto& d : part->devices) merged->put(d);
    // The merge ran without the lock, so two threads may both build one. If the older is stored
    // last, the next call sees different parts and merges again.
    std::lock_guard lock(merged_mutex_);
    merged_from_ = std::move(parts);
    merged_ = merged;
    return merged;
}

bool MultiClient::identify(const std::string& ip, std::optional<int> channel) {
    for (const auto& m : _members()) {
        try {
            Snapshot map = m.backend->snapshot();
            // The first member whose map holds the address decides, even when it answers false;
            // only an exception moves on to the next.
            if (map && map->contains(ip)) return m.backend->identify(ip, channel);
        } catch (const std::exception&) {
            continue;
        }
    }
    return false;
}

void MultiClient::start_polling() {
    for (const auto& m : _members()) {
        try {
            m.backend->start_polling();
        } catch (const std::exception& e) {
            common::log_line("[MultiClient]", std::string("backend start_polling failed: ") + e.what());
        }
    }
}

void MultiClient::stop_polling() {
    for (const auto& m : _members()) {
        try {
            m.backend->stop_polling();
        } catch (const std::exception&) {
        }
    }
}

int MultiClient::purge_offline() {
    int removed = 0;
    for (const auto& m : _members()) {
        try {
            removed += m.backend->purge_offline();
        } catch (const std::exception&) {
        }
    }
    return removed;
}

Json MultiClient::backend_status() {
    Json list = Json::array();
    for (const auto& m : _members()) {
        std::string short_name = m.class_name;
        if (short_name.ends_with("Client")) short_name.resize(short_name.size() - 6);
        try {
            auto health = m.backend->health();
            if (health) {
                list.push_back(*health);
                continue;
            }
            // Without a health record the map size serves for both counts: three devices give
            // connected 3 and devices 3.
            Snapshot own = m.backend->snapshot();
            size_t count = own ? own->size() : 0;
            Json entry = Json::object();
            entry["name"] = short_name;
            entry["configured"] = true;
            entry["connected"] = count;
            entry["devices"] = count;
            list.push_back(std::move(entry));
        } catch (const std::exception& e) {
            Json entry = Json::object();
            entry["name"] = short_name;
            entry["error"] = common::cut_chars(e.what(), 80);
            list.push_back(std::move(entry));
        }
    }
    return list;
}

bool MultiClient::replace_backend(const std::string& name, std::optional<NamedBackend> replacement) {
    // Names are asked outside the lock: a health query calls into the member.
    std::shared_ptr<Backend> old;
    for (const auto& m : _members())
        if (_name_of(m) == name) {
            old = m.backend;
            break;
        }
    bool has_new = replacement && replacement->backend;
    {
        std::lock_guard lock(mutex_);
        auto it = members_.begin();
        while (it != members_.end() && it->backend != old) ++it;
        // The list may have changed since the name was looked up, so the member is found again by
        // its pointer. If it is gone or never matched, a replacement is appended.
        if (!old || it == members_.end()) {
            if (has_new) members_.push_back(std::move(*replacement));
            return true;
        }
        if (has_new) *it = std::move(*replacement);
        else members_.erase(it);
    }
    try {
        // The old backend is stopped after the lock is released, so a slow stop does not hold up
        // other callers. The new one is not started here; that is left to the caller.
        old->stop_polling();
    } catch (const std::exception&) {
    }
    return true;
}

}  // namespace backends
