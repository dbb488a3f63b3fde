#include "show/show_file.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/clock.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "show/chat.h"
#include "show/people.h"
#include "show/photo_blobs.h"
#include "show/show_state.h"
#include "show/show_values.h"

namespace show {
namespace fs = std::filesystem;

namespace {

const char* const TAG = "[ShowFile]";
// Both ends are inclusive and are compared with the rounded frequency, not the raw one.
constexpr double BACKUP_LO_MHZ = 470.0;
constexpr double BACKUP_HI_MHZ = 608.0;

// Any letter case passes, so "Tour.LRK" is accepted. The size test comes first because size() - 4
// would wrap round for a shorter path.
bool ends_with_lrk(const std::string& path) {
    std::string lower = common::to_lower_ascii(path);
    return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".lrk") == 0;
}

// A value read as a whole number the way the show file's writer meant it: numbers are cut
// toward zero, a text must be a whole number, true and false count 1 and 0.
std::optional<int64_t> whole_of(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        // 3.9 gives 3 and -3.9 gives -3. The clamp keeps huge values inside int64_t, where the
        // cast would otherwise be undefined.
        return static_cast<int64_t>(std::clamp(std::trunc(d), -1e15, 1e15));
    }
    if (v.is_string()) return common::parse_int(v.get<std::string>());
    return std::nullopt;
}

// The fractional counterpart of whole_of, with the same treatment of true and false. A number is
// returned unchecked, so the caller tests that it is finite.
std::optional<double> real_of(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return common::parse_number(v.get<std::string>());
    return std::nullopt;
}

}  // namespace

fs::path documents_dir() {
    // An unset and an empty HOME are treated alike: the folder is then "Documents" under the
    // working directory.
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / "Documents";
}

fs::path shows_folder(const fs::path& data_dir, bool packaged) {
    return packaged ? documents_dir() / "Cuelark Shows" : data_dir / "shows";
}

std::vector<double> import_backups(const Json& list) {
    std::vector<double> out;
    if (!list.is_array()) return out;
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        auto mhz = real_of(entry.value("mhz", Json()));
        if (!mhz || !std::isfinite(*mhz)) continue;
        // Rounding to whole kHz comes before the range test, so 469.9996 becomes 470.0 and is
        // kept, while 469.9994 becomes 469.999 and is dropped.
        double rounded = std::round(*mhz * 1000.0) / 1000.0;
        if (rounded >= BACKUP_LO_MHZ && rounded <= BACKUP_HI_MHZ) out.push_back(rounded);
    }
    return out;
}

// Works on its own copy of current and overwrites only the fields it can read, so a missing
// member, a missing key or an unreadable value leaves that field as it was.
Thresholds import_thresholds(const Json& member, Thresholds current) {
    if (!member.is_object()) return current;
    for (const auto& range : THRESHOLD_RANGES) {
        auto it = member.find(range.key);
        if (it == member.end()) continue;
        auto v = whole_of(*it);
        if (!v) continue;
        // The clamp runs in 64 bits before narrowing to int, so an oversized value ends at the
        // limit instead of wrapping. With batt limited to 0..100, 150 becomes 100 and -5 becomes
        // 0.
        current.*range.field = static_cast<int>(std::clamp<int64_t>(*v, range.min, range.max));
    }
    return current;
}

ShowFiles::ShowFiles(ShowRecords records, PeopleStore& people, ChangeTracker& changes, ChatLog& chat,
                     SceneStore& scenes)
    : records_(std::move(records)), people_(people), changes_(changes), chat_(chat), scenes_(scenes) {}

// The stop request ends the thread's wait, and the jthread member joins when it is destroyed. It
// is declared last in the class and so destroyed first, while the mutexes and the condition
// variable it uses still exist. A save already under way finishes before the join returns.
ShowFiles::~ShowFiles() {
    autosave_thread_.request_stop();
    wake_.notify_all();
}

// ---- export ----

std::optional<std::string> ShowFiles::export_show_text() {
    std::lock_guard lock(mutex_);
    std::string text;
    auto attempt = [&] {
        // A failed round may have left part of a document here, so each attempt starts from empty
        // text.
        text.clear();
        return _write([&text](std::string_view piece) {
            text += piece;
            return true;
        });
    };
    if (!attempt() && !attempt()) return std::nullopt;   // once more, as _write_file does
    return text;
}

Json ShowFiles::_export(BlobTable& blobs) {
    Json photos = Json::object();
    for (const auto& [key, path] : list_jpgs(records_.data_dir / "photos")) {
        auto ref = blobs.add_file(path);
        if (!ref) break;   // a failed read ends the photos with what was collected
        photos[key] = std::move(*ref);
    }
    Json patches = common::read_settings(records_.data_dir / "dante.json");
    if (patches.is_discarded()) patches = Json::object();
    Json scenes = scenes_.export_scenes([&blobs](const fs::path& file) { return blobs.add_file(file); });

    Json doc = Json::object();
    doc["lrk"] = 1;
    doc["app"] = "Cuelark";
    doc["version"] = records_.version;
    doc["saved"] = common::now_epoch();
    doc["labels"] = people_.labels();
    doc["colors"] = people_.colors();
    doc["groups"] = people_.groups();
    doc["thresholds"] = thresholds_json(records_.thresholds ? records_.thresholds() : Thresholds{});
    doc["location"] = records_.location ? records_.location() : Json::object();
    doc["backups"] = records_.backups ? records_.backups() : Json::array();
    doc["patches"] = std::move(patches);
    doc["photos"] = std::move(photos);
    doc["chat"] = chat_.messages();
    doc["view"] = records_.view.get ? records_.view.get() : Json::object();
    doc["scenes"] = std::move(scenes);
    doc["blobs"] = nullptr;   // its place: written from blobs
    doc["format"] = SHOW_FORMAT;
    doc["current_scene"] = scenes_.current().value("name", Json());
    // Only a show with an end carries it, so every other file keeps its members as they were.
    if (Json end = records_.show_end ? records_.show_end() : Json(); !end.is_null()) doc["show_end"] = std::move(end);
    if (records_.alert_limits)
        if (Json alerts = records_.alert_limits(); !alerts.is_null()) doc["alerts"] = std::move(alerts);
    if (records_.plan)
        if (Json plan = records_.plan(); !plan.is_null()) doc["plan"] = std::move(plan);
    return doc;
}

// Builds the members as text in piece and hands it over twice. At "blobs" the piece ends with the
// key and colon, the blob table streams its own value, and the piece restarts with the comma
// before "format". The final call adds the closing brace. A false from the writer or the blob
// table stops the round at once.
bool ShowFiles::_write(const common::PieceWriter& write) {
    BlobTable blobs;
    Json doc = _export(blobs);
    std::string piece = "{";
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (it != doc.begin()) piece += ", ";
        common::append_json(piece, Json(it.key()));
        piece += ": ";
        if (it.key() != "blobs") {
            common::append_json(piece, it.value());
            continue;
        }
        if (!write(piece) || !blobs.write(write)) return false;
        piece.clear();
    }
    return write(piece + "}");
}

// A photo replaced between reading its digest and writing it fails a round (nothing of it
// stays): such a round is made once more.
bool ShowFiles::_write_file(const fs::path& file) {
    // Each attempt runs _write afresh, with a new blob table and new digests, so the second round
    // sees the photo files as they are by then.
    auto attempt = [&] { return common::write_file_streamed(file, [this](const common::PieceWriter& write) { return _write(write); }); };
    return attempt() || attempt();
}

// ---- import ----

namespace {

// A member of the document where it is (a show's blobs hold every photo as text); null when
// absent.
const Json& member_of(const Json& doc, const char* key) {
    static const Json absent;
    auto it = doc.find(key);
    return it != doc.end() ? *it : absent;
}

int64_t count_of(const Json& v) { return v.is_object() ? static_cast<int64_t>(v.size()) : 0; }

}  // namespace

Json ShowFiles::import_show(const Json& doc) {
    if (!doc.is_object() || !common::json_truthy(doc.value("lrk", Json()))) return Json{{"ok", false}, {"error", NOT_A_SHOW_FILE}};
    std::lock_guard lock(mutex_);
    // The counts in the answer's order, whichever step gives them.
    Json applied = Json{{"labels", 0}, {"colors", 0}, {"groups", 0}, {"photos", 0}, {"backups", 0}, {"scenes", 0}};
    _import_people(doc, applied);
    _import_settings(doc, applied);
    _import_photos(doc, applied);
    if (member_of(doc, "view").is_object() && records_.view.update) records_.view.update(member_of(doc, "view"));
    _import_scenes(doc, applied);
    _import_later_members(doc);
    return Json{{"ok", true}, {"applied", applied}};
}

void ShowFiles::_import_people(const Json& doc, Json& applied) {
    const Json &labels = member_of(doc, "labels"), &colors = member_of(doc, "colors"), &groups = member_of(doc, "groups");
    people_.replace_maps(labels, colors, groups);
    applied["labels"] = count_of(labels);
    applied["colors"] = count_of(colors);
    applied["groups"] = count_of(groups);
}

// Thresholds, chat, venue, backups and the audio patch.
void ShowFiles::_import_settings(const Json& doc, Json& applied) {
    Thresholds th = import_thresholds(member_of(doc, "thresholds"), records_.thresholds ? records_.thresholds() : Thresholds{});
    if (member_of(doc, "chat").is_array()) chat_.replace(member_of(doc, "chat"), common::now_epoch());
    if (records_.set_thresholds) records_.set_thresholds(th);   // marks the show changed

    const Json& location = member_of(doc, "location");
    Json taken = Json::object();
    if (location.is_object())
        for (const char* key : {"zip", "lat", "lon", "hd"})
            if (location.contains(key)) taken[key] = location[key];
    if (records_.merge_location) records_.merge_location(taken);

    int64_t backups = 0;
    if (member_of(doc, "backups").is_array()) {
        auto list = import_backups(member_of(doc, "backups"));
        backups = static_cast<int64_t>(list.size());
        if (records_.set_backups) records_.set_backups(list);
    }
    applied["backups"] = backups;

    if (member_of(doc, "patches").is_object()) {
        common::keep_settings(records_.data_dir / "dante.json", member_of(doc, "patches"));
        if (records_.reload_patches) records_.reload_patches();
    }
}

void ShowFiles::_import_photos(const Json& doc, Json& applied) {
    int64_t written = 0;
    const Json& photos = member_of(doc, "photos");
    const Json& blobs = member_of(doc, "blobs");
    if (photos.is_object()) {
        people_.change_photo_files([&](const fs::path& folder) {
            std::error_code ec;
            fs::create_directories(folder, ec);
            for (auto it = photos.begin(); it != photos.end(); ++it) {
                // The safe key keeps every imported name inside the photos folder.
                std::string key = common::safe_key(it.key());
                if (key.empty()) continue;
                auto bytes = decode_photo(*it, blobs);
                if (!bytes) continue;
                if (!write_file_atomic(folder / (key + ".jpg"), *bytes)) common::throw_write_failure(folder / (key + ".jpg"));
                ++written;
            }
        });
    }
    applied["photos"] = written;
}

// The scenes (each with its plot) and the active one.
void ShowFiles::_import_scenes(const Json& doc, Json& applied) {
    int64_t scenes = 0;
    if (member_of(doc, "scenes").is_array()) {
        scenes = scenes_.import_scenes(member_of(doc, "scenes"), member_of(doc, "blobs"));
        const Json& current = member_of(doc, "current_scene");
        if (current.is_string()) scenes_.activate(current.get<std::string>());
    }
    applied["scenes"] = scenes;
}

// The members files gained after the first ones; a file from before one leaves that part of
// the show as a file without it says.
void ShowFiles::_import_later_members(const Json& doc) {
    if (doc.contains("show_end") && records_.set_show_end) records_.set_show_end(member_of(doc, "show_end"));
    // The show's own alert limits and snoozes; a file from before them has none.
    if (records_.set_alert_limits) records_.set_alert_limits(member_of(doc, "alerts"));
    if (records_.set_plan) records_.set_plan(member_of(doc, "plan"));
}

// ---- files ----

bool ShowFiles::save_show_to(const std::string& path, common::WriteFailure* failure) {
    if (!ends_with_lrk(path)) return false;
    std::lock_guard lock(mutex_);
    fs::path file(path);
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    if (!_write_file(file)) {
        if (failure) *failure = common::last_write_failure();   // no error: photos kept changing
        return false;
    }
    changes_.set_file(path);
    return true;
}

void ShowFiles::check_current_file() {
    auto current = changes_.current_file();
    if (!current) return;
    auto text = common::read_file(*current);
    if (text && Json::accept(*text)) return;
    // Kept beside a file a later save makes, and never saved over without a dialog.
    common::set_aside_damaged(*current, text ? "not a whole show file" : "unreadable");
    changes_.lose_file();
}

// Takes no lock itself, because import_show locks mutex_ and a second lock by the same thread
// would deadlock.
bool ShowFiles::open_show_from(const std::string& path) {
    Json doc;
    {
        auto text = common::read_file(path);   // let go of once parsed
        if (!text) return false;
        // Texts too long to be a photo an import takes are never held: a show of large photos
        // would otherwise sit in memory as text, as values and as copies of them.
        doc = common::parse_json_without_long_texts(*text, PHOTO_TEXT_MAX);
    }
    if (doc.is_discarded()) return false;
    Json result = import_show(doc);
    if (result.value("ok", false) != true) return false;
    changes_.set_file(path);   // the import marked changes; a freshly opened show is clean
    return true;
}

void ShowFiles::new_show() {
    std::lock_guard lock(mutex_);
    // The previous show stays findable as Autosave.lrk: a disk that cannot take it clears nothing.
    if (!_autosave_locked(true)) {
        common::WriteFailure failure = common::last_write_failure();
        if (failure.error && failure.file == autosave_path()) throw common::WriteError(failure);
    }
    const fs::path& data = records_.data_dir;
    people_.replace_maps(Json::object(), Json::object(), Json::object());
    chat_.clear();
    people_.change_photo_files([](const fs::path& photos) { remove_jpgs(photos); });
    scenes_.import_scenes(Json::array(), Json::object());
    if (records_.set_backups) records_.set_backups({});
    common::keep_settings(data / "dante.json", Json::object());
    if (records_.reload_patches) records_.reload_patches();
    if (records_.view.update)
        records_.view.update(Json{{"hidden", Json::array()}, {"order", Json::array()}, {"sortMode", "custom"}, {"type", Json::array()}});
    if (records_.set_show_end) records_.set_show_end(nullptr);
    if (records_.set_alert_limits) records_.set_alert_limits(Json());
    if (records_.set_plan) records_.set_plan(Json());
    changes_.set_file(std::nullopt);
    changes_.changed(false);   // every client refreshes
}

bool ShowFiles::autosave(bool force) {
    std::lock_guard lock(mutex_);
    return _autosave_locked(force);
}

// Needs mutex_ held. Exceptions end here as a logged false; one leaving the autosave thread's
// function would end the program.
bool ShowFiles::_autosave_locked(bool force) {
    try {
        // Both revisions are read before the export. A change made while the file is being written
        // then differs from the saved values, and the next round writes again.
        int64_t rev = changes_.static_rev();
        int64_t chat_rev = chat_.revision();
        if (!force && rev == saved_static_rev_ && chat_rev == saved_chat_rev_) return false;
        std::error_code ec;
        fs::create_directories(records_.show_folder, ec);
        if (!_write_file(autosave_path())) return false;
        // Recorded only after a successful write, so a failed one is tried again next round even
        // if nothing else changes.
        saved_static_rev_ = rev;
        saved_chat_rev_ = chat_rev;
        autosaved_at_ = common::now_epoch();
        return true;
    } catch (const std::exception& e) {
        common::log_line(TAG, std::string("autosave failed: ") + e.what());
        return false;
    }
}

void ShowFiles::start_autosave() {
    // The atomic exchange lets exactly one caller through, even when two call at once.
    if (autosave_started_.exchange(true)) return;
    autosave_thread_ = std::jthread([this](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "autosave");
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock(wait_mutex_);
                // The predicate is always false, so only the timeout or a stop request ends the
                // wait. wait_mutex_ serves this wait alone and is released before the save.
                wake_.wait_for(lock, stop, AUTOSAVE_EVERY, [] { return false; });
            }
            // A stop during the wait returns here without one more save.
            if (stop.stop_requested()) return;
            autosave(false);   // failures are logged and the next round tries again
        }
    });
}

}  // namespace show
