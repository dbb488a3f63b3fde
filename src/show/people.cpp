/*
 * Keeps the names, colours, groups and photo times of cards as JSON maps in memory, each guarded
 * by mutex_, and hands readers copies. A single edit changes its map, saves the whole map to its
 * file and puts the old map back when saving fails. Photos live on disk only: the code that
 * writes, swaps or removes their files ends with refresh_photos, which rebuilds the key-to-time
 * map from the folder. As refresh_photos takes mutex_ itself, it is called after that lock is
 * released. Where both locks are held together, photo_files_mutex_ comes first.
 */
#include "show/people.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "common/settings_file.h"
#include "common/text.h"
#include "show/show_values.h"

namespace show {
namespace fs = std::filesystem;

const std::vector<DemoFace>& demo_faces() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid; C++ makes this first initialisation thread-safe.
    static const std::vector<DemoFace> faces = {
        {"10_10_21_10_1", "vox1.jpg"}, {"10_10_21_10_2", "vox2.jpg"},   {"10_10_19_78_1", "keys.jpg"},
        {"10_10_19_78_2", "guitar.jpg"}, {"10_10_19_78_3", "bass.jpg"}, {"10_10_22_30_1", "host.jpg"},
    };
    return faces;
}

PeopleStore::PeopleStore(fs::path data_dir, fs::path resource_dir)
    : data_dir_(std::move(data_dir)), resource_dir_(std::move(resource_dir)) {}

// A file whose content is not a JSON object counts as an empty map, so the rest of the class can
// use key lookups without checking the type.
Json PeopleStore::_load_map(const fs::path& file) {
    Json j = common::read_settings(file);
    return j.is_object() ? j : Json::object();
}

void PeopleStore::load() {
    Json labels = _load_map(data_dir_ / "labels.json");
    Json colors = _load_map(data_dir_ / "colors.json");
    Json groups = Json::object();
    Json stored_groups = _load_map(data_dir_ / "groups.json");
    for (auto it = stored_groups.begin(); it != stored_groups.end(); ++it) {
        // Group values are brought to text here: a string stays as it is, null drops the entry,
        // and anything else becomes its JSON text, so a stored 5 turns into "5".
        std::string g = it->is_string() ? it->get<std::string>() : (it->is_null() ? "" : common::dump_json(*it));
        if (!g.empty()) groups[it.key()] = common::cut_chars(g, GROUP_MAX);
    }
    {
        // The files are read before this point, so readers wait only for the moves and see the
        // three maps change together.
        std::lock_guard lock(mutex_);
        labels_ = std::move(labels);
        colors_ = std::move(colors);
        groups_ = std::move(groups);
    }
    refresh_photos();
}

void PeopleStore::refresh_photos() {
    Json photos = Json::object();
    std::error_code ec;
    std::vector<std::pair<std::string, int64_t>> found;
    // A missing folder sets ec and ends the loop at once, which leaves an empty photo map. A file
    // that fails its checks is skipped alone, because increment overwrites ec before the loop
    // tests it again.
    for (fs::directory_iterator it(data_dir_ / "photos", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".jpg" || !it->is_regular_file(ec)) continue;
        auto mtime = fs::last_write_time(p, ec);
        if (ec) continue;
        auto since_epoch = std::chrono::file_clock::to_sys(mtime).time_since_epoch();
        found.emplace_back(p.stem().string(), std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    }
    // Directory order is unspecified; sorting gives a stable insertion order.
    std::sort(found.begin(), found.end());
    for (auto& [key, t] : found) photos[key] = t;
    std::lock_guard lock(mutex_);
    photos_ = std::move(photos);
}

Json PeopleStore::labels() { std::lock_guard lock(mutex_); return labels_; }
Json PeopleStore::colors() { std::lock_guard lock(mutex_); return colors_; }
Json PeopleStore::groups() { std::lock_guard lock(mutex_); return groups_; }

Json PeopleStore::photos(bool demo) {
    std::lock_guard lock(mutex_);
    // The demo entries go into a copy, so photos_ lists stored files only and a real photo's time
    // wins over the demo value.
    Json out = photos_;
    if (demo)
        for (const auto& face : demo_faces())
            if (!out.contains(face.safe_key)) out[face.safe_key] = 1;
    return out;
}

std::optional<std::string> PeopleStore::photo_bytes(const std::string& safe_key, bool demo) {
    // An empty key would otherwise name a file called just ".jpg".
    if (safe_key.empty()) return std::nullopt;
    std::error_code ec;
    fs::path stored = data_dir_ / "photos" / (safe_key + ".jpg");
    if (fs::is_regular_file(stored, ec)) {
        auto bytes = common::read_file(stored);
        if (!bytes) throw std::runtime_error("cannot read " + stored.string());
        return bytes;
    }
    if (!demo) return std::nullopt;
    for (const auto& face : demo_faces())
        if (safe_key == face.safe_key) return common::read_file(resource_dir_ / "demo_faces" / face.file);
    return std::nullopt;
}

}  // namespace show

namespace show {

bool PeopleStore::_save(const char* file, const Json& map) {
    return common::write_settings(data_dir_ / file, map);
}

// The caller holds mutex_ and passes the value from before its edit. The edit is already in map,
// since that is what gets saved.
void PeopleStore::_keep(const char* file, Json& map, Json before) {
    if (_save(file, map)) return;
    map = std::move(before);   // memory keeps what the file holds
    common::throw_last_write_failure();
}

// The key becomes a file name unchanged, so callers that hold a card key pass it through
// common::safe_key first.
fs::path PeopleStore::_photo_path(const std::string& safe_key) const {
    return data_dir_ / "photos" / (safe_key + ".jpg");
}

void PeopleStore::set_label(const std::string& key, const std::string& name) {
    std::string k = common::cut_chars(key, KEY_MAX);
    std::string n = common::cut_chars(common::trim(name), LABEL_MAX);
    // Runs before mutex_ is taken, so the callback can read this store without blocking on it.
    if (on_change_) on_change_();
    std::lock_guard lock(mutex_);
    Json before = labels_;
    if (n.empty()) labels_.erase(k);
    else labels_[k] = n;
    _keep("labels.json", labels_, std::move(before));
}

namespace {

// The '#' form is 4 to 9 characters long, so "#fff" and "#ff8800cc" pass. "#ff" is too short,
// falls through to the letter test and fails there on its '#'. The cast to unsigned char is needed
// because the ctype functions are undefined for negative values.
bool valid_colour(const std::string& c) {
    auto all = [&](size_t from, auto pred) {
        return std::all_of(c.begin() + static_cast<long>(from), c.end(), [&](char ch) { return pred(static_cast<unsigned char>(ch)); });
    };
    if (c.size() >= 4 && c.size() <= 9 && c[0] == '#') return all(1, ::isxdigit);
    return !c.empty() && c.size() <= 16 && all(0, [](unsigned char ch) { return std::isalpha(ch) && ch < 0x80; });
}

}  // namespace

bool PeopleStore::set_color(const std::string& key, const std::string& colour) {
    std::string k = common::cut_chars(key, KEY_MAX);
    // Checked before any cutting: a 17-letter name is refused, never stored as another word.
    std::string c = common::trim(colour);
    bool remove = c.empty() || common::to_lower_ascii(c) == "none";
    // A refused colour returns before on_change_, so it does not mark the show as changed.
    if (!remove && !valid_colour(c)) return false;
    if (on_change_) on_change_();
    std::lock_guard lock(mutex_);
    Json before = colors_;
    if (remove) colors_.erase(k);
    else colors_[k] = c;
    _keep("colors.json", colors_, std::move(before));
    return true;
}

Json PeopleStore::set_group(const std::string& key, const std::string& group) {
    std::string k = common::cut_chars(key, KEY_MAX);
    std::string g = common::clean_name(group, GROUP_MAX);
    if (on_change_) on_change_();
    std::lock_guard lock(mutex_);
    Json before = groups_;
    if (g.empty()) groups_.erase(k);
    else groups_[k] = g;
    _keep("groups.json", groups_, std::move(before));
    // Copied while the lock is still held, so the answer includes this edit and no later one.
    return groups_;
}

void PeopleStore::replace_maps(const Json& labels, const Json& colors, const Json& groups) {
    std::lock_guard lock(mutex_);
    auto replace = [this](const char* file, Json& map, Json with) {
        // The new map goes in first because _keep saves what map holds, and puts the exchanged old
        // value back on failure.
        Json before = std::exchange(map, std::move(with));
        _keep(file, map, std::move(before));
    };
    if (labels.is_object()) replace("labels.json", labels_, capped_labels(labels));
    if (colors.is_object()) replace("colors.json", colors_, capped_colors(colors));
    if (groups.is_object()) replace("groups.json", groups_, capped_groups(groups));
}

bool PeopleStore::swap_person(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty() || a == b) return false;
    if (on_change_) on_change_();
    {
        std::lock_guard lock(mutex_);
        Json before = labels_;
        // A null Json stands for "no name". Both values are copied before the erases, so when only
        // a is named "Ana", b ends up as "Ana" and a has no entry.
        Json la = labels_.contains(a) ? labels_[a] : Json();
        Json lb = labels_.contains(b) ? labels_[b] : Json();
        labels_.erase(a);
        labels_.erase(b);
        if (!lb.is_null()) labels_[a] = lb;
        if (!la.is_null()) labels_[b] = la;
        _keep("labels.json", labels_, std::move(before));   // the photos stay unless the names moved
    }
    std::lock_guard files(photo_files_mutex_);
    fs::path pa = _photo_path(common::safe_key(a)), pb = _photo_path(common::safe_key(b));
    std::error_code ec;
    bool has_a = fs::exists(pa, ec), has_b = fs::exists(pb, ec);
    fs::path tmp = pa;
    tmp += ".swap";
    if (has_a && has_b) {
        // Renaming pb straight onto pa could replace a's photo, so that one is parked first. Its
        // ".swap" ending keeps it out of the photo map, and each further step runs only if the one
        // before succeeded.
        fs::rename(pa, tmp, ec);
        if (!ec) fs::rename(pb, pa, ec);
        if (!ec) fs::rename(tmp, pb, ec);
    } else if (has_a) {
        fs::rename(pa, pb, ec);
    } else if (has_b) {
        fs::rename(pb, pa, ec);
    }
    // A fresh time makes every client fetch the moved photos again.
    for (const auto& p : {pa, pb})
        if (fs::exists(p, ec)) fs::last_write_time(p, fs::file_time_type::clock::now(), ec);
    refresh_photos();
    return true;
}

bool PeopleStore::save_photo(const std::string& safe_key, const std::string& jpeg) {
    bool ok = common::write_file_atomic(_photo_path(safe_key), jpeg);
    refresh_photos();
    return ok;
}

bool PeopleStore::save_photo_streamed(const std::string& safe_key,
                                      const std::function<bool(const common::PieceWriter& write)>& fill) {
    bool ok = common::write_file_streamed(_photo_path(safe_key), fill);
    refresh_photos();
    return ok;
}

void PeopleStore::change_photo_files(const std::function<void(const fs::path& photos)>& change) {
    try {
        // Held while change runs, so change must not call swap_person, migrate_batch or this
        // method, which take the same mutex. It is released before either refresh.
        std::lock_guard files(photo_files_mutex_);
        change(data_dir_ / "photos");
    } catch (...) {
        refresh_photos();   // the map shows what a failed change left
        throw;
    }
    refresh_photos();
}

void PeopleStore::clear_photo(const std::string& safe_key) {
    std::error_code ec;
    fs::path file = _photo_path(safe_key);
    // Removing a file that does not exist is no error, so clearing a card without a photo
    // succeeds. The refresh keeps its own error code, which leaves ec intact for the check after
    // it.
    fs::remove(file, ec);
    refresh_photos();
    if (ec) throw common::WriteError({file, ec});
}

}  // namespace show

namespace show {

bool PeopleStore::has_card_data(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Names, colours and groups are looked up by card key, photos by its safe form. The answer
    // comes from memory, not from the disk.
    return labels_.contains(key) || colors_.contains(key) || groups_.contains(key) || photos_.contains(common::safe_key(key));
}

bool PeopleStore::migrate_batch(const std::vector<CardMove>& given) {
    std::vector<CardMove> moves;
    // Moves with an empty end or onto themselves are dropped; a self-move would only rewrite
    // files.
    for (const auto& m : given)
        if (!m.from.empty() && !m.to.empty() && m.from != m.to) moves.push_back(m);
    if (moves.empty()) return false;
    bool changed = false;
    std::lock_guard files(photo_files_mutex_);
    {
        std::lock_guard lock(mutex_);
        // Each map: every source read, then every source removed, then every target set.
        auto move_map = [&](Json& map, const char* file) {
            // For the swap A to B and B to A with names Ana and Ben, this collects (B, Ana) and
            // (A, Ben), then erases both keys and sets both. Moving one at a time would overwrite
            // Ben before he was read. If two moves share a target, the later one wins.
            std::vector<std::pair<std::string, Json>> collected;
            for (const auto& m : moves)
                if (auto it = map.find(m.from); it != map.end()) collected.emplace_back(m.to, *it);
            if (collected.empty()) return;
            for (const auto& m : moves) map.erase(m.from);
            for (auto& [to, value] : collected) map[to] = std::move(value);
            _save(file, map);
            changed = true;
        };
        move_map(labels_, "labels.json");
        move_map(colors_, "colors.json");
        move_map(groups_, "groups.json");

        std::vector<std::pair<fs::path, std::string>> photos;   // target file -> bytes
        std::vector<fs::path> read;
        std::error_code ec;
        for (const auto& m : moves) {
            fs::path from = _photo_path(common::safe_key(m.from));
            if (!fs::is_regular_file(from, ec)) continue;
            auto bytes = common::read_file(from);
            if (!bytes) continue;   // left where it is
            photos.emplace_back(_photo_path(common::safe_key(m.to)), std::move(*bytes));
            read.push_back(from);
        }
        // All sources go before any target is written: in a chain A to B, B to C, removing B
        // afterwards would delete the photo that just arrived from A.
        for (const auto& from : read) fs::remove(from, ec);
        for (const auto& [to, bytes] : photos) common::write_file_atomic(to, bytes);
        changed = changed || !photos.empty();
    }
    if (!changed) return false;
    refresh_photos();
    if (on_change_) on_change_();
    return true;
}

}  // namespace show
