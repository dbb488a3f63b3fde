// A show file a user opens: its JSON applied to a host's stores in a scratch data folder, then
// the show exported again, which must still be a document the program can write and read back.
#include "common/json.h"
#include "fuzz_support.h"
#include "show/chat.h"
#include "show/people.h"
#include "show/scenes.h"
#include "show/show_file.h"
#include "show/show_state.h"

using namespace show;

namespace {

// The server's records kept in memory, as the host gives them to the show.
struct Records {
    Json view = Json{{"hidden", Json::array()}, {"order", Json::array()}, {"size", "m"}, {"sortMode", "custom"}, {"type", Json::array()}};
    Thresholds thresholds;
    Json location = Json{{"zip", ""}, {"lat", nullptr}, {"lon", nullptr}, {"radius_km", 80}, {"hd", false}};
    std::vector<double> backups;

    ViewAccess view_access() {
        return ViewAccess{[this] { return view; },
                          [this](const Json& patch) {
                              if (patch.is_object())
                                  for (auto it = patch.begin(); it != patch.end(); ++it) view[it.key()] = it.value();
                              return view;
                          }};
    }

    ShowRecords records(const std::filesystem::path& data) {
        ShowRecords r;
        r.version = "0.0.0";
        r.data_dir = data;
        r.show_folder = data / "shows";
        r.thresholds = [this] { return thresholds; };
        r.set_thresholds = [this](const Thresholds& t) { thresholds = t; };
        r.location = [this] { return location; };
        r.merge_location = [this](const Json& m) {
            for (auto it = m.begin(); it != m.end(); ++it) location[it.key()] = it.value();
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::ScratchDir dir;
    Json document = common::parse_json(std::string(fuzz::text_of(data, size)));
    if (document.is_discarded()) return 0;
    dir.clear();
    const auto& folder = dir.path();
    Records records;
    ChangeTracker changes{folder};
    PeopleStore people{folder, folder};
    ChatLog chat{folder};
    SceneStore scenes{folder, people, changes, records.view_access()};
    ShowFiles files{records.records(folder), people, changes, chat, scenes};

    Json result = files.import_show(document);
    FUZZ_CHECK(result.is_object() && result.contains("ok"));
    const auto saved = files.export_show_text();
    FUZZ_CHECK(saved.has_value());
    // What was exported opens again.
    Json again = common::parse_json(*saved);
    FUZZ_CHECK(!again.is_discarded());
    if (result["ok"] == true) FUZZ_CHECK(files.import_show(again)["ok"] == true);
    return 0;
}
