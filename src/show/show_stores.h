// The show's stores, built and wired together once: who is on which card, the chat, the
// scenes, the show files with their autosave, the change tracker, the line check, the
// history with its markers and the battery forecast. The server and the show tests both construct this.
#pragma once

#include <filesystem>

#include "show/alert_feed.h"
#include "show/alerts.h"
#include "show/chat.h"
#include "show/forecast.h"
#include "show/history_db.h"
#include "show/markers.h"
#include "show/people.h"
#include "show/plan.h"
#include "show/plot.h"
#include "show/scenes.h"
#include "show/show_file.h"
#include "show/show_state.h"

namespace show {

// Threads: as each store says. Built before any thread uses them; the show files (and their
// autosave thread) go first, before the stores they read.
struct ShowStores {
    // data: the data folder; resources: the packaged files (demo faces). view and records are
    // the host's settings the scenes and show files read and write.
    ShowStores(const std::filesystem::path& data, const std::filesystem::path& resources, ViewAccess view,
               ShowRecords records);

    ShowStores(const ShowStores&) = delete;
    ShowStores& operator=(const ShowStores&) = delete;

    // Start: the chat, the remote settings, the people, the active scene, the line check and
    // the show file last open, each keeping its defaults on failure.
    void load();

    ChangeTracker changes;
    PeopleStore people;   // a change marks the show changed
    ChatLog chat;         // a message marks the show dirty
    AlertOverrides alert_limits;   // per card and group; kept with scenes and show files
    SceneStore scenes;    // also owns the active scene and the remote settings
    PlotWatch plot{scenes, changes};   // the active scene's mic plot, as the live tick reads it
    PlanStore plan;       // the frequency plan; kept with show files
    LineCheck linecheck;
    HistoryDb history;
    MarkerLog markers{history};   // timeline markers, in the history database
    BatteryForecast forecast;     // the show's end and each pack's forecast against it
    ShowFiles show_files;   // show files, new show and the autosave thread

private:
    // The show's end goes into show files and comes back from them.
    ShowRecords _with_show_end(ShowRecords records);
    ShowRecords _with_plan(ShowRecords records);
};

}  // namespace show
