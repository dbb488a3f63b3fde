/*
 * Stores, recalls and edits scenes as folders on disk named by one index file. The class holds no
 * copy of the index: an operation takes mutex_, reads the index, finds the scene's folder through
 * its slug, and writes the changed files back. The active scene is kept apart in memory under
 * current_mutex_ and mirrored to current.json. Where a change spans several files, the order of
 * the writes and MetaEdits let a failed write be taken back. Methods ending in _locked take no
 * lock and rely on the caller holding mutex_.
 */
#include "show/scenes.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "common/clock.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "show/people.h"
#include "show/photo_blobs.h"
#include "show/show_state.h"
#include "show/show_values.h"

namespace show {
namespace fs = std::filesystem;

namespace {

const char* const INDEX_FILE = "index.json";
const char* const META_FILE = "meta.json";
const char* const CURRENT_FILE = "current.json";
const char* const ARCHIVE_DIR = "_archive";

// A missing or wrongly typed member counts as an empty list, so a damaged file or view does not
// stop a capture or recall.
Json list_or_empty(const Json& v) { return v.is_array() ? v : Json::array(); }

Json text_or(const Json& v, const char* fallback) { return v.is_string() ? v : Json(fallback); }

// A slug read back from the index is used as a folder name: only a safe key is taken.
bool slug_ok(const Json& slug) {
    if (!slug.is_string()) return false;
    const std::string& s = slug.get_ref<const std::string&>();
    // A slug that safe_key would alter is refused; _folder then derives the folder from the
    // scene's name instead.
    return !s.empty() && common::safe_key(s) == s;
}

std::string local_stamp(double t, const char* format) { return common::local_time_text(t, format); }

// Copies every ".jpg" of from into to, each through a temporary, so a copy cut short by a
// crash never leaves half a picture; with fresh_times the copies get the time now (so every
// client fetches them again), else they keep the originals' times. A photo that cannot be
// read is skipped; one that cannot be written ends the copy and throws common::WriteError.
void copy_jpgs(const fs::path& from, const fs::path& to, bool fresh_times) {
    std::error_code ec;
    fs::create_directories(to, ec);
    for (const auto& [name, path] : list_jpgs(from)) {
        fs::path target = to / (name + ".jpg");
        auto bytes = common::read_file(path);
        if (!bytes) continue;
        if (!common::write_file_atomic(target, *bytes)) common::throw_write_failure(target);
        std::error_code file_ec;
        // last_write_time can fail for the original; file_ec then keeps the copy's own time
        // instead of setting a meaningless one.
        auto when = fresh_times ? fs::file_time_type::clock::now() : fs::last_write_time(path, file_ec);
        if (!file_ec) fs::last_write_time(target, when, file_ec);
    }
}

// meta.json files rewritten as one edit: put back as they were when a later write fails.
class MetaEdits {
public:
    // Writes meta over file, remembering what file held; throws when it cannot.
    void write(const fs::path& file, const Json& old_meta, const Json& meta) {
        if (!common::write_settings(file, meta)) {
            // Taken before undo(), whose own writes may fail as well and would then hide the
            // failure that matters to the caller.
            common::WriteFailure failure = common::last_write_failure();
            undo();
            throw common::WriteError(std::move(failure));
        }
        // Recorded only after a successful write, so undo() touches just the files that were
        // changed. Dropping the object without calling undo() keeps the edits.
        done_.emplace_back(file, old_meta);
    }
    // Back as they were (best effort: the disk that failed one write may fail these too).
    void undo() {
        // Newest first, so a file written twice would end with its oldest content.
        for (auto it = done_.rbegin(); it != done_.rend(); ++it) common::write_settings(it->first, it->second);
        done_.clear();
    }

private:
    std::vector<std::pair<fs::path, Json>> done_;
};

}  // namespace

std::string clean_scene_name(std::string_view raw) { return common::clean_name(raw, SCENE_NAME_MAX); }

std::string scene_slug(std::string_view name) {
    std::string slug = common::cut_chars(common::safe_key(name), SLUG_MAX);
    return slug.empty() ? "snapshot" : slug;
}

// Whole floats are accepted because JSON from elsewhere may write 2 as 2.0; 2.5, 0 and -1 give
// nullopt. The upper bound of 1e15 is tested before the cast, which keeps the cast within int64_t,
// and NaN fails the first comparison.
std::optional<int64_t> scene_number(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) {
        int64_t n = v.get<int64_t>();
        return n > 0 ? std::optional<int64_t>(n) : std::nullopt;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (d >= 1 && d < 1e15 && d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// Gaps are not filled: numbers 1, 3 and 7 give 8. Entries without a valid number are passed over.
int64_t next_scene_number(const Json& index) {
    int64_t top = 0;
    for (const auto& entry : index)
        if (entry.is_object())
            if (auto n = scene_number(entry.value("n", Json()))) top = std::max(top, *n);
    return top + 1;
}

SceneStore::SceneStore(fs::path data_dir, PeopleStore& people, ChangeTracker& changes, ViewAccess view)
    : data_dir_(std::move(data_dir)),
      dir_(data_dir_ / SCENES_DIR),
      people_(people),
      changes_(changes),
      view_(std::move(view)),
      current_(no_current_scene()) {}

// ---- index and folders ----

Json SceneStore::_read_index() const {
    Json index = common::read_settings(dir_ / INDEX_FILE);
    return index.is_object() ? index : Json::object();
}

// Every index write is a change of static data: clients refetch and the show becomes unsaved.
void SceneStore::_write_index(const Json& index) {
    changes_.changed();
    common::keep_settings(dir_ / INDEX_FILE, index);
}

// Only works out a path and does not look at the disk. Other methods must come through here
// instead of calling scene_slug, because a renamed scene or one with a "_2" folder has a slug that
// its name does not yield.
fs::path SceneStore::_folder(const Json& index, const std::string& name) const {
    auto it = index.find(name);
    if (it != index.end() && it->is_object()) {
        Json slug = it->value("slug", Json());
        if (slug_ok(slug)) return dir_ / slug.get<std::string>();
    }
    return dir_ / scene_slug(name);
}

// The slug of the name, or with "_2", "_3" ... when another scene of the index already uses
// that folder or a folder of that name is on disk (a case-blind file system counts as well).
std::string SceneStore::_free_slug(const Json& index, const std::string& name) const {
    std::set<std::string> used;
    for (auto it = index.begin(); it != index.end(); ++it) {
        // The scene's own entry does not block its folder name; the check on disk below still
        // applies to it.
        if (it.key() == name) continue;
        used.insert(_folder(index, it.key()).filename().string());
    }
    std::string base = scene_slug(name);
    // The suffix is added after the slug was cut to SLUG_MAX, so the result can be slightly
    // longer. With "a" and "a_2" taken, the third try gives "a_3".
    for (int k = 1;; ++k) {
        std::string slug = k == 1 ? base : base + "_" + std::to_string(k);
        std::error_code ec;
        if (!used.count(slug) && !fs::exists(dir_ / slug, ec)) return slug;
    }
}

Json SceneStore::scene_index() {
    std::lock_guard lock(mutex_);
    return _read_index();
}

bool SceneStore::has_scene(const std::string& name) {
    std::string clean = clean_scene_name(name);
    std::lock_guard lock(mutex_);
    return !clean.empty() && _read_index().contains(clean);
}

// ---- capture ----

bool SceneStore::save_scene(const std::string& raw_name) {
    std::lock_guard lock(mutex_);
    return _save_locked(raw_name);
}

// The check and the capture share one lock, so the scene cannot be deleted or renamed in between
// and then be created anew by the capture.
bool SceneStore::update_scene(const std::string& raw_name) {
    std::lock_guard lock(mutex_);
    if (!_read_index().contains(clean_scene_name(raw_name))) return false;
    return _save_locked(raw_name);
}

// Expects mutex_ to be held. Gathers the people maps, the view and the registered members into
// meta, writes the scene's folder, and names the scene in the index last. False means the name was
// empty after cleaning; failed writes come out as common::WriteError.
bool SceneStore::_save_locked(const std::string& raw_name) {
    std::string name = clean_scene_name(raw_name);
    if (name.empty()) return false;
    Json index = _read_index();
    auto existing = index.find(name);
    bool known = existing != index.end() && existing->is_object();
    // A known scene stays in its folder as long as its slug is usable; otherwise it is given a
    // free one like a new scene.
    std::string slug = known && slug_ok(existing->value("slug", Json())) ? existing->value("slug", std::string())
                                                                          : _free_slug(index, name);
    fs::path folder = dir_ / slug;
    std::error_code ec;
    fs::create_directories(folder, ec);

    const double now = common::now_epoch();
    Json view = view_.get ? view_.get() : Json::object();
    // A re-capture keeps its number. A new scene, or a known one without a valid number, gets the
    // next: with 7 as the highest, 8.
    std::optional<int64_t> n = known ? scene_number(existing->value("n", Json())) : std::nullopt;
    if (!n) n = next_scene_number(index);
    Json hidden = list_or_empty(view.value("hidden", Json()));
    Json meta = Json::object();
    meta["name"] = name;
    meta["labels"] = people_.labels();
    meta["colors"] = people_.colors();
    meta["groups"] = people_.groups();
    meta["hidden"] = hidden;
    meta["order"] = list_or_empty(view.value("order", Json()));
    meta["size"] = text_or(view.value("size", Json()), "m");
    meta["sortMode"] = text_or(view.value("sortMode", Json()), "custom");
    meta["ts"] = now;
    meta["n"] = *n;
    for (const auto& k : kept_)
        if (Json v = k.capture ? k.capture() : Json(); !v.is_null()) meta[k.key] = std::move(v);
    // A re-capture takes a new picture of the cards; what the crew wrote about the scene
    // beside it (its plot) stays.
    if (known) _keep_written_members(folder, meta);

    Json entry = Json::object();
    entry["slug"] = slug;
    entry["ts"] = now;
    entry["hidden"] = hidden.size();
    entry["n"] = *n;
    index[name] = entry;   // a re-capture keeps its place in the index order
    // The photos are copied beside the scene's own and take their place only once the copy
    // is whole, so a capture that cannot be written leaves a re-captured scene as it was.
    const fs::path photos = folder / "photos", fresh = folder / "photos.new", old = folder / "photos.old";
    // An earlier capture that was interrupted may have left this folder, and its pictures would
    // otherwise mix with the new ones.
    fs::remove_all(fresh, ec);
    try {
        // The photos are copied before meta.json is written, so a failed copy leaves the old
        // meta.json of a re-captured scene untouched.
        copy_jpgs(data_dir_ / "photos", fresh, /*fresh_times=*/false);
        common::keep_settings(folder / META_FILE, meta);
    } catch (const common::WriteError&) {
        fs::remove_all(known ? fresh : folder, ec);   // a new scene leaves no folder behind
        throw;
    }
    // photos.old has to be gone first, because a directory cannot be renamed onto one that has
    // content. A new scene has no photos folder yet, so moving it aside fails into ec and is
    // passed over.
    fs::remove_all(old, ec);
    fs::rename(photos, old, ec);
    fs::rename(fresh, photos, ec);
    fs::remove_all(old, ec);
    // Written after the folder is filled, so a new scene is not listed before its files are there.
    _write_index(index);
    return true;
}

void SceneStore::_keep_written_members(const fs::path& folder, Json& meta) const {
    Json old_meta = common::read_settings(folder / META_FILE);
    if (!old_meta.is_object()) return;
    for (auto it = old_meta.begin(); it != old_meta.end(); ++it) {
        // A registered member whose capture gave null is left out on purpose, so its old value is
        // not brought back here.
        bool kept = std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.key == it.key(); });
        if (!meta.contains(it.key()) && !kept) meta[it.key()] = it.value();
    }
}

std::optional<Json> SceneStore::scene_meta(const std::string& raw_name) {
    std::string name = clean_scene_name(raw_name);
    std::lock_guard lock(mutex_);
    Json index = _read_index();
    if (name.empty() || !index.contains(name)) return std::nullopt;
    Json meta = common::read_settings(_folder(index, name) / META_FILE);
    if (!meta.is_object()) return std::nullopt;
    return meta;
}

bool SceneStore::edit_scene(const std::string& raw_name, const std::function<void(Json& meta)>& edit) {
    std::string name = clean_scene_name(raw_name);
    std::lock_guard lock(mutex_);
    Json index = _read_index();
    if (name.empty() || !index.contains(name)) return false;
    const fs::path file = _folder(index, name) / META_FILE;
    Json meta = common::read_settings(file);
    if (!meta.is_object()) return false;
    // edit may change or drop these two, so they are remembered and put back afterwards; the name
    // and number have to agree with the index. edit runs with mutex_ held, so other store
    // operations wait until it returns.
    const Json name_was = meta.value("name", Json()), n_was = meta.value("n", Json());
    edit(meta);
    meta["name"] = name_was;
    meta["n"] = n_was;
    changes_.changed();
    common::keep_settings(file, meta);
    return true;
}

// Captures and recalls run in the order of registration. kept_ is read without a guard of its own,
// which is why the members have to be registered before threads use the store.
void SceneStore::keep_with_scenes(std::string key, std::function<Json()> capture, std::function<void(const Json*)> recalled) {
    kept_.push_back(Kept{std::move(key), std::move(capture), std::move(recalled)});
}

// ---- recall ----

bool SceneStore::load_scene(const std::string& raw_name) {
    std::lock_guard lock(mutex_);
    return _load_locked(raw_name);
}

// Expects mutex_ to be held. The index entry and meta.json are checked before anything is
// replaced, so a false return leaves the cards as they were. After that the people maps, the
// photos, the view and the registered members are replaced in turn, and the scene becomes the
// active one.
bool SceneStore::_load_locked(const std::string& raw_name) {
    std::string name = clean_scene_name(raw_name);
    Json index = _read_index();
    auto entry = index.find(name);
    if (name.empty() || entry == index.end()) return false;
    fs::path folder = _folder(index, name);
    Json meta = common::read_settings(folder / META_FILE);
    if (!meta.is_object()) return false;

    // Read before the people store and the view are touched, so that the state put back at the end
    // is the one from before the recall.
    const bool was_dirty = changes_.dirty();
    people_.replace_maps(meta.value("labels", Json()), meta.value("colors", Json()), meta.value("groups", Json()));
    people_.change_photo_files([&](const fs::path& photos) {
        // The current pictures are removed first; otherwise a card without a photo in this scene
        // would keep the face it had before.
        remove_jpgs(photos);
        copy_jpgs(folder / "photos", photos, /*fresh_times=*/true);
    });

    Json patch = Json::object();
    // Members missing from meta.json are sent as defaults instead of being left out, so the view
    // does not carry over values from the scene shown before. The type list is not part of a
    // capture and is emptied on recall.
    patch["hidden"] = list_or_empty(meta.value("hidden", Json()));
    patch["order"] = list_or_empty(meta.value("order", Json()));
    patch["size"] = text_or(meta.value("size", Json()), "m");
    patch["sortMode"] = text_or(meta.value("sortMode", Json()), "custom");
    patch["type"] = Json::array();
    if (view_.update) view_.update(patch);
    for (const auto& k : kept_) {
        auto member = meta.find(k.key);
        if (k.recalled) k.recalled(member == meta.end() ? nullptr : &*member);
    }

    // The number comes from the index, not from meta.json.
    auto n = entry->is_object() ? scene_number(entry->value("n", Json())) : std::nullopt;
    // The result is held back until the change is announced and the unsaved mark restored. The
    // cards are already replaced by then, so clients have to hear of it even when current.json
    // could not be written.
    bool current_kept = _set_current(name, n ? Json(*n) : Json());
    changes_.changed(false);
    changes_.restore_dirty(was_dirty);   // a recall never makes the show unsaved
    if (!current_kept) common::throw_last_write_failure();
    return true;
}

// A name takes precedence over a number. A name that is given but empty after cleaning ends in 404
// without trying the number; an empty string counts as not given. When several scenes share a
// number, the first in index order is recalled.
RecallResult SceneStore::remote_recall(std::optional<int64_t> number, const std::optional<std::string>& name) {
    if (!allow_remote()) return {403, ""};
    std::lock_guard lock(mutex_);
    Json index = _read_index();
    std::string target;
    if (name && !name->empty()) {
        target = clean_scene_name(*name);
    } else if (number) {
        for (auto it = index.begin(); it != index.end(); ++it)
            if (it->is_object() && scene_number(it->value("n", Json())) == number) {
                target = it.key();
                break;
            }
    }
    if (target.empty() || !index.contains(target)) return {404, ""};
    if (!_load_locked(target)) return {500, ""};
    return {200, target};
}

bool SceneStore::has_scene_number(int64_t number) {
    std::lock_guard lock(mutex_);
    Json index = _read_index();
    for (auto it = index.begin(); it != index.end(); ++it)
        if (it->is_object() && scene_number(it->value("n", Json())) == number) return true;
    return false;
}

// Saves first under the usual numbering, then corrects the number in meta.json and the index. With
// 7 as the highest number, storing a new scene as 12 saves it as 8 and then changes it to 12.
// Other scenes keep their numbers, even one that already has this number.
bool SceneStore::console_store(int64_t number, const std::string& raw_name) {
    std::string name = clean_scene_name(raw_name);
    if (name.empty()) name = "Scene " + std::to_string(number);
    std::lock_guard lock(mutex_);
    if (!_save_locked(name)) return false;
    Json index = _read_index();
    auto entry = index.find(name);
    if (entry != index.end() && entry->is_object() && scene_number(entry->value("n", Json())) != number) {
        (*entry)["n"] = number;
        fs::path meta_file = _folder(index, name) / META_FILE;
        Json meta = common::read_settings(meta_file);
        MetaEdits edits;
        if (meta.is_object()) {
            Json old_meta = meta;
            meta["n"] = number;
            edits.write(meta_file, old_meta, meta);
        }
        try {
            _write_index(index);
        } catch (const common::WriteError&) {
            // Only the change of number is taken back, so meta.json and the index agree again; the
            // capture itself stays.
            edits.undo();
            throw;
        }
    }
    if (!_set_current(name, Json(number))) common::throw_last_write_failure();
    return true;
}

// ---- index edits ----

bool SceneStore::delete_scene(const std::string& raw_name) {
    std::string name = clean_scene_name(raw_name);
    std::lock_guard lock(mutex_);
    Json index = _read_index();
    if (name.empty() || !index.contains(name)) return false;
    fs::path folder = _folder(index, name);
    index.erase(name);
    _write_index(index);   // first: a failed write leaves the scene whole
    std::error_code ec;
    fs::remove_all(folder, ec);   // failures ignored: the index no longer names it
    // An active scene that was deleted must not be reported any longer, so the active record and
    // current.json are cleared.
    if (current().value("name", Json()) == Json(name)) _set_current(std::nullopt, Json());
    return true;
}

bool SceneStore::rename_scene(const std::string& raw_name, const std::string& raw_new) {
    std::string name = clean_scene_name(raw_name);
    std::string to = clean_scene_name(raw_new);
    std::lock_guard lock(mutex_);
    Json index = _read_index();
    if (to.empty() || name.empty() || !index.contains(name)) return false;
    // A new name that cleans to the old one is allowed; the name of another scene is refused, as
    // its entry would be overwritten.
    if (to != name && index.contains(to)) return false;
    fs::path folder = _folder(index, name);
    Json entry = index[name];
    // Such an entry is found only through its old name. Without a stored slug, _folder would look
    // for a folder derived from the new name and miss the scene's files.
    if (entry.is_object() && !slug_ok(entry.value("slug", Json())))
        entry["slug"] = folder.filename().string();   // the folder keeps its name under the new one
    index.erase(name);
    Json meta = common::read_settings(folder / META_FILE);
    MetaEdits edits;
    if (meta.is_object()) {
        Json old_meta = meta;
        meta["name"] = to;
        // meta.json goes before the index: if this write fails, the index on disk still has the
        // old name, and if the index write fails, undo() restores meta.json.
        edits.write(folder / META_FILE, old_meta, meta);
    }
    index[to] = entry;
    try {
        _write_index(index);
    } catch (const common::WriteError&) {
        edits.undo();
        throw;
    }
    Json cur = current();
    // The second test runs only for the active scene, so renaming any other leaves current.json
    // alone.
    if (cur.value("name", Json()) == Json(name) && !_set_current(to, cur.value("n", Json()))) common::throw_last_write_failure();
    return true;
}

void SceneStore::renumber_scenes(const std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    Json index = _read_index();
    std::vector<std::string> walk = names;
    // Scenes the caller did not list follow in index order, so they get numbers after the listed
    // ones.
    for (auto it = index.begin(); it != index.end(); ++it)
        if (std::find(names.begin(), names.end(), it.key()) == names.end()) walk.push_back(it.key());
    std::set<std::string> done;
    int64_t next = 1;
    Json cur = current();
    std::optional<int64_t> current_n;
    MetaEdits edits;
    for (const auto& name : walk) {
        // A skipped name uses up no number. With the index A, B, C and names B, A, B, the walk
        // gives B 1, A 2 and C 3. Names are compared as given, without cleaning.
        if (!index.contains(name) || !done.insert(name).second || !index[name].is_object()) continue;
        int64_t n = next++;
        index[name]["n"] = n;
        fs::path meta_file = _folder(index, name) / META_FILE;
        Json meta = common::read_settings(meta_file);
        // A meta.json that already has the right number is not rewritten.
        if (meta.is_object() && meta.value("n", Json()) != Json(n)) {
            Json old_meta = meta;
            meta["n"] = n;
            edits.write(meta_file, old_meta, meta);   // a failure puts back the ones before it
        }
        if (cur.value("name", Json()) == Json(name)) current_n = n;
    }
    try {
        _write_index(index);
    } catch (const common::WriteError&) {
        edits.undo();
        throw;
    }
    // The active scene keeps reporting the number it now answers to.
    if (current_n && !_set_current(cur["name"].get<std::string>(), *current_n)) common::throw_last_write_failure();
}

// Moves the scene folders into a time-stamped archive beside a copy of the index, then empties the
// live index. The result counts the folders moved, which can be fewer than the scenes in the
// index, since a missing folder or one that cannot be moved is passed over.
int SceneStore::archive_scenes() {
    std::lock_guard lock(mutex_);
    Json index = _read_index();
    if (index.empty()) return 0;
    // Two archives within one second get folders of their own, so neither index is lost.
    std::string stamp = local_stamp(common::now_epoch(), "%Y%m%d-%H%M%S");
    fs::path target = dir_ / ARCHIVE_DIR / stamp;
    std::error_code ec;
    for (int k = 2; fs::exists(target, ec); ++k) target = dir_ / ARCHIVE_DIR / (stamp + "-" + std::to_string(k));
    fs::create_directories(target, ec);
    // The old index goes first: when it cannot be written nothing moves and the live index
    // stays as it is.
    if (!common::write_settings(target / INDEX_FILE, index)) {
        // Saved before the clean-up, so the caller gets the reason the archive could not be
        // written.
        common::WriteFailure failure = common::last_write_failure();
        fs::remove_all(target, ec);
        throw common::WriteError(std::move(failure));
    }
    std::vector<std::pair<fs::path, fs::path>> moves;   // from, to
    for (auto it = index.begin(); it != index.end(); ++it) {
        fs::path folder = _folder(index, it.key());
        std::error_code move_ec;
        if (!fs::is_directory(folder, move_ec)) continue;
        // The folder keeps its name in the archive, so the slugs in the archived index still lead
        // to it.
        fs::rename(folder, target / folder.filename(), move_ec);
        if (!move_ec) moves.emplace_back(folder, target / folder.filename());
    }
    try {
        _write_index(Json::object());
    } catch (const common::WriteError&) {
        // The live index still names every scene: their folders come back.
        for (const auto& [from, to] : moves) fs::rename(to, from, ec);
        fs::remove_all(target, ec);
        throw;
    }
    // The result needs no check: clearing the active scene returns true in all cases.
    _set_current(std::nullopt, Json());
    return static_cast<int>(moves.size());
}

// ---- listings and the active scene ----

Json SceneStore::scenes_list() {
    Json index = scene_index();
    Json cur_name = current().value("name", Json());
    struct Item { int64_t sort; size_t pos; std::string name; Json n; };
    std::vector<Item> items;
    size_t pos = 0;
    for (auto it = index.begin(); it != index.end(); ++it, ++pos) {
        Json n = it->is_object() ? it->value("n", Json()) : Json();
        auto num = scene_number(n);
        items.push_back({num ? *num : UNNUMBERED_SORT, pos, it.key(), n});
    }
    // The sort has to be stable because scenes without a valid number share the key
    // UNNUMBERED_SORT, and scenes with equal numbers must keep their index order.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.sort < b.sort; });
    Json out = Json::array();
    for (const auto& item : items)
        out.push_back(Json{{"n", item.n}, {"name", item.name}, {"active", cur_name == Json(item.name)}});
    return out;
}

Json SceneStore::current() {
    std::lock_guard lock(current_mutex_);
    return current_;
}

// Memory is set first and the file is written after current_mutex_ is released, so current() never
// waits for the disk. When the write fails, the new scene is active in memory and the caller
// decides how to report the false result.
bool SceneStore::_set_current(const std::optional<std::string>& name, const Json& n) {
    Json rec = Json::object();
    rec["name"] = name ? Json(*name) : Json();
    rec["n"] = name ? n : Json();
    {
        std::lock_guard lock(current_mutex_);
        current_ = rec;
    }
    std::error_code ec;
    if (!name) {
        // A file that is already missing is no failure here.
        fs::remove(dir_ / CURRENT_FILE, ec);
        return true;
    }
    fs::create_directories(dir_, ec);
    return common::write_settings(dir_ / CURRENT_FILE, rec);
}

// Expects the name exactly as it stands in the index. An entry without a valid number is made
// active with a null number.
bool SceneStore::activate(const std::string& name) {
    std::lock_guard lock(mutex_);
    Json index = _read_index();
    auto entry = index.find(name);
    if (name.empty() || entry == index.end()) return false;
    auto n = entry->is_object() ? scene_number(entry->value("n", Json())) : std::nullopt;
    return _set_current(name, n ? Json(*n) : Json());
}

// Trusts only the name in current.json; activate takes the number from the index, so a number
// changed since then is picked up. Without a readable file the record set by the constructor
// stays, and a name that is no longer in the index clears the record and removes the file.
void SceneStore::load_current_scene() {
    Json file = common::read_settings(dir_ / CURRENT_FILE);
    if (!file.is_object()) return;
    Json name = file.value("name", Json());
    if (!name.is_string() || !activate(name.get<std::string>())) _set_current(std::nullopt, Json());
}

}  // namespace show
