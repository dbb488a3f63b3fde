// The people on the cards: names, tape colours and groups keyed by card key, and the photo
// map. Kept in memory and refreshed by their writers, so /status never touches the disk.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/mutex.h"
#include "common/settings_file.h"

namespace show {

constexpr size_t KEY_MAX = 64;      // characters of a card key as it enters
constexpr size_t LABEL_MAX = 60;
constexpr size_t GROUP_MAX = 24;
constexpr size_t COLOUR_MAX = 16;

struct DemoFace {
    const char* safe_key;
    const char* file;   // in the resource folder's demo_faces
};

// The demo cards that have a face picture.
const std::vector<DemoFace>& demo_faces();

// The card data of one card key taken to another (a receiver that came back at a new address).
struct CardMove {
    std::string from;   // card key
    std::string to;
};

// Threads: none; every call is safe from any thread.
class PeopleStore {
public:
    PeopleStore(std::filesystem::path data_dir, std::filesystem::path resource_dir);

    void load();   // labels.json, colors.json, groups.json and the photos folder
    Json labels();
    Json colors();
    Json groups();
    // Safe key -> whole-second modification time of the stored photo; in demo mode every
    // demo face without a stored photo is added with 1.
    Json photos(bool demo);
    void refresh_photos();   // after a photo is written or removed
    // Runs change on the photos folder while no other writer of it (a swap, a move to a new
    // address, another recall or import) runs, then refreshes the photo map.
    void change_photo_files(const std::function<void(const std::filesystem::path& photos)>& change);

    // Called before every change is written (the show's change tracking).
    void on_change(std::function<void()> fn) { on_change_ = std::move(fn); }

    // Every change below whose file cannot be written is taken back (memory keeps what the
    // file holds) and throws common::WriteError.
    // A name (trimmed, cut to 60) for a card key (cut to 64); an empty name removes it.
    void set_label(const std::string& key, const std::string& name);
    // A tape colour: "#" and 3 to 8 hex digits, or 1 to 16 ASCII letters; "" or "none" removes
    // it. False when the colour is not valid (nothing changes).
    bool set_color(const std::string& key, const std::string& colour);
    // A group name (cleaned, cut to 24; empty removes); returns the whole group map.
    Json set_group(const std::string& key, const std::string& group);
    // A show import, new show or scene recall: each map that is an object replaces the store's
    // map (capped as a show file's maps are) and is saved, all under the store's lock, so a
    // name typed at the same moment is never half-applied. A map whose file cannot be written
    // keeps its old value and throws; the maps before it stay replaced.
    void replace_maps(const Json& labels, const Json& colors, const Json& groups);
    // Swaps the names and photos of two cards (colours and groups stay with the packs); when
    // the names cannot be written nothing is swapped.
    bool swap_person(const std::string& a, const std::string& b);
    // Moves the name, tape colour, group and photo of every move's old key to its new key, as
    // one batch under the store's lock: every source is read and removed before any target is
    // written, so a swap of two addresses or a chain of moves lands right. A store no source
    // key is in is left alone (no file written); a target without a source value keeps its
    // own. Returns whether anything changed (the show is then marked changed). A photo that
    // cannot be read or written loses only that photo's move.
    bool migrate_batch(const std::vector<CardMove>& moves);
    // Whether a card key holds a name, colour, group or photo.
    bool has_card_data(const std::string& key);
    // Writes a card's photo through a temporary file, so a broken upload never leaves half a
    // picture; false when it could not be written.
    bool save_photo(const std::string& safe_key, const std::string& jpeg);
    // The photo written piece by piece as fill hands it over (an upload streamed from the
    // network); false when fill or the write failed, the old photo then untouched.
    bool save_photo_streamed(const std::string& safe_key,
                             const std::function<bool(const common::PieceWriter& write)>& fill);
    void clear_photo(const std::string& safe_key);   // throws when the file stays

    // The stored photo of a safe key, else (in demo mode) its demo face; nullopt when neither
    // exists. A stored file that cannot be read throws, as a failure of the caller.
    std::optional<std::string> photo_bytes(const std::string& safe_key, bool demo);

private:
    static Json _load_map(const std::filesystem::path& file);
    bool _save(const char* file, const Json& map);
    // Saves map; when that fails puts before back and throws.
    void _keep(const char* file, Json& map, Json before);
    std::filesystem::path _photo_path(const std::string& safe_key) const;

    std::function<void()> on_change_;

    const std::filesystem::path data_dir_;
    const std::filesystem::path resource_dir_;
    // Held by every writer of several photo files at once (taken before mutex_); a streamed
    // upload only renames its finished file into place and does not take it.
    common::Mutex photo_files_mutex_;
    common::Mutex mutex_;
    Json labels_ GUARDED_BY(mutex_) = Json::object();
    Json colors_ GUARDED_BY(mutex_) = Json::object();
    Json groups_ GUARDED_BY(mutex_) = Json::object();
    Json photos_ GUARDED_BY(mutex_) = Json::object();
};

}  // namespace show
