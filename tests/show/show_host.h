// A host's show stores in a temp data folder, with the server's records (thresholds, venue,
// backups, view) kept in memory: what the scene and show-file tests run against.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/settings_file.h"
#include "show/show_stores.h"
#include "support/temp_dir.h"

namespace show::testing {

// The host's records, in memory; built before the stores that read them.
struct HostRecords {
    support::TempDir temp;
    // Initialised from temp, so it has to stay declared after it.
    std::filesystem::path data = temp.path();
    Json view = Json{{"hidden", Json::array()}, {"order", Json::array()}, {"size", "m"}, {"sortMode", "custom"}, {"type", Json::array()}};
    Thresholds thresholds;
    Json location = Json{{"zip", ""}, {"lat", nullptr}, {"lon", nullptr}, {"radius_km", 80}, {"hd", false}};
    std::vector<double> backups;
    // Counts calls to merge_location, so a test can see a save that changes no value.
    int location_saves = 0;
};

// HostRecords comes first among the bases, so data exists when ShowStores is built from it. The
// callbacks capture this, so a copied or moved host would still reach into the old one.
struct ShowHost : HostRecords, ShowStores {
    ShowHost() : ShowStores(data, data, view_access(), records()) {}

    ViewAccess view_access() {
        return ViewAccess{[this] { return view; },
                          [this](const Json& patch) {
                              // Merges key by key: a patch replaces the members it names and
                              // leaves the others alone.
                              for (auto it = patch.begin(); it != patch.end(); ++it) view[it.key()] = it.value();
                              return view;
                          }};
    }

    ShowRecords records() {
        ShowRecords r;
        r.version = "0.9.15";
        r.data_dir = data;
        r.show_folder = data / "shows";
        r.thresholds = [this] { return thresholds; };
        r.set_thresholds = [this](const Thresholds& t) {
            thresholds = t;
            // Reached when the callback runs, not while records() builds it, which matters because
            // the stores do not exist yet at that point.
            changes.changed();
        };
        r.location = [this] { return location; };
        r.merge_location = [this](const Json& m) {
            for (auto it = m.begin(); it != m.end(); ++it) location[it.key()] = it.value();
            ++location_saves;
        };
        r.backups = [this] {
            Json out = Json::array();
            for (double m : backups) out.push_back(Json{{"mhz", m}});
            return out;
        };
        r.set_backups = [this](const std::vector<double>& list) { backups = list; };
        r.view = view_access();
        return r;
    }

    void photo(const std::string& safe_key, const std::string& bytes) { ASSERT_TRUE(people.save_photo(safe_key, bytes)); }
    std::string photo_on_disk(const std::string& safe_key) {
        auto bytes = common::read_file(data / "photos" / (safe_key + ".jpg"));
        // The marker keeps a missing photo distinct from an empty file.
        return bytes ? *bytes : "<none>";
    }
};

}  // namespace show::testing
