// Show files: the whole show (names, faces, colours, groups, thresholds, venue, backups, the
// audio patch, chat, view, scenes) as one portable ".lrk" JSON document with each distinct
// photo stored once; open, save, new show, and the autosave copy every 30 seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/mutex.h"
#include "common/settings_file.h"
#include "show/alerts.h"
#include "show/scenes.h"

namespace show {

class BlobTable;
class ChatLog;

constexpr auto AUTOSAVE_EVERY = std::chrono::seconds{30};
constexpr int SHOW_FORMAT = 2;
inline const char* const SHOW_EXTENSION = "lrk";
inline const char* const AUTOSAVE_NAME = "Autosave.lrk";
inline const char* const NOT_A_SHOW_FILE = "not a Cuelark show file";

// The user's Documents folder: "Documents" in the home folder.
std::filesystem::path documents_dir();
// Where show files and Autosave.lrk live: "Cuelark Shows" in Documents for an installed
// program, "shows" in the data folder for a development run.
std::filesystem::path shows_folder(const std::filesystem::path& data_dir, bool packaged);

// Backup frequencies of a show file: each entry's mhz rounded to 3 decimals, kept when in
// 470.0..608.0; other and unreadable entries dropped.
std::vector<double> import_backups(const Json& list);
// Thresholds of a show file over current: rf, clip, batt (0..100) and backup_dbm
// (-120..-10) read as whole numbers and clamped; unreadable values keep current.
Thresholds import_thresholds(const Json& member, Thresholds current);

// What a show is made of beyond the stores handed in by reference: the server's records.
struct ShowRecords {
    std::string version;
    std::filesystem::path data_dir;
    std::filesystem::path show_folder;
    std::function<Thresholds()> thresholds;
    std::function<void(const Thresholds&)> set_thresholds;   // saves and marks a change
    std::function<Json()> location;
    // The members given (of zip, lat, lon, hd) go into the venue location; the TV cache is
    // cleared and the location saved, also when none is given.
    std::function<void(const Json& members)> merge_location;
    std::function<Json()> backups;                                  // [{"mhz": ...}]
    std::function<void(const std::vector<double>& mhz)> set_backups;   // saves
    ViewAccess view;
    std::function<void()> reload_patches;   // the audio hub, once there is one
    // The show's end (optional member "show_end", written only when an end is set). A file
    // without the member leaves the end as it is; a new show has none.
    std::function<Json()> show_end;
    std::function<void(const Json&)> set_show_end;
    // The show's alert limits and snoozes as a show file carries them ("alerts", null when
    // there are none), and putting a file's member back (null: a file without limits).
    std::function<Json()> alert_limits;
    std::function<void(const Json&)> set_alert_limits;
    // The frequency plan ("plan", null when there is none); a file without the member has none.
    std::function<Json()> plan;
    std::function<void(const Json&)> set_plan;
};

// Threads: request threads, the autosave thread and (later) the launcher's close guard call
// it. One show-level mutex is held by import, new show, save and autosave, so an autosave
// never catches a half-applied import.
class ShowFiles {
public:
    ShowFiles(ShowRecords records, PeopleStore& people, ChangeTracker& changes, ChatLog& chat, SceneStore& scenes);
    ~ShowFiles();

    // The show file's text as a save writes it; nullopt when its photos could not be read.
    std::optional<std::string> export_show_text();
    // {"ok": true, "applied": {labels, colors, groups, photos, backups, scenes}} or
    // {"ok": false, "error": "not a Cuelark show file"} (nothing changed).
    Json import_show(const Json& document);
    // Only a path ending in ".lrk"; on success it becomes the open file and the show is clean.
    // False when it was not written; failure (when given) then tells why the file could not be
    // written (no error when photos kept changing under both attempts).
    bool save_show_to(const std::string& path, common::WriteFailure* failure = nullptr);
    bool open_show_from(const std::string& path);
    // Refused (common::WriteError) when the autosave of the show it replaces cannot be written.
    void new_show();
    // Start: an open file that cannot be read whole is set aside (kept under a new name, logged
    // and listed for the pages) and is no longer the open file; the show is then unsaved.
    void check_current_file();
    // Writes Autosave.lrk when forced or when the static or chat revision moved since the
    // last one; false when nothing was written.
    bool autosave(bool force = false);
    // Starts the autosave thread; later calls do nothing.
    void start_autosave();

    const std::filesystem::path& show_folder() const { return records_.show_folder; }
    std::filesystem::path autosave_path() const { return records_.show_folder / AUTOSAVE_NAME; }

private:
    // The show's members in the file's order; its photos are references into blobs, whose
    // member is written in its place from the photo files themselves.
    Json _export(BlobTable& blobs);
    // Writes the show file through write, each photo read again one at a time.
    bool _write(const common::PieceWriter& write);
    bool _write_file(const std::filesystem::path& file);   // through a temporary, as settings are
    bool _autosave_locked(bool force) REQUIRES(mutex_);
    // The steps of an import, in the order it takes them; applied gets each step's counts.
    void _import_people(const Json& doc, Json& applied);
    void _import_settings(const Json& doc, Json& applied);
    void _import_photos(const Json& doc, Json& applied);
    void _import_scenes(const Json& doc, Json& applied);
    void _import_later_members(const Json& doc);

    // Set in the constructor, then constant.
    const ShowRecords records_;
    PeopleStore& people_;
    ChangeTracker& changes_;
    ChatLog& chat_;
    SceneStore& scenes_;

    common::Mutex mutex_;   // the show-level mutex
    // Guarded by mutex_: the revisions at the last autosave (0 at start, so the first round
    // always writes) and its time.
    int64_t saved_static_rev_ GUARDED_BY(mutex_) = 0;
    int64_t saved_chat_rev_ GUARDED_BY(mutex_) = 0;
    double autosaved_at_ GUARDED_BY(mutex_) = 0;

    std::atomic<bool> autosave_started_{false};
    std::mutex wait_mutex_;
    std::condition_variable_any wake_;
    std::jthread autosave_thread_;
};

}  // namespace show
